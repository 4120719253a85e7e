#include "input/input.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/avstring.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libavutil/time.h>
}

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "input/concat_held.h"
#include "input/concat_script.h"
#include "input/formats.h"
#include "input/reading.h"
#include "network/http_ranges.h"
#include "io/read_plan.h"
#include "network/tls_trust.h"
#include "network/web_open.h"
#include "rules/addresses.h"
#include "rules/stall.h"

namespace {

constexpr int AE_INPUT_BUFFER = 32 * 1024;

// Demuxers whose input is a list of other resources, and the extensions that name them. Anything else that
// tries to open a further resource is refused where it tries (see open_nested).
struct ae_reference_format {
    const char *name;
    const char *extensions;
};
constexpr ae_reference_format AE_REFERENCE_FORMATS[] = {
    {"hls", "m3u8,m3u"},
    {"dash", "mpd"},
    {"concat", "ffconcat"},
    {"imf", "xml"},
};

// Protocols whose address names a list of other files or a folder of them: "concatf:list.txt",
// "hls+file:x.m3u8", "bluray:/dir".
constexpr const char *AE_LIST_PROTOCOLS[] = {"concatf", "hls", "bluray"};

// The protocols an address that is not a plain local path may use, at any depth: every input protocol of
// this FFmpeg but those. (A whitelist rather than FFmpeg's blacklist option, which FFmpeg 5.1 leaks.)
std::string protocol_whitelist()
{
    std::string list;
    void *it = nullptr;
    while (const char *name = avio_enum_protocols(&it, 0)) {
        bool refused = false;
        for (const char *l : AE_LIST_PROTOCOLS)
            refused |= std::strcmp(name, l) == 0;
        if (refused)
            continue;
        if (!list.empty())
            list += ',';
        list += name;
    }
    return list;
}

// Wrapping schemes nest ("async:cache:file:x"); past this depth a path is taken to read the file asked
// about, so no depth of wrapping hides it.
constexpr int AE_MAX_NESTING = 16;

const ae_reference_format *reference_format(const AVInputFormat *fmt)
{
    for (const auto &r : AE_REFERENCE_FORMATS)
        if (std::strcmp(fmt->name, r.name) == 0)
            return &r;
    return nullptr;
}

// A local file that a playlist or script lists may be read only when it is a regular file (a FIFO or
// device would block in its open, beyond cancel) and not the file the input must never read. Judged on
// the file as opened, which is then the file read (ae_held_file_name), not on its name.
int entry_allowed(ae_input *in, int fd)
{
    ae_file_id id{};
    bool regular = false;
    if (!ae_fd_stat(fd, &id, &regular))
        return AVERROR(EIO);
    if (!regular)
        return AVERROR(EPERM);
    if (in->has_avoid && id == in->avoid) {
        in->read_avoided = true;
        return AVERROR(EPERM);
    }
    return 0;
}

// The demuxers an input may use: every one but those that open further resources of their own, and the
// one named (the reference format the input was accepted as), if any.
std::string demuxer_whitelist(const char *also)
{
    std::string list = also ? also : "";
    void *it = nullptr;
    while (const AVInputFormat *f = av_demuxer_iterate(&it)) {
        if (reference_format(f) || (f->flags & AVFMT_NOFILE))
            continue;
        if (!list.empty())
            list += ',';
        list += f->name;
    }
    return list;
}

// A resource that a list read from the network names may be read only from the network: an http(s)
// address, or one that HLS decrypts on the way ("crypto+https://..."). Never a local file, a pipe, a
// descriptor, a socket of this machine, or a scheme wrapping one.
bool network_address(const char *url)
{
    return ae_web_address(ae_decrypted_address(url));
}

// A list read from the outside leads only to the outside; one read from inside, also to its own class.
ae_web_way way_from(const ae_input *in, bool judge_first, bool look_first)
{
    ae_web_way way;
    way.from = in->reach_known ? in->reach_from : ae_address_class::outside;
    way.judge_first = judge_first;
    way.look_first = look_first;
    return way;
}

// The protocols such a resource may be read through, at any depth.
constexpr const char *AE_NETWORK_PROTOCOLS = "http,https,tls,tcp,httpproxy,crypto";

// A local entry of a local list, opened and checked here, then opened by FFmpeg's file protocol (its default
// closer releases it) under the name that reaches the checked file, so nothing can be put in its place.
int open_entry(ae_input *in, const char *local, AVFormatContext *s, AVIOContext **pb, AVDictionary **options)
{
    const int fd = ae_open_read(local);  // never waits, even on a FIFO
    if (fd < 0)
        return AVERROR(errno ? errno : ENOENT);
    int e = entry_allowed(in, fd);
    std::string held;
    try {
        if (e >= 0 && !ae_held_file_name(fd, local, &held))
            e = AVERROR(ENOSYS);
    } catch (const std::bad_alloc &) {
        e = AVERROR(ENOMEM);
    }
    if (e >= 0)
        e = avio_open2(pb, held.c_str(), AVIO_FLAG_READ, &s->interrupt_callback, options);
    ae_close(fd);
    return e;
}

// Every resource an input opens through FFmpeg passes here: the input itself when FFmpeg opens it, and each
// further one a demuxer opens. Only a list accepted as one (a playlist, a manifest) may open anything: a
// list read locally only local files other than the one the input must not read, a list read from the
// network only network addresses.
int open_nested(AVFormatContext *s, AVIOContext **pb, const char *url, int flags, AVDictionary **options)
{
    auto *in = static_cast<ae_input *>(s->opaque);
    if (!in || (flags & AVIO_FLAG_WRITE))
        return AVERROR(EPERM);
    if (s == in->ctx && !s->iformat) {  // the input itself, opened before its format is known
        av_dict_set(options, "protocol_whitelist", s->protocol_whitelist, 0);
        return avio_open2(pb, url, AVIO_FLAG_READ, &s->interrupt_callback, options);
    }
    if (!s->iformat || !reference_format(s->iformat))
        return AVERROR(EPERM);
    int e;
    if (!in->reads_local) {
        e = network_address(url) ? 0 : AVERROR(EPERM);
        if (e >= 0) {
            av_dict_set(options, "protocol_whitelist", AE_NETWORK_PROTOCOLS, 0);
            ae_tls_verify_options(options);
            ae_http_binding binding;
            e = ae_web_open(url, way_from(in, true, false), &s->interrupt_callback, *options, pb, &binding);
        }
    } else {
        const char *local = ae_local_path(url);
        e = local ? open_entry(in, local, s, pb, options) : AVERROR(EPERM);
    }
    // A playlist demuxer skips an entry it cannot open and goes on: the output would have a hole, which
    // the worker reports instead.
    if (e < 0 && !in->read_avoided)
        in->entry_failed = true;
    return e;
}

// What an open local file holds, probed as FFmpeg would probe it when opening it as media.
const AVInputFormat *probe_fd(int fd, const char *url)
{
    ae_fd_io io;
    io.fd = fd;
    const AVInputFormat *fmt = nullptr;
    if (AVIOContext *pb = ae_avio_open(&io, false, AE_INPUT_BUFFER)) {
        av_probe_input_buffer2(pb, &fmt, url, nullptr, 0, 0);
        ae_avio_free(&pb);
    }
    return fmt;
}

// A file a concat script lists: a regular local file other than the output, that holds no list of further
// files (a concat script's entries are opened without the library's gate, so a playlist among them would be
// followed wherever it leads). The script the demuxer reads names each through what holds it open.
int hold_concat_entries(ae_input *in, const char *script)
{
    const int e = ae_concat_hold(
        script,
        [in](const char *entry, int fd) {
            if (const int allowed = entry_allowed(in, fd); allowed < 0)
                return allowed;
            const AVInputFormat *fmt = probe_fd(fd, entry);
            return fmt && (reference_format(fmt) || (fmt->flags & AVFMT_NOFILE)) ? AVERROR(EPERM) : 0;
        },
        &in->concat);
    // A script whose entries cannot all be known might list the output.
    if (e < 0 && e != AVERROR(EPERM) && in->has_avoid)
        in->read_avoided = true;
    return e;
}

int open_local(ae_input *in, const char *path, const char *url)
{
    in->io.fd = ae_open_read(path);
    if (in->io.fd < 0)
        return AVERROR(errno ? errno : ENOENT);  // the system's reason: missing, a directory, no permission
    bool regular = false;
    if (!ae_fd_stat(in->io.fd, &in->id, &regular))
        return AVERROR(EIO);
    in->local = true;
    in->reads_local = true;
    in->io.irq = &in->irq;
    in->io.scanning = regular;  // until the stream information has been read
    in->io.gaps.gaps_read_later = in->copies;
    in->io.gaps.reads_in_order = true;  // the header read reads gaps through instead of seeking over them
    const int seekable = ae_fd_io_prepare(&in->io, false);
    in->top = ae_fd_reader(&in->io);
    in->pb = ae_reader_context(&in->top, AE_INPUT_BUFFER, seekable);
    if (!in->pb)
        return AVERROR(ENOMEM);

    const AVInputFormat *fmt = nullptr;
    int e = av_probe_input_buffer2(in->pb, &fmt, url, nullptr, 0, 0);
    if (e < 0)
        return e;
    // A format that opens its own files would bypass the file opened here.
    if (fmt->flags & AVFMT_NOFILE)
        return AVERROR_INVALIDDATA;
    const ae_reference_format *r = reference_format(fmt);
    if (r && !av_match_ext(path, r->extensions))
        return AVERROR_INVALIDDATA;
    const bool concat = r && std::strcmp(r->name, "concat") == 0;
    if (concat)
        if (const int c = hold_concat_entries(in, path); c < 0)
            return c;

    in->ctx->pb = concat ? ae_concat_held_context(in->concat) : in->pb;
    in->ctx->opaque = in;
    in->ctx->io_open = open_nested;
    AVDictionary *opts = nullptr;
    av_dict_set(&opts, "protocol_whitelist", "file", 0);
    // Demuxers that a playlist or script opens inherit this list: none of them may be one that opens
    // further files, so the rule above holds at every depth.
    av_dict_set(&opts, "format_whitelist", demuxer_whitelist(r ? r->name : nullptr).c_str(), 0);
    if (concat)
        av_dict_set(&opts, "safe", "0", 0);  // the held names are absolute; the script was judged as safe mode would
    e = avformat_open_input(&in->ctx, url, fmt, &opts);
    av_dict_free(&opts);
    return e;
}

constexpr int64_t AE_FIRST_REQUEST = 256 * 1024;

// An http(s) address: FFmpeg's reader of it is opened here and its format probed, so that an MP4/MOV that
// can seek is read through the ranged reader from the start (the demuxer keeps the context it opened with).
int open_web(ae_input *in, const char *path, AVDictionary **opts)
{
    AVDictionary *io_opts = nullptr;
    av_dict_copy(&io_opts, *opts, 0);
    // The first request asks for a bounded part (where FFmpeg has the option): an MP4 whose index is at its
    // end leaves that request for another, and the server has not sent all its buffers hold meanwhile.
    // Reading on in order continues with a request for the rest.
    av_dict_set_int(&io_opts, "initial_request_size", AE_FIRST_REQUEST, 0);
    // The library asks first: where the address moves, each step judged, and the version every request of
    // FFmpeg's reader and of the ranged reader then asks for.
    ae_http_binding binding;
    int e = ae_web_open(path, way_from(in, false, true), &in->ctx->interrupt_callback, io_opts, &in->remote, &binding);
    av_dict_free(&io_opts);
    if (e < 0)
        return e;
    const AVInputFormat *fmt = nullptr;
    if ((e = av_probe_input_buffer2(in->remote, &fmt, path, in->ctx, 0, 0)) < 0)
        return e;
    AVIOContext *pb = in->remote;
    const int seekable = in->remote->seekable;
    if (ae_format_is_mov(fmt->name) && (seekable & AVIO_SEEKABLE_NORMAL)) {
        if ((in->http = ae_http_ranges_open(in->remote, path, binding, &in->irq))) {
            in->remote = nullptr;
            in->top = ae_http_ranges_reader(in->http);
            if (!(pb = in->pb = ae_reader_context(&in->top, AE_INPUT_BUFFER, seekable)))
                return AVERROR(ENOMEM);
        }
    }
    in->ctx->pb = pb;  // from here on the demuxer's, but never closed by it
    return avformat_open_input(&in->ctx, path, fmt, opts);
}

// The address a wrapping scheme wraps ("file:x" of "async:file:x", the first part of "concat:a|b"), or
// null when the path has no wrapping scheme.
const char *wrapped(const char *path)
{
    if (std::strncmp(path, "subfile,", 8) == 0 || ae_has_scheme(path, "subfile")) {
        const char *colon = std::strchr(path, ':');
        return colon ? colon + 1 : nullptr;
    }
    if (std::strncmp(path, "crypto+", 7) == 0)
        return path + 7;
    if (ae_has_scheme(path, "async") || ae_has_scheme(path, "cache") || ae_has_scheme(path, "crypto") ||
        ae_has_scheme(path, "concat"))
        return path + ae_scheme_length(path) + 1;
    return nullptr;
}

// Whether a path with a scheme reads local files in the end ("async:file:x", "concat:a|b"), not a remote
// source: such an input is held to the rule for local files on what it may be read as.
bool wraps_local(const char *path)
{
    for (int depth = 0; depth <= AE_MAX_NESTING && path; ++depth, path = wrapped(path))
        if (ae_local_path(path))
            return true;
    return false;
}

bool reads(const char *path, const ae_file_id &id, int depth)
{
    if (depth > AE_MAX_NESTING)
        return true;
    if (const char *local = ae_local_path(path)) {
        ae_file_id f{};
        if (ae_path_stat(local, &f) == ae_path_kind::missing)
            return false;
        if (f == id)
            return true;
        // A concat script opens the files it lists; a script that cannot be read as FFmpeg reads it is
        // taken to read the file, since its entries cannot be known.
        if (!av_match_ext(local, "ffconcat"))
            return false;
        const int e = ae_concat_script_entries(local, [&](const char *entry) { return reads(entry, id, depth + 1); });
        return e != 0;
    }
    const char *rest = wrapped(path);
    if (!rest)
        return false;
    if (!ae_has_scheme(path, "concat"))
        return reads(rest, id, depth + 1);
    char part[4096];
    for (const char *p = rest; *p;) {
        const size_t len = std::strcspn(p, "|");
        if (len >= sizeof part)
            return true;
        std::memcpy(part, p, len);
        part[len] = '\0';
        if (reads(part, id, depth + 1))
            return true;
        p += len + (p[len] == '|');
    }
    return false;
}

}  // namespace

