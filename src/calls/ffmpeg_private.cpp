// Linked into the module only where it carries its own FFmpeg: suffixed libraries beside it that nothing
// else in the process loads. That FFmpeg is the module's, so the module makes the settings a host would
// otherwise have to reach into it for: a quiet log (a host may still let it through with av_log_set_level
// of the module's libavutil), and no single allocation over 64 MiB, since FFmpeg trusts the sizes a file
// declares. On the system's FFmpeg, which the host shares, both stay the host's.
extern "C" {
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

namespace {

constexpr size_t AE_PRIVATE_MAX_ALLOC = 64 << 20;

const bool g_settled = [] {
    av_log_set_level(AV_LOG_QUIET);
    av_max_alloc(AE_PRIVATE_MAX_ALLOC);
    return true;
}();

}  // namespace
