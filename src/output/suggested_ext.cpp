#include "output/suggested_ext.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <cstdio>
#include <cstring>

#include "output/output.h"

namespace {

// Whether a copy of the stream into a file with this extension is written.
bool writable_as(const char *ext, const AVCodecParameters *par)
{
    char name[32];
    std::snprintf(name, sizeof name, "x.%s", ext);
    const AVOutputFormat *muxer = av_guess_format(nullptr, name, nullptr);
    return muxer && ae_muxer_takes(muxer, par);
}

// The extension of the raw format whose own codec this is ("gsm", "g722", "tta", ...), into ext; false
// when there is none.
bool raw_format_ext(AVCodecID id, char *ext, size_t cap)
{
    void *it = nullptr;
    while (const AVOutputFormat *f = av_muxer_iterate(&it)) {
        if (f->audio_codec != id || !(f->flags & AVFMT_NOTIMESTAMPS) || !f->extensions || !*f->extensions ||
            !ae_muxer_writes_one_file(f))
            continue;
        std::snprintf(ext, cap, "%.*s", static_cast<int>(std::strcspn(f->extensions, ",")), f->extensions);
        return true;
    }
    return false;
}

// The extension of the codec's usual file, where it has one.
const char *usual_ext(AVCodecID id)
{
    switch (id) {
    case AV_CODEC_ID_MP3: return "mp3";
    case AV_CODEC_ID_AAC: return "m4a";
    case AV_CODEC_ID_AC3: return "ac3";
    case AV_CODEC_ID_EAC3: return "eac3";
    case AV_CODEC_ID_FLAC: return "flac";
    case AV_CODEC_ID_VORBIS:
    case AV_CODEC_ID_OPUS: return "ogg";
    case AV_CODEC_ID_TTA: return "tta";  // FFmpeg 5.1 cannot decode TTA copied into Matroska
    default: return nullptr;
    }
}

// Codecs that Matroska holds only in its WAV-compatible mode, where FFmpeg's reader loses their block
// alignment or sample size: a copy is written but does not decode (the ffmpeg tool's copy neither).
constexpr AVCodecID AE_LOST_IN_MATROSKA[] = {AV_CODEC_ID_ADPCM_MS, AV_CODEC_ID_ADPCM_IMA_WAV, AV_CODEC_ID_ADPCM_G726,
                                             AV_CODEC_ID_WMAV1, AV_CODEC_ID_WMAV2};

bool matroska_keeps(const AVCodecParameters *par)
{
    for (const AVCodecID id : AE_LOST_IN_MATROSKA)
        if (par->codec_id == id)
            return false;
    return writable_as("mka", par);
}

}  // namespace

// Where Matroska cannot hold the codec (GSM, big-endian float PCM, block-aligned ADPCM, ...), its own raw
// format, else the first common container that writes it.
void ae_suggested_ext(const AVCodecParameters *par, char *ext, size_t cap)
{
    const char *chosen = usual_ext(par->codec_id);
    if (!chosen && matroska_keeps(par))
        chosen = "mka";
    if (!chosen && raw_format_ext(par->codec_id, ext, cap))
        return;
    for (const char *other : {"wav", "aiff", "caf", "w64", "nut"})
        if (!chosen && writable_as(other, par))
            chosen = other;
    std::snprintf(ext, cap, "%s", chosen ? chosen : "mka");  // nothing writes it: Matroska, as ever
}
