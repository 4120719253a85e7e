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
#include "input/presentation.h"
#include "input/reading.h"
#include "network/http_ranges.h"
#include "io/read_plan.h"
#include "network/tls_trust.h"
#include "network/web_open.h"
#include "rules/addresses.h"
#include "rules/stall.h"

namespace {

constexpr int AE_INPUT_BUFFER = 32 * 1024;

// Where what a list of this input names comes from: a local list's entries, or the network's.
ae_origin entry_origin(const ae_input *in)
{
    if (in->origin.kind == ae_origin_kind::host_path)
        return ae_origin{ae_origin_kind::local_list, ae_address_class::outside};
    return ae_origin{ae_origin_kind::remote, in->reach};
}

// A local file a list names, held open as fd: the gate's answer on the file as opened, which is then the
// file read (ae_held_file_name), not on its name.
int entry_allowed(ae_input *in, int fd)
{
    const int e = ae_gate_file(entry_origin(in), fd, in->has_avoid ? &in->avoid : nullptr);
    if (e == AE_ERROR_IS_AVOIDED) {
        in->read_avoided = true;
        return AVERROR(EPERM);
    }
    return e;
}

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
    if (e >= 0) {
        av_dict_set(options, "protocol_whitelist", ae_gate_protocols(entry_origin(in), held.c_str()).c_str(), 0);
        e = avio_open2(pb, held.c_str(), AVIO_FLAG_READ, &s->interrupt_callback, options);
    }
    ae_close(fd);
    return e;
}

// What a list leads to, from the network: the gate judges each address on the way (web_open.h). Once
// anything is read from the outside, the lists of this input lead outwards only.
int open_remote_entry(ae_input *in, AVFormatContext *s, const char *url, AVIOContext **pb, AVDictionary **options)
{
    ae_tls_verify_options(options);
    ae_web_opened opened;
    const int e = ae_web_open(url, ae_web_way{entry_origin(in), false, &in->irq.open_deadline}, &s->interrupt_callback,
                              *options, pb, &opened);
    if (e >= 0 && opened.reaches < in->reach)
        in->reach = opened.reaches;
    return e;
}

