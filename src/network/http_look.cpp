#include "network/http_look.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/version.h>
#include <libavutil/avstring.h>
#include <libavutil/base64.h>
#include <libavutil/dict.h>
#include <libavutil/time.h>
}

#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <new>

#include "rules/stall.h"
#include "network/tls_trust.h"

namespace {

// A header's value in an answer's header block (names compared without case), or "".
std::string header_value(const std::string &answer, const char *name)
{
    const size_t len = std::strlen(name);
    for (size_t line = answer.find("\r\n"); line != std::string::npos; line = answer.find("\r\n", line + 2)) {
        const size_t start = line + 2;
        if (answer.size() - start > len && answer[start + len] == ':' &&
            av_strncasecmp(answer.c_str() + start, name, len) == 0) {
            size_t v = start + len + 1, end = answer.find("\r\n", v);
            while (v < end && (answer[v] == ' ' || answer[v] == '\t'))
                ++v;
            while (end > v && (answer[end - 1] == ' ' || answer[end - 1] == '\t'))
                --end;
            return answer.substr(v, end - v);
        }
    }
    return "";
}

// The answer's status ("HTTP/1.1 206 Partial Content"), or 0.
int status_of(const std::string &answer)
{
    const size_t at = answer.find(' ');
    if (answer.compare(0, 5, "HTTP/") != 0 || at == std::string::npos || answer.size() < at + 4)
        return 0;
    int code = 0;
    for (size_t i = at + 1; i < at + 4; ++i) {
        if (answer[i] < '0' || answer[i] > '9')
            return 0;
        code = code * 10 + (answer[i] - '0');
    }
    return code;
}

bool one_line(const std::string &value)
{
    return !value.empty() && value.find_first_of("\r\n") == std::string::npos;
}

// The look's own interrupt: the caller's, and a deadline for the whole answer head, so that a server that
// sends a header line now and then cannot hold it past the stall time.
struct ae_look_interrupt {
    const AVIOInterruptCB *outer;
    int64_t deadline;
    bool expired = false;
};

int look_interrupted(void *opaque)
{
    auto *l = static_cast<ae_look_interrupt *>(opaque);
    if (l->outer && l->outer->callback && l->outer->callback(l->outer->opaque))
        return 1;
    if (av_gettime_relative() > l->deadline)
        l->expired = true;
    return l->expired ? 1 : 0;
}

// "user:pass" of an address, percent-decoded, as FFmpeg sends it once a server asks for it.
std::string basic_credentials(const char *auth)
{
    std::string plain;
    for (const char *p = auth; *p; ++p) {
        if (p[0] == '%' && av_isxdigit(p[1]) && av_isxdigit(p[2])) {
            const char hex[3] = {p[1], p[2], 0};
            plain += static_cast<char>(std::strtol(hex, nullptr, 16));
            p += 2;
        } else {
            plain += *p;
        }
    }
    std::string encoded(AV_BASE64_SIZE(plain.size()), '\0');
    av_base64_encode(encoded.data(), static_cast<int>(encoded.size()), reinterpret_cast<const uint8_t *>(plain.data()),
                     static_cast<int>(plain.size()));
    encoded.resize(std::strlen(encoded.c_str()));
    return encoded;
}

void ask(const std::string &url, const std::string &pin, const AVIOInterruptCB *cb, bool send_auth, ae_http_answer *out)
{
    char proto[16], auth[256], host[256], path[4096];
    int port = -1;
    av_url_split(proto, sizeof proto, auth, sizeof auth, host, sizeof host, &port, path, sizeof path, url.c_str());
    const bool tls = av_strcasecmp(proto, "https") == 0;
    if (!host[0])
        return;
    const int default_port = tls ? 443 : 80;
    // Built by appending: GCC 12 warns falsely (-Wrestrict) on a literal + std::string temporary.
    const bool literal6 = std::strchr(host, ':') != nullptr;
    std::string name;
    name.append(literal6 ? "[" : "").append(host).append(literal6 ? "]" : "");
    const std::string port_text = std::to_string(port < 0 ? default_port : port);
    std::string address = tls ? "tls://" : "tcp://";
    address.append(!tls && !pin.empty() ? pin : name).append(":").append(port_text);
    AVDictionary *opts = nullptr;
    av_dict_set(&opts, "protocol_whitelist", "tcp,tls", 0);
    av_dict_set_int(&opts, "rw_timeout", AE_NET_STALL_US, 0);
    if (tls)
        ae_tls_verify_options(&opts);
    ae_look_interrupt irq{cb, av_gettime_relative() + AE_NET_STALL_US};
    const AVIOInterruptCB look_cb{look_interrupted, &irq};
    AVIOContext *pb = nullptr;
    int e = avio_open2(&pb, address.c_str(), AVIO_FLAG_READ_WRITE, &look_cb, &opts);
    av_dict_free(&opts);
    if (e < 0) {
        out->error = e == AVERROR_EXIT && !irq.expired ? AVERROR_EXIT : 0;
        return;
    }
    std::string request = "GET ";
    request.append(path[0] ? path : "/").append(" HTTP/1.1\r\nHost: ").append(name);
    if (port >= 0 && port != default_port)
        request.append(":").append(port_text);
    request.append("\r\nUser-Agent: " LIBAVFORMAT_IDENT "\r\nAccept: */*\r\nRange: bytes=0-0\r\n");
    if (send_auth)
        request.append("Authorization: Basic ").append(basic_credentials(auth)).append("\r\n");
    request.append("Connection: close\r\n\r\n");
    avio_write(pb, reinterpret_cast<const unsigned char *>(request.data()), static_cast<int>(request.size()));
    avio_flush(pb);
    std::string answer;
    char buf[4096];
    while (answer.find("\r\n\r\n") == std::string::npos && answer.size() < AE_HTTP_ANSWER_MAX) {
        const int n = avio_read_partial(pb, reinterpret_cast<unsigned char *>(buf), sizeof buf);
        if (n <= 0) {
            e = n < 0 ? n : AVERROR_EOF;
            break;
        }
        answer.append(buf, static_cast<size_t>(n));
    }
    avio_closep(&pb);  // the body, if the server sends one, is not read
    if (e == AVERROR_EXIT || e == AVERROR(ETIMEDOUT)) {
        out->error = irq.expired || e == AVERROR(ETIMEDOUT) ? AVERROR(ETIMEDOUT) : AVERROR_EXIT;
        return;
    }
    if (e < 0 && answer.empty())
        return;  // dropped without an answer: FFmpeg's open says how
    ae_http_parse_answer(url, answer, out);
    if (out->status == 401 && auth[0] && !send_auth)
        ask(url, pin, cb, true, out);  // asked for the credentials the address carries, as FFmpeg gives them
}

}  // namespace

