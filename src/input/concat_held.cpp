/*
 * Holds every distinct file a concat script lists and serves the rewritten script to FFmpeg from
 * memory. ae_concat_hold reserves room, then lets ae_concat_script_rewrite call hold_entry for
 * each entry. hold_entry opens the file, reuses an earlier hold of the same file found by
 * identity, runs the caller's check, and records the descriptor, identity and held name at one
 * index of three parallel vectors. The text is then read through an AVIOContext whose read_text
 * and seek_text move pos over it. ae_concat_held_close frees that context and closes every held
 * descriptor.
 */
#include "input/concat_held.h"

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "input/concat_script.h"
#include "platform/platform.h"

// fds, ids and names run in parallel: index i of each describes one held file. pos is how far the
// demuxer's reads of text have reached.
struct ae_concat_held {
    std::vector<int> fds;
    std::vector<ae_file_id> ids;
    std::vector<std::string> names;
    std::string text;
    size_t pos = 0;
    AVIOContext *pb = nullptr;
};

namespace {

constexpr int AE_SCRIPT_BUFFER = 4096;

int read_text(void *opaque, uint8_t *buf, int size)
{
    auto *h = static_cast<ae_concat_held *>(opaque);
    const size_t n = std::min(static_cast<size_t>(size), h->text.size() - h->pos);
    if (n == 0)
        return AVERROR_EOF;
    std::memcpy(buf, h->text.data() + h->pos, n);
    h->pos += n;
    return static_cast<int>(n);
}

int64_t seek_text(void *opaque, int64_t offset, int whence)
{
    auto *h = static_cast<ae_concat_held *>(opaque);
    const auto size = static_cast<int64_t>(h->text.size());
    if (whence == AVSEEK_SIZE)
        return size;
    // The low two bits pick SEEK_SET, SEEK_CUR or SEEK_END, so flag bits above them are ignored.
    // The bound is written as offset > size - base so that base + offset cannot overflow: with
    // size 100 and pos 40, SEEK_CUR by 70 fails, and SEEK_CUR by -40 gives 0.
    const int64_t base = (whence & 3) == SEEK_CUR ? static_cast<int64_t>(h->pos) : (whence & 3) == SEEK_END ? size : 0;
    if (offset > size - base || base + offset < 0)
        return AVERROR(EINVAL);
    h->pos = static_cast<size_t>(base + offset);
    return base + offset;
}

// One entry: opened, checked once per distinct file, and named by what holds it.
int hold_entry(ae_concat_held *h, const char *entry, const std::function<int(const char *, int)> &check,
               std::string *name)
{
    const int fd = ae_open_read(entry);  // never waits, even on a FIFO
    if (fd < 0)
        return AVERROR(errno ? errno : ENOENT);
    ae_file_id id{};
    bool regular = false;
    if (!ae_fd_stat(fd, &id, &regular)) {
        ae_close(fd);
        return AVERROR(EIO);
    }
    // The same file listed twice, under any name, is held once: the new descriptor is closed and
    // the entry takes the name already held, without a second check.
    if (auto same = std::find(h->ids.begin(), h->ids.end(), id); same != h->ids.end()) {
        ae_close(fd);
        *name = h->names[static_cast<size_t>(same - h->ids.begin())];
        return 0;
    }
    int e = 0;
    // A check that throws still closes fd before the exception goes on.
    try {
        e = check(entry, fd);
        if (e >= 0 && h->fds.size() >= AE_CONCAT_MAX_FILES)
            e = AVERROR(EMFILE);
        if (e >= 0 && !ae_held_file_name(fd, entry, name))
            e = AVERROR(ENOSYS);  // no name would reach the held file: the entry cannot be read safely
    } catch (...) {
        ae_close(fd);
        throw;
    }
    if (e < 0) {
        ae_close(fd);
        return e;
    }
    // The vectors have room for every file held (reserved), so nothing below can throw with fd open.
    h->fds.push_back(fd);
    h->ids.push_back(id);
    h->names.push_back(std::move(*name));
    *name = h->names.back();
    return 0;
}

}  // namespace

int ae_concat_hold(const char *script, const std::function<int(const char *entry, int fd)> &check,
                   ae_concat_held **held)
{
    *held = nullptr;
    auto *h = new (std::nothrow) ae_concat_held;
    if (!h)
        return AVERROR(ENOMEM);
    int e = 0;
    try {
        h->fds.reserve(AE_CONCAT_MAX_FILES);
        h->ids.reserve(AE_CONCAT_MAX_FILES);
        h->names.reserve(AE_CONCAT_MAX_FILES);
        e = ae_concat_script_rewrite(
            script, [&](const char *entry, std::string *name) { return hold_entry(h, entry, check, name); }, &h->text);
    } catch (const std::bad_alloc &) {
        e = AVERROR(ENOMEM);
    }
    if (e >= 0) {
        auto *buffer = static_cast<unsigned char *>(av_malloc(AE_SCRIPT_BUFFER));
        h->pb = buffer ? avio_alloc_context(buffer, AE_SCRIPT_BUFFER, 0, h, read_text, nullptr, seek_text) : nullptr;
        if (!h->pb) {
            av_free(buffer);
            e = AVERROR(ENOMEM);
        }
    }
    if (e < 0) {
        ae_concat_held_close(&h);
        return e;
    }
    *held = h;
    return 0;
}

AVIOContext *ae_concat_held_context(ae_concat_held *held)
{
    return held->pb;
}

void ae_concat_held_close(ae_concat_held **held)
{
    ae_concat_held *h = *held;
    if (!h)
        return;
    if (h->pb) {
        av_freep(&h->pb->buffer);
        avio_context_free(&h->pb);
    }
    for (int fd : h->fds)
        ae_close(fd);
    delete h;
    *held = nullptr;
}
