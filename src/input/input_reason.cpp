#include "input/input_reason.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "audioextract.h"
#include "io/avio_fd.h"
#include "input/input.h"
#include "rules/addresses.h"
#include "rules/gate.h"
#include "platform/platform.h"
#include "network/tls_trust.h"

namespace {

// How long the look into an I/O error may wait on the network, at most.
constexpr int64_t AE_LOOK_STALL_US = 5 * 1000 * 1000;

struct reason {
    const char *words;
    const char *detail;
};

reason by_code(int e)
{
    switch (e) {
    case AVERROR_HTTP_NOT_FOUND: return {AE_REASON_NOT_FOUND, "HTTP 404"};
    case AVERROR_HTTP_UNAUTHORIZED: return {AE_REASON_PERMISSION, "HTTP 401"};
    case AVERROR_HTTP_FORBIDDEN: return {AE_REASON_PERMISSION, "HTTP 403"};
    case AVERROR(ENOENT): return {AE_REASON_NOT_FOUND, nullptr};
    case AVERROR(EACCES): return {AE_REASON_PERMISSION, nullptr};
    case AVERROR(EISDIR): return {AE_REASON_IS_FOLDER, nullptr};
    case AVERROR(ECONNREFUSED): return {AE_REASON_REFUSED, nullptr};
    case AVERROR(ECONNRESET):
    case AVERROR(EPIPE): return {AE_REASON_RESET, nullptr};
    case AVERROR(EHOSTUNREACH):
    case AVERROR(ENETUNREACH): return {AE_REASON_UNREACHABLE, nullptr};
    case AVERROR(ETIMEDOUT): return {AE_REASON_TIMED_OUT, nullptr};
    case AE_ERROR_LIST_UNCHECKED: return {AE_REASON_LIST_UNCHECKED, nullptr};
    default: return {nullptr, nullptr};
    }
}

// Whether a TLS handshake with host:port gets through without the certificate checked and fails with it.
bool certificate_refused(const char *host, int port, const ae_interrupt *irq)
{
    char url[1200];
    if (std::snprintf(url, sizeof url, "tls://%s:%d", host, port) >= static_cast<int>(sizeof url))
        return false;
    const AVIOInterruptCB cb{ae_interrupted, const_cast<ae_interrupt *>(irq)};
    bool passed[2] = {};
    for (const bool verify : {false, true}) {
        AVDictionary *opts = nullptr;
        av_dict_set(&opts, "protocol_whitelist", "tls,tcp", 0);
        av_dict_set_int(&opts, "rw_timeout", AE_LOOK_STALL_US, 0);
        if (verify)
            ae_tls_verify_options(&opts);
        else
            av_dict_set(&opts, "tls_verify", "0", 0);
        AVIOContext *pb = nullptr;
        passed[verify] = avio_open2(&pb, url, AVIO_FLAG_READ, irq ? &cb : nullptr, &opts) >= 0;
        av_dict_free(&opts);
        avio_closep(&pb);
        if (!passed[verify] && !verify)
            return false;  // no TLS peer there at all
    }
    return passed[0] && !passed[1];
}

// What an I/O error on an http(s) address was, where a look can tell.
reason looked_into(const char *url, const ae_interrupt *irq)
{
    char proto[16], host[1024], path[8];
    int port = -1;
    av_url_split(proto, sizeof proto, nullptr, 0, host, sizeof host, &port, path, sizeof path, url);
    if (!*host)
        return {nullptr, nullptr};
    if (!ae_host_resolves(host))
        return {AE_REASON_NAME, nullptr};
    if (av_strcasecmp(proto, "https") == 0 && certificate_refused(host, port > 0 ? port : 443, irq))
        return {AE_REASON_TLS, nullptr};
    return {nullptr, nullptr};
}

}  // namespace

void ae_input_reason(int e, const char *path, const ae_interrupt *irq, char *out, size_t cap)
{
    reason r = by_code(e);
    // FFmpeg tells a refused certificate only by a TLS library's own code (or an I/O error), and a name that
    // does not resolve by an I/O error: any other failure of an address is looked into.
    if (!r.words && e != AVERROR_EXIT && path && ae_web_address(path) && !(irq && ae_interrupted(irq)))
        r = looked_into(path, irq);
    if (!r.words) {
        av_strerror(e, out, cap);
        return;
    }
    if (r.detail)
        std::snprintf(out, cap, "%s (%s)", r.words, r.detail);
    else
        std::snprintf(out, cap, "%s", r.words);
}