bool ae_http_can_look(const char *url)
{
    char proto[16], host[256];
    av_url_split(proto, sizeof proto, nullptr, 0, host, sizeof host, nullptr, nullptr, 0, url);
    const bool web = av_strcasecmp(proto, "http") == 0 || av_strcasecmp(proto, "https") == 0;
    const char *proxy = std::getenv("http_proxy");
    return web && host[0] && !(proxy && proxy[0]);
}

void ae_http_parse_answer(const std::string &url, const std::string &head, ae_http_answer *out)
{
    *out = ae_http_answer{};
    const size_t end = head.find("\r\n\r\n");
    if (end == std::string::npos || end + 4 > AE_HTTP_ANSWER_MAX) {
        out->error = AVERROR_INVALIDDATA;  // a head that never ends, or is too long to be one
        return;
    }
    const std::string answer = head.substr(0, end + 2);
    out->status = status_of(answer);
    if (out->status == 0) {
        out->error = AVERROR_INVALIDDATA;
        return;
    }
    const int s = out->status;
    if (s == 301 || s == 302 || s == 303 || s == 307 || s == 308) {
        if (const std::string to = header_value(answer, "Location"); one_line(to))
            out->location = ae_http_resolve(url, to);
        return;
    }
    if (s != 200 && s != 206)
        return;
    const std::string etag = header_value(answer, "ETag");
    if (etag.size() > 2 && etag.front() == '"' && etag.back() == '"' && one_line(etag))
        out->validator = "If-Match: " + etag + "\r\n";  // a weak one ("W/...") cannot be compared byte for byte
    else if (const std::string modified = header_value(answer, "Last-Modified"); one_line(modified))
        out->validator = "If-Unmodified-Since: " + modified + "\r\n";
}

void ae_http_look(const std::string &url, const std::string &pin, const AVIOInterruptCB *cb, ae_http_answer *out)
{
    *out = ae_http_answer{};
    try {
        ask(url, pin, cb, false, out);
    } catch (const std::bad_alloc &) {
        *out = ae_http_answer{};
    }
}

std::string ae_http_resolve(const std::string &url, const std::string &location)
{
    const size_t scheme_end = url.find("://");
    if (scheme_end == std::string::npos)
        return location;
    const size_t colon = location.find(':'), special = location.find_first_of("/?#");
    if (colon != std::string::npos && colon > 0 && (special == std::string::npos || colon < special))
        return location;  // has a scheme of its own
    if (location.compare(0, 2, "//") == 0)
        return url.substr(0, scheme_end + 1) + location;
    const size_t authority_end = std::min(url.find_first_of("/?#", scheme_end + 3), url.size());
    if (location.compare(0, 1, "/") == 0)
        return url.substr(0, authority_end) + location;
    // Relative to the folder of url's path, its query and fragment left out.
    const std::string bare = url.substr(0, std::min(url.find_first_of("?#", authority_end), url.size()));
    const size_t slash = bare.rfind('/');
    if (slash == std::string::npos || slash < authority_end)
        return bare + "/" + location;
    return bare.substr(0, slash + 1) + location;
}

void ae_http_bind(const ae_http_binding &b, AVDictionary **opts)
{
    if (!b.validator.empty())
        av_dict_set(opts, "headers", b.validator.c_str(), 0);
    // A plain http request sent through a "proxy" that is the server's own address names the whole
    // address in its request line, which a server answers as it answers the path alone.
    if (!b.proxy.empty())
        av_dict_set(opts, "http_proxy", b.proxy.c_str(), 0);
}
