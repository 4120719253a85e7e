#include "network/web_open.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/dict.h>
#include <libavutil/opt.h>
#include <libavutil/time.h>
}

#include <cstdlib>
#include <new>
#include <string>

#include "rules/addresses.h"
#include "rules/stall.h"

namespace {

constexpr int AE_MAX_HOPS = 8;  // redirects followed, as many as FFmpeg's reader follows

// The "proxy" that sends a plain http request to pin; "" for https, an unresolved name, or where no_proxy is
// set (FFmpeg's reader would bypass any proxy for a name it matches).
std::string pinned_proxy(const std::string &url, const std::string &pin)
{
    const char *no_proxy = std::getenv("no_proxy");
    if (pin.empty() || av_strncasecmp(url.c_str(), "http://", 7) != 0 || (no_proxy && no_proxy[0]))
        return "";
    int port = -1;
    av_url_split(nullptr, 0, nullptr, 0, nullptr, 0, &port, nullptr, 0, url.c_str());
    std::string proxy = "http://";
    proxy.append(pin).append(":").append(std::to_string(port < 0 ? 80 : port));
    return proxy;
}

// One address on the way: the wrapping schemes around it (kept for every hop) and the address itself.
struct ae_hop {
    std::string wrap;       // "crypto+", "async:", ... or ""
    std::string at;         // the http(s) address
    std::string protocols;  // the whitelist of its open
};

int open_at(const ae_hop &h, const ae_http_binding &binding, bool follows, const AVIOInterruptCB *cb,
            const AVDictionary *opts, int64_t *deadline, AVIOContext **pb)
{
    AVDictionary *o = nullptr;
    av_dict_copy(&o, opts, 0);
    av_dict_set(&o, "protocol_whitelist", h.protocols.c_str(), 0);
    ae_http_bind(binding, &o);
    if (!follows)
        av_dict_set_int(&o, "max_redirects", 0, 0);  // a redirect fails the open; the library follows it
    // One stall's time for the answer's head, however it trickles in.
    const int64_t by = av_gettime_relative() + AE_NET_STALL_US;
    if (deadline)
        *deadline = by;
    const int e = avio_open2(pb, (h.wrap + h.at).c_str(), AVIO_FLAG_READ, cb, &o);
    if (deadline)
        *deadline = 0;
    av_dict_free(&o);
    return e == AVERROR_EXIT && deadline && av_gettime_relative() > by ? AVERROR(ETIMEDOUT) : e;
}

// Whether a redirect FFmpeg followed itself led where the gate refuses; where it did lead, into *at.
bool led_astray(AVIOContext *pb, const ae_origin &from, std::string *at)
{
    uint8_t *location = nullptr;
    if (av_opt_get(pb, "location", AV_OPT_SEARCH_CHILDREN, &location) < 0 || !location)
        return false;
    ae_gate_pass pass;
    const bool astray = ae_gate_judge(from, reinterpret_cast<const char *>(location), &pass) < 0;
    if (!astray && ae_web_address(reinterpret_cast<const char *>(location)))
        *at = reinterpret_cast<const char *>(location);
    av_free(location);
    return astray;
}

int open_followed(const char *url, const ae_web_way &way, const AVIOInterruptCB *cb, const AVDictionary *opts,
                  AVIOContext **pb, ae_web_opened *opened)
{
    ae_hop h;
    const char *bare = ae_unwrapped_address(url);
    if (!bare)
        return AVERROR(EPERM);
    h.wrap.assign(url, static_cast<size_t>(bare - url));
    h.at = bare;
    const std::string first_protocols = ae_gate_protocols(way.origin, url);
    ae_origin origin = way.origin;
    for (int hop = 0;; ++hop) {
        // The first address is judged as its origin says; each one a redirect leads to, alone (the host's
        // wrapping stays the host's), from the class of the address that moved.
        ae_gate_pass pass;
        const std::string judged = hop == 0 ? std::string(url) : h.at;
        if (ae_gate_judge(origin, judged.c_str(), &pass) < 0)
            return AVERROR(EPERM);
        h.protocols = hop == 0 ? first_protocols : first_protocols + "," + ae_gate_protocols(origin, h.at.c_str());
        opened->reaches = pass.reaches;
        opened->at = h.at;
        ae_http_binding &binding = opened->binding;
        binding = ae_http_binding{};
        // The host's own address is its choice, connected to by name as it asked; what it leads to is pinned.
        if (hop > 0 || way.origin.kind == ae_origin_kind::remote)
            binding.proxy = pinned_proxy(h.at, pass.pin);
        const ae_origin onwards{ae_origin_kind::remote, pass.reaches};
        if (!ae_http_can_look(h.at.c_str())) {
            // Through a proxy of the host's (it resolves names), FFmpeg's reader follows redirects itself:
            // where it led is judged before anything is read from there, though the request to it has been
            // made. Through a wrapping scheme that would hide where it led, it follows none.
            const int e = open_at(h, binding, h.wrap.empty(), cb, opts, way.open_deadline, pb);
            if (e >= 0 && led_astray(*pb, onwards, &opened->at)) {
                avio_closep(pb);
                return AVERROR(EPERM);
            }
            return e;
        }
        ae_http_answer look;
        if (way.look_first) {
            ae_http_look(h.at, pass.pin, cb, &look);
            if (look.error < 0)  // no answer in time, or one that never ends: FFmpeg's would be no better
                return look.error;
        }
        if (!look.moved()) {
            binding.validator = look.validator;
            const int e = open_at(h, binding, false, cb, opts, way.open_deadline, pb);
            if (e != AVERROR(EIO) || way.look_first)
                return e;
            ae_http_look(h.at, pass.pin, cb, &look);  // the open may have failed on a redirect
            if (!look.moved())
                return e;
        }
        if (hop == AE_MAX_HOPS)
            return AVERROR(EIO);
        h.at = look.location;
        origin = onwards;
    }
}

}  // namespace

int ae_web_open(const char *url, const ae_web_way &way, const AVIOInterruptCB *cb, const AVDictionary *opts,
                AVIOContext **pb, ae_web_opened *opened)
{
    try {
        return open_followed(url, way, cb, opts, pb, opened);
    } catch (const std::bad_alloc &) {
        return AVERROR(ENOMEM);
    }
}
