// A reader under the demuxer: a source of bytes with a position of its own, which the demuxer's I/O context
// reads through. The file's own reader (avio_fd.h), the MPEG-TS filter, the Matroska skim and the ranged
// http reader each implement it, as FFmpeg's protocols implement one interface; a reader that changes the
// bytes on their way reads from the one below it. Which reader the demuxer reads is decided in one place,
// the input, which may put one in place while the demuxer reads (once the stream is chosen): the next read
// goes to it, from the position reading stands at.
#pragma once

#include <cstdint>

struct AVIOContext;

// A byte range [pos, end) of a file.
struct ae_region {
    int64_t pos;
    int64_t end;
};

struct ae_reader_ops {
    // Up to n bytes at the reader's position into buf, the position moving past them: their count,
    // AVERROR_EOF at the end, or another negative FFmpeg error.
    int (*read)(void *self, uint8_t *buf, int n);
    // Moves the position as lseek does (SEEK_SET, SEEK_CUR, SEEK_END) and returns it, or with AVSEEK_SIZE
    // returns the length; both in the reader's own terms, a negative FFmpeg error where it has none.
    int64_t (*seek)(void *self, int64_t offset, int whence);
};

struct ae_reader {
    const ae_reader_ops *ops = nullptr;
    void *self = nullptr;

    int read(uint8_t *buf, int n) const { return ops->read(self, buf, n); }
    int64_t seek(int64_t offset, int whence) const { return ops->seek(self, offset, whence); }
};

// A context over whichever reader *top holds when it reads (top must outlive it). seekable is FFmpeg's
// AVIO_SEEKABLE_* flags. Null when out of memory.
AVIOContext *ae_reader_context(const ae_reader *top, int buffer_size, int seekable);

// Frees the context and its buffer, leaving the readers alone; null is allowed.
void ae_reader_context_free(AVIOContext **pb);

// Where a seek from pos leads in a reader of length size (needed for SEEK_END only; negative: unknown):
// the new position, or AVERROR(EINVAL) for one before the start or past INT64_MAX, an unknown end, or
// another whence.
int64_t ae_seek_target(int64_t pos, int64_t size, int64_t offset, int whence);
