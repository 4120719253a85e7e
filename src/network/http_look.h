// The library's own first request for a remote file, made before FFmpeg's reader asks for anything: a GET of
// its first byte (a HEAD would be refused by an object store's address signed for GET). FFmpeg's http reader
// follows redirects inside its own fetch and keeps its answers' headers to itself; this request says where
// the address moved, so each step can be judged before it is asked for, and which version the server holds
// (its validator), so that every later request asks for that version and a file replaced meanwhile answers
// 412 instead of another file's bytes.
#pragma once

#include <cstdint>
#include <string>

struct AVDictionary;
struct AVIOInterruptCB;

struct ae_http_answer {
    int status = 0;  // the answer's status; 0 when none came
    // AVERROR(ETIMEDOUT) when the server took the request but its answer's head did not come whole within
    // the stall time, AVERROR_INVALIDDATA when it came but is no answer or never ends, AVERROR_EXIT when
    // interrupted; 0 otherwise (a connection that could not be made leaves that to FFmpeg's open, which
    // fails the same way and names why).
    int error = 0;
    std::string location;   // of a redirect (301, 302, 303, 307, 308): where to, made absolute
    std::string validator;  // of a 200 or 206: "If-Match: <strong ETag>\r\n", else
                            // "If-Unmodified-Since: <Last-Modified>\r\n", else ""
    bool moved() const { return !location.empty(); }
};

// Whether the library can ask url itself: an http(s) address, with no proxy set in the environment (a proxy
// is asked as FFmpeg asks it, by FFmpeg alone). Credentials in the address are sent as FFmpeg sends them.
bool ae_http_can_look(const char *url);

// Asks url for its first byte, connecting to `pin` (a numeric address the name was judged by) for a plain
// http address, or by name where pin is empty or the address is https (whose certificate binds the
// connection to the name). Never throws; a failure leaves out->status 0.
void ae_http_look(const std::string &url, const std::string &pin, const AVIOInterruptCB *cb, ae_http_answer *out);

// Reads an answer's head (its bytes as received, up to the blank line that ends it and perhaps past it)
// into *out, as an answer to a request for url. The largest head read is AE_HTTP_ANSWER_MAX bytes.
void ae_http_parse_answer(const std::string &url, const std::string &head, ae_http_answer *out);
constexpr size_t AE_HTTP_ANSWER_MAX = 16 * 1024;

// The address `location` (absolute, "//host/...", "/path" or relative) names, seen from url.
std::string ae_http_resolve(const std::string &url, const std::string &location);

// What every request for one opened remote file carries, FFmpeg's reader's and the ranged reader's alike.
struct ae_http_binding {
    std::string validator;  // header lines binding each request to the version first seen, if any
    std::string proxy;      // for a plain http address: "http://<address judged>:<port>", the connection's
                            // end, so that a second lookup of the name cannot send it elsewhere; or ""
};

// Sets b's options in opts.
void ae_http_bind(const ae_http_binding &b, AVDictionary **opts);
