#include "network/http_ranges.h"

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/dict.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "io/avio_fd.h"
#include "network/http_look.h"
#include "rules/gate.h"
#include "rules/stall.h"
#include "platform/platform.h"
#include "network/tls_trust.h"

namespace {

// Requests in flight at once: each waits a round trip before its bytes come, so a few together hide it.
constexpr int AE_FETCHERS = 8;
// A long region is fetched in pieces of at most this, so that it too is fetched by several requests.
constexpr int64_t AE_PIECE_MAX = 2 * 1024 * 1024;
// Fetched or in-flight bytes ahead of the demuxer, at most (one piece more is always allowed).
constexpr int64_t AE_HELD_MAX = 16 * 1024 * 1024;
// A read away from where the remote reader stands, or outside the planned pieces, fetches a block of its own
// (FFmpeg's reader would ask for the rest of the file, and the server send all its buffers hold before the
// request is dropped). Blocks grow while reads go on in order, and a few are kept: the demuxer reading the
// stream information moves back and forth between the first samples of each stream.
constexpr int64_t AE_BLOCK_READ = 256 * 1024;
constexpr int64_t AE_BLOCK_MAX = 1024 * 1024;
constexpr int AE_BLOCKS_KEPT = 4;
// A gap up to this long is read over rather than asked around: a request costs about what this many bytes
// take to arrive (20-50 ms at the 50-100 MB/s a client of object storage gets). An MP4 fragmented at every
// keyframe, whose header scan jumps from fragment to fragment, is then streamed instead of asked for in
// hundreds of requests one after another.
constexpr int64_t AE_READ_OVER = 1024 * 1024;
// The file's first bytes are kept to check the server's ranges against.
constexpr int AE_HEAD = 64;
// How often a wait for a piece looks at the interrupt.
constexpr auto AE_WAIT_SLICE = std::chrono::milliseconds(20);
// A request the server dropped (closed before or while answering: a restart, a load balancer) is asked
// again, this many times in all, after a pause that grows; a stall is not, it has had its time-out.
constexpr int AE_FETCH_TRIES = 3;
constexpr auto AE_RETRY_PAUSE = std::chrono::milliseconds(100);

enum class piece_state { waiting, fetching, ready, failed, dropped };

struct piece {
    int64_t pos, end;
    uint8_t *data = nullptr;
    piece_state state = piece_state::waiting;
    int error = 0;  // why it failed
};

}  // namespace

struct ae_http_ranges {
    AVIOContext *remote = nullptr;  // FFmpeg's reader of the address, until pieces take over
    std::string url;                // where range requests go: the address after any redirect
    std::string protocols;          // what they may open: the gate's answer for what the network leads to
    ae_http_binding binding;        // what binds them to the version first seen and the address judged
    const ae_interrupt *irq = nullptr;
    int64_t pos = 0;    // where the demuxer reads next
    int64_t size = -1;  // the file's length, as the server gave it
    uint8_t head[AE_HEAD] = {};
    int head_len = 0;
    // The last blocks read away from the remote reader or the pieces, the next to replace, and how long the
    // next one is.
    struct block {
        int64_t pos = -1;
        std::vector<uint8_t> data;
    } blocks[AE_BLOCKS_KEPT];
    int block_next = 0;
    int64_t block_len = AE_BLOCK_READ;
    // The first read failure, which every later read returns: a read that fails once is not asked again
    // (each would wait out its own time-out), and the demuxer never takes a failure for the file's end.
    int failed = 0;

    // Shared with the fetchers, under m.
    std::mutex m;
    std::condition_variable cv;
    std::vector<piece> pieces;
    size_t reading = 0;  // the first piece the demuxer may still read
    size_t next = 0;     // the next piece to fetch
    int64_t held = 0;    // bytes of pieces fetched or being fetched and not yet passed
    bool ranged = false;
    std::atomic<bool> stopping{false};
    std::atomic<bool> fetcher_broke{false};  // a fetcher ended on an exception: its piece will never come
    ae_thread threads[AE_FETCHERS] = {};
    int started = 0;
};

