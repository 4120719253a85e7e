// belmarun-audioextract for C++17: the eight calls of audioextract.h behind a session that frees itself,
// a state enum, exceptions that carry the library's texts, a wait with a time limit, and a queue that runs
// any number of extractions through the four sessions. Header-only; link the module as for the C header.
//
// The reports stay the library's JSON texts (probe_text, session::progress_text, session::result_text).
// Where nlohmann-json can be included, they are also read into structs (probe, session::result): that part
// is optional, and left out when <nlohmann/json.hpp> is not on the include path.
//
// As with the C calls, one thread at a time makes the calls; a session may move between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audioextract.h"

#if __has_include(<nlohmann/json.hpp>)
#  include <nlohmann/json.hpp>
#  define AE_HPP_HAS_JSON 1
#endif

namespace audioextract {

enum class state : int32_t {
    pending = AE_STATE_PENDING,
    running = AE_STATE_RUNNING,
    done = AE_STATE_DONE,
    cancelled = AE_STATE_CANCELLED,
    failed = AE_STATE_FAILED,
};

inline bool is_final(state s)
{
    return s == state::done || s == state::cancelled || s == state::failed;
}

// A call that failed: code() is the AE_ERR_* of a session that could not start, or 0 for a probe or a
// session that failed; what() is the library's text ("no audio stream", "cannot open output file: ...").
class error : public std::runtime_error {
public:
    error(int32_t code, const std::string &text) : std::runtime_error(text), code_(code) {}
    int32_t code() const noexcept { return code_; }

private:
    int32_t code_;
};

namespace detail {
inline std::string start_text(int32_t code)
{
    switch (code) {
    case AE_ERR_BAD_PATH: return "a path is empty or too long";
    case AE_ERR_NO_SLOT: return "every session is in use";
    case AE_ERR_THREAD: return "no worker thread could be made";
    default: return "the session could not start";
    }
}
// The value of "key":"..." in a report, for the one text field read without a JSON library.
inline std::string field(const std::string &json, const std::string &key)
{
    const std::string head = "\"" + key + "\":\"";
    const size_t at = json.find(head);
    if (at == std::string::npos)
        return {};
    std::string value;
    for (size_t i = at + head.size(); i < json.size() && json[i] != '"'; ++i)
        value += json[i] == '\\' && i + 1 < json.size() ? json[++i] : json[i];
    return value;
}
}  // namespace detail

inline std::string version()
{
    return audioextract_version();
}

// The probe report as the library's JSON text; {"ok":false,"error":...} for a file it cannot read.
inline std::string probe_text(const std::string &path)
{
    return audioextract_probe(path.c_str());
}

// One extraction. Starting it throws error when no session can start; destroying it cancels the copy if it
// still runs, waits for its worker and frees the slot.
class session {
public:
    session(const std::string &in, const std::string &out, int32_t stream = -1)
        : id_(audioextract_start(in.c_str(), out.c_str(), stream))
    {
        if (id_ < 0)
            throw error(id_, detail::start_text(id_));
    }
    session(session &&other) noexcept : id_(std::exchange(other.id_, -1)) {}
    session &operator=(session &&other) noexcept
    {
        if (this != &other) {
            release();
            id_ = std::exchange(other.id_, -1);
        }
        return *this;
    }
    session(const session &) = delete;
    session &operator=(const session &) = delete;
    ~session() { release(); }

    int32_t id() const noexcept { return id_; }
    state status() const { return static_cast<state>(audioextract_status(id_)); }
    std::string progress_text() const { return audioextract_progress(id_); }
    std::string result_text() const { return audioextract_result(id_); }
    void cancel() { audioextract_cancel(id_); }

    // Waits until the session ends or the time passes, looking every poll; the state it is in then.
    state wait(std::chrono::milliseconds limit = std::chrono::hours(24 * 365),
               std::chrono::milliseconds poll = std::chrono::milliseconds(10)) const
    {
        const auto until = std::chrono::steady_clock::now() + limit;
        state s = status();
        while (!is_final(s) && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(poll);
            s = status();
        }
        return s;
    }

