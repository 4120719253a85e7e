// The MPEG-TS filter on any bytes: however the file arrives and is taken, the filtered stream is the same;
// every byte passed on is the file's byte where the filter says it came from; what is not passed on is
// counted as dropped; and a seek back into the filtered stream reads on to the same end.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "readers/ts_filter.h"
#include "reader_drive.h"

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

// Sets the filter up as the setup says, over the file from where it stands.
void begin(ae_ts_filter &f, const setup &s, ae_drive::memory_file &file)
{
    for (int pid : s.pids)
        ae_ts_filter_drop(&f, pid);
    for (int pid : s.watched)
        check(ae_ts_filter_watch(&f, pid));
    check(ae_ts_filter_read_from(&f, file.reader()));
}

// What the filter passes on to the file's end, at most cap bytes a read.
std::string run(ae_ts_filter &f, const std::string &file, size_t cap)
{
    bool ended = false;
    std::string out = ae_drive::read_to_end(ae_ts_filter_reader(&f), cap, file.size(), &ended);
    check(ended);
    return out;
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

    ae_drive::memory_file whole_file{file, 1 << 20, static_cast<int64_t>(s.start)};
    ae_ts_filter whole;
    begin(whole, s, whole_file);
    const std::string out = run(whole, file, 65536);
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

    ae_drive::memory_file pieces_file{file, piece, static_cast<int64_t>(s.start)};
    ae_ts_filter pieces;
    begin(pieces, s, pieces_file);
    check(run(pieces, file, cap) == out);
    ae_ts_filter_free(&pieces);

    // Back to a position passed on (or before the filter began), and on from there to the same end.
    if (!out.empty()) {
        const size_t back = 1 + (data[14] | data[15] << 8) % (s.start + out.size());
        const int64_t to = static_cast<int64_t>(s.start + out.size() - back);
        if (const int64_t at = ae_ts_filter_seek(&whole, to); at >= 0) {
            whole_file.piece = piece;
            const std::string rest = run(whole, file, cap);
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