namespace {

int interrupted(void *opaque)
{
    auto *r = static_cast<ae_http_ranges *>(opaque);
    return r->stopping.load(std::memory_order_relaxed) || (r->irq && ae_interrupted(r->irq));
}

// Fetches [from, to) of the file into out with one request. The answer must be that many bytes of a file of
// the length first seen: anything else is another file or a server that cannot be trusted with ranges.
int fetch_once(ae_http_ranges *r, int64_t from, int64_t to, uint8_t *out)
{
    AVDictionary *opts = nullptr;
    av_dict_set(&opts, "protocol_whitelist", r->protocols.c_str(), 0);
    av_dict_set_int(&opts, "rw_timeout", AE_NET_STALL_US, 0);
    av_dict_set_int(&opts, "offset", from, 0);
    av_dict_set_int(&opts, "end_offset", to, 0);
    ae_tls_verify_options(&opts);
    ae_http_bind(r->binding, &opts);
    av_dict_set_int(&opts, "max_redirects", 0, 0);  // the address after every redirect already
    const AVIOInterruptCB cb{interrupted, r};
    AVIOContext *pb = nullptr;
    int e = avio_open2(&pb, r->url.c_str(), AVIO_FLAG_READ, &cb, &opts);
    av_dict_free(&opts);
    if (e < 0)
        return e;
    int64_t got = 0;
    while (got < to - from) {
        const int n = avio_read(pb, out + got, static_cast<int>(std::min<int64_t>(to - from - got, 1 << 20)));
        if (n <= 0) {
            e = n < 0 ? n : AVERROR_EOF;
            break;
        }
        got += n;
    }
    if (e >= 0 && avio_size(pb) != r->size)
        e = AVERROR_INVALIDDATA;
    avio_closep(&pb);
    return e < 0 ? e : 0;
}

// Whether a failed request is worth asking again: the server closed it before or while answering.
bool dropped(int e)
{
    return e == AVERROR_EOF || e == AVERROR(EIO) || e == AVERROR(ECONNRESET) || e == AVERROR(EPIPE) ||
           e == AVERROR(ECONNREFUSED);
}

// fetch_once, asked again while the server drops the request. Whatever still fails is a read failure, never
// the end of the data: the demuxer would take that for the file's end and cut the copy short.
int fetch(ae_http_ranges *r, int64_t from, int64_t to, uint8_t *out)
{
    int e = 0;
    for (int tries = 1;; ++tries) {
        e = fetch_once(r, from, to, out);
        if (e >= 0 || !dropped(e) || tries == AE_FETCH_TRIES)
            break;
        for (auto until = std::chrono::steady_clock::now() + AE_RETRY_PAUSE * tries;
             std::chrono::steady_clock::now() < until;)
            if (interrupted(r))
                return AVERROR_EXIT;
            else
                std::this_thread::sleep_for(AE_WAIT_SLICE);
    }
    return e == AVERROR_EOF ? AVERROR(EIO) : e;
}

int64_t length(const piece &p)
{
    return p.end - p.pos;
}

// Frees a piece the demuxer has passed (one still being fetched is freed by its fetcher when done).
void pass(ae_http_ranges *r, piece &p)
{
    if (p.state == piece_state::ready)
        r->held -= length(p);
    if (p.state != piece_state::fetching) {
        av_freep(&p.data);
        p.state = piece_state::dropped;
    }
}

void fetch_pieces(ae_http_ranges *r)
{
    std::unique_lock lock(r->m);
    while (!r->stopping.load(std::memory_order_relaxed)) {
        r->next = std::max(r->next, r->reading);
        if (r->next >= r->pieces.size() || (r->held > 0 && r->held + length(r->pieces[r->next]) > AE_HELD_MAX)) {
            r->cv.wait(lock);
            continue;
        }
        const size_t i = r->next++;
        piece &p = r->pieces[i];
        p.state = piece_state::fetching;
        r->held += length(p);
        lock.unlock();
        auto *data = static_cast<uint8_t *>(av_malloc(static_cast<size_t>(length(p))));
        const int e = data ? fetch(r, p.pos, p.end, data) : AVERROR(ENOMEM);
        if (e < 0)
            av_freep(&data);
        lock.lock();
        p.data = data;
        p.state = e < 0 ? piece_state::failed : piece_state::ready;
        p.error = e;
        if (e < 0)
            r->held -= length(p);
        if (i < r->reading)  // passed while it was fetched
            pass(r, p);
        r->cv.notify_all();
    }
}

// A fetcher thread's entry. Nothing in it allocates, but its lock may throw in principle, and an exception
// that left a thread's entry would end the host: the read that waits for its piece fails instead.
void fetcher(void *arg)
{
    auto *r = static_cast<ae_http_ranges *>(arg);
    try {
        fetch_pieces(r);
    } catch (const std::exception &) {
        r->fetcher_broke = true;
        r->cv.notify_all();
    }
}

// Whether the read goes on in order after the last block fetched: where it ended, or a gap after it that
// costs less to read than a request.
bool continues_block(const ae_http_ranges *r)
{
    const auto &last = r->blocks[(r->block_next + AE_BLOCKS_KEPT - 1) % AE_BLOCKS_KEPT];
    const int64_t end = last.pos + static_cast<int64_t>(last.data.size());
    return last.pos >= 0 && r->pos >= end && r->pos - end <= AE_READ_OVER;
}

void drop_blocks(ae_http_ranges *r)
{
    for (auto &k : r->blocks) {
        k.pos = -1;
        std::vector<uint8_t>().swap(k.data);
    }
    r->block_len = AE_BLOCK_READ;
}

// A read the remote reader and the pieces do not serve: from a block kept, or a new one fetched.
int read_block(ae_http_ranges *r, uint8_t *buf, int size)
{
    if (r->pos >= r->size)
        return AVERROR_EOF;
    const ae_http_ranges::block *b = nullptr;
    for (const auto &k : r->blocks)
        if (k.pos >= 0 && r->pos >= k.pos && r->pos < k.pos + static_cast<int64_t>(k.data.size()))
            b = &k;
    if (!b) {
        r->block_len = continues_block(r) ? std::min(r->block_len * 2, AE_BLOCK_MAX) : AE_BLOCK_READ;
        auto &k = r->blocks[r->block_next];
        const int64_t end = std::min(r->size, r->pos + r->block_len);
        k.pos = -1;
        try {
            k.data.resize(static_cast<size_t>(end - r->pos));
        } catch (const std::bad_alloc &) {
            return AVERROR(ENOMEM);
        }
        if (const int e = fetch(r, r->pos, end, k.data.data()); e < 0)
            return r->failed = e;
        k.pos = r->pos;
        r->block_next = (r->block_next + 1) % AE_BLOCKS_KEPT;
        b = &k;
    }
    const int64_t at = r->pos - b->pos;
    const int n = static_cast<int>(std::min<int64_t>(size, static_cast<int64_t>(b->data.size()) - at));
    std::memcpy(buf, b->data.data() + at, static_cast<size_t>(n));
    r->pos += n;
    return n;
}

int read_ranged(ae_http_ranges *r, uint8_t *buf, int size)
{
    std::unique_lock lock(r->m);
    auto &pieces = r->pieces;
    // The first piece not wholly behind the read: the demuxer reads forward, the pieces before are done.
    const auto it = std::upper_bound(pieces.begin() + static_cast<ptrdiff_t>(r->reading), pieces.end(), r->pos,
                                     [](int64_t pos, const piece &p) { return pos < p.end; });
    const auto i = static_cast<size_t>(it - pieces.begin());
    if (i > r->reading) {
        for (size_t k = r->reading; k < i; ++k)
            pass(r, pieces[k]);
        r->reading = i;
        r->cv.notify_all();
    }
    if (i < pieces.size() && pieces[i].pos <= r->pos) {
        piece &p = pieces[i];
        while (p.state == piece_state::waiting || p.state == piece_state::fetching) {
            if (r->irq && ae_interrupted(r->irq))
                return AVERROR_EXIT;
            if (r->fetcher_broke)
                return r->failed = AVERROR(EIO);
            r->cv.wait_for(lock, AE_WAIT_SLICE);
        }
        if (p.state == piece_state::ready) {
            const int n = static_cast<int>(std::min<int64_t>(size, p.end - r->pos));
            std::memcpy(buf, p.data + (r->pos - p.pos), static_cast<size_t>(n));
            r->pos += n;
            return n;
        }
        if (p.state == piece_state::failed)
            return r->failed = p.error;  // asked as often as was sound already
    }
    lock.unlock();
    return read_block(r, buf, size);  // between pieces or behind them
}

// Before pieces take over: FFmpeg's reader of the address while reads go on from where it stands (a short
// gap is read over), a block of its own for any other read and for the reads that go on after a block.
// Reads in order that have outgrown the blocks go on as one stream again.
int read_through(ae_http_ranges *r, uint8_t *buf, int size)
{
    const int64_t at = avio_tell(r->remote);
    const bool near = r->pos >= at && r->pos - at <= AE_READ_OVER && !r->remote->eof_reached;
    if (continues_block(r) && r->block_len >= AE_BLOCK_MAX) {
        if (at != r->pos && avio_seek(r->remote, r->pos, SEEK_SET) != r->pos)
            return read_block(r, buf, size);
        drop_blocks(r);  // behind the stream now
    } else if (!near || continues_block(r)) {
        return read_block(r, buf, size);
    }
    for (int64_t gap = r->pos - avio_tell(r->remote); gap > 0;) {
        const int n = avio_read(r->remote, buf, static_cast<int>(std::min<int64_t>(gap, size)));
        if (n <= 0)
            return read_block(r, buf, size);
        gap -= n;
    }
    const int n = avio_read_partial(r->remote, buf, size);
    if (n == 0 || n == AVERROR_EOF)  // the reader's connection ended: before the file's end, ask for the rest
        return read_block(r, buf, size);
    if (n < 0)
        return r->failed = n;
    if (r->pos < AE_HEAD && r->pos == r->head_len) {
        const int take = std::min(n, AE_HEAD - r->head_len);
        std::memcpy(r->head + r->head_len, buf, static_cast<size_t>(take));
        r->head_len += take;
    }
    r->pos += n;
    return n;
}

int read_packet(void *opaque, uint8_t *buf, int size)
{
    auto *r = static_cast<ae_http_ranges *>(opaque);
    if (r->irq && ae_interrupted(r->irq))
        return AVERROR_EXIT;
    if (r->failed < 0)
        return r->failed;
    // FFmpeg calls this from C: no exception may pass (a block that cannot be allocated, a lock that fails).
    try {
        return r->ranged ? read_ranged(r, buf, size) : read_through(r, buf, size);
    } catch (const std::bad_alloc &) {
        return r->failed = AVERROR(ENOMEM);
    } catch (const std::exception &) {
        return r->failed = AVERROR(EIO);
    }
}

int64_t seek(void *opaque, int64_t offset, int whence)
{
    auto *r = static_cast<ae_http_ranges *>(opaque);
    if (whence & AVSEEK_SIZE)
        return r->size >= 0 ? r->size : AVERROR(ENOSYS);
    const int64_t to = ae_seek_target(r->pos, r->size, offset, whence);
    if (to >= 0)
        r->pos = to;  // reads go where they read; nothing to move until then
    return to;
}

}  // namespace

