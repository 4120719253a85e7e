/*
 * A host built as an MSVC project builds it: compiled for the MSVC ABI and linked by an MSVC-style linker
 * against belmarun-audioextract.lib alone, with no C runtime at all. It uses each of the eight calls once or
 * more: probes in.m4a in the current folder, copies its audio into out.mka, and checks what the calls said.
 * Its exit code is 0, or the number of the first check that failed.
 */
#include "audioextract.h"

static int has(const char *text, const char *part)
{
    if (!text)
        return 0;
    for (; *text; ++text) {
        const char *a = text, *b = part;
        while (*a && *b && *a == *b)
            ++a, ++b;
        if (!*b)
            return 1;
    }
    return 0;
}

int start(void)
{
    if (!has(audioextract_version(), "(libavformat "))
        return 1;
    if (!has(audioextract_probe("in.m4a"), "\"codec\":\"aac\""))
        return 2;
    int32_t id = audioextract_start("in.m4a", "out.mka", -1);
    if (id < 0)
        return 3;
    if (!has(audioextract_progress(id), "\"state\":"))
        return 4;
    int32_t state;
    while ((state = audioextract_status(id)) == AE_STATE_PENDING || state == AE_STATE_RUNNING) {
    }
    if (state != AE_STATE_DONE)
        return 5;
    if (!has(audioextract_result(id), "\"ok\":true"))
        return 6;
    audioextract_cancel(id); /* an ended session is not changed */
    if (audioextract_status(id) != AE_STATE_DONE)
        return 7;
    audioextract_free(id);
    if (audioextract_status(id) != -1)
        return 8;
    return 0;
}
