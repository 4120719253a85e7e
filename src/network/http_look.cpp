#include "network/http_look.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/version.h>
#include <libavutil/avstring.h>
#include <libavutil/dict.h>
}

#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <new>

#include "rules/stall.h"
#include "network/tls_trust.h"

namespace {

constexpr int AE_ANSWER_MAX = 16 * 1024;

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

void ask(const std::string &url, const std::string &pin, const AVIOInterruptCB *cb, ae_http_answer *out)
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
    AVIOContext *pb = nullptr;
    const int e = avio_open2(&pb, address.c_str(), AVIO_FLAG_READ_WRITE, cb, &opts);
    av_dict_free(&opts);
    if (e < 0)
        return;
    std::string request = "GET ";
    request.append(path[0] ? path : "/").append(" HTTP/1.1\r\nHost: ").append(name);
    if (port >= 0 && port != default_port)
        request.append(":").append(port_text);
    request.append("\r\nUser-Agent: " LIBAVFORMAT_IDENT "\r\nAccept: */*\r\nRange: bytes=0-0\r\n"
                   "Connection: close\r\n\r\n");
    avio_write(pb, reinterpret_cast<const unsigned char *>(request.data()), static_cast<int>(request.size()));
    avio_flush(pb);
    std::string answer;
    char buf[4096];
    while (answer.find("\r\n\r\n") == std::string::npos && answer.size() < AE_ANSWER_MAX) {
        const int n = avio_read_partial(pb, reinterpret_cast<unsigned char *>(buf), sizeof buf);
        if (n <= 0)
            break;
        answer.append(buf, static_cast<size_t>(n));
    }
    avio_closep(&pb);  // the body, if the server sends one, is not read
    const size_t end = answer.find("\r\n\r\n");
    if (end == std::string::npos)
        return;
    answer.resize(end + 2);
    out->status = status_of(answer);
    const int s = out->status;
    if (s == 301 || s == 302 || s == 303 || s == 307 || s == 308) {
        if (const std::string to = header_value(answer, "Location"); one_line(to))
            out->location = ae_http_resolve(url, to);
        return;
    }
    if (s != 200 && s != 206)
        return;
    const std::string etag = header_value(answer, "ETag");
    if (etag.size() > 2 && etag.front() == '"' && one_line(etag))
        out->validator = "If-Match: " + etag + "\r\n";  // a weak one ("W/...") cannot be compared byte for byte
    else if (const std::string modified = header_value(answer, "Last-Modified"); one_line(modified))
        out->validator = "If-Unmodified-Since: " + modified + "\r\n";
}

}  // namespace

bool ae_http_can_look(const char *url)
{
    char proto[16], auth[256], host[256];
    av_url_split(proto, sizeof proto, auth, sizeof auth, host, sizeof host, nullptr, nullptr, 0, url);
    const bool web = av_strcasecmp(proto, "http") == 0 || av_strcasecmp(proto, "https") == 0;
    const char *proxy = std::getenv("http_proxy");
    return web && host[0] && !auth[0] && !(proxy && proxy[0]);
}

void ae_http_look(const std::string &url, const std::string &pin, const AVIOInterruptCB *cb, ae_http_answer *out)
{
    *out = ae_http_answer{};
    try {
        ask(url, pin, cb, out);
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
