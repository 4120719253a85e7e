#include "readers/ts_filter.h"

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint8_t AE_TS_SYNC = 0x47;
constexpr int AE_TS_PACKET = 188;
constexpr int AE_TS_LARGEST = 204;
// A layout counts as found when this many sync bytes line up in it; the first boundary is looked for
// within one packet of where the filter starts (the demuxer stands inside a packet there, or at its start).
constexpr int AE_TS_LINED_UP = 8;
constexpr size_t AE_TS_LAYOUT_BYTES = AE_TS_LARGEST + 4 + AE_TS_LINED_UP * AE_TS_LARGEST;

struct ae_ts_layout {
    int size;
    int sync_at;
};
constexpr ae_ts_layout AE_TS_LAYOUTS[] = {{188, 0}, {192, 4}, {204, 0}};

int64_t next_pos(const ae_ts_filter *f)
{
    return f->pos + static_cast<int64_t>(f->at);
}

// Finds the first packet boundary at the stage's front, or decides there is none: the file is then passed
// on as it is. False when more of the file must be read to tell.
bool find_layout(ae_ts_filter *f)
{
    const size_t avail = f->len - f->at;
    if (avail < AE_TS_LAYOUT_BYTES && !f->ended)
        return false;
    const uint8_t *s = f->stage + f->at;
    for (size_t o = 0; o < AE_TS_LARGEST + 4; ++o) {
        for (const ae_ts_layout &l : AE_TS_LAYOUTS) {
            const size_t last = o + static_cast<size_t>(l.sync_at + (AE_TS_LINED_UP - 1) * l.size);
            if (last >= avail)
                continue;
            bool lined_up = true;
            for (int k = 0; k < AE_TS_LINED_UP && lined_up; ++k)
                lined_up = s[o + static_cast<size_t>(l.sync_at + k * l.size)] == AE_TS_SYNC;
            if (lined_up) {
                f->size = l.size;
                f->sync_at = l.sync_at;
                f->first = next_pos(f) + static_cast<int64_t>(o);
                return true;
            }
        }
    }
    f->plain_from = 0;  // the whole file, wherever a seek leads
    return true;
}

int watched_index(const ae_ts_filter *f, int pid)
{
    for (int i = 0; i < f->watched_count; ++i)
        if (f->watched[i] == pid)
            return i;
    return -1;
}

// Whether a watched table's packet holds the section it held when first seen (the PAT and PMT are repeated
// many times a second, unchanged). Only a section that starts and ends in one packet, with nothing but
// stuffing after it, is known here.
bool table_unchanged(ae_ts_filter *f, int i, const uint8_t *pk)
{
    if (!(pk[1] & 0x40))
        return false;  // the rest of a section begun in an earlier packet
    const int adaptation = (pk[3] >> 4) & 3;
    int payload;
    if (adaptation == 1)
        payload = 4;
    else if (adaptation == 3)
        payload = 5 + pk[4];
    else
        return false;
    if (payload >= AE_TS_PACKET)
        return false;
    const int section = payload + 1 + pk[payload];  // after the pointer field
    if (section + 3 > AE_TS_PACKET)
        return false;
    const int end = section + 3 + (((pk[section + 1] & 0x0F) << 8) | pk[section + 2]);
    if (end > AE_TS_PACKET)
        return false;
    for (int k = end; k < AE_TS_PACKET; ++k)
        if (pk[k] != 0xFF)
            return false;
    const uint8_t *const table = pk + payload;
    const auto n = static_cast<uint8_t>(end - payload);
    if (!f->table_len[i]) {
        f->table_len[i] = n;
        std::memcpy(f->table[i], table, n);
    }
    return f->table_len[i] == n && std::memcmp(f->table[i], table, n) == 0;
}

