// An HLS master playlist as written: its variants (EXT-X-STREAM-INF and the line after) and its renditions
// (EXT-X-MEDIA), with the attributes a copy of one audio stream needs to know where that stream lies.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ae_hls_rendition {
    std::string type, group, language, assoc_language, name, uri, characteristics;
    bool is_default = false, forced = false;
};

struct ae_hls_variant {
    std::string uri, codecs, resolution, frame_rate, audio_group;
    int64_t bandwidth = 0;
};

// One naming of a playlist by the master, in order (a URI named twice is here twice; the layout takes it once).
struct ae_hls_entry {
    std::string uri;
    int rendition = -1;  // the rendition that named it first, or -1 for a variant
    int variant = -1;
};

struct ae_hls_master {
    std::vector<ae_hls_rendition> renditions;
    std::vector<ae_hls_variant> variants;
    std::vector<ae_hls_entry> entries;
    bool has_other_lists = false;  // video, subtitle or I-frame playlists of its own
};

// Parses text as a master playlist. False for a playlist that is not one (a media playlist, or no
// playlist at all).
bool ae_hls_master_parse(const std::string &text, ae_hls_master *out);

// A reference from a playlist, made absolute against the address (or local path) the playlist was read from.
std::string ae_hls_resolve(const std::string &base, const std::string &ref);
