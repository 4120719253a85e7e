// Shared by the fuzz targets: the input bytes go to a file of this process's own, since the library takes paths.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

// An invariant a target checks: a violation ends the run as a finding.
inline void fuzz_check(bool ok)
{
    if (!ok)
        std::abort();
}

inline std::string fuzz_dir()
{
    static const std::string dir = [] {
        char tmpl[] = "/tmp/ae-fuzz-XXXXXX";
        const char *d = mkdtemp(tmpl);
        if (!d)
            std::abort();
        return std::string(d);
    }();
    return dir;
}

// A concat script is read only under its own extension: input that starts as one is written as one, so that
// the script's reading and rewriting (its entries held, names refused as FFmpeg's safe mode refuses them) are
// fuzzed too. Its entries are named below this process's folder.
inline std::string fuzz_write_input(const uint8_t *data, size_t size)
{
    const bool script = size >= 8 && std::string(reinterpret_cast<const char *>(data), 8) == "ffconcat";
    const std::string path = fuzz_dir() + (script ? "/input.ffconcat" : "/input");
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        std::abort();
    if (size && std::fwrite(data, 1, size, f) != size)
        std::abort();
    std::fclose(f);
    return path;
}

// The report must be one valid JSON object. Bytes above 0x7F are masked: a path or a tag from the file
// that is not UTF-8 is reported byte for byte.
bool fuzz_report_is_json(const char *text);
