#include "input/presentation.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <set>

#include "network/tls_trust.h"
#include "network/web_open.h"
#include "rules/addresses.h"
#include "rules/gate.h"
#include "platform/platform.h"
#include "rules/stall.h"

namespace {

// A master is a few kilobytes; one past this is not read as one.
constexpr size_t AE_MASTER_CAP = 1 << 20;

// What a CODECS entry names: its codec and whether it is sound or picture.
struct ae_codec_tag {
    const char *prefix;
    AVMediaType type;
    AVCodecID codec;
};
constexpr ae_codec_tag AE_CODEC_TAGS[] = {
    {"avc1", AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_H264},   {"avc3", AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_H264},
    {"hvc1", AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_HEVC},   {"hev1", AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_HEVC},
    {"av01", AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_AV1},    {"vp09", AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_VP9},
    {"mp4v", AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_MPEG4},  {"mp4a.40", AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC},
    {"mp4a.69", AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_MP3}, {"mp4a.6B", AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_MP3},
    {"mp4a.6b", AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_MP3}, {"ac-3", AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AC3},
    {"ec-3", AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_EAC3},   {"opus", AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_OPUS},
    {"Opus", AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_OPUS},   {"fLaC", AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_FLAC},
};

const ae_codec_tag *codec_tag(const std::string &entry)
{
    for (const auto &t : AE_CODEC_TAGS)
        if (entry.compare(0, std::strlen(t.prefix), t.prefix) == 0)
            return &t;
    return nullptr;
}

// The CODECS list's entries, trimmed.
std::vector<std::string> codec_entries(const std::string &codecs)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at <= codecs.size()) {
        size_t end = codecs.find(',', at);
        if (end == std::string::npos)
            end = codecs.size();
        std::string e = codecs.substr(at, end - at);
        e.erase(0, e.find_first_not_of(' '));
        e.erase(e.find_last_not_of(' ') + 1);
        if (!e.empty())
            out.push_back(e);
        at = end + 1;
    }
    return out;
}

// Whether a variant carries its own audio: it names none of its group's playlists, or its group has a
// rendition with no playlist of its own (the audio in the variant's segments).
bool audio_muxed(const ae_hls_master &m, const ae_hls_variant &v)
{
    if (v.audio_group.empty())
        return true;
    bool any = false;
    for (const auto &r : m.renditions)
        if (r.type == "AUDIO" && r.group == v.audio_group) {
            any = true;
            if (r.uri.empty())
                return true;
        }
    return !any;
}

// The renditions of a variant's group that describe the audio in its own segments, in order.
std::vector<int> own_renditions(const ae_hls_master &m, const ae_hls_variant &v)
{
    std::vector<int> out;
    for (size_t i = 0; i < m.renditions.size(); ++i)
        if (m.renditions[i].type == "AUDIO" && m.renditions[i].group == v.audio_group && m.renditions[i].uri.empty() &&
            !v.audio_group.empty())
            out.push_back(static_cast<int>(i));
    return out;
}

bool read_all(AVIOContext *pb, std::string *text)
{
    char buf[16384];
    for (;;) {
        const int n = avio_read(pb, reinterpret_cast<unsigned char *>(buf), sizeof buf);
        if (n == AVERROR_EOF)
            return true;
        if (n < 0)
            return false;
        text->append(buf, static_cast<size_t>(n));
        if (text->size() > AE_MASTER_CAP)
            return false;
    }
}

// Whether an address or path names a playlist (.m3u8, .m3u before any query): only those are read as a
// master first, so any other input costs no request more than before.
bool names_a_playlist(const char *path)
{
    std::string name(path, std::strcspn(path, "?#"));
    for (char &c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto ends = [&](const char *ext) {
        const size_t n = std::strlen(ext);
        return name.size() > n && name.compare(name.size() - n, n, ext) == 0;
    };
    return ends(".m3u8") || ends(".m3u");
}

// The master's text, from a local file (a regular one: a FIFO read here would be gone for the reader that
// follows) or from the host's http(s) address, judged on the way as every open of the host's is.
bool fetch(const char *path, ae_interrupt *irq, ae_presentation *p, std::string *text)
{
    const ae_origin origin = ae_gate_origin_of_host(path);
    const AVInputFormat *hls = av_find_input_format("hls");
    if (!hls || !names_a_playlist(path) || ae_gate_format(origin, path, hls) < 0)
        return false;
    if (const char *local = ae_local_path(path)) {
        ae_file_id id{};
        bool regular = false;
        const int fd = ae_open_read(local);
        if (fd < 0)
            return false;
        bool ok = ae_fd_stat(fd, &id, &regular) && regular;
        char buf[16384];
        while (ok) {
            const int64_t n = ae_read(fd, buf, sizeof buf);
            if (n <= 0) {
                ok = n == 0;
                break;
            }
            text->append(buf, static_cast<size_t>(n));
            ok = text->size() <= AE_MASTER_CAP;
        }
        ae_close(fd);
        p->base = local;
        return ok;
    }
    if (origin.kind != ae_origin_kind::host_address || !ae_web_address(path))
        return false;  // a wrapped address ("async:http://..."): read as it names
    AVDictionary *opts = nullptr;
    av_dict_set_int(&opts, "rw_timeout", AE_NET_STALL_US, 0);
    av_dict_set(&opts, "protocol_whitelist", ae_gate_protocols(origin, path).c_str(), 0);
    ae_tls_verify_options(&opts);
    AVIOInterruptCB cb{ae_interrupted, irq};
    AVIOContext *pb = nullptr;
    ae_web_opened opened;
    const int e = ae_web_open(path, ae_web_way{origin, false, &irq->open_deadline}, &cb, opts, &pb, &opened);
    av_dict_free(&opts);
    if (e < 0)
        return false;
    const bool ok = read_all(pb, text);
    avio_closep(&pb);
    p->base = opened.at;
    p->reach = opened.reaches;
    return ok;
}

}  // namespace

