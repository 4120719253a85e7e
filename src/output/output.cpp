#include "output/output.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include <cerrno>
#include <cstring>

#include "rules/addresses.h"
#include "output/temp_names.h"

bool ae_output_resolve(ae_output *o, const char *out_path)
{
    o->temp[0] = '\0';
    const char *local = ae_local_path(out_path);
    if (!local || !ae_follow_links(local, o->path, sizeof o->path))
        return false;
    o->through_link = std::strcmp(local, o->path) != 0;
    return true;
}

bool ae_output_writable(const ae_output *o, ae_file_id *existing, bool *exists, const char **why)
{
    const ae_path_kind kind = ae_path_stat(o->path, existing);
    *exists = kind == ae_path_kind::regular;
    if (why)
        *why = kind == ae_path_kind::folder     ? AE_WHY_FOLDER
               : kind == ae_path_kind::missing  ? AE_WHY_DANGLING_LINK
               : kind == ae_path_kind::too_long ? AE_WHY_TOO_LONG
                                                : AE_WHY_NOT_A_FILE;
    return (kind == ae_path_kind::missing && !o->through_link) || kind == ae_path_kind::regular;
}

bool ae_muxer_writes_one_file(const AVOutputFormat *fmt)
{
    // Segmenting and playlist muxers are all flagged NOFILE or NEEDNUMBER; the names guard against one
    // that is not.
    static const char *const others[] = {"hls", "dash", "segment", "stream_segment",  "image2",
                                         "tee", "fifo", "hds",     "smoothstreaming", "webm_chunk"};
    if (fmt->flags & (AVFMT_NOFILE | AVFMT_NEEDNUMBER))
        return false;
    for (const char *name : others)
        if (std::strcmp(fmt->name, name) == 0)
            return false;
    return true;
}

namespace {

// Pairs a muxer takes and a reader reads, but that players report as broken: AVI fills the time between
// FLAC's long frames with thousands of empty chunks, and the ffmpeg tool fails decoding every one.
struct ae_broken_pair {
    const char *muxer;
    AVCodecID codec;
};
constexpr ae_broken_pair AE_BROKEN_PAIRS[] = {{"avi", AV_CODEC_ID_FLAC}};

// Whether the muxer writes a header for one stream of these parameters: tried in memory, nothing written.
bool header_writes(const AVOutputFormat *fmt, const AVCodecParameters *par)
{
    AVFormatContext *ctx = nullptr;
    if (avformat_alloc_output_context2(&ctx, fmt, nullptr, nullptr) < 0 || !ctx)
        return false;
    bool writes = false;
    AVStream *st = avformat_new_stream(ctx, nullptr);
    if (st && avcodec_parameters_copy(st->codecpar, par) >= 0 && avio_open_dyn_buf(&ctx->pb) >= 0) {
        st->codecpar->codec_tag = 0;
        st->time_base = AVRational{1, par->sample_rate > 0 ? par->sample_rate : 90000};
        writes = avformat_write_header(ctx, nullptr) >= 0;
        uint8_t *bytes = nullptr;
        avio_close_dyn_buf(ctx->pb, &bytes);
        av_free(bytes);
        ctx->pb = nullptr;
    }
    avformat_free_context(ctx);
    return writes;
}

}  // namespace

bool ae_muxer_takes(const AVOutputFormat *fmt, const AVCodecParameters *par)
{
    for (const auto &p : AE_BROKEN_PAIRS)
        if (par->codec_id == p.codec && std::strcmp(fmt->name, p.muxer) == 0)
            return false;
    // What is known before copying is refused here; whatever else a container cannot hold shows when its
    // header is written or the finished file is read back.
    const int known = avformat_query_codec(fmt, par->codec_id, FF_COMPLIANCE_NORMAL);
    if (known > 0)
        return true;
    // Some muxers answer more narrowly than they write (Matroska's audio muxer does not list WavPack or TTA,
    // which it writes under its own codec names): a "no" is checked against the muxer's own header.
    if (known == 0)
        return header_writes(fmt, par);
    // A raw stream format (no timestamps, one default codec) that cannot say holds only its own codec:
    // AAC bytes in a file named .ac3 are no AC-3 file. Newer FFmpeg refuses these itself.
    return !((fmt->flags & AVFMT_NOTIMESTAMPS) && fmt->audio_codec != AV_CODEC_ID_NONE &&
             par->codec_id != fmt->audio_codec);
}

bool ae_output_create(ae_output *o, int buffer_size, bool replacing)
{
    const size_t dir_len = ae_folder_length(o->path);
    ae_remove_leftovers(o->path, dir_len);
    for (int attempt = 0; attempt < 16 && o->io.fd < 0; ++attempt) {
        if (!ae_temp_name(o->temp, sizeof o->temp, o->path, dir_len)) {
            o->temp[0] = '\0';
            return false;
        }
        o->io.fd = ae_create_exclusive(o->temp);
        o->error = o->io.fd < 0 ? errno : 0;
    }
    if (o->io.fd < 0) {
        o->temp[0] = '\0';
        return false;
    }
    bool regular = false;
    if (!ae_fd_stat(o->io.fd, &o->temp_id, &regular))
        return false;
    if (replacing)
        ae_take_access_of(o->io.fd, o->path);
    o->pb = ae_avio_open(&o->io, true, buffer_size);
    return o->pb != nullptr;
}

bool ae_output_close(ae_output *o, int64_t *size)
{
    bool ok = true;
    if (o->pb) {
        avio_flush(o->pb);
        ok = o->pb->error >= 0;
        ae_avio_free(&o->pb);
    }
    if (o->io.fd >= 0) {
        *size = ae_fd_size(o->io.fd);
        ok = ae_close(o->io.fd) == 0 && ok;
        o->io.fd = -1;
    }
    return ok;
}

bool ae_output_intact(const ae_output *o)
{
    ae_file_id now{};
    return ae_path_stat(o->temp, &now) == ae_path_kind::regular && now == o->temp_id;
}

bool ae_output_commit(ae_output *o)
{
    if (!ae_rename_replace(o->temp, o->path))
        return false;
    o->temp[0] = '\0';
    return true;
}

void ae_output_discard(ae_output *o)
{
    int64_t size = 0;
    ae_output_close(o, &size);
    if (o->temp[0]) {
        ae_file_remove(o->temp);
        o->temp[0] = '\0';
    }
}