ae_http_ranges *ae_http_ranges_open(AVIOContext *remote, const char *url, const ae_http_binding &binding,
                                    const ae_interrupt *irq)
{
    auto *r = new (std::nothrow) ae_http_ranges;
    if (!r)
        return nullptr;
    r->remote = remote;
    r->irq = irq;
    r->size = avio_size(remote);
    r->pos = avio_tell(remote);
    try {
        r->url = url;
        r->protocols = ae_gate_protocols(ae_origin{ae_origin_kind::remote, ae_address_class::outside}, url);
        r->binding = binding;
    } catch (const std::bad_alloc &) {
        r->remote = nullptr;  // still the caller's
        ae_http_ranges_close(&r);
        return nullptr;
    }
    return r;
}

ae_reader ae_http_ranges_reader(ae_http_ranges *r)
{
    static constexpr ae_reader_ops ranged{read_packet, seek};
    return ae_reader{&ranged, r};
}

bool ae_http_ranges_start(ae_http_ranges *r, const ae_region *regions, size_t count)
{
    if (r->ranged || r->size <= 0 || r->head_len < 2 || count == 0)
        return false;
    // Bytes 1 to 63 asked for: a server that ignores ranges answers with the file's first bytes instead.
    uint8_t check[AE_HEAD];
    if (fetch(r, 1, r->head_len, check) < 0 || std::memcmp(check, r->head + 1, r->head_len - 1) != 0)
        return false;
    try {
        for (size_t i = 0; i < count; ++i) {
            const int64_t end = std::min(regions[i].end, r->size);
            for (int64_t pos = std::max<int64_t>(regions[i].pos, 0); pos < end; pos += AE_PIECE_MAX)
                r->pieces.push_back(piece{pos, std::min(end, pos + AE_PIECE_MAX)});
        }
    } catch (const std::bad_alloc &) {
        r->pieces.clear();
        return false;
    }
    r->ranged = true;
    avio_closep(&r->remote);  // its connection would idle until the server drops it
    drop_blocks(r);           // the header's and the first samples', read already
    for (ae_thread &t : r->threads) {
        t.routine = fetcher;
        t.arg = r;
        if (!ae_thread_create(&t))
            break;  // fewer requests in flight
        ++r->started;
    }
    if (r->started == 0)
        r->pieces.clear();  // no one to fetch them: each read fetches its own block
    return true;
}

void ae_http_ranges_close(ae_http_ranges **rp)
{
    ae_http_ranges *r = *rp;
    if (!r)
        return;
    {
        std::lock_guard lock(r->m);
        r->stopping = true;
        r->cv.notify_all();
    }
    for (int i = 0; i < r->started; ++i)
        ae_thread_join_close(&r->threads[i]);
    for (piece &p : r->pieces)
        av_freep(&p.data);
    avio_closep(&r->remote);
    delete r;
    *rp = nullptr;
}
