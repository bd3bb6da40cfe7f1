/* A host written in C against tarn_client.h, built with a C compiler only:
 *   tarn_chost PORT REPOS TEXT [SECONDS]
 * joins REPOS (BLOCAL), sends TEXT to every other client there, prints
 * "sent", then waits for one broadcast, prints "got: <text>" and ends
 * (status 0); status 2 when none came within SECONDS (default 20), 1 on a
 * wrong argument or a link that is not up, 3 when the callback got a
 * wrong length or context. Before that it checks what the
 * functions refuse. */
#include <limits.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tarnlclient61/tarn_client.h"

#ifdef _WIN32
#include <windows.h>
static void SleepMs(unsigned ms) { Sleep(ms); }
#else
#include <time.h>
static void SleepMs(unsigned ms) {
    struct timespec ts = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
}
#endif

static atomic_int g_got, g_bad;

static void TARN_CALL Got(void* context, const char* text, size_t length) {
    /* Only the first broadcast counts; the text is NUL-terminated too. */
    if (atomic_load(&g_got)) return;
    printf("got: %.*s\n", (int)length, text);
    fflush(stdout);
    if (strlen(text) != length || context != (void*)&g_got) atomic_store(&g_bad, 1);
    atomic_store(&g_got, 1);
}

static int Refusals(tarn_client* c) {
    int bad = 0;
    bad |= tarn_client_state(NULL) != TARN_BINOP;
    bad |= tarn_client_set_repos(NULL, "r", 1) != TARN_EINVAL;
    bad |= tarn_client_set_repos(c, NULL, 1) != TARN_EINVAL;
    bad |= tarn_client_notify_all(c, "x", (size_t)INT_MAX + 1u, 0) != TARN_EINVAL;
    bad |= tarn_client_attach(c, "a", 1, NULL, 2) != TARN_EINVAL;
    bad |= tarn_client_set_state(NULL, TARN_BLOCAL) != TARN_EINVAL;
    tarn_client_destroy(NULL);
    return bad;
}

int main(int argc, char** argv) {
    if (argc < 4 || argc > 5) {
        fprintf(stderr, "usage: tarn_chost PORT REPOS TEXT [SECONDS]\n");
        return 1;
    }
    const int port = atoi(argv[1]);
    const int seconds = argc == 5 ? atoi(argv[4]) : 20;
    tarn_client* c = tarn_client_create(port, Got, &g_got);
    if (c == NULL || tarn_client_state(c) != TARN_BOFF) {
        fprintf(stderr, "tarn_chost: no link to the LServer on port %d (state %d)\n", port, tarn_client_state(c));
        tarn_client_destroy(c);
        return 1;
    }
    if (Refusals(c)) {
        fprintf(stderr, "tarn_chost: a wrong argument was not refused\n");
        tarn_client_destroy(c);
        return 1;
    }
    /* An empty target text is a text like any other. */
    if (tarn_client_set_repos(c, argv[2], strlen(argv[2])) != TARN_OK || tarn_client_add_target(c, "", 0) != TARN_OK ||
        tarn_client_del_target(c, "", 0) != TARN_OK || tarn_client_set_state(c, TARN_BLOCAL) != TARN_OK ||
        tarn_client_state(c) != TARN_BLOCAL ||
        tarn_client_notify_all(c, argv[3], strlen(argv[3]), 0) != TARN_OK) {
        fprintf(stderr, "tarn_chost: a request failed (state %d)\n", tarn_client_state(c));
        tarn_client_destroy(c);
        return 1;
    }
    printf("sent\n");
    fflush(stdout);
    int waited = 0;
    while (!atomic_load(&g_got) && waited < seconds * 1000) {
        SleepMs(10);
        waited += 10;
    }
    const int got = atomic_load(&g_got);
    tarn_client_destroy(c);
    if (!got) fprintf(stderr, "tarn_chost: no broadcast within %d s\n", seconds);
    if (atomic_load(&g_bad)) fprintf(stderr, "tarn_chost: the callback got a wrong length or context\n");
    return !got ? 2 : atomic_load(&g_bad) ? 3 : 0;
}
