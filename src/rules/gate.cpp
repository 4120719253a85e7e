#include "rules/gate.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/error.h>
}

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "rules/addresses.h"

namespace {

// What each origin may open. A row is read across: the schemes an address from there may name, the
// wrapping schemes allowed around them, what those open beneath themselves, whether its network address is
// judged, whether a local file must be a regular one, and which lists it may be read as.
constexpr ae_gate_rule AE_GATE[] = {
    {ae_origin_kind::host_path, nullptr, nullptr, "", false, false, "named",
     "the host's own file: read as what its name says, a list only under a list's extension"},
    {ae_origin_kind::host_address, nullptr, nullptr, "tcp,tls,udp,httpproxy,rtp,srtp", false, false,
     "hls,dash,imf,concat", "the host's own address: whatever scheme it names, never a list scheme"},
    {ae_origin_kind::local_list, "file", "", "", false, true, "",
     "a local list leads to local regular files only, never the output, a FIFO, a device or the network"},
    {ae_origin_kind::remote, "http,https", "crypto", "tls,tcp,httpproxy", true, false, "",
     "the network leads to the network only, outwards or to the class it came from, never to a local file, "
     "a pipe, a descriptor, a raw socket or a scheme wrapping one"},
};

// Schemes whose address names a list of further files or a folder of them ("concatf:list.txt",
// "hls+file:x.m3u8", "bluray:/dir"): never opened, from any origin.
constexpr const char *AE_LIST_SCHEMES[] = {"concatf", "hls", "bluray"};

// Demuxers whose input is a list of other resources. `held`: its entries never pass the gate (FFmpeg opens
// them on a context of its own), so it is read only where the library holds them itself, a local script
// the host named. `since`: the libavformat whose demuxer opens its entries through the gate; before it, the
// entries would be opened unseen (FFmpeg 5.1's DASH demuxer opens its segments without asking).
struct ae_list_format {
    const char *name;
    const char *extensions;
    bool held;
    unsigned since;
};
constexpr ae_list_format AE_LIST_FORMATS[] = {
    {"hls", "m3u8,m3u", false, 0},
    {"dash", "mpd", false, AV_VERSION_INT(61, 0, 0)},
    {"concat", "ffconcat", true, 0},
    {"imf", "xml", false, 0},
};

bool listed(const char *list, const std::string &name)
{
    return list && !name.empty() && av_match_name(name.c_str(), list) > 0;
}

bool list_scheme(const std::string &name)
{
    for (const char *l : AE_LIST_SCHEMES)
        if (name == l || name.rfind(std::string(l) + "+", 0) == 0)
            return true;
    return false;
}

const ae_list_format *list_format(const AVInputFormat *fmt)
{
    for (const auto &l : AE_LIST_FORMATS)
        if (std::strcmp(fmt->name, l.name) == 0)
            return &l;
    return nullptr;
}

// Whether origin may read url as list l at all (before this FFmpeg's demuxer is asked about).
bool list_allowed(const ae_gate_rule &r, const char *url, const ae_list_format &l)
{
    if (std::strcmp(r.lists, "named") == 0)
        return av_match_ext(url, l.extensions) > 0;
    return listed(r.lists, l.name);
}

// Calls on(scheme) for each scheme the host's address names, through its wrappers and each part of a
// concat: address. False when it nests too deep to be followed.
template <class F>
bool each_scheme(const char *url, int depth, F &&on)
{
    if (depth > AE_MAX_WRAPPING)
        return false;
    on(ae_scheme_name(url));
    const char *rest = ae_wrapped_address(url);
    if (!rest)
        return true;
    if (!ae_has_scheme(url, "concat"))
        return each_scheme(rest, depth + 1, on);
    std::string part;
    for (const char *p = rest; *p;) {
        const size_t len = std::strcspn(p, "|");
        part.assign(p, len);
        if (!each_scheme(part.c_str(), depth + 1, on))
            return false;
        p += len + (p[len] == '|');
    }
    return true;
}

void append(std::string *list, const std::string &name)
{
    if (name.empty() || listed(list->c_str(), name))
        return;
    if (!list->empty())
        *list += ',';
    *list += name;
}

}  // namespace

const ae_gate_rule &ae_gate_rule_of(ae_origin_kind kind)
{
    for (const auto &r : AE_GATE)
        if (r.kind == kind)
            return r;
    return AE_GATE[3];  // unreachable: every kind has its row
}

