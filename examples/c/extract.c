/* A command-line host in C: extracts one audio stream, shows its progress, and cancels cleanly on Ctrl-C
 * (the library removes what it wrote). Built against the release folder or an installed prefix with
 * pkg-config (see Makefile):
 *   make PREFIX=/opt/belmarun-audioextract
 *   ./extract INPUT OUTPUT [STREAM]      STREAM: an index from the probe report; -1 (default) the first
 *                                        audio stream. Exits 0 when done, 1 on failure, 130 when cancelled. */
#define _POSIX_C_SOURCE 200809L
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <audioextract.h>

static volatile sig_atomic_t interrupted;

static void on_interrupt(int sig)
{
    (void)sig;
    interrupted = 1; /* the session calls belong to the main thread: it cancels when it next looks */
}

int main(int argc, char **argv)
{
    if (argc < 3 || argc > 4) {
        fprintf(stderr, "usage: %s INPUT OUTPUT [STREAM]\n", argv[0]);
        return 2;
    }
    const int32_t stream = argc == 4 ? (int32_t)strtol(argv[3], NULL, 10) : -1;
    struct sigaction sa = {0};
    sa.sa_handler = on_interrupt;
    sigaction(SIGINT, &sa, NULL);
    sigaction(SIGTERM, &sa, NULL);

    const int32_t id = audioextract_start(argv[1], argv[2], stream);
    if (id < 0) { /* AE_ERR_*: a bad path, no free session, or no thread */
        fprintf(stderr, "cannot start: %d\n", id);
        return 1;
    }
    int32_t state;
    while ((state = audioextract_status(id)) == AE_STATE_PENDING || state == AE_STATE_RUNNING) {
        if (interrupted)
            audioextract_cancel(id); /* returns at once; the status turns CANCELLED soon after */
        fprintf(stderr, "%s\n", audioextract_progress(id));
        const struct timespec tick = {0, 100 * 1000 * 1000};
        nanosleep(&tick, NULL);
    }
    puts(audioextract_result(id)); /* JSON, the library's own buffer: copy it before the session is freed */
    audioextract_free(id);
    return state == AE_STATE_DONE ? 0 : state == AE_STATE_CANCELLED ? 130 : 1;
}
