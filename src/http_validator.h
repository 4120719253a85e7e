// What binds the range requests for a remote file to the version first seen: the server's validator for it
// (a strong ETag, else Last-Modified), asked for with a HEAD request of its own, since FFmpeg's http reader
// keeps its answers' headers to itself. Sent with every later request (If-Match, If-Unmodified-Since), it
// makes a server whose file changed answer 412, which is a read failure, not another file's bytes.
#pragma once

#include <cstdint>
#include <string>

struct AVIOInterruptCB;

// The header line ("If-Match: ...\r\n") that binds requests for url to the version the server has now, if
// its length is `size`; "" when the server gives no validator, answers otherwise, cannot be asked directly
// (a proxy in http_proxy, credentials in the address) or the time-out passes. Never throws.
std::string ae_http_validator(const std::string &url, int64_t size, const AVIOInterruptCB *cb);