    // Waits for the end; throws error with the library's text unless the copy is done.
    void get() const
    {
        const state s = wait();
        if (s == state::cancelled)
            throw error(0, "cancelled");
        if (s != state::done)
            throw error(0, detail::field(result_text(), "error"));
    }

private:
    void release() noexcept
    {
        if (id_ >= 0)
            audioextract_free(id_);  // cancels a copy that still runs, and joins its worker
        id_ = -1;
    }
    int32_t id_;
};

// Any number of extractions, run through the sessions the library has, in the order added.
class queue {
public:
    struct job {
        std::string in, out;
        int32_t stream = -1;
    };
    struct outcome {
        job what;
        state ended;
        std::string result_text;  // the library's result report
    };

    void add(std::string in, std::string out, int32_t stream = -1)
    {
        waiting_.push_back({std::move(in), std::move(out), stream});
    }

    // Runs every job added, at most AE_MAX_SESSIONS at once (fewer when the host holds sessions of its own),
    // and returns each one's outcome in the order added. on_end, if given, sees each as it ends.
    std::vector<outcome> run(const std::function<void(const outcome &)> &on_end = nullptr,
                             std::chrono::milliseconds poll = std::chrono::milliseconds(10))
    {
        struct running {
            size_t index;
            session s;
        };
        std::vector<job> jobs(waiting_.begin(), waiting_.end());
        waiting_.clear();
        std::vector<outcome> outcomes(jobs.size());
        std::vector<running> active;
        size_t next = 0, ended = 0;
        while (ended < jobs.size()) {
            while (next < jobs.size() && active.size() < AE_MAX_SESSIONS) {
                try {
                    active.push_back({next, session(jobs[next].in, jobs[next].out, jobs[next].stream)});
                } catch (const error &e) {
                    if (e.code() == AE_ERR_NO_SLOT && !active.empty())
                        break;  // the host holds the others: wait for one of ours to end
                    outcomes[next] = {jobs[next], state::failed,
                                      std::string("{\"state\":5,\"ok\":false,\"error\":\"") + e.what() + "\"}"};
                    if (on_end)
                        on_end(outcomes[next]);
                    ++ended;
                }
                ++next;
            }
            for (auto it = active.begin(); it != active.end();) {
                const state s = it->s.status();
                if (!is_final(s)) {
                    ++it;
                    continue;
                }
                outcomes[it->index] = {jobs[it->index], s, it->s.result_text()};
                if (on_end)
                    on_end(outcomes[it->index]);
                ++ended;
                it = active.erase(it);
            }
            if (ended < jobs.size())
                std::this_thread::sleep_for(poll);
        }
        return outcomes;
    }

private:
    std::deque<job> waiting_;
};

#ifdef AE_HPP_HAS_JSON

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

// The probe report read into a media_info; throws error with the library's text when the file cannot be
// read.
inline media_info probe(const std::string &path)
{
    const auto j = nlohmann::json::parse(probe_text(path));
    if (!j.value("ok", false))
        throw error(0, j.value("error", std::string("probe failed")));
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
                         d.value("hearing_impaired", false), d.value("visual_impaired", false)}});
    }
    for (const auto &s : j.value("streams", nlohmann::json::array()))
        m.streams.push_back({s.value("index", 0), s.value("type", std::string()), s.value("codec", std::string()),
                             s.value("width", 0), s.value("height", 0), s.value("fps", 0.0)});
    return m;
}

// A done session's result read into an extraction; throws error with the library's text otherwise.
inline extraction result(const session &s)
{
    s.get();
    const auto j = nlohmann::json::parse(s.result_text());
    return {j.value("out_path", std::string()),     j.value("codec", std::string()),
            j.value("out_size_bytes", int64_t{0}),  j.value("duration_ms", int64_t{0}),
            j.value("packets_written", int64_t{0}), j.value("elapsed_ms", int64_t{0})};
}

#endif  // AE_HPP_HAS_JSON

}  // namespace audioextract
