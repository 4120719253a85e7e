// An HLS master read as the library reads it before anything it names is opened: the text parsed, its
// references resolved and its streams laid out. Every stream must point into the master's own lists.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_common.h"
#include "input/hls_master.h"
#include "input/presentation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    for (const char *base : {"https://cdn.example/show/master.m3u8?t=1", "/srv/show/master.m3u8"}) {
        ae_presentation p;
        p.base = base;
        if (!ae_hls_master_parse(text, &p.master) || !ae_presentation_plan(&p))
            continue;
        fuzz_check(p.urls.size() == p.master.entries.size());
        for (size_t i = 0; i < p.streams.size(); ++i) {
            const ae_planned_stream &s = p.streams[i];
            fuzz_check(s.entry >= 0 && static_cast<size_t>(s.entry) < p.master.entries.size());
            fuzz_check(s.rendition < static_cast<int>(p.master.renditions.size()) && s.nth >= 0);
            for (const int k : ae_presentation_same_audio(p, static_cast<int>(i)))
                fuzz_check(k >= 0 && static_cast<size_t>(k) < p.streams.size() && k != static_cast<int>(i));
        }
    }
    // The bytes as a reference too, against both kinds of base.
    const std::string ref = text.substr(0, text.find('\0'));
    ae_hls_resolve("https://h/a/b/master.m3u8", ref);
    ae_hls_resolve("/srv/show/master.m3u8", ref);
    return 0;
}
