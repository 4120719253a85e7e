// An HLS presentation read for its audio only. FFmpeg's reader of a master playlist fetches segments of
// every variant before it hands over a packet. Here the master is read first and its streams are laid out
// from what it says, in the order current FFmpeg's reader numbers them: each playlist in the order the
// master first names it, a variant's video before its own audio. A copy then opens only the playlist that
// carries its stream (an audio rendition's, or the one variant that holds it muxed); the probe opens the
// audio playlists (of variants that carry the same audio muxed, the cheapest) and takes the video streams
// from the master's attributes. The numbering is the master's for probe and copy alike: a playlist that
// holds more than its master says (timed metadata beside the audio) adds no stream to it.
//
// A master this layout cannot be told from (a variant without CODECS, a codec it cannot place, video or
// subtitle playlists of their own) is left to FFmpeg's reader whole, as before.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/avutil.h>
#include <libavutil/rational.h>
}

#include "input/hls_master.h"
#include "io/avio_fd.h"
#include "rules/address_class.h"

struct AVFormatContext;
struct AVStream;

struct ae_planned_stream {
    AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
    AVCodecID codec = AV_CODEC_ID_NONE;  // what CODECS names; an audio rendition's is learned when opened
    int width = 0, height = 0;
    AVRational fps{0, 1};
    int entry = 0;          // the playlist that carries it (ae_hls_master::entries)
    int nth = 0;            // its place among that playlist's streams of its type
    int rendition = -1;     // the rendition it is, for its language, name and flags
    int64_t bandwidth = 0;  // the declared bandwidth of the variant that carries it muxed; 0 for a rendition
    std::string codec_tag;  // the CODECS entry it was named by (muxed audio: the same audio shares it)
};

struct ae_presentation {
    ae_hls_master master;
    std::string base;  // where the master was read from (the address its redirects ended at)
    ae_address_class reach = ae_address_class::outside;  // that address's class
    std::vector<std::string> urls;                       // each entry's absolute address
    std::vector<ae_planned_stream> streams;
};

// Lays out p's streams from p->master and p->base. False for a master left to FFmpeg's reader.
bool ae_presentation_plan(ae_presentation *p);

// Reads path as an HLS master, where the host's path or address names a playlist (.m3u8, .m3u) and may be
// read as one, and lays it out. False when it is not one, cannot be read, or is left to FFmpeg's reader
// (which then reads it as before).
bool ae_presentation_load(const char *path, ae_interrupt *irq, ae_presentation *p);

// The index in its opened playlist of planned stream i: the playlist's stream of that type at the place
// planned, or -1 where it holds none.
int ae_presentation_local_index(const ae_presentation &p, int i, const AVFormatContext *opened);

// What the master says of stream i, as FFmpeg's reader gives it: the rendition's language, name (as
// "comment") and flags.
void ae_presentation_tag(const ae_presentation &p, int i, AVStream *st);

// The audio streams that are the same audio as stream i in other variants (muxed, the same CODECS entry).
std::vector<int> ae_presentation_same_audio(const ae_presentation &p, int i);
