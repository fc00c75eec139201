/*
 * A C host built against the installed core only: its header and its shared library. Runs the
 * core's main loop on a thread of its own (a blocking start), waits for "messaging:ready", sends
 * "ping", expects "pong", shuts the core down and checks that the main loop ended cleanly.
 * Exits 0 when all of that held, 1 otherwise, saying which step failed.
 */
/* Strict C11 hides clock_gettime and nanosleep without it. */
#define _POSIX_C_SOURCE 200809L /* NOLINT(bugprone-reserved-identifier) */

#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "quilm_core.h"

/* The events channel named in the configuration, read by name (see take). */
static const char EVENTS[] = "consumer-c-events";
static const char CONFIG[] =
    "{\"config_file\":\":null:\",\"data_folder\":\":memory:\",\"logging\":{\"level\":\"off\"},"
    "\"messaging\":{\"reqres\":\"consumer-c\",\"reqres_append_mid\":false,"
    "\"events\":\"consumer-c-events\"}}";

enum { WAIT_SECONDS = 30 };

static atomic_int core_ended;
static int32_t core_result;

static void* run_core(void* unused) {
    (void)unused;
    core_result = quilmc_start(CONFIG, 0);
    atomic_store(&core_ended, 1);
    return NULL;
}

static int fail(const char* step) {
    char* why = quilmc_lasterr();
    fprintf(stderr, "consumer (C): %s (last error: %s)\n", step, why ? why : "none");
    quilmc_free_err(why);
    return 1;
}

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* Takes one message without waiting, into `out` (cut at `cap` bytes): from the channel
 * `events` by the channel functions, or, when that is NULL, the core's reply channel. Returns 1
 * for a message, 0 for none, -1 for a failure. The events are read by name because the core's
 * own receive functions need the configuration, which the start on the other thread may not
 * have read yet. */
static int take(const char* events, char* out, size_t cap, size_t* len) {
    size_t got_len = 0;
    if (events != NULL) {
        uint8_t* got = drovane_recv_nb(events, &got_len);
        if (got == NULL) return got_len == 0 ? 0 : -1;
        *len = got_len < cap ? got_len : cap;
        memcpy(out, got, *len);
        drovane_free(got, got_len);
    } else {
        const uint8_t* got = quilmc_recv(1, NULL, &got_len);
        if (got == NULL) return got_len == 0 ? 0 : -1;
        *len = got_len < cap ? got_len : cap;
        memcpy(out, got, *len);
        quilmc_free(got, got_len);
    }
    return 1;
}

/* Polls (see take) until a message arrives or the wait runs out, and compares it with
 * `expected`. A core whose main loop has ended answers nothing more, so that ends the wait as
 * well; it is read before the channel, since whatever the core sent before it ended is there
 * by then. */
static int expect(const char* events, const char* expected, const char* step) {
    const double deadline = now() + WAIT_SECONDS;
    const struct timespec pause = {0, 10000000L}; /* 10 ms */
    for (;;) {
        const int ended = atomic_load(&core_ended);
        char text[256];
        size_t len = 0;
        const int got = take(events, text, sizeof text, &len);
        if (got > 0) {
            if (len == strlen(expected) && memcmp(text, expected, len) == 0) return 0;
            fprintf(stderr, "consumer (C): got %.*s\n", (int)len, text);
            return fail(step);
        }
        if (got < 0 || ended || now() > deadline) return fail(step);
        nanosleep(&pause, NULL);
    }
}

static int send_text(const char* text) {
    return quilmc_send((const uint8_t*)text, strlen(text));
}

int main(void) {
    pthread_t core;
    if (pthread_create(&core, NULL, run_core, NULL) != 0) {
        fputs("consumer (C): cannot start a thread\n", stderr);
        return 1;
    }
    int status =
        expect(EVENTS, "{\"e\":\"messaging:ready\",\"d\":true}", "no messaging:ready event");
    if (status == 0 && send_text("[\"1\",\"ping\"]") != QUILMC_OK) status = fail("sending ping");
    if (status == 0)
        status = expect(NULL, "{\"id\":\"1\",\"e\":0,\"d\":\"pong\"}", "no pong reply");
    /* Shut down whatever happened above, so that the thread can be joined. */
    if (!atomic_load(&core_ended) && send_text("[\"2\",\"app:shutdown\"]") != QUILMC_OK) {
        fail("sending app:shutdown");
        return 1;
    }
    if (status == 0) status = expect(NULL, "{\"id\":\"2\",\"e\":0,\"d\":{}}", "no shutdown reply");
    pthread_join(core, NULL);
    if (core_result != QUILMC_OK) {
        fprintf(stderr, "consumer (C): quilmc_start returned %d\n", (int)core_result);
        return 1;
    }
    if (status == 0) puts("consumer (C): pong");
    return status;
}