ae_origin ae_gate_origin_of_host(const char *path)
{
    // Local data read through a scheme ("async:file:x", "concat:a|b") is what it is named, as a plain
    // local path is.
    bool local = false;
    each_scheme(path, 0, [&](const std::string &s) { local |= s == "file"; });
    return ae_origin{local ? ae_origin_kind::host_path : ae_origin_kind::host_address, ae_address_class::outside};
}

int ae_gate_judge(const ae_origin &origin, const char *url, ae_gate_pass *pass)
{
    *pass = ae_gate_pass{};
    const ae_gate_rule &r = ae_gate_rule_of(origin.kind);
    const char *inner = url;
    if (r.schemes) {
        for (int depth = 0; listed(r.wrappers, ae_scheme_name(inner)); ++depth)
            if (depth == AE_MAX_WRAPPING || !(inner = ae_wrapped_address(inner)))
                return AVERROR(EPERM);
        if (!listed(r.schemes, ae_scheme_name(inner)))
            return AVERROR(EPERM);
    } else {
        bool list = false;
        const bool followed = each_scheme(url, 0, [&](const std::string &s) { list |= list_scheme(s); });
        if (!followed || list || !(inner = ae_unwrapped_address(url)))
            return AVERROR(EPERM);
    }
    if (!ae_web_address(inner))
        return r.judged ? AVERROR(EPERM) : 0;
    ae_ip_address found[16];
    const int n = ae_url_addresses(inner, found, 16);
    if (n <= 0)  // resolves to nothing: judged, it is refused rather than connected to by name later
        return r.judged ? AVERROR(EPERM) : 0;
    pass->reaches = ae_innermost_class(found, n);
    pass->pin = ae_numeric_address(found[0]);
    if (r.judged && !ae_reach_allowed(origin.from, pass->reaches))
        return AVERROR(EPERM);
    return 0;
}

std::string ae_gate_protocols(const ae_origin &origin, const char *url)
{
    const ae_gate_rule &r = ae_gate_rule_of(origin.kind);
    std::string list;
    if (r.schemes) {
        append(&list, r.schemes);
        append(&list, r.wrappers);
    } else {
        each_scheme(url, 0, [&](const std::string &s) {
            if (!list_scheme(s))
                append(&list, s);
        });
    }
    append(&list, r.beneath);
    return list;
}

bool ae_gate_is_list(const AVInputFormat *fmt)
{
    return fmt && list_format(fmt);
}

std::string ae_gate_single_file_demuxers()
{
    std::string list;
    void *it = nullptr;
    while (const AVInputFormat *f = av_demuxer_iterate(&it))
        if (!list_format(f) && !(f->flags & AVFMT_NOFILE))
            append(&list, f->name);
    return list;
}

std::string ae_gate_demuxers(const ae_origin &origin, const char *url)
{
    std::string list = ae_gate_single_file_demuxers();
    const ae_gate_rule &r = ae_gate_rule_of(origin.kind);
    for (const auto &l : AE_LIST_FORMATS)
        if (list_allowed(r, url, l) && avformat_version() >= l.since && (!l.held || ae_local_path(url)))
            append(&list, l.name);
    return list;
}

int ae_gate_format(const ae_origin &origin, const char *url, const AVInputFormat *fmt)
{
    if (fmt->flags & AVFMT_NOFILE)  // it would open its own files, past the one opened for it
        return AVERROR_INVALIDDATA;
    const ae_list_format *l = list_format(fmt);
    if (!l)
        return 0;
    if (!list_allowed(ae_gate_rule_of(origin.kind), url, *l))
        return AVERROR_INVALIDDATA;
    if (avformat_version() < l->since || (l->held && !(origin.kind == ae_origin_kind::host_path && ae_local_path(url))))
        return AE_ERROR_LIST_UNCHECKED;
    return 0;
}

int ae_gate_file(const ae_origin &origin, int fd, const ae_file_id *avoid)
{
    ae_file_id id{};
    bool regular = false;
    if (!ae_fd_stat(fd, &id, &regular))
        return AVERROR(EIO);
    if (!ae_gate_rule_of(origin.kind).regular_only)
        return 0;
    if (!regular)  // a FIFO or device would block in its open or reads, beyond cancel
        return AVERROR(EPERM);
    if (avoid && id == *avoid)
        return AE_ERROR_IS_AVOIDED;
    return 0;
}