std::string ae_single_file_demuxers()
{
    return demuxer_whitelist(nullptr);
}

int ae_input_open(ae_input *in, const char *path)
{
    in->ctx = avformat_alloc_context();
    if (!in->ctx)
        return AVERROR(ENOMEM);
    in->ctx->interrupt_callback = AVIOInterruptCB{ae_interrupted, &in->irq};

    int e;
    if (const char *local = ae_local_path(path)) {
        e = open_local(in, local, path);
    } else {
        AVDictionary *opts = nullptr;
        av_dict_set_int(&opts, "rw_timeout", AE_NET_STALL_US, 0);
        // No scheme that reads a list of further files past every check here, at any depth.
        av_dict_set(&opts, "protocol_whitelist", protocol_whitelist().c_str(), 0);
        ae_tls_verify_options(&opts);
        in->ctx->opaque = in;
        in->ctx->io_open = open_nested;
        in->reads_local = wraps_local(path);
        if (in->reads_local) {
            // Local data read through a scheme is what it is named, as a plain local path is.
            const ae_reference_format *named = nullptr;
            for (const auto &r : AE_REFERENCE_FORMATS)
                if (av_match_ext(path, r.extensions))
                    named = &r;
            av_dict_set(&opts, "format_whitelist", demuxer_whitelist(named ? named->name : nullptr).c_str(), 0);
        }
        if (!in->reads_local)
            in->reach_known = ae_url_address_class(path, &in->reach_from);
        if (ae_web_address(path))
            e = open_web(in, path, &opts);
        else
            e = avformat_open_input(&in->ctx, path, nullptr, &opts);
        av_dict_free(&opts);
    }
    // A failed avformat_open_input has freed the context already.
    return e;
}

void ae_input_close(ae_input *in)
{
    avformat_close_input(&in->ctx);  // leaves a custom I/O context alone
    ae_reader_context_free(&in->pb);
    ae_http_ranges_close(&in->http);
    ae_concat_held_close(&in->concat);
    avio_closep(&in->remote);
    ae_input_reading_free(&in->reading);
    ae_fd_io_release(&in->io);
    if (in->io.fd >= 0) {
        ae_close(in->io.fd);
        in->io.fd = -1;
    }
}

bool ae_input_reads(const char *path, const ae_file_id &id)
{
    return reads(path, id, 0);
}
