#pragma once
/*
 * quilm core: the C interface of libquilm_core.so.
 *
 * The host starts the core once with a JSON configuration (quilmc_start), then exchanges JSON
 * messages with it through named in-process channels: requests go in with quilmc_send, replies
 * come back with quilmc_recv and events with quilmc_recv_event. A request is a JSON array of a
 * message id (a string), a command name and the command's arguments, for example
 * ["1","ping"]; a reply is {"id":"1","e":0,"d":...} (e 1 for an error, whose "d" is the error's
 * JSON), an event {"e":"<name>","d":...}.
 *
 * Conventions of every function below:
 *  - Ownership. Input buffers stay the caller's (they are copied). A message buffer returned by
 *    quilmc_recv / quilmc_recv_event belongs to the caller and is released with
 *    quilmc_free(buffer, length) using the length written with it; the text returned by
 *    quilmc_lasterr is the caller's until quilmc_free_err.
 *  - Lengths. Messages are pointer + length in bytes, without a terminating zero. The receive
 *    functions always write *len_out (unless len_out itself is null): a null result with
 *    *len_out == 0 means "no message", a null result with *len_out == 1 means "failed". An
 *    empty message is a non-null pointer with length 0 (releasing it does nothing).
 *  - Return codes. QUILMC_OK (0) is success; the negative QUILMC_ERR_* values below are
 *    failures, listed per function. Every failing return of a quilmc_* function (a negative
 *    code, or a null receive with *len_out == 1) stores a text saying why, read with
 *    quilmc_lasterr; the text names the function and the cause, never the caller's data. Until
 *    logging is set up the text is also written to standard output, afterwards it is logged.
 *    Nothing clears the stored text; a success leaves it as it was. The drovane_* functions
 *    never store it (they print their own line, see drovane.h).
 *  - The last error is one text for the whole process, not one per thread: when two threads
 *    fail at once, both read the text of whichever failure came last.
 *  - Channel names come from the configuration at each call: `messaging.reqres` + "-core-in"
 *    (requests), `messaging.reqres` + "-core-out" (replies with their id),
 *    "-core-out:" + id (replies without id, when `messaging.reqres_append_mid` is true), and
 *    `messaging.events` (events).
 *  - Threads. Every function may be called from any host thread at any time, also at once. A
 *    blocking receive parks only its calling thread; several threads may wait on one channel and
 *    each message goes to one of them. No function throws or ends the process.
 *  - Shutdown. Ending the core ("app:shutdown") wakes no receiver: a receive blocked on the
 *    reply or event channel stays parked until a message arrives on that channel, which may be
 *    much later (a core started again) or never. A host that must not hang polls (nonblock 1),
 *    or wakes its own waiting threads by sending to the channel they wait on with drovane_send.
 *  - Replies of one message id. With `messaging.reqres_append_mid` true every reply waits on a
 *    channel of its own until the host reads it; a reply never read stays queued (and its memory
 *    held) for the life of the process.
 */

#include <stddef.h>
#include <stdint.h>

#include "drovane.h"

#if defined(_WIN32)
#define QUILM_EXPORT __declspec(dllexport)
#else
#define QUILM_EXPORT __attribute__((visibility("default")))
#endif

/*
 * The return codes of quilmc_start and quilmc_send. A value keeps one meaning across both
 * functions; which causes each function reports under it is listed at the function.
 */
enum quilmc_result {
    /* Success. */
    QUILMC_OK = 0,
    /* A required pointer argument is null. */
    QUILMC_ERR_NULL = -1,
    /* The input or the request is refused: a text that is not UTF-8, a start-up that failed, a
     * core already running. */
    QUILMC_ERR_REFUSED = -3,
    /* What the call relies on failed underneath it: the core's thread crashed, the channels
     * failed. */
    QUILMC_ERR_FAILED = -4,
    /* The call could not do its work: the configuration it reads is missing, or a crash inside
     * the call was caught. */
    QUILMC_ERR_INTERNAL = -5,
    /* A channel name contains a zero byte. */
    QUILMC_ERR_ZERO_BYTE = -6
};