void remember(ae_ts_filter *f, int64_t file, int64_t n)
{
    if (f->run_count) {
        ae_ts_run &last = f->runs[(f->run_first + f->run_count - 1) % AE_TS_RUNS];
        if (last.out + last.len == f->out && last.file + last.len == file) {
            last.len += n;
            return;
        }
    }
    if (f->run_count == AE_TS_RUNS) {
        f->run_first = (f->run_first + 1) % AE_TS_RUNS;
        --f->run_count;
    }
    f->runs[(f->run_first + f->run_count) % AE_TS_RUNS] = ae_ts_run{f->out, file, n};
    ++f->run_count;
}

}  // namespace

void ae_ts_filter_drop(ae_ts_filter *f, int pid)
{
    if (pid >= 0 && pid < 8192)
        f->drop[pid] = 1;
}

bool ae_ts_filter_watch(ae_ts_filter *f, int pid)
{
    if (watched_index(f, pid) >= 0)
        return true;
    if (f->watched_count == AE_TS_MAX_WATCHED)
        return false;
    f->watched[f->watched_count++] = static_cast<uint16_t>(pid);
    return true;
}

bool ae_ts_filter_start(ae_ts_filter *f, int64_t pos)
{
    for (int i = 0; i < f->watched_count; ++i)
        f->drop[f->watched[i]] = 0;
    f->stage = static_cast<uint8_t *>(av_malloc(AE_TS_STAGE));
    f->runs = static_cast<ae_ts_run *>(av_malloc(AE_TS_RUNS * sizeof(ae_ts_run)));
    f->pos = f->out = f->start = pos;
    return f->stage && f->runs;
}

uint8_t *ae_ts_filter_space(ae_ts_filter *f, size_t *room, int64_t *at)
{
    if (f->at) {
        std::memmove(f->stage, f->stage + f->at, f->len - f->at);
        f->pos += static_cast<int64_t>(f->at);
        f->len -= f->at;
        f->at = 0;
    }
    *room = AE_TS_STAGE - f->len;
    *at = f->pos + static_cast<int64_t>(f->len);
    return f->stage + f->len;
}

void ae_ts_filter_fed(ae_ts_filter *f, size_t n)
{
    f->len += n;
    f->ended = n == 0;
}

namespace {

// At a packet boundary with a whole packet staged: passes over a run of other streams' packets at once (most
// of a file is theirs), or stops filtering at a packet it cannot be sure of. How many bytes to pass on (the
// packet), or 0 when it passed over or stopped instead.
size_t at_packet(ae_ts_filter *f, int64_t p, size_t avail)
{
    const uint8_t *pk = f->stage + f->at + f->sync_at;
    const size_t whole = avail / static_cast<size_t>(f->size);
    size_t over = 0;
    while (over < whole && pk[0] == AE_TS_SYNC && f->drop[((pk[1] << 8) | pk[2]) & 0x1FFF]) {
        ++over;
        pk += f->size;
    }
    if (over) {
        f->at += over * static_cast<size_t>(f->size);
        f->dropped += static_cast<int64_t>(over) * f->size;
        return 0;
    }
    if (pk[0] != AE_TS_SYNC) {
        f->plain_from = p;
        return 0;
    }
    const int pid = ((pk[1] & 0x1F) << 8) | pk[2];
    if (const int i = watched_index(f, pid); i >= 0 && !table_unchanged(f, i, pk)) {
        f->plain_from = p;
        return 0;
    }
    return static_cast<size_t>(f->size);
}

// What to do with the staged bytes from file offset p on: pass on this many of them; 0 when the filter acted
// otherwise (found the layout, passed packets over, stopped filtering) and looks again; -1 when it needs
// more of the file first.
int64_t next_step(ae_ts_filter *f, int64_t p, size_t avail)
{
    if (p >= f->plain_from)
        return static_cast<int64_t>(avail);  // passed on as the file has it
    if (f->first < 0)
        return find_layout(f) ? 0 : -1;
    if (p < f->first)
        return std::min<int64_t>(static_cast<int64_t>(avail), f->first - p);  // the packet the demuxer is in
    if (const int64_t into = (p - f->first) % f->size; into != 0)
        return std::min<int64_t>(static_cast<int64_t>(avail), f->size - into);  // the rest of a packet kept
    if (avail < static_cast<size_t>(f->size)) {
        if (!f->ended)
            return -1;
        f->plain_from = p;  // a packet cut short by the file's end
        return 0;
    }
    return static_cast<int64_t>(at_packet(f, p, avail));
}

}  // namespace

