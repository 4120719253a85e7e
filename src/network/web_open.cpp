#include "network/web_open.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/dict.h>
#include <libavutil/opt.h>
}

#include <cstdlib>
#include <new>
#include <string>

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

int open_at(const std::string &url, const ae_http_binding &binding, bool follows, const AVIOInterruptCB *cb,
            const AVDictionary *opts, AVIOContext **pb)
{
    AVDictionary *o = nullptr;
    av_dict_copy(&o, opts, 0);
    ae_http_bind(binding, &o);
    if (!follows)
        av_dict_set_int(&o, "max_redirects", 0, 0);  // a redirect fails the open; the library follows it
    const int e = avio_open2(pb, url.c_str(), AVIO_FLAG_READ, cb, &o);
    av_dict_free(&o);
    return e;
}

// Whether a redirect FFmpeg followed led where `from` may not reach.
bool led_astray(AVIOContext *pb, ae_address_class from)
{
    uint8_t *location = nullptr;
    if (av_opt_get(pb, "location", AV_OPT_SEARCH_CHILDREN, &location) < 0 || !location)
        return false;
    ae_address_class to{};
    const bool astray =
        ae_url_address_class(reinterpret_cast<const char *>(location), &to) && !ae_reach_allowed(from, to);
    av_free(location);
    return astray;
}

int open_followed(const char *url, const ae_web_way &way, const AVIOInterruptCB *cb, const AVDictionary *opts,
                  AVIOContext **pb, ae_http_binding *binding)
{
    std::string at = url;
    for (int hop = 0;; ++hop) {
        std::string pin;
        if ((hop > 0 || way.judge_first) && !ae_url_reachable(at.c_str(), way.from, &pin))
            return AVERROR(EPERM);
        *binding = ae_http_binding{};
        binding->proxy = pinned_proxy(at, pin);
        if (!ae_http_can_look(at.c_str())) {
            // Through a proxy of the host's, FFmpeg's reader follows redirects itself: where it led is
            // judged before anything is read from there, though the request to it has been made.
            const int e = open_at(at, *binding, true, cb, opts, pb);
            if (e >= 0 && led_astray(*pb, way.from)) {
                avio_closep(pb);
                return AVERROR(EPERM);
            }
            return e;
        }
        ae_http_answer look;
        if (way.look_first)
            ae_http_look(at, pin, cb, &look);
        if (!look.moved()) {
            binding->validator = look.validator;
            const int e = open_at(at, *binding, false, cb, opts, pb);
            if (e != AVERROR(EIO) || way.look_first)
                return e;
            ae_http_look(at, pin, cb, &look);  // the open may have failed on a redirect
            if (!look.moved())
                return e;
        }
        if (hop == AE_MAX_HOPS)
            return AVERROR(EIO);
        at = look.location;
    }
}

}  // namespace

int ae_web_open(const char *url, const ae_web_way &way, const AVIOInterruptCB *cb, const AVDictionary *opts,
                AVIOContext **pb, ae_http_binding *binding)
{
    try {
        return open_followed(url, way, cb, opts, pb, binding);
    } catch (const std::bad_alloc &) {
        return AVERROR(ENOMEM);
    }
}
