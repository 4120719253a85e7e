// The Matroska skim on any bytes: it changes nothing but block IDs (a simple block's or a block group's,
// renamed to Void), nothing before where reading stood when it took its place, and the same bytes however
// they pass; seeks anywhere are taken without harm.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <vector>

#include "readers/mkv_skim.h"
#include "reader_drive.h"

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

// Reads the file from upto on through the skim, in pieces, seeking (by the pieces' own bytes) where seek is
// set: the file as the demuxer is handed it.
std::string pass(const std::string &file, int64_t payload, int64_t packet, size_t upto, size_t piece, bool seek)
{
    ae_drive::memory_file m{file, piece, static_cast<int64_t>(upto)};
    ae_mkv_skim k;
    ae_mkv_skim_init(&k, ae_drive::read_at, const_cast<std::string *>(&file));
    check(ae_mkv_skim_read_from(&k, m.reader()));
    ae_mkv_skim_place(&k, payload, packet, k.pos);
    const ae_reader r = ae_mkv_skim_reader(&k);
    std::string out = file;
    std::vector<uint8_t> buf(piece);
    for (size_t at = upto; at < file.size();) {
        const int n = r.read(buf.data(), static_cast<int>(piece));
        check(n > 0 && static_cast<size_t>(n) <= piece);
        std::copy_n(buf.data(), n, out.data() + at);
        at += static_cast<size_t>(n);
        if (seek && at < file.size() && (file[at] & 7) == 0) {
            at = std::min(file.size(), at + static_cast<uint8_t>(file[at]));
            check(r.seek(static_cast<int64_t>(at), SEEK_SET) == static_cast<int64_t>(at));
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 10)
        return 0;
    // The first 10 bytes: where the chosen block's payload is, how far past it reading stands, the pieces'
    // size, and the packet's size; the rest is the file.
    const std::string file(reinterpret_cast<const char *>(data) + 10, size - 10);
    const int64_t payload = data[0] | data[1] << 8 | data[2] << 16;
    const size_t upto = std::min(file.size(), static_cast<size_t>(payload) + (data[3] | data[4] << 8));
    const size_t piece = 1 + (data[5] | data[6] << 8) % 8192;
    const int64_t packet = data[7] | data[8] << 8 | data[9] << 16;

    const std::string whole = pass(file, payload, packet, upto, 1 << 20, false);
    for (size_t i = 0; i < file.size(); ++i)
        if (whole[i] != file[i])
            check(i >= upto && (file[i] == '\xA3' || file[i] == '\xA0') && whole[i] == '\xEC');
    check(pass(file, payload, packet, upto, piece, false) == whole);
    const std::string sought = pass(file, payload, packet, upto, piece, true);
    for (size_t i = 0; i < file.size(); ++i)
        if (sought[i] != file[i])
            check(i >= upto && (file[i] == '\xA3' || file[i] == '\xA0') && sought[i] == '\xEC');
    return 0;
}
