#include "readers/mkv_skim.h"

extern "C" {
#include <libavformat/avio.h>
}

#include <algorithm>
#include <cstdio>

namespace {

// Element IDs, with their length marker, as the file holds them.
constexpr uint32_t AE_MKV_CLUSTER = 0x1F43B675;
constexpr uint32_t AE_MKV_SIMPLE_BLOCK = 0xA3;
constexpr uint32_t AE_MKV_BLOCK_GROUP = 0xA0;
constexpr uint32_t AE_MKV_BLOCK = 0xA1;
constexpr uint8_t AE_MKV_VOID = 0xEC;
// What else a cluster holds (timestamp, position, previous size, encrypted block, silent tracks, void,
// CRC-32), and what else a segment holds (seek head, info, tracks, cues, attachments, chapters, tags).
constexpr uint32_t AE_MKV_STEPPED_OVER[] = {0xE7,       0xA7,       0xAB,       0xAF,       0x5854,
                                            0xEC,       0xBF,       0x114D9B74, 0x1549A966, 0x1654AE6B,
                                            0x1C53BB6B, 0x1941A469, 0x1043A770, 0x1254C367};

// The longest header read: a 4-byte ID and an 8-byte size, and inside a block group the block's header and
// its track number.
constexpr size_t AE_MKV_HEAD = 48;
// Blocks the skim may fail to take its place from before it gives up, and elements it walks to get there.
constexpr int AE_MKV_TRIES = 8;
constexpr int AE_MKV_WALK = 100000;
// Children of a block group it reads before it leaves the group as it is (a muxer writes two or three).
constexpr int AE_MKV_GROUP_CHILDREN = 16;
// A block's payload: its track number, a 2-byte timestamp, then flags, whose lacing bits say whether it
// holds more than one frame.
constexpr int AE_MKV_BLOCK_FIXED = 3;
constexpr uint8_t AE_MKV_LACING = 0x06;

// A variable-length number's length from its first byte (1 to 8), or 0 for none.
int vint_length(uint8_t first)
{
    return first ? __builtin_clz(static_cast<unsigned>(first)) - 23 : 0;
}

// A number's value without its length marker; *unknown when every bit is set (an unknown size).
uint64_t vint_value(const uint8_t *p, int len, bool *unknown)
{
    uint64_t v = p[0] & (0xFFu >> len);
    bool ones = v == (0xFFu >> len);
    for (int i = 1; i < len; ++i) {
        v = v << 8 | p[i];
        ones = ones && p[i] == 0xFF;
    }
    *unknown = ones;
    return v;
}

struct ae_mkv_header {
    uint32_t id;
    uint64_t size;
    bool unknown;
    int len;  // of the header
};

// An element's header at p, of avail bytes; false when it is not whole there or is not one.
bool read_header(const uint8_t *p, size_t avail, ae_mkv_header *h)
{
    const int id_len = avail ? vint_length(p[0]) : 0;
    if (id_len < 1 || id_len > 4 || avail < static_cast<size_t>(id_len) + 1)
        return false;
    const int size_len = vint_length(p[id_len]);
    if (size_len < 1 || avail < static_cast<size_t>(id_len + size_len))
        return false;
    h->id = 0;
    for (int i = 0; i < id_len; ++i)
        h->id = h->id << 8 | p[i];
    h->size = vint_value(p + id_len, size_len, &h->unknown);
    h->len = id_len + size_len;
    return true;
}

// The track number at the start of a block's payload of size bytes, of which avail are at p.
bool block_track(const uint8_t *p, size_t avail, uint64_t size, uint64_t *track)
{
    const int len = avail ? vint_length(p[0]) : 0;
    if (len < 1 || static_cast<size_t>(len) > avail || static_cast<uint64_t>(len) > size)
        return false;
    bool unknown = false;
    *track = vint_value(p, len, &unknown);
    return true;
}

// The header at pos read from the file: how many bytes of it were read, or -1.
int64_t read_head(const ae_mkv_skim *k, uint8_t *head, int64_t pos)
{
    return k->read(k->read_ctx, head, AE_MKV_HEAD, pos);
}

// Whether every block of the group whose header h is at `at` holds another track's data. The demuxer takes
// the group's last block, a muxer writes one: the whole group is read, and a child the skim cannot read, or
// sizes that do not add up, leave the group as it is.
bool group_of_other_tracks(const ae_mkv_skim *k, int64_t at, const ae_mkv_header &h)
{
    int64_t pos = at + h.len;
    const int64_t end = pos + static_cast<int64_t>(h.size);
    int blocks = 0;
    for (int children = 0; pos < end; ++children) {
        uint8_t head[AE_MKV_HEAD];
        const int64_t n = children < AE_MKV_GROUP_CHILDREN ? read_head(k, head, pos) : -1;
        ae_mkv_header c{};
        if (n <= 0 || !read_header(head, static_cast<size_t>(n), &c) || c.unknown ||
            c.size > static_cast<uint64_t>(end - pos - c.len))
            return false;
        if (c.id == AE_MKV_BLOCK) {
            uint64_t track = 0;
            if (!block_track(head + c.len, static_cast<size_t>(n - c.len), c.size, &track) || track == k->keep)
                return false;
            ++blocks;
        }
        pos += c.len + static_cast<int64_t>(c.size);
    }
    return blocks > 0;
}

// Whether the block (or block group) whose header h is at p, `at` in the file, holds another track's data.
bool other_tracks_block(const ae_mkv_skim *k, const uint8_t *p, size_t avail, int64_t at, const ae_mkv_header &h)
{
    if (h.id == AE_MKV_BLOCK_GROUP)
        return group_of_other_tracks(k, at, h);
    uint64_t track = 0;
    return block_track(p + h.len, avail - static_cast<size_t>(h.len), h.size, &track) && track != k->keep;
}

// How far the element whose header is at p reaches (a cluster: only its header, as its children follow),
// or -1 when it is not one the skim knows. *rename: it is another track's block.
int64_t step_over(const ae_mkv_skim *k, const uint8_t *p, size_t avail, int64_t at, bool *rename)
{
    *rename = false;
    ae_mkv_header h{};
    if (!read_header(p, avail, &h))
        return -1;
    if (h.id == AE_MKV_CLUSTER)
        return h.len;
    bool known = h.id == AE_MKV_SIMPLE_BLOCK || h.id == AE_MKV_BLOCK_GROUP;
    for (uint32_t id : AE_MKV_STEPPED_OVER)
        known = known || h.id == id;
    if (!known || h.unknown || h.size > static_cast<uint64_t>(INT64_MAX - at - h.len))
        return -1;
    if (h.id == AE_MKV_SIMPLE_BLOCK || h.id == AE_MKV_BLOCK_GROUP)
        *rename = other_tracks_block(k, p, avail, at, h);
    return h.len + static_cast<int64_t>(h.size);
}

}  // namespace

