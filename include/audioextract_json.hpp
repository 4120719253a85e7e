// belmarun-audioextract's reports as structs, for C++17 hosts that use nlohmann-json: include this header
// (it includes audioextract.hpp) and have nlohmann/json.hpp on the include path. audioextract.hpp alone
// never needs it. Every failure, a report that cannot be read included, is audioextract::error.
#pragma once

#include <nlohmann/json.hpp>

#include "audioextract.hpp"

namespace audioextract {

// The file's own marks for a track, as people choose tracks by them.
struct track_flags {
    bool is_default = false, forced = false, commentary = false, hearing_impaired = false, visual_impaired = false;
};
struct audio_stream {
    int index = 0;
    std::string codec, language, suggested_ext;
    int channels = 0, sample_rate = 0;
    int64_t bitrate = 0;
    std::string title;  // "Director's commentary"; "" for a track without one
    track_flags disposition;
    // A presentation's stream: the declared bandwidth of the variant that carries it muxed (0 otherwise), and
    // the streams that are the same audio in its other variants.
    int64_t variant_bandwidth = 0;
    std::vector<int> same_audio_as;
};
struct stream {
    int index = 0;
    std::string type, codec;
    int width = 0, height = 0;
    double fps = 0;
};
struct media_info {
    std::string format;
    int64_t duration_ms = 0;
    std::vector<audio_stream> audio_streams;
    std::vector<stream> streams;
};
struct extraction {
    std::string out_path, codec;
    int64_t out_size_bytes = 0, duration_ms = 0, packets_written = 0, elapsed_ms = 0;
};

namespace detail {
// A report read as JSON; a report that cannot be read (it always can) is this library's error, never a
// foreign exception.
inline nlohmann::json read_report(const std::string &text)
{
    try {
        return nlohmann::json::parse(text);
    } catch (const std::exception &e) {
        throw error(0, std::string("the report cannot be read: ") + e.what(), category::other);
    }
}
}  // namespace detail

// The probe report read into a media_info; throws error with the library's text when the file cannot be
// read.
inline media_info probe(const module &lib, const std::string &path)
{
    const auto j = detail::read_report(lib.probe_text(path));
    if (!j.value("ok", false)) {
        const std::string text = j.value("error", std::string("probe failed"));
        throw error(0, text, detail::category_of(text));
    }
    try {
        media_info m;
        m.format = j.value("format", std::string());
        m.duration_ms = j.value("duration_ms", int64_t{0});
        for (const auto &a : j.value("audio_streams", nlohmann::json::array())) {
            const auto d = a.value("disposition", nlohmann::json::object());
            m.audio_streams.push_back(
                {a.value("index", 0), a.value("codec", std::string()), a.value("language", std::string()),
                 a.value("suggested_ext", std::string()), a.value("channels", 0), a.value("sample_rate", 0),
                 a.value("bitrate", int64_t{0}), a.value("title", std::string()),
                 track_flags{d.value("default", false), d.value("forced", false), d.value("commentary", false),
                             d.value("hearing_impaired", false), d.value("visual_impaired", false)},
                 a.value("variant_bandwidth", int64_t{0}), a.value("same_audio_as", std::vector<int>())});
        }
        for (const auto &s : j.value("streams", nlohmann::json::array()))
            m.streams.push_back({s.value("index", 0), s.value("type", std::string()), s.value("codec", std::string()),
                                 s.value("width", 0), s.value("height", 0), s.value("fps", 0.0)});
        return m;
    } catch (const nlohmann::json::exception &e) {
        throw error(0, std::string("the report cannot be read: ") + e.what(), category::other);
    }
}
inline media_info probe(const std::string &path)
{
    return probe(module(), path);
}
inline media_info probe(const module &lib, const std::filesystem::path &path)
{
    return probe(lib, detail::utf8(path));
}
inline media_info probe(const char *path)
{
    return probe(std::string(path));
}
inline media_info probe(const std::filesystem::path &path)
{
    return probe(detail::utf8(path));
}

// A done session's result read into an extraction; throws error with the library's text otherwise.
inline extraction result(const session &s)
{
    s.get();
    const auto j = detail::read_report(s.result_text());
    try {
        return {j.value("out_path", std::string()),     j.value("codec", std::string()),
                j.value("out_size_bytes", int64_t{0}),  j.value("duration_ms", int64_t{0}),
                j.value("packets_written", int64_t{0}), j.value("elapsed_ms", int64_t{0})};
    } catch (const nlohmann::json::exception &e) {
        throw error(0, std::string("the report cannot be read: ") + e.what(), category::other);
    }
}

}  // namespace audioextract
