/*
 * Picks apart the scheme prefixes of addresses: a scheme's length, whether it is a given one, and
 * what lies inside the wrapping schemes async, cache, crypto, concat and subfile. Every test goes
 * through ae_scheme_length, so all of them agree on where a scheme ends.
 */
#include "rules/addresses.h"

extern "C" {
#include <libavutil/avstring.h>
}

#include <cstring>

size_t ae_scheme_length(const char *path)
{
    size_t n = std::strspn(path, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.");
    if (n >= 2 && path[n] == ':')
        return n;
    // Subfile's options come before its colon ("subfile,,start,0,end,0,,:x"), so the comma stops
    // the scan; 7 counts just "subfile".
    if (std::strncmp(path, "subfile,", 8) == 0 && std::strchr(path + 8, ':'))
        return 7;
    return 0;
}

bool ae_has_scheme(const char *path, const char *scheme)
{
    const size_t n = ae_scheme_length(path);
    return n == std::strlen(scheme) && av_strncasecmp(path, scheme, n) == 0;
}

const char *ae_local_path(const char *path)
{
    if (ae_has_scheme(path, "file"))
        return path + 5;
    return ae_scheme_length(path) == 0 ? path : nullptr;
}

const char *ae_decrypted_address(const char *url)
{
    // "crypto+" and "crypto:" are both seven characters, so one offset serves both.
    if (av_strncasecmp(url, "crypto+", 7) == 0 || ae_has_scheme(url, "crypto"))
        return url + 7;
    return url;
}

bool ae_web_address(const char *url)
{
    return ae_has_scheme(url, "http") || ae_has_scheme(url, "https");
}

const char *ae_wrapped_address(const char *path)
{
    if (std::strncmp(path, "subfile,", 8) == 0 || ae_has_scheme(path, "subfile")) {
        const char *colon = std::strchr(path, ':');
        return colon ? colon + 1 : nullptr;
    }
    if (av_strncasecmp(path, "crypto+", 7) == 0)
        return path + 7;
    // Skips the scheme and its colon: "async:file:x" gives "file:x".
    if (ae_has_scheme(path, "async") || ae_has_scheme(path, "cache") || ae_has_scheme(path, "crypto") ||
        ae_has_scheme(path, "concat"))
        return path + ae_scheme_length(path) + 1;
    return nullptr;
}

const char *ae_unwrapped_address(const char *url)
{
    // A concat address is returned whole; 17 wrappers peeled with another still inside gives null.
    for (int depth = 0; depth <= AE_MAX_WRAPPING; ++depth) {
        const char *inner = ae_has_scheme(url, "concat") ? nullptr : ae_wrapped_address(url);
        if (!inner)
            return url;
        url = inner;
    }
    return nullptr;
}

std::string ae_scheme_name(const char *path)
{
    if (av_strncasecmp(path, "crypto+", 7) == 0)
        return "crypto";
    const size_t n = ae_scheme_length(path);
    if (n == 0)
        return "file";
    if (n > 32)
        return "";
    std::string name(path, n);
    for (char &c : name)
        c = static_cast<char>(av_tolower(c));
    return name;
}