// Every resource an input opens through FFmpeg passes here: the input itself when FFmpeg opens it, and each
// further one a demuxer opens. Only a list accepted as one (a playlist, a manifest) may open anything, and
// only what the gate lets its origin reach.
int open_nested(AVFormatContext *s, AVIOContext **pb, const char *url, int flags, AVDictionary **options)
{
    auto *in = static_cast<ae_input *>(s->opaque);
    if (!in || (flags & AVIO_FLAG_WRITE))
        return AVERROR(EPERM);
    if (s == in->ctx && !s->iformat) {  // the input itself, opened before its format is known
        av_dict_set(options, "protocol_whitelist", s->protocol_whitelist, 0);
        return avio_open2(pb, url, AVIO_FLAG_READ, &s->interrupt_callback, options);
    }
    if (!ae_gate_is_list(s->iformat))
        return AVERROR(EPERM);
    int e;
    if (entry_origin(in).kind == ae_origin_kind::remote) {
        e = open_remote_entry(in, s, url, pb, options);
    } else {
        ae_gate_pass pass;
        e = ae_gate_judge(entry_origin(in), url, &pass);
        if (e >= 0)
            e = open_entry(in, ae_local_path(url), s, pb, options);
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

// A file a concat script lists: what the gate lets a local list reach, and no list of further files itself
// (a concat script's entries are opened without the library's gate, so a playlist among them would be
// followed wherever it leads). The script the demuxer reads names each through what holds it open. A
// script whose entries cannot all be held fails with the reason why.
int hold_concat_entries(ae_input *in, const char *script)
{
    return ae_concat_hold(
        script,
        [in](const char *entry, int fd) {
            if (const int allowed = entry_allowed(in, fd); allowed < 0)
                return allowed;
            const AVInputFormat *fmt = probe_fd(fd, entry);
            return fmt && ae_gate_format(entry_origin(in), entry, fmt) < 0 ? AVERROR(EPERM) : 0;
        },
        &in->concat);
}

// A local file read as the input: the host's own, or (as_entry) one its list names, which the gate judges
// as it judges the list's entries.
int open_local(ae_input *in, const char *path, const char *url, bool as_entry = false)
{
    in->io.fd = ae_open_read(path);
    if (in->io.fd < 0)
        return AVERROR(errno ? errno : ENOENT);  // the system's reason: missing, a directory, no permission
    bool regular = false;
    if (!ae_fd_stat(in->io.fd, &in->id, &regular))
        return AVERROR(EIO);
    if (as_entry)
        if (const int allowed = entry_allowed(in, in->io.fd); allowed < 0)
            return allowed;
    in->local = true;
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
    if ((e = ae_gate_format(in->origin, url, fmt)) < 0)
        return e;
    const bool concat = std::strcmp(fmt->name, "concat") == 0;
    if (concat)
        if (const int c = hold_concat_entries(in, path); c < 0)
            return c;

    in->ctx->pb = concat ? ae_concat_held_context(in->concat) : in->pb;
    in->ctx->opaque = in;
    in->ctx->io_open = open_nested;
    AVDictionary *opts = nullptr;
    av_dict_set(&opts, "protocol_whitelist", ae_gate_protocols(in->origin, url).c_str(), 0);
    // Demuxers that a playlist or script opens inherit this list: none of them may be one that opens
    // further files, so the rule above holds at every depth.
    av_dict_set(&opts, "format_whitelist", ae_gate_demuxers(in->origin, url).c_str(), 0);
    if (concat)
        av_dict_set(&opts, "safe", "0", 0);  // the held names are absolute; the script was judged as safe mode would
    e = avformat_open_input(&in->ctx, url, fmt, &opts);
    av_dict_free(&opts);
    return e;
}

constexpr int64_t AE_FIRST_REQUEST = 256 * 1024;

// An http(s) address (perhaps wrapped, "async:http://..."): FFmpeg's reader of it is opened here and its
// format probed and put to the gate, so that an MP4/MOV that can seek is read through the ranged reader from
// the start (the demuxer keeps the context it opened with).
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
    ae_web_opened opened;
    int e = ae_web_open(path, ae_web_way{in->origin, true, &in->irq.open_deadline}, &in->ctx->interrupt_callback,
                        io_opts, &in->remote, &opened);
    av_dict_free(&io_opts);
    if (e < 0)
        return e;
    in->reach = opened.reaches;
    const AVInputFormat *fmt = nullptr;
    if ((e = av_probe_input_buffer2(in->remote, &fmt, path, in->ctx, 0, 0)) < 0)
        return e;
    if ((e = ae_gate_format(in->origin, path, fmt)) < 0)
        return e;
    AVIOContext *pb = in->remote;
    const int seekable = in->remote->seekable;
    if (ae_format_is_mov(fmt->name) && (seekable & AVIO_SEEKABLE_NORMAL) && ae_web_address(path)) {
        if ((in->http = ae_http_ranges_open(in->remote, opened.at.c_str(), opened.binding, &in->irq))) {
            in->remote = nullptr;
            in->top = ae_http_ranges_reader(in->http);
            if (!(pb = in->pb = ae_reader_context(&in->top, AE_INPUT_BUFFER, seekable)))
                return AVERROR(ENOMEM);
        }
    }
    in->ctx->pb = pb;  // from here on the demuxer's, but never closed by it
    return avformat_open_input(&in->ctx, path, fmt, opts);
}

bool reads(const char *path, const ae_file_id &id, int depth)
{
    if (depth > AE_MAX_WRAPPING)  // no depth of wrapping hides the file asked about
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
    const char *rest = ae_wrapped_address(path);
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

// A context for an input the host named as path, its interrupt and its origin set.
int new_context(ae_input *in, const char *path)
{
    in->ctx = avformat_alloc_context();
    if (!in->ctx)
        return AVERROR(ENOMEM);
    in->ctx->interrupt_callback = AVIOInterruptCB{ae_interrupted, &in->irq};
    in->origin = ae_gate_origin_of_host(path);
    return 0;
}

// The options of a network input's context, from the host's path (its whitelists), and every nested open
// sent through the gate.
AVDictionary *network_options(ae_input *in, const char *path)
{
    AVDictionary *opts = nullptr;
    av_dict_set_int(&opts, "rw_timeout", AE_NET_STALL_US, 0);
    av_dict_set(&opts, "protocol_whitelist", ae_gate_protocols(in->origin, path).c_str(), 0);
    av_dict_set(&opts, "format_whitelist", ae_gate_demuxers(in->origin, path).c_str(), 0);
    ae_tls_verify_options(&opts);
    in->ctx->opaque = in;
    in->ctx->io_open = open_nested;
    return opts;
}

}  // namespace

int ae_input_open(ae_input *in, const char *path)
{
    if (const int e = new_context(in, path); e < 0)
        return e;
    int e;
    if (const char *local = ae_local_path(path)) {
        e = open_local(in, local, path);
    } else {
        AVDictionary *opts = network_options(in, path);
        ae_gate_pass pass;
        const char *inner = ae_unwrapped_address(path);
        if (in->origin.kind == ae_origin_kind::host_address && inner && ae_web_address(inner))
            e = open_web(in, path, &opts);  // judged there, each address on the way
        else if ((e = ae_gate_judge(in->origin, path, &pass)) >= 0)
            e = avformat_open_input(&in->ctx, path, nullptr, &opts);
        av_dict_free(&opts);
    }
    // A failed avformat_open_input has freed the context already.
    return e;
}

int ae_input_open_playlist(ae_input *in, const char *master, const ae_presentation &p, int entry)
{
    if (const int e = new_context(in, master); e < 0)
        return e;
    in->reach = p.reach;
    const char *url = p.urls[entry].c_str();
    if (const char *local = ae_local_path(url)) {
        ae_gate_pass pass;
        int e = ae_gate_judge(entry_origin(in), url, &pass);
        if (e >= 0)
            e = open_local(in, local, url, true);  // a list only under a list's name, as the master
        return e < 0 ? e : 0;
    }
    AVDictionary *opts = network_options(in, master);
    int e = open_remote_entry(in, in->ctx, url, &in->remote, &opts);  // judged there, each address on the way
    if (e >= 0) {
        in->ctx->pb = in->remote;  // the demuxer's from here on, but never closed by it
        e = avformat_open_input(&in->ctx, url, av_find_input_format("hls"), &opts);
    }
    av_dict_free(&opts);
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
