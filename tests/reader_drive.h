// Drives the readers that sit over a file (the MPEG-TS filter, the Matroska skim: io/reader.h) as the demuxer
// does, over a file held in memory: one driver for their tests and their fuzz targets.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
}

#include "io/reader.h"

namespace ae_drive {

// A file in memory as a reader, handing out at most `piece` bytes a read (a file that arrives in pieces).
struct memory_file {
    const std::string &bytes;
    size_t piece;
    int64_t pos = 0;

    ae_reader reader()
    {
        static constexpr ae_reader_ops ops{read, seek};
        return ae_reader{&ops, this};
    }

    static int read(void *self, uint8_t *buf, int n)
    {
        auto *m = static_cast<memory_file *>(self);
        if (m->pos < 0 || static_cast<size_t>(m->pos) >= m->bytes.size())
            return AVERROR_EOF;
        const size_t k = std::min({static_cast<size_t>(n), m->piece, m->bytes.size() - static_cast<size_t>(m->pos)});
        std::copy_n(m->bytes.data() + m->pos, k, buf);
        m->pos += static_cast<int64_t>(k);
        return static_cast<int>(k);
    }

    static int64_t seek(void *self, int64_t offset, int whence)
    {
        auto *m = static_cast<memory_file *>(self);
        const auto size = static_cast<int64_t>(m->bytes.size());
        if (whence & AVSEEK_SIZE)
            return size;
        const int64_t to = whence == SEEK_SET ? offset : whence == SEEK_CUR ? m->pos + offset : size + offset;
        if (to < 0)
            return AVERROR(EINVAL);
        return m->pos = to;
    }
};

// The file's bytes at an offset, for the Matroska skim's reads back (ctx: the std::string).
inline int64_t read_at(void *ctx, uint8_t *buf, size_t n, int64_t at)
{
    const auto *s = static_cast<const std::string *>(ctx);
    if (at < 0 || static_cast<size_t>(at) > s->size())
        return -1;
    const size_t k = std::min(n, s->size() - static_cast<size_t>(at));
    std::copy_n(s->data() + at, k, buf);
    return static_cast<int64_t>(k);
}

// What r reads from where it stands to its end, at most cap bytes a read; *ended is false when it failed or
// never ended (more reads than a file of `bound` bytes could take).
inline std::string read_to_end(ae_reader r, size_t cap, size_t bound, bool *ended)
{
    std::string out;
    std::vector<uint8_t> buf(cap);
    *ended = false;
    for (size_t reads = 0; reads <= 4 * bound + 16; ++reads) {
        const int n = r.read(buf.data(), static_cast<int>(cap));
        if (n == AVERROR_EOF) {
            *ended = true;
            break;
        }
        if (n <= 0 || static_cast<size_t>(n) > cap)
            break;
        out.append(reinterpret_cast<const char *>(buf.data()), static_cast<size_t>(n));
    }
    return out;
}

}  // namespace ae_drive