void ae_mkv_skim_init(ae_mkv_skim *k, ae_mkv_read read, void *ctx)
{
    *k = ae_mkv_skim{};
    k->read = read;
    k->read_ctx = ctx;
}

void ae_mkv_skim_place(ae_mkv_skim *k, int64_t payload, int64_t packet_size, int64_t upto)
{
    if (k->state != ae_mkv_skim::waiting)
        return;
    // The block's header ends where its payload starts: its ID (a simple block's), then a size that ends
    // there. Only one reading of the bytes in front may fit, and it must hold the packet the demuxer took
    // from there: a frame alone fills the block, frames laced together share it. Bytes that merely look
    // like a header (a block group's block whose size ends in A3 and a small number) fail that.
    uint8_t b[AE_MKV_HEAD];
    const int64_t from = std::max<int64_t>(0, payload - 9);
    const int64_t got = payload > 1 && packet_size >= 0 ? k->read(k->read_ctx, b, 17, from) : -1;
    int fits = 0;
    uint64_t size = 0;
    for (int len = 1; len <= 8 && got > 0; ++len) {
        const int64_t id_at = payload - len - 1 - from;
        if (id_at < 0 || b[id_at] != AE_MKV_SIMPLE_BLOCK || vint_length(b[id_at + 1]) != len)
            continue;
        bool unknown = false;
        const uint64_t v = vint_value(b + id_at + 1, len, &unknown);
        if (!unknown && v < static_cast<uint64_t>(INT64_MAX - payload)) {
            ++fits;
            size = v;
        }
    }
    const int64_t at = payload - from;  // the payload's first byte in b
    const int track_len = got > at ? vint_length(b[at]) : 0;
    bool placed = fits == 1 && track_len > 0 && got >= at + track_len + AE_MKV_BLOCK_FIXED &&
                  block_track(b + at, static_cast<size_t>(got - at), size, &k->keep);
    if (placed) {
        const uint64_t frames = size - std::min<uint64_t>(size, static_cast<uint64_t>(track_len + AE_MKV_BLOCK_FIXED));
        const bool laced = (b[at + track_len + AE_MKV_BLOCK_FIXED - 1] & AE_MKV_LACING) != 0;
        placed = laced ? frames > static_cast<uint64_t>(packet_size) : frames == static_cast<uint64_t>(packet_size);
    }
    int64_t end = payload + static_cast<int64_t>(size);
    // From the block's end, element by element, to where reading stands.
    for (int walked = 0; placed && end < upto; ++walked) {
        uint8_t head[AE_MKV_HEAD];
        const int64_t n = read_head(k, head, end);
        bool rename = false;
        const int64_t step =
            n > 0 && walked < AE_MKV_WALK ? step_over(k, head, static_cast<size_t>(n), end, &rename) : -1;
        if (step < 0)
            placed = false;
        else
            end += step;
    }
    if (placed) {
        k->state = ae_mkv_skim::in_step;
        k->next = end;
        k->seen = upto;
    } else if (++k->tries == AE_MKV_TRIES) {
        k->state = ae_mkv_skim::stopped;
    }
}