#ifdef __cplusplus
#define QUILM_NOEXCEPT noexcept
extern "C" {
#else
#define QUILM_NOEXCEPT
#endif

/*
 * Starts the core with `config_json`, a zero-terminated JSON text that is merged over the
 * configuration file (named by its "config_file" member, else by QUILM_CONFIG_FILE, else
 * "config.yaml"; ":null:" means none). A text that is not JSON is reported and replaced by {}.
 * With `threaded` 0 the call returns only after the core has shut down ("app:shutdown"); any
 * other value (1, but also 2 or 255) starts the core on a thread of its own and returns once
 * that thread runs.
 * A threaded start returning QUILMC_OK means only that the thread started: building the
 * core's state (opening its databases) happens on that thread afterwards, and when it fails
 * the failure is logged and the core ends without ever raising the event "messaging:ready".
 * A host waits for that event before it relies on the core.
 * Returns QUILMC_OK on success;
 *   QUILMC_ERR_NULL when `config_json` is null;
 *   QUILMC_ERR_REFUSED when the text is not UTF-8, start-up failed (configuration file, data
 *      folder, logging), or a core is already running in this process;
 *   QUILMC_ERR_FAILED when the core's thread ended by a crash (blocking mode only);
 *   QUILMC_ERR_INTERNAL when a crash inside this call was caught.
 * After a core's main loop has ended, a new start may run.
 */
QUILM_EXPORT int32_t quilmc_start(const char* config_json, uint8_t threaded) QUILM_NOEXCEPT;

/*
 * Sends the `len` bytes at `msg` to the core's input channel.
 * Returns QUILMC_OK on success;
 *   QUILMC_ERR_INTERNAL when `messaging.reqres` cannot be read from the configuration (e.g.
 *      before a start; checked first), or a crash inside this call was caught;
 *   QUILMC_ERR_ZERO_BYTE when the channel name contains a zero byte;
 *   QUILMC_ERR_NULL when `msg` is null (also when `len` is 0);
 *   QUILMC_ERR_REFUSED when the channel name is not UTF-8;
 *   QUILMC_ERR_FAILED when the channels fail (e.g. no memory for the copy).
 */
QUILM_EXPORT int32_t quilmc_send(const uint8_t* msg, size_t len) QUILM_NOEXCEPT;

/*
 * Takes the next reply. With `suffix` null or empty it reads the core output channel (replies
 * that carry their id; an empty suffix adds nothing to the name, not even ":"); otherwise the
 * channel of the reply to message `suffix` (a UTF-8 text).
 * With `nonblock` exactly 1 it never waits; any other value (0, but also 2 or 255) waits for a
 * reply.
 * Returns the buffer (see the conventions) or null: *len_out 0 when nothing waits (non-blocking),
 * 1 on failure (configuration key unreadable, suffix not UTF-8, zero byte in the channel name,
 * the channels failed). With `len_out` null it returns null at once and takes nothing (the
 * failure text is stored all the same).
 */
QUILM_EXPORT const uint8_t* quilmc_recv(uint8_t nonblock, const char* suffix,
                                        size_t* len_out) QUILM_NOEXCEPT;

/*
 * Takes the next event from the events channel (`messaging.events`), like quilmc_recv.
 */
QUILM_EXPORT const uint8_t* quilmc_recv_event(uint8_t nonblock, size_t* len_out) QUILM_NOEXCEPT;

/*
 * Releases a buffer returned by quilmc_recv or quilmc_recv_event. Null or length 0 does
 * nothing. Always returns 0.
 */
QUILM_EXPORT int32_t quilmc_free(const uint8_t* msg, size_t len) QUILM_NOEXCEPT;

/*
 * A newly allocated, zero-terminated copy of the text of the last failure of a quilmc_*
 * function in this process, on whichever thread it happened, or null when none failed yet.
 * The stored text stays. Release it with quilmc_free_err.
 */
QUILM_EXPORT char* quilmc_lasterr(void) QUILM_NOEXCEPT;

/*
 * Releases a text returned by quilmc_lasterr; null is ignored. Always returns 0.
 */
QUILM_EXPORT int32_t quilmc_free_err(char* err) QUILM_NOEXCEPT;

#ifdef __cplusplus
}
#endif
