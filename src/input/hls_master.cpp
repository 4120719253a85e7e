/*
 * Reads an HLS master playlist line by line and resolves the references it holds.
 * ae_hls_master_parse trims each line's trailing CR, spaces and tabs. It turns EXT-X-STREAM-INF
 * attributes into a pending variant that the next URI line completes, and EXT-X-MEDIA attributes
 * into a rendition. Each URI is also appended to entries with the index of what named it. A tag or
 * bare line of a media playlist makes it return false. ae_hls_resolve makes a reference absolute
 * against a local folder, or against a URL's origin and path with without_dots removing "." and
 * ".." segments.
 */
#include "input/hls_master.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {

// The text after prefix at the start of line, or null.
const char *after(const std::string &line, const char *prefix)
{
    const size_t n = std::strlen(prefix);
    return line.compare(0, n, prefix) == 0 ? line.c_str() + n : nullptr;
}

// Calls on(key, value) for each KEY=VALUE of an attribute list; a quoted value may hold commas.
template <class F>
void each_attribute(const char *p, F &&on)
{
    // A quoted value runs to the next quote and may hold commas; an unquoted one runs to the next
    // comma. BANDWIDTH=128000,CODECS="mp4a.40.2,avc1.4d401e" gives two calls, the second with the
    // whole codec list. A key without '=' or an unclosed quote ends the list.
    while (*p) {
        while (*p == ' ' || *p == ',')
            ++p;
        const char *eq = std::strchr(p, '=');
        if (!eq)
            return;
        std::string key(p, eq), value;
        p = eq + 1;
        if (*p == '"') {
            const char *end = std::strchr(p + 1, '"');
            if (!end)
                return;
            value.assign(p + 1, end);
            p = end + 1;
        } else {
            const size_t len = std::strcspn(p, ",");
            value.assign(p, len);
            p += len;
        }
        on(key, value);
    }
}

void add_entry(ae_hls_master *m, const std::string &uri, int rendition, int variant)
{
    m->entries.push_back({uri, rendition, variant});
}

// An absolute path with its "." and ".." segments resolved, as a URL resolver does.
std::string without_dots(const std::string &path)
{
    std::vector<std::string> kept;
    // Segments start after the leading '/'. A ".." drops the last kept segment, and a "." or ".."
    // at the end leaves an empty one so that the result ends in '/'. So "/a/b/.." gives "/a/", and
    // "/.." gives "/" because nothing is dropped above the root.
    for (size_t start = 1; start <= path.size();) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string part = path.substr(start, end - start);
        const bool last = end == path.size();
        if (part == ".." && !kept.empty())
            kept.pop_back();
        if (part != "." && part != "..")
            kept.push_back(part);
        else if (last)
            kept.emplace_back();
        start = end + 1;
    }
    std::string out;
    for (const std::string &k : kept) {
        out += '/';
        out += k;
    }
    return out.empty() ? "/" : out;
}

bool has_scheme(const std::string &ref)
{
    const size_t colon = ref.find(':');
    if (colon == std::string::npos || colon < 2)  // "C:\x" is a drive, not a scheme
        return false;
    for (size_t i = 0; i < colon; ++i)
        if (!std::isalnum(static_cast<unsigned char>(ref[i])) && ref[i] != '+' && ref[i] != '-' && ref[i] != '.')
            return false;
    return ref.find('/') == std::string::npos || ref.find('/') > colon;
}

}  // namespace

