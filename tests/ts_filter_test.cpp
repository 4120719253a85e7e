// The MPEG-TS filter on made-up streams, byte for byte against what it must pass on.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "readers/ts_filter.h"
#include "reader_drive.h"

namespace {

constexpr int PAT = 0, PMT = 0x1000, VIDEO = 0x100, AUDIO = 0x101, LATER = 0x102, NUL = 0x1FFF;

struct layout {
    int size;
    int sync_at;
};

// One packet: its PID, payload filled with fill, and the adaptation field (1 payload only, 2 adaptation only,
// 3 both). Tables start in their packet.
std::string ts_packet(const layout &l, int pid, int cc, int adaptation, uint8_t fill)
{
    std::string p;
    if (l.sync_at)
        p += std::string("\x00\x01\x02", 3) + static_cast<char>(cc);  // an arrival time
    const bool table = pid == PAT || pid == PMT;
    p += static_cast<char>(0x47);
    p += static_cast<char>((table ? 0x40 : 0) | (pid >> 8));
    p += static_cast<char>(pid & 0xFF);
    p += static_cast<char>((adaptation << 4) | (cc & 15));
    if (adaptation == 2) {
        p += static_cast<char>(183);
        p += std::string(183, '\xFF');
    } else if (adaptation == 3) {
        p += static_cast<char>(7);
        p += std::string(7, static_cast<char>(cc));  // a PCR that differs in every packet
    }
    if (table)  // no pointer, a section of 20 bytes, then stuffing
        p += std::string("\x00\x02\xB0\x14", 4) + std::string(20, static_cast<char>(fill));
    p += std::string(static_cast<size_t>(l.sync_at) + 188 - p.size(), table ? '\xFF' : static_cast<char>(fill));
    if (l.size == 204)
        p += std::string(16, '\xAB');
    return p;
}

// A stream of n packets cycling through the tables, the video (which is dropped), the audio, null packets and
// a PID that appears after the stream was chosen. Tables carry the same section each time.
std::string ts_stream(const layout &l, int n, std::vector<int> *pids)
{
    static const int cycle[] = {PAT, PMT, VIDEO, VIDEO, AUDIO, VIDEO, VIDEO, NUL, VIDEO, LATER, AUDIO};
    std::string s;
    for (int i = 0; i < n; ++i) {
        const int pid = cycle[i % std::size(cycle)];
        const bool table = pid == PAT || pid == PMT;
        // Some packets carry an adaptation field: a PMT with a PCR beside it, audio with stuffing only.
        const int adaptation = pid == PMT && i % 3 == 0 ? 3 : pid == AUDIO && i % 4 == 0 ? 2 : 1;
        s += ts_packet(l, pid, i, adaptation, table ? 0x42 : static_cast<uint8_t>(i));
        pids->push_back(pid);
    }
    return s;
}

// What the filter must pass on: from start, the bytes up to the first packet boundary, then every packet not
// dropped, then from plain on (a file offset at a packet boundary) the file as it is.
std::string expected(const std::string &file, const layout &l, const std::vector<int> &pids, size_t start, size_t plain)
{
    const size_t first = (start + l.size - 1) / l.size * l.size;
    std::string e = file.substr(start, first - start);
    for (size_t k = first / l.size; k < pids.size(); ++k) {
        const size_t at = k * l.size;
        if (at >= plain)
            break;
        if (pids[k] != VIDEO && pids[k] != NUL)
            e += file.substr(at, l.size);
    }
    if (plain < file.size())
        e += file.substr(std::max(plain, first));
    return e;
}

// The filter over a file from start as the copy sets it up (the video and null packets left out, the
// tables watched), the file arriving in pieces of at most `piece` bytes.
struct filtered {
    ae_drive::memory_file file;
    ae_ts_filter f;

    filtered(const std::string &bytes, int64_t start, size_t piece) : file{bytes, piece, start}
    {
        ae_ts_filter_drop(&f, VIDEO);
        ae_ts_filter_drop(&f, NUL);
        ae_ts_filter_drop(&f, PMT);  // a table is never dropped, even when asked
        EXPECT_TRUE(ae_ts_filter_watch(&f, PAT));
        EXPECT_TRUE(ae_ts_filter_watch(&f, PMT));
        EXPECT_TRUE(ae_ts_filter_read_from(&f, file.reader()));
    }
    ~filtered() { ae_ts_filter_free(&f); }
    filtered(const filtered &) = delete;
    filtered &operator=(const filtered &) = delete;

