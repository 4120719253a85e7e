// The MPEG-TS filter on any bytes: however the file arrives and is taken, the filtered stream is the same;
// every byte passed on is the file's byte where the filter says it came from; what is not passed on is
// counted as dropped; and a seek back into the filtered stream reads on to the same end.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "readers/ts_filter.h"

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

struct setup {
    size_t start = 0;
    int pids[4] = {};  // dropped
    int watched[2] = {};
};

void begin(ae_ts_filter &f, const setup &s)
{
    for (int pid : s.pids)
        ae_ts_filter_drop(&f, pid);
    for (int pid : s.watched)
        check(ae_ts_filter_watch(&f, pid));
    check(ae_ts_filter_start(&f, static_cast<int64_t>(s.start)));
}

std::string run(ae_ts_filter &f, const std::string &file, size_t piece, size_t cap)
{
    std::string out;
    std::vector<uint8_t> buf(cap);
    for (;;) {
        if (const size_t n = ae_ts_filter_take(&f, buf.data(), cap)) {
            check(n <= cap);
            out.append(reinterpret_cast<const char *>(buf.data()), n);
            continue;
        }
        if (ae_ts_filter_done(&f))
            return out;
        size_t room = 0;
        int64_t at = 0;
        uint8_t *space = ae_ts_filter_space(&f, &room, &at);
        check(room > 0 && at >= 0);
        const size_t n =
            static_cast<size_t>(at) >= file.size() ? 0 : std::min({room, piece, file.size() - static_cast<size_t>(at)});
        std::copy_n(file.data() + at, n, space);
        ae_ts_filter_fed(&f, n);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 16)
        return 0;
    // The first 16 bytes set the run up; the rest is the file.
    setup s;
    const std::string file(reinterpret_cast<const char *>(data) + 16, size - 16);
    s.start = file.empty() ? 0 : (data[0] | data[1] << 8) % (file.size() + 1);
    for (int i = 0; i < 4; ++i)
        s.pids[i] = (data[2 + 2 * i] | data[3 + 2 * i] << 8) & 0x1FFF;
    s.watched[0] = 0;
    s.watched[1] = (data[10] | data[11] << 8) & 0x1FFF;
    const size_t piece = 1 + data[12] * 97u, cap = 1 + data[13] * 131u;

    ae_ts_filter whole;
    begin(whole, s);
    const std::string out = run(whole, file, 1 << 20, 65536);
    check(out.size() + static_cast<size_t>(whole.dropped) == file.size() - s.start);

    // The runs remembered tile the end of the filtered stream, each the file's bytes where it says.
    int64_t next = static_cast<int64_t>(s.start + out.size());
    for (size_t k = whole.run_count; k-- > 0;) {
        const ae_ts_run &r = whole.runs[(whole.run_first + k) % AE_TS_RUNS];
        check(r.len > 0 && r.out + r.len == next);
        check(file.compare(static_cast<size_t>(r.file), static_cast<size_t>(r.len), out,
                           static_cast<size_t>(r.out) - s.start, static_cast<size_t>(r.len)) == 0);
        next = r.out;
    }
    check(whole.run_count == AE_TS_RUNS || next == static_cast<int64_t>(s.start));

    ae_ts_filter pieces;
    begin(pieces, s);
    check(run(pieces, file, piece, cap) == out);
    ae_ts_filter_free(&pieces);

    // Back to a position passed on (or before the filter began), and on from there to the same end.
    if (!out.empty()) {
        const size_t back = 1 + (data[14] | data[15] << 8) % (s.start + out.size());
        const int64_t to = static_cast<int64_t>(s.start + out.size() - back);
        if (const int64_t at = ae_ts_filter_seek(&whole, to); at >= 0) {
            const std::string rest = run(whole, file, piece, cap);
            if (to >= static_cast<int64_t>(s.start))
                check(rest == out.substr(static_cast<size_t>(to) - s.start));
            else
                check(rest == file.substr(static_cast<size_t>(to), s.start - static_cast<size_t>(to)) + out);
        } else {
            check(whole.run_count == AE_TS_RUNS);
        }
    }
    ae_ts_filter_free(&whole);
    return 0;
}
