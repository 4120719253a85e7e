#include "copy/tags.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/mem.h>
}

namespace {

// A chapter with a usable time base and an end after its start, moved so the copy's start is zero; null for
// one that is not.
AVChapter *moved_chapter(const AVChapter *c, int64_t start_time)
{
    if (c->time_base.num <= 0 || c->time_base.den <= 0 || c->end < c->start)
        return nullptr;
    const int64_t by = start_time == AV_NOPTS_VALUE ? 0 : av_rescale_q(start_time, AV_TIME_BASE_Q, c->time_base);
    int64_t start = 0, end = 0;
    if (__builtin_sub_overflow(c->start, by, &start) || __builtin_sub_overflow(c->end, by, &end) || end <= 0)
        return nullptr;
    auto *moved = static_cast<AVChapter *>(av_mallocz(sizeof(AVChapter)));
    if (!moved)
        return nullptr;
    moved->id = c->id;
    moved->time_base = c->time_base;
    moved->start = start < 0 ? 0 : start;
    moved->end = end;
    av_dict_copy(&moved->metadata, c->metadata, 0);
    return moved;
}

}  // namespace

void ae_carry_tags(AVFormatContext *out, AVStream *ost, const AVFormatContext *in, const AVStream *ist)
{
    av_dict_copy(&ost->metadata, ist->metadata, 0);
    ost->disposition = ist->disposition;
    av_dict_copy(&out->metadata, in->metadata, 0);
    if (in->nb_chapters == 0)
        return;
    // The output owns its chapter list as FFmpeg's own muxing code builds one: freed with the context.
    out->chapters = static_cast<AVChapter **>(av_calloc(in->nb_chapters, sizeof(AVChapter *)));
    if (!out->chapters)
        return;
    for (unsigned i = 0; i < in->nb_chapters; ++i)
        if (AVChapter *c = moved_chapter(in->chapters[i], in->start_time))
            out->chapters[out->nb_chapters++] = c;
}
