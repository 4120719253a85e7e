/*
 * Asks the server itself for the current version of a remote file: ask opens a plain tcp or tls
 * connection through FFmpeg's I/O, writes a HEAD request and reads until the header block ends. It
 * then checks the status and Content-Length against the size first seen. From a strong ETag, or
 * else Last-Modified, it builds the precondition header line, using header_value to pick single
 * headers out of the kept block. ae_http_validator wraps ask so that an allocation failure gives
 * "" instead of an exception.
 */
#include "http_validator.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/version.h>
#include <libavutil/avstring.h>
#include <libavutil/dict.h>
}

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "input.h"
#include "tls_trust.h"

namespace {

// Bytes of answer read before giving up; a header block not complete by then gives "".
constexpr int AE_HEAD_ANSWER_MAX = 16 * 1024;

// A header's value in an answer's header block (names compared without case), or "".
std::string header_value(const std::string &answer, const char *name)
{
    const size_t len = std::strlen(name);
    // Starts at the first CRLF, so the status line is never taken for a header, and the name must
    // be followed by ':' directly. For "Content-Length:  42 \r\n" with name "Content-Length" the
    // spaces around the value are trimmed and "42" is returned.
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

std::string ask(const std::string &url, int64_t size, const AVIOInterruptCB *cb)
{
    char proto[16], auth[256], host[256], path[4096];
    int port = -1;
    av_url_split(proto, sizeof proto, auth, sizeof auth, host, sizeof host, &port, path, sizeof path, url.c_str());
    const bool tls = av_strcasecmp(proto, "https") == 0;
    // Credentials in the address, a missing host, a proxy in http_proxy, or a scheme other than
    // http and https all give "" without connecting.
    if (auth[0] || !host[0] || std::getenv("http_proxy") || (!tls && av_strcasecmp(proto, "http") != 0))
        return "";
    const int default_port = tls ? 443 : 80;
    // Built by appending: GCC 12 warns falsely (-Wrestrict) on a literal + std::string temporary.
    const bool literal6 = std::strchr(host, ':') != nullptr;
    std::string name;
    name.append(literal6 ? "[" : "").append(host).append(literal6 ? "]" : "");
    std::string at = name;
    at.append(":").append(std::to_string(port < 0 ? default_port : port));
    std::string address = tls ? "tls://" : "tcp://";
    address.append(at);
    AVDictionary *opts = nullptr;
    av_dict_set(&opts, "protocol_whitelist", "tcp,tls", 0);
    av_dict_set_int(&opts, "rw_timeout", AE_NET_STALL_US, 0);
    if (tls)
        ae_tls_verify_options(&opts);
    AVIOContext *pb = nullptr;
    const int e = avio_open2(&pb, address.c_str(), AVIO_FLAG_READ_WRITE, cb, &opts);
    av_dict_free(&opts);
    if (e < 0)
        return "";
    std::string request = "HEAD ";
    request.append(path[0] ? path : "/")
        .append(" HTTP/1.1\r\nHost: ")
        .append(port < 0 || port == default_port ? name : at)
        .append("\r\nUser-Agent: " LIBAVFORMAT_IDENT "\r\nAccept: */*\r\nConnection: close\r\n\r\n");
    avio_write(pb, reinterpret_cast<const unsigned char *>(request.data()), static_cast<int>(request.size()));
    avio_flush(pb);
    std::string answer;
    char buf[4096];
    // avio_read_partial returns what has arrived, so no read waits for a full buffer. The loop
    // ends on the blank line, at the cap, or when the server closes or a read fails.
    while (answer.find("\r\n\r\n") == std::string::npos && answer.size() < AE_HEAD_ANSWER_MAX) {
        const int n = avio_read_partial(pb, reinterpret_cast<unsigned char *>(buf), sizeof buf);
        if (n <= 0)
            break;
        answer.append(buf, static_cast<size_t>(n));
    }
    avio_closep(&pb);
    const size_t end = answer.find("\r\n\r\n");
    if (end == std::string::npos || answer.compare(0, 5, "HTTP/") != 0)
        return "";
    // Keeps the CRLF of the last header so header_value finds where that value ends, and drops any
    // body bytes read with the headers.
    answer.resize(end + 2);
    const size_t code_at = answer.find(' ');
    // Only a 200 is accepted: a redirect or any other status gives no validator.
    if (code_at == std::string::npos || answer.compare(code_at + 1, 3, "200") != 0)
        return "";
    const std::string length = header_value(answer, "Content-Length");
    if (length.empty() || std::strtoll(length.c_str(), nullptr, 10) != size)
        return "";  // not the file first seen
    const std::string etag = header_value(answer, "ETag");
    if (etag.size() > 2 && etag.front() == '"' && etag.find_first_of("\r\n") == std::string::npos)
        return "If-Match: " + etag + "\r\n";  // a weak one ("W/...") cannot be compared byte for byte
    const std::string modified = header_value(answer, "Last-Modified");
    if (!modified.empty() && modified.find_first_of("\r\n") == std::string::npos)
        return "If-Unmodified-Since: " + modified + "\r\n";
    return "";
}

}  // namespace

std::string ae_http_validator(const std::string &url, int64_t size, const AVIOInterruptCB *cb)
{
    try {
        return ask(url, size, cb);
    } catch (const std::bad_alloc &) {
        return "";
    }
}