size_t ae_ts_filter_take(ae_ts_filter *f, uint8_t *out, size_t cap)
{
    size_t n = 0;
    while (n < cap && f->at < f->len) {
        const int64_t p = next_pos(f);
        const int64_t step = next_step(f, p, f->len - f->at);
        if (step < 0)
            break;
        const size_t keep = std::min(static_cast<size_t>(step), cap - n);
        if (keep == 0)
            continue;
        std::memcpy(out + n, f->stage + f->at, keep);
        remember(f, p, static_cast<int64_t>(keep));
        f->at += keep;
        f->out += static_cast<int64_t>(keep);
        n += keep;
    }
    return n;
}

bool ae_ts_filter_done(const ae_ts_filter *f)
{
    return f->ended && f->at == f->len;
}

int64_t ae_ts_filter_seek(ae_ts_filter *f, int64_t out)
{
    int64_t file = -1;
    if (out == f->out) {
        file = next_pos(f);
    } else if (out < f->start) {
        file = out;  // before filtering began, the filtered stream is the file
        f->run_count = 0;
    } else {
        for (size_t k = f->run_count; k-- > 0;) {
            ae_ts_run &r = f->runs[(f->run_first + k) % AE_TS_RUNS];
            if (out >= r.out && out < r.out + r.len) {
                file = r.file + (out - r.out);
                r.len = out - r.out;
                f->run_count = r.len ? k + 1 : k;
                break;
            }
        }
    }
    if (file < 0)
        return -1;
    f->pos = file;
    f->at = f->len = 0;
    f->ended = false;
    f->out = out;
    return file;
}

void ae_ts_filter_free(ae_ts_filter *f)
{
    av_freep(&f->stage);
    av_freep(&f->runs);
}

namespace {

// As much of the file as it takes to pass on some of the filtered stream.
int read_filtered(void *self, uint8_t *buf, int size)
{
    auto *f = static_cast<ae_ts_filter *>(self);
    for (;;) {
        if (const size_t n = ae_ts_filter_take(f, buf, static_cast<size_t>(size)))
            return static_cast<int>(n);
        if (ae_ts_filter_done(f))
            return AVERROR_EOF;
        size_t room = 0;
        int64_t at = 0;
        uint8_t *space = ae_ts_filter_space(f, &room, &at);
        if (const int64_t moved = f->lower.seek(at, SEEK_SET); moved < 0)
            return static_cast<int>(moved);
        const int n = f->lower.read(space, static_cast<int>(std::min<size_t>(room, INT_MAX)));
        if (n < 0 && n != AVERROR_EOF)
            return n;
        ae_ts_filter_fed(f, n < 0 ? 0 : static_cast<size_t>(n));
    }
}

// A position in the filtered stream, found in the file.
int64_t seek_filtered(void *self, int64_t offset, int whence)
{
    auto *f = static_cast<ae_ts_filter *>(self);
    const int64_t file = whence == SEEK_SET ? ae_ts_filter_seek(f, offset) : -1;
    if (file < 0)
        return AVERROR(ENOSYS);
    const int64_t moved = f->lower.seek(file, SEEK_SET);
    return moved < 0 ? moved : offset;
}

}  // namespace

bool ae_ts_filter_read_from(ae_ts_filter *f, ae_reader lower)
{
    const int64_t pos = lower.seek(0, SEEK_CUR);
    if (pos < 0 || !ae_ts_filter_start(f, pos))
        return false;
    f->lower = lower;
    return true;
}

ae_reader ae_ts_filter_reader(ae_ts_filter *f)
{
    static constexpr ae_reader_ops filtered{read_filtered, seek_filtered};
    return ae_reader{&filtered, f};
}
