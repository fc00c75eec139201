#pragma once
/*
 * drovane: named in-process channels, C interface.
 *
 * A channel is a first-in, first-out queue of byte messages known by its name. Any thread may
 * send to a name or receive from it, waiting or not; a channel comes into being when it is
 * first used and disappears again once it is empty and nobody waits on it. Each message is
 * taken by exactly one receiver, in the order messages were sent. The functions are safe to
 * call from any number of threads at once, and none of them ever throws or aborts.
 *
 * Conventions of every function below:
 *  - Channel names are zero-terminated UTF-8 strings, compared byte for byte (case matters).
 *  - Messages are byte strings of any length, also 0, given and returned as pointer + length;
 *    they need no terminating zero and may contain zero bytes.
 *  - drovane_send copies the caller's bytes; the caller keeps its buffer.
 *  - A buffer returned by a receive function belongs to the caller, holds exactly the message's
 *    bytes, and is released with drovane_free(buffer, length) using the length reported with it.
 *    An empty message is returned as a fixed non-null address owning no memory, with length 0;
 *    releasing it (length 0) does nothing.
 *  - The receive functions always write *len_out (it must point to writable memory; when it
 *    is null they return null at once and take no message). A null result with *len_out == 0
 *    means "no message"; a null result with *len_out == 1 means "failed".
 *  - Failures are reported by return codes; a text saying why is written to standard output,
 *    one line, beginning "drovane: <function>: error: ".
 */

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define DROVANE_EXPORT __declspec(dllexport)
#else
#define DROVANE_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
#define DROVANE_NOEXCEPT noexcept
extern "C" {
#else
#define DROVANE_NOEXCEPT
#endif

/*
 * Sends a copy of the `len` bytes at `data` to the channel `channel`, creating the channel when
 * absent. Never waits.
 * Returns 0 on success;
 *   -1 when `channel` or `data` is null (also when `len` is 0; nothing is printed);
 *   -3 when `channel` is not valid UTF-8 (printed: "drovane: send: error: " + why);
 *   -4 when the channels fail, e.g. out of memory (printed likewise).
 */
DROVANE_EXPORT int32_t drovane_send(const char* channel, const uint8_t* data,
                                    size_t len) DROVANE_NOEXCEPT;

/*
 * Takes the oldest message of `channel`, waiting as long as it takes for one to arrive; the
 * channel is created when absent. Returns the message's buffer and writes its length to
 * *len_out. Returns null with *len_out == 0 when `channel` is null, and null with
 * *len_out == 1 when `channel` is not valid UTF-8 or the channels fail (printed:
 * "drovane: recv: error: " + why).
 */
DROVANE_EXPORT uint8_t* drovane_recv(const char* channel, size_t* len_out) DROVANE_NOEXCEPT;

/*
 * Like drovane_recv but never waits: when no message is pending, or the channel does not exist
 * (which then is not created), returns null with *len_out == 0. Failures as for drovane_recv,
 * printed with the prefix "drovane: recv_nb: error: ".
 */
DROVANE_EXPORT uint8_t* drovane_recv_nb(const char* channel, size_t* len_out) DROVANE_NOEXCEPT;

/*
 * Releases a buffer of `len` bytes returned by drovane_recv or drovane_recv_nb. With `ptr`
 * null or `len` 0 nothing is released. Always returns 0.
 */
DROVANE_EXPORT int32_t drovane_free(uint8_t* ptr, size_t len) DROVANE_NOEXCEPT;

#ifdef __cplusplus
}
#endif
