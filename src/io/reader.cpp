/*
 * Adapts an ae_reader to an FFmpeg I/O context whose callbacks dereference top on every call, so
 * whatever reader top holds at that moment serves the read or seek; ae_seek_target turns
 * lseek-style requests into checked absolute positions.
 */
#include "io/reader.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include <cstdint>
#include <cstdio>

namespace {

int read_top(void *opaque, uint8_t *buf, int n)
{
    return static_cast<const ae_reader *>(opaque)->read(buf, n);
}

int64_t seek_top(void *opaque, int64_t offset, int whence)
{
    // Readers see plain whence values or AVSEEK_SIZE only, never the force flag.
    return static_cast<const ae_reader *>(opaque)->seek(offset, whence & ~AVSEEK_FORCE);
}

}  // namespace

AVIOContext *ae_reader_context(const ae_reader *top, int buffer_size, int seekable)
{
    auto *buffer = static_cast<unsigned char *>(av_malloc(static_cast<size_t>(buffer_size)));
    if (!buffer)
        return nullptr;
    AVIOContext *pb =
        avio_alloc_context(buffer, buffer_size, 0, const_cast<ae_reader *>(top), read_top, nullptr, seek_top);
    if (!pb) {
        av_free(buffer);
        return nullptr;
    }
    pb->seekable = seekable;
    return pb;
}

void ae_reader_context_free(AVIOContext **pb)
{
    if (!*pb)
        return;
    // Frees the context's current buffer, which avio may have replaced since allocation.
    av_freep(&(*pb)->buffer);
    avio_context_free(pb);
}

int64_t ae_seek_target(int64_t pos, int64_t size, int64_t offset, int whence)
{
    if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END)
        return AVERROR(EINVAL);
    const int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? pos : size;
    // E.g. pos 100, SEEK_CUR, offset -150 fails because -150 < -100; SEEK_END with size -1 fails
    // on base < 0.
    if (base < 0 || offset < -base || offset > INT64_MAX - base)
        return AVERROR(EINVAL);
    return base + offset;
}