void ae_mkv_skim_pass(ae_mkv_skim *k, uint8_t *buf, size_t n, int64_t at)
{
    if (k->state != ae_mkv_skim::in_step)
        return;
    const int64_t end = at + static_cast<int64_t>(n);
    while (k->next < end) {
        if (k->next < at) {  // a header among bytes handed over already: out of step
            k->state = ae_mkv_skim::stopped;
            return;
        }
        const size_t off = static_cast<size_t>(k->next - at);
        uint8_t head[AE_MKV_HEAD];
        const uint8_t *p = buf + off;
        int64_t avail = static_cast<int64_t>(n - off);
        if (avail < static_cast<int64_t>(AE_MKV_HEAD)) {  // the header may go on past these bytes
            avail = read_head(k, head, k->next);
            p = head;
        }
        bool rename = false;
        const int64_t step = avail > 0 ? step_over(k, p, static_cast<size_t>(avail), k->next, &rename) : -1;
        if (step < 0) {
            k->state = ae_mkv_skim::stopped;
            return;
        }
        if (rename) {
            buf[off] = AE_MKV_VOID;
            ++k->renamed;
        }
        k->next += step;
    }
    k->seen = std::max(k->seen, end);
}

void ae_mkv_skim_seek(ae_mkv_skim *k, int64_t pos)
{
    if (k->state == ae_mkv_skim::in_step && (pos < k->seen || pos > k->next))
        k->state = ae_mkv_skim::stopped;
}

namespace {

int read_skimmed(void *self, uint8_t *buf, int size)
{
    auto *k = static_cast<ae_mkv_skim *>(self);
    const int n = k->lower.read(buf, size);
    if (n > 0) {
        ae_mkv_skim_pass(k, buf, static_cast<size_t>(n), k->pos);
        k->pos += n;
    }
    return n;
}

int64_t seek_skimmed(void *self, int64_t offset, int whence)
{
    auto *k = static_cast<ae_mkv_skim *>(self);
    const int64_t to = k->lower.seek(offset, whence);
    if (to >= 0 && !(whence & AVSEEK_SIZE)) {
        k->pos = to;
        ae_mkv_skim_seek(k, to);
    }
    return to;
}

}  // namespace

bool ae_mkv_skim_read_from(ae_mkv_skim *k, ae_reader lower)
{
    const int64_t pos = lower.seek(0, SEEK_CUR);
    if (pos < 0)
        return false;
    k->lower = lower;
    k->pos = pos;
    return true;
}

ae_reader ae_mkv_skim_reader(ae_mkv_skim *k)
{
    static constexpr ae_reader_ops skimmed{read_skimmed, seek_skimmed};
    return ae_reader{&skimmed, k};
}