bool ae_presentation_plan(ae_presentation *p)
{
    const ae_hls_master &m = p->master;
    p->streams.clear();
    p->urls.clear();
    if (m.has_other_lists)
        return false;
    for (const auto &e : m.entries)
        p->urls.push_back(ae_hls_resolve(p->base, e.uri));
    // A playlist named twice (the ffmpeg tool names its audio rendition as a variant too) is one playlist,
    // with the streams of its first naming, as current FFmpeg reads it.
    std::set<std::string> seen;
    for (size_t entry = 0; entry < m.entries.size(); ++entry) {
        const ae_hls_entry &e = m.entries[entry];
        if (!seen.insert(p->urls[entry]).second)
            continue;
        if (e.rendition >= 0) {
            ae_planned_stream s;
            s.type = AVMEDIA_TYPE_AUDIO;
            s.entry = static_cast<int>(entry);
            s.rendition = e.rendition;
            p->streams.push_back(s);
            continue;
        }
        const ae_hls_variant &v = m.variants[e.variant];
        std::vector<ae_planned_stream> video, audio;
        for (const std::string &c : codec_entries(v.codecs)) {
            const ae_codec_tag *t = codec_tag(c);
            if (!t)
                return false;  // a codec this layout cannot place
            ae_planned_stream s;
            s.type = t->type;
            s.codec = t->codec;
            s.entry = static_cast<int>(entry);
            s.bandwidth = v.bandwidth;
            s.codec_tag = c;
            if (t->type == AVMEDIA_TYPE_VIDEO) {
                s.nth = static_cast<int>(video.size());
                std::sscanf(v.resolution.c_str(), "%dx%d", &s.width, &s.height);
                if (!v.frame_rate.empty())
                    s.fps = av_d2q(std::strtod(v.frame_rate.c_str(), nullptr), 1000000);
                video.push_back(s);
            } else if (audio_muxed(m, v)) {
                s.nth = static_cast<int>(audio.size());
                audio.push_back(s);
            }
        }
        if (video.empty() && audio.empty())
            return false;  // a variant with no CODECS, or only a group's audio
        const std::vector<int> own = own_renditions(m, v);
        for (size_t i = 0; i < audio.size() && i < own.size(); ++i)
            audio[i].rendition = own[i];
        p->streams.insert(p->streams.end(), video.begin(), video.end());
        p->streams.insert(p->streams.end(), audio.begin(), audio.end());
    }
    return !p->streams.empty();
}

bool ae_presentation_load(const char *path, ae_interrupt *irq, ae_presentation *p)
{
    std::string text;
    return fetch(path, irq, p, &text) && ae_hls_master_parse(text, &p->master) && ae_presentation_plan(p);
}

int ae_presentation_local_index(const ae_presentation &p, int i, const AVFormatContext *opened)
{
    const ae_planned_stream &s = p.streams[i];
    int nth = 0;
    for (unsigned k = 0; k < opened->nb_streams; ++k)
        if (opened->streams[k]->codecpar->codec_type == s.type && nth++ == s.nth)
            return static_cast<int>(k);
    return -1;
}

void ae_presentation_tag(const ae_presentation &p, int i, AVStream *st)
{
    const int r = p.streams[i].rendition;
    if (r < 0)
        return;
    const ae_hls_rendition &rend = p.master.renditions[r];
    std::string language = rend.language;
    if (!rend.assoc_language.empty()) {
        language += ',';
        language += rend.assoc_language;
    }
    if (!language.empty())
        av_dict_set(&st->metadata, "language", language.c_str(), 0);
    if (!rend.name.empty())
        av_dict_set(&st->metadata, "comment", rend.name.c_str(), 0);
    if (rend.is_default)
        st->disposition |= AV_DISPOSITION_DEFAULT;
    if (rend.forced)
        st->disposition |= AV_DISPOSITION_FORCED;
    std::string c = ",";
    c += rend.characteristics;
    c += ',';
    if (c.find(",public.accessibility.describes-music-and-sound,") != std::string::npos)
        st->disposition |= AV_DISPOSITION_HEARING_IMPAIRED;
    if (c.find(",public.accessibility.describes-video,") != std::string::npos)
        st->disposition |= AV_DISPOSITION_VISUAL_IMPAIRED;
}

std::vector<int> ae_presentation_same_audio(const ae_presentation &p, int i)
{
    std::vector<int> out;
    const ae_planned_stream &s = p.streams[i];
    if (s.type != AVMEDIA_TYPE_AUDIO || s.codec_tag.empty())
        return out;
    for (size_t k = 0; k < p.streams.size(); ++k)
        if (static_cast<int>(k) != i && p.streams[k].type == AVMEDIA_TYPE_AUDIO &&
            p.streams[k].codec_tag == s.codec_tag && p.streams[k].entry != s.entry)
            out.push_back(static_cast<int>(k));
    return out;
}