bool ae_hls_master_parse(const std::string &text, ae_hls_master *out)
{
    *out = ae_hls_master{};
    if (text.compare(0, 7, "#EXTM3U") != 0)  // as FFmpeg's reader asks of a playlist's first line
        return false;
    bool variant_next = false;
    ae_hls_variant pending;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        // Trimming CR lets playlists written with CRLF endings parse like LF ones.
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.pop_back();
        if (line.empty())
            continue;
        if (const char *p = after(line, "#EXT-X-STREAM-INF:")) {
            pending = ae_hls_variant{};
            each_attribute(p, [&](const std::string &k, const std::string &v) {
                if (k == "BANDWIDTH")
                    pending.bandwidth = std::strtoll(v.c_str(), nullptr, 10);
                else if (k == "CODECS")
                    pending.codecs = v;
                else if (k == "RESOLUTION")
                    pending.resolution = v;
                else if (k == "FRAME-RATE")
                    pending.frame_rate = v;
                else if (k == "AUDIO")
                    pending.audio_group = v;
                else if (k == "VIDEO" || k == "SUBTITLES")
                    out->has_other_lists = true;  // groups of playlists this library does not plan
            });
            // The next line that is not a tag is this variant's URI; tags in between are passed
            // over.
            variant_next = true;
        } else if (const char *q = after(line, "#EXT-X-MEDIA:")) {
            ae_hls_rendition r;
            each_attribute(q, [&](const std::string &k, const std::string &v) {
                if (k == "TYPE")
                    r.type = v;
                else if (k == "GROUP-ID")
                    r.group = v;
                else if (k == "LANGUAGE")
                    r.language = v;
                else if (k == "ASSOC-LANGUAGE")
                    r.assoc_language = v;
                else if (k == "NAME")
                    r.name = v;
                else if (k == "URI")
                    r.uri = v;
                else if (k == "DEFAULT")
                    r.is_default = v == "YES";
                else if (k == "FORCED")
                    r.forced = v == "YES";
                else if (k == "CHARACTERISTICS")
                    r.characteristics = v;
            });
            // Closed-caption renditions are left out of renditions, so later indices count only
            // the ones kept.
            if (r.type == "CLOSED-CAPTIONS")
                continue;
            if (r.type != "AUDIO" && !r.uri.empty())
                out->has_other_lists = true;
            out->renditions.push_back(r);
            if (!r.uri.empty())
                add_entry(out, r.uri, static_cast<int>(out->renditions.size() - 1), -1);
        } else if (after(line, "#EXT-X-I-FRAME-STREAM-INF:")) {
            continue;  // a trick-play playlist: no reader opens it for media
        } else if (line[0] == '#') {
            // Other tags are ignored; these two belong only to media playlists.
            if (after(line, "#EXTINF:") || after(line, "#EXT-X-TARGETDURATION:"))
                return false;  // a media playlist
        } else if (variant_next) {
            pending.uri = line;
            out->variants.push_back(pending);
            add_entry(out, line, -1, static_cast<int>(out->variants.size() - 1));
            variant_next = false;
        } else {
            // A URI line that no EXT-X-STREAM-INF announced.
            return false;  // a segment line: a media playlist
        }
    }
    // A playlist with renditions but no variant is not taken as a master.
    return !out->variants.empty();
}

std::string ae_hls_resolve(const std::string &base, const std::string &ref)
{
    if (ref.empty() || has_scheme(ref))
        return ref;
    const size_t scheme_end = base.find("://");
    // A base without "://" is a local path, and a reference is joined to its folder:
    // "/m/master.m3u8" with "a/x.m3u8" gives "/m/a/x.m3u8". A base with no separator returns the
    // reference as it is.
    if (scheme_end == std::string::npos) {
        // A local path: references are relative to its folder, or absolute paths (on Windows also "\x" and
        // "C:\x", which has_scheme leaves alone).
        const bool drive = ref.size() > 1 && ref[1] == ':' && std::isalpha(static_cast<unsigned char>(ref[0]));
        if (ref[0] == '/' || ref[0] == '\\' || drive)
            return ref;
        const size_t slash = base.find_last_of("/\\");
        return slash == std::string::npos ? ref : base.substr(0, slash + 1) + ref;
    }
    const size_t path_start = base.find('/', scheme_end + 3);
    const std::string origin = path_start == std::string::npos ? base : base.substr(0, path_start);
    if (ref.compare(0, 2, "//") == 0)
        return base.substr(0, scheme_end + 1) + ref;
    std::string base_path = path_start == std::string::npos ? "/" : base.substr(path_start);
    // The base's own query and fragment never carry over; a reference that is only a query keeps
    // the base path.
    base_path = base_path.substr(0, base_path.find_first_of("?#"));
    if (ref[0] == '?')
        return origin + base_path + ref;
    std::string path, query;
    const size_t q = ref.find_first_of("?#");
    const std::string ref_path = ref.substr(0, q);
    if (q != std::string::npos)
        query = ref.substr(q);
    path = ref_path[0] == '/' ? ref_path : base_path.substr(0, base_path.find_last_of('/') + 1) + ref_path;
    return origin + without_dots(path) + query;
}
