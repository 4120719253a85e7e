// The media probe: one JSON report on a file's container and streams.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/time.h>
}

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "input/input.h"
#include "input/input_reason.h"
#include "input/presentation.h"
#include "calls/json_escape.h"
#include "output/output.h"
#include "output/suggested_ext.h"
#include "audioextract.h"

namespace {

constexpr size_t AE_PROBE_CAP = 65536;
// A probe gives up after this long, whatever the input does (a silent server, a live playlist).
constexpr int64_t AE_PROBE_LIMIT_US = 15 * 1000 * 1000;
// Once the report passes this length the list being written takes no more entries; the rest of the buffer
// is kept for what closes the report.
constexpr size_t AE_PROBE_SOFT_LIMIT = 65023;
// An audio entry must leave room for the stream list's opening, its first entry (a bounded size: numbers,
// a type and a codec name) and the closing brackets.
constexpr size_t AE_AUDIO_ENTRY_RESERVE = 400;
// What closes the report: "]}", after the mark of entries left out when there are any.
constexpr const char *AE_TRUNCATED_MARK = ",\"truncated\":true";
constexpr size_t AE_CLOSING_RESERVE = 2 + sizeof ",\"truncated\":true" - 1;
// A language tag is a few letters (ISO 639, BCP 47); a longer one is cut to this many bytes as escaped,
// between characters, so that its stream is still listed.
constexpr size_t AE_LANGUAGE_CAP = 256;
// A track's title ("Director's commentary") is cut to this many bytes as escaped, between characters.
constexpr size_t AE_TITLE_CAP = 1024;

char g_probe_json[AE_PROBE_CAP];

// The report under construction: every append is bounded by the room left, and an append that would not
// leave `reserve` bytes free after its text and NUL is undone whole, so the report stays one valid object.
struct ae_report {
    size_t len = 0;
    bool left_out = false;  // an entry of either list did not fit
    bool full() const { return len > AE_PROBE_SOFT_LIMIT; }
};

__attribute__((format(printf, 3, 4))) bool append(ae_report &r, size_t reserve, const char *fmt, ...)
{
    const size_t room = AE_PROBE_CAP - r.len;
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(g_probe_json + r.len, room, fmt, ap);
    va_end(ap);
    if (n < 0 || static_cast<size_t>(n) + reserve >= room) {
        g_probe_json[r.len] = '\0';
        return false;
    }
    r.len += static_cast<size_t>(n);
    return true;
}

const char *codec_name(AVCodecID id)
{
    const char *name = avcodec_get_name(id);
    return name && *name ? name : "?";
}

const char *type_name(AVMediaType t)
{
    switch (t) {
    case AVMEDIA_TYPE_VIDEO: return "video";
    case AVMEDIA_TYPE_AUDIO: return "audio";
    case AVMEDIA_TYPE_SUBTITLE: return "subtitle";
    default: return "other";
    }
}

// For an audio stream of a presentation: the bandwidth of the variant that carries it muxed (0 for an audio
// playlist of its own), and the streams that are the same audio in other variants.
std::string presented(const ae_presentation *plan, unsigned i)
{
    if (!plan)
        return "";
    // Appended piece by piece: GCC 12 warns falsely on a chain of + over temporaries.
    std::string out = ",\"variant_bandwidth\":";
    out += std::to_string(plan->streams[i].bandwidth);
    out += ",\"same_audio_as\":[";
    bool first = true;
    for (const int k : ae_presentation_same_audio(*plan, static_cast<int>(i))) {
        if (!first)
            out += ',';
        out += std::to_string(k);
        first = false;
    }
    out += ']';
    return out;
}

void write_report(ae_report &r, const AVFormatContext *in, const ae_presentation *plan = nullptr)
{
    // Names from the media library are escaped like everything else: a report must parse whatever they hold.
    char format[256], codec[128];
    json_escape(in->iformat && in->iformat->name ? in->iformat->name : "", format, sizeof format);
    const long long duration = in->duration == AV_NOPTS_VALUE ? 0 : in->duration / 1000;
    append(r, 0, "{\"ok\":true,\"duration_ms\":%lld,\"format\":\"%s\",\"audio_streams\":[", duration, format);

    bool any = false;
    for (unsigned i = 0; i < in->nb_streams; ++i) {
        const AVCodecParameters *par = in->streams[i]->codecpar;
        if (par->codec_type != AVMEDIA_TYPE_AUDIO)
            continue;
        // The language tag comes from the file and may hold anything, quotes and backslashes included.
        char lang[AE_LANGUAGE_CAP];
        const AVDictionaryEntry *tag = av_dict_get(in->streams[i]->metadata, "language", nullptr, 0);
        json_escape(tag ? tag->value : "", lang, sizeof lang);
        // The title and the flags are what people choose a track by ("Director's commentary", forced).
        char title[AE_TITLE_CAP];
        const AVDictionaryEntry *named = av_dict_get(in->streams[i]->metadata, "title", nullptr, 0);
        json_escape(named ? named->value : "", title, sizeof title);
        const int d = in->streams[i]->disposition;
        auto flag = [d](int bit) { return (d & bit) ? "true" : "false"; };
        json_escape(codec_name(par->codec_id), codec, sizeof codec);
        char ext[16];
        ae_suggested_ext(par, ext, sizeof ext);
        if (r.full() ||
            !append(r, AE_AUDIO_ENTRY_RESERVE,
                    "%s{\"index\":%u,\"codec\":\"%s\",\"channels\":%d,\"sample_rate\":%d,\"bitrate\":%lld,"
                    "\"language\":\"%s\",\"suggested_ext\":\"%s\",\"title\":\"%s\",\"disposition\":{\"default\":%s,"
                    "\"forced\":%s,\"commentary\":%s,\"hearing_impaired\":%s,\"visual_impaired\":%s}%s}",
                    any ? "," : "", i, codec, par->ch_layout.nb_channels, par->sample_rate,
                    static_cast<long long>(par->bit_rate), lang, ext, title, flag(AV_DISPOSITION_DEFAULT),
                    flag(AV_DISPOSITION_FORCED), flag(AV_DISPOSITION_COMMENT), flag(AV_DISPOSITION_HEARING_IMPAIRED),
                    flag(AV_DISPOSITION_VISUAL_IMPAIRED), presented(plan, i).c_str())) {
            r.left_out = true;  // an entry that does not fit is left out whole, and the list ends
            break;
        }
        any = true;
    }

    append(r, 0, "],\"streams\":[");
    for (unsigned i = 0; i < in->nb_streams; ++i) {
        const AVStream *st = in->streams[i];
        const AVRational fr = st->avg_frame_rate;
        const double fps = fr.den > 0 ? static_cast<double>(fr.num) / fr.den : 0.0;
        json_escape(codec_name(st->codecpar->codec_id), codec, sizeof codec);
        if ((i > 0 && r.full()) ||
            !append(r, AE_CLOSING_RESERVE,
                    "%s{\"index\":%u,\"type\":\"%s\",\"codec\":\"%s\",\"width\":%d,\"height\":%d,\"fps\":%.3f}",
                    i ? "," : "", i, type_name(st->codecpar->codec_type), codec, st->codecpar->width,
                    st->codecpar->height, fps)) {
            r.left_out = true;
            break;
        }
    }
    append(r, 0, "]%s}", r.left_out ? AE_TRUNCATED_MARK : "");
}

// The playlists the probe opens: every audio playlist of its own, and of the variants that carry the same
// audio muxed, the cheapest. The others' streams are what the master says of them.
std::vector<int> entries_to_open(const ae_presentation &p)
{
    std::vector<int> out;
    std::map<std::string, const ae_planned_stream *> cheapest;
    for (const auto &s : p.streams) {
        if (s.type != AVMEDIA_TYPE_AUDIO)
            continue;
        if (s.codec_tag.empty()) {
            out.push_back(s.entry);
            continue;
        }
        const ae_planned_stream *&c = cheapest[s.codec_tag];
        if (!c || s.bandwidth < c->bandwidth)
            c = &s;
    }
    for (const auto &[tag, s] : cheapest)
        if (std::find(out.begin(), out.end(), s->entry) == out.end())
            out.push_back(s->entry);
    return out;
}

// The report of a presentation laid out from its master (presentation.h), into g_probe_json. A stream its
// playlist does not hold, or whose playlist cannot be read, is listed with what the master says of it.
const char *probe_presentation(const char *path, const ae_presentation &p, const ae_interrupt &irq)
{
    AVFormatContext *shown = avformat_alloc_context();
    if (!shown)
        throw std::bad_alloc();
    shown->iformat = av_find_input_format("hls");
    for (const auto &s : p.streams) {
        AVStream *st = avformat_new_stream(shown, nullptr);
        if (!st) {
            avformat_free_context(shown);
            throw std::bad_alloc();
        }
        st->codecpar->codec_type = s.type;
        st->codecpar->codec_id = s.codec;
        st->codecpar->width = s.width;
        st->codecpar->height = s.height;
        st->avg_frame_rate = s.fps;
    }
    std::vector<bool> measured(p.streams.size(), false);
    for (const int entry : entries_to_open(p)) {
        ae_input sub;
        sub.irq = irq;
        if (ae_input_open_playlist(&sub, path, p, entry) >= 0 && avformat_find_stream_info(sub.ctx, nullptr) >= 0) {
            for (size_t i = 0; i < p.streams.size(); ++i) {
                const int k =
                    p.streams[i].entry == entry ? ae_presentation_local_index(p, static_cast<int>(i), sub.ctx) : -1;
                if (k < 0)
                    continue;
                const AVStream *from = sub.ctx->streams[k];
                AVStream *st = shown->streams[i];
                if (avcodec_parameters_copy(st->codecpar, from->codecpar) < 0 ||
                    av_dict_copy(&st->metadata, from->metadata, 0) < 0) {
                    ae_input_close(&sub);
                    avformat_free_context(shown);
                    throw std::bad_alloc();
                }
                st->disposition = from->disposition;
                if (from->avg_frame_rate.num > 0)
                    st->avg_frame_rate = from->avg_frame_rate;
                measured[i] = true;
            }
            if (shown->duration <= 0 && sub.ctx->duration != AV_NOPTS_VALUE)
                shown->duration = sub.ctx->duration;
        }
        ae_input_close(&sub);
    }
    for (size_t i = 0; i < p.streams.size(); ++i) {
        // The same audio in a variant not opened: the measured stream's parameters, its own bit rate unknown.
        if (!measured[i])
            for (const int k : ae_presentation_same_audio(p, static_cast<int>(i)))
                if (measured[k] &&
                    avcodec_parameters_copy(shown->streams[i]->codecpar, shown->streams[k]->codecpar) >= 0) {
                    shown->streams[i]->codecpar->bit_rate = 0;
                    break;
                }
        ae_presentation_tag(p, static_cast<int>(i), shown->streams[i]);
        // The rendition's name is what people choose it by: the report's title.
        const int rend = p.streams[i].rendition;
        if (rend >= 0 && !p.master.renditions[rend].name.empty() &&
            !av_dict_get(shown->streams[i]->metadata, "title", nullptr, 0))
            av_dict_set(&shown->streams[i]->metadata, "title", p.master.renditions[rend].name.c_str(), 0);
    }
    ae_report r;
    write_report(r, shown, &p);
    avformat_free_context(shown);
    return g_probe_json;
}

// The probe's report of path into g_probe_json, with input opened (and closed again) here.
const char *probe_into_report(const char *path, ae_input *in)
{
    ae_input &input = *in;
    input.irq.deadline = av_gettime_relative() + AE_PROBE_LIMIT_US;
    {
        ae_presentation p;
        if (ae_presentation_load(path, &input.irq, &p))
            return probe_presentation(path, p, input.irq);
    }
    int e = ae_input_open(&input, path);
    if (e < 0) {
        ae_input_close(&input);
        char text[128], escaped[256];
        ae_input_reason(e, path, &input.irq, text, sizeof text);
        json_escape(text, escaped, sizeof escaped);
        std::snprintf(g_probe_json, sizeof g_probe_json, "{\"ok\":false,\"error\":\"open: %s\"}", escaped);
        return g_probe_json;
    }
    if (avformat_find_stream_info(input.ctx, nullptr) < 0) {
        ae_input_close(&input);
        std::snprintf(g_probe_json, sizeof g_probe_json, "{\"ok\":false,\"error\":\"%s\"}", AE_TEXT_NO_STREAM_INFO);
        return g_probe_json;
    }

    ae_report r;
    write_report(r, input.ctx);
    ae_input_close(&input);
    return g_probe_json;
}

}  // namespace

extern "C" AE_API const char *AE_CALL audioextract_probe(const char *path)
{
    if (!path || !*path) {
        std::snprintf(g_probe_json, sizeof g_probe_json, "{\"ok\":false,\"error\":\"empty path\"}");
        return g_probe_json;
    }

    ae_input input;
    // No exception may cross into the host: a probe that cannot allocate what it needs says so.
    try {
        return probe_into_report(path, &input);
    } catch (const std::exception &) {
        ae_input_close(&input);
        std::snprintf(g_probe_json, sizeof g_probe_json, "{\"ok\":false,\"error\":\"%s\"}", AE_TEXT_NO_MEMORY);
        return g_probe_json;
    }
}
