// What kind of address a path is, as every layer that opens one decides it: a local file (a plain path or
// a `file:` one), an http(s) address, or another scheme's.
#pragma once

#include <cstddef>
#include <string>

// The length of a path's scheme the way FFmpeg finds it ("http" in "http://h/x"), or 0 for a plain path.
// One letter before a colon is a Windows drive ("C:\x"), not a scheme.
size_t ae_scheme_length(const char *path);

// Whether path's scheme is `scheme`, in any case.
bool ae_has_scheme(const char *path, const char *scheme);

// The local file a path names: the path behind a `file:` prefix, or the path itself when it has no scheme;
// null for any other address.
const char *ae_local_path(const char *path);

// The address HLS reads and decrypts on the way: what follows a "crypto+" or "crypto:" prefix (in any case);
// the address itself where it has neither.
const char *ae_decrypted_address(const char *url);

// True for an http: or https: address, in any case.
bool ae_web_address(const char *url);

// The address a wrapping scheme wraps ("file:x" of "async:file:x", "http://h/x" of "crypto+http://h/x", the
// first part of "concat:a|b", the path of "subfile,,start,0,end,0,,:x"), or null when path wraps nothing.
const char *ae_wrapped_address(const char *path);

// The address inside every wrapping scheme around url ("http://h/x" of "async:crypto+http://h/x"); url
// itself where nothing wraps it, and a "concat:" address whole (its parts are addresses of their own).
// Null when the wrapping nests deeper than any address is followed (AE_MAX_WRAPPING).
const char *ae_unwrapped_address(const char *url);
constexpr int AE_MAX_WRAPPING = 16;

// The scheme of path in lower case, as the gate names it: "file" for a plain path, "crypto" for a
// "crypto+" prefix; "" when it cannot be told (too long to be one).
std::string ae_scheme_name(const char *path);