    // What the filter passes on until the file ends, taken at most cap bytes at a time.
    std::string take(size_t cap)
    {
        bool ended = false;
        std::string out = ae_drive::read_to_end(ae_ts_filter_reader(&f), cap, file.bytes.size(), &ended);
        EXPECT_TRUE(ended) << "the filter never finished";
        return out;
    }
};

enum class damage { none, sync_lost, table_changed, table_continued, cut_short, no_layout };

struct filter_case {
    const char *name;
    layout l;
    size_t start;  // where the filter starts in the file
    damage d;
};

class TsFilter : public ::testing::TestWithParam<filter_case> {};

TEST_P(TsFilter, PassesOnWholePacketsOfWhatTheDemuxerNeeds)
{
    const filter_case &c = GetParam();
    std::vector<int> pids;
    std::string file = ts_stream(c.l, 400, &pids);
    const size_t size = static_cast<size_t>(c.l.size);
    size_t plain = SIZE_MAX;
    switch (c.d) {
    case damage::none: break;
    case damage::sync_lost:
        plain = 150 * size;
        file[plain + c.l.sync_at] = 0;
        break;
    case damage::table_changed:  // the PMT of packet 122 lists other PIDs
    case damage::table_continued:
        plain = 122 * size;
        ASSERT_EQ(pids[122], PMT);
        if (c.d == damage::table_changed)
            file[plain + c.l.sync_at + 10] ^= 1;
        else
            file[plain + c.l.sync_at + 1] &= ~0x40;
        break;
    case damage::cut_short:
        file.resize(file.size() - 50);
        plain = file.size() / size * size;
        break;
    case damage::no_layout:
        for (size_t i = 0; i < file.size(); ++i)
            file[i] = static_cast<char>((i * 7919) >> 3);
        plain = 0;
        break;
    }
    const std::string want =
        c.d == damage::no_layout ? file.substr(c.start) : expected(file, c.l, pids, c.start, plain);
    // However the file arrives and however much is taken at a time, the filtered stream is the same.
    for (const auto &[piece, cap] : {std::pair<size_t, size_t>{1 << 20, 32768}, {1, 7}, {4093, 188}, {200, 1}}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece) + ", taken " + std::to_string(cap) + " at a time");
        filtered r(file, static_cast<int64_t>(c.start), piece);
        const std::string got = r.take(cap);
        ASSERT_EQ(got.size(), want.size());
        ASSERT_TRUE(got == want);
        EXPECT_EQ(r.f.dropped, static_cast<int64_t>(file.size() - c.start - want.size()));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TsFilter,
                         ::testing::Values(filter_case{"ts", {188, 0}, 0, damage::none},
                                           filter_case{"m2ts", {192, 4}, 0, damage::none},
                                           filter_case{"fec", {204, 0}, 0, damage::none},
                                           filter_case{"ts_inside_a_packet", {188, 0}, 100, damage::none},
                                           filter_case{"m2ts_inside_its_arrival_time", {192, 4}, 2, damage::none},
                                           filter_case{"fec_inside_its_correction", {204, 0}, 200, damage::none},
                                           filter_case{"sync_lost", {188, 0}, 0, damage::sync_lost},
                                           filter_case{"m2ts_sync_lost", {192, 4}, 0, damage::sync_lost},
                                           filter_case{"pmt_changed", {188, 0}, 0, damage::table_changed},
                                           filter_case{"fec_pmt_changed", {204, 0}, 0, damage::table_changed},
                                           filter_case{"pmt_spans_packets", {188, 0}, 0, damage::table_continued},
                                           filter_case{"cut_inside_a_packet", {192, 4}, 0, damage::cut_short},
                                           filter_case{"no_layout", {188, 0}, 0, damage::no_layout}),
                         [](const auto &info) { return std::string(info.param.name); });

// The demuxer seeks back into what it was handed (resyncing after damage): every position of the filtered
// stream leads back to the file's byte there, and reading on gives the same stream again.
TEST(TsFilterSeek, PositionsOfTheFilteredStreamLeadBackIntoTheFile)
{
    const layout l{188, 0};
    std::vector<int> pids;
    const std::string file = ts_stream(l, 400, &pids);
    const int64_t start = 1000;
    filtered r(file, start, 1 << 20);
    const std::string whole = r.take(32768);
    const int64_t end = start + static_cast<int64_t>(whole.size());
    for (const int64_t back : {int64_t{1}, int64_t{187}, int64_t{188}, int64_t{5000}, end - start - 1, end - start}) {
        SCOPED_TRACE("seek back " + std::to_string(back));
        const int64_t to = end - back;
        const int64_t at = ae_ts_filter_seek(&r.f, to);
        ASSERT_GE(at, to);
        EXPECT_EQ(file[static_cast<size_t>(at)], whole[static_cast<size_t>(to - start)]);
        r.file.piece = 1000;
        const std::string rest = r.take(100);
        ASSERT_TRUE(rest == whole.substr(static_cast<size_t>(to - start)));
    }
    // Before the filter began, the filtered stream is the file.
    EXPECT_EQ(ae_ts_filter_seek(&r.f, 10), 10);
    r.file.piece = 1 << 20;
    ASSERT_TRUE(r.take(32768) == file.substr(10, static_cast<size_t>(start) - 10) + whole);
}

TEST(TsFilterSeek, AFilteredPositionNoLongerRememberedIsRefused)
{
    // Kept and dropped packets alternate: each kept packet is a run of its own, more of them than are kept.
    const layout l{188, 0};
    std::string file;
    const int n = 2 * static_cast<int>(AE_TS_RUNS) + 400;
    for (int i = 0; i < n; ++i)
        file += ts_packet(l, i % 2 ? VIDEO : AUDIO, i, 1, static_cast<uint8_t>(i));
    filtered r(file, 0, 1 << 20);
    const std::string whole = r.take(32768);
    ASSERT_EQ(whole.size(), static_cast<size_t>(n / 2 * 188));
    EXPECT_EQ(ae_ts_filter_seek(&r.f, 188 * 10), -1);
    const int64_t last = static_cast<int64_t>(whole.size()) - 188;
    EXPECT_EQ(ae_ts_filter_seek(&r.f, last), static_cast<int64_t>(file.size()) - 2 * 188);
}

}  // namespace
