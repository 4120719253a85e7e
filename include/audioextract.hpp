// belmarun-audioextract for C++17: the eight calls of audioextract.h behind a session that frees itself,
// a state enum, exceptions that carry the library's texts and a category to switch on, a wait with a time
// limit, typed progress, and a queue that runs any number of extractions through the four sessions, shows
// their progress, waits for sessions the host holds, and stops. Header-only. Paths are UTF-8 strings or
// std::filesystem::path.
//
// The calls go to the module linked at build time, or, for a plugin host, to a module loaded at run time
// (audioextract::module): sessions and queues made from it keep it loaded while they live. A host that
// only loads the module at run time needs no link to it.
//
// The reports stay the library's JSON texts (probe_text, session::progress_text, session::result_text);
// audioextract_json.hpp reads the probe and the result into structs with nlohmann-json, for hosts that
// include it.
//
// As with the C calls, one thread at a time makes the calls; a session may move between threads. A queue's
// stop() is the one call another thread may make while run() runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audioextract.h"

#if defined(_WIN32)
#  include <windows.h>  // LoadLibraryExW; the header writes (std::...::max)() so a max macro is harmless
#else
#  include <dlfcn.h>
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

// What kind of failure an error is, for a program to switch on.
enum class category {
    busy,       // every session is held (AE_ERR_NO_SLOT)
    usage,      // a path empty or too long, a session moved from or freed
    input,      // the input cannot be read: missing, not media, no audio stream, a read that broke
    network,    // the input's server: refused, reset, unreachable, unresolved, untrusted, timed out
    output,     // the output cannot be written: its folder, its name, a full disk
    format,     // the output's container cannot hold the stream, or an unknown extension
    cancelled,  // the host cancelled the copy
    other,      // out of memory, no worker thread, a report that could not be read
};

// A call that failed: code() is the AE_ERR_* of a session that could not start, or 0 for a probe or a
// session that failed; what() is the library's text ("no audio stream", "cannot open output file: ...");
// kind() sorts it.
class error : public std::runtime_error {
public:
    error(int32_t code, const std::string &text, category kind) : std::runtime_error(text), code_(code), kind_(kind) {}
    int32_t code() const noexcept { return code_; }
    category kind() const noexcept { return kind_; }

private:
    int32_t code_;
    category kind_;
};

namespace detail {
inline bool starts(const std::string &text, const char *fixed)
{
    return text.compare(0, std::char_traits<char>::length(fixed), fixed) == 0;
}

// The category of one of the library's failure texts (a fixed beginning, then perhaps its cause).
inline category category_of(const std::string &text)
{
    if (text == "cancelled")
        return category::cancelled;
    if (starts(text, AE_TEXT_OPEN_INPUT) || starts(text, "open: ")) {
        for (const char *reason : {AE_REASON_REFUSED, AE_REASON_RESET, AE_REASON_UNREACHABLE, AE_REASON_NAME,
                                   AE_REASON_TLS, AE_REASON_TIMED_OUT})
            if (text.find(reason) != std::string::npos)
                return category::network;
        return category::input;
    }
    for (const char *t : {AE_TEXT_NO_STREAM_INFO, AE_TEXT_NO_AUDIO_STREAM, AE_TEXT_READ_FAILED, AE_TEXT_FORMAT_CHANGES})
        if (starts(text, t))
            return category::input;
    for (const char *t : {AE_TEXT_BAD_EXTENSION, AE_TEXT_WRITE_HEADER, AE_TEXT_NEW_STREAM, AE_TEXT_PARAM_COPY})
        if (starts(text, t))
            return category::format;
    for (const char *t : {AE_TEXT_OPEN_OUTPUT, AE_TEXT_WRITE_FRAME, AE_TEXT_WRITE_TRAILER, AE_TEXT_RENAME})
        if (starts(text, t))
            return category::output;
    return category::other;
}

inline error start_error(int32_t code)
{
    switch (code) {
    case AE_ERR_BAD_PATH: return error(code, "a path is empty or too long", category::usage);
    case AE_ERR_NO_SLOT: return error(code, "every session is in use", category::busy);
    case AE_ERR_THREAD: return error(code, "no worker thread could be made", category::other);
    default: return error(code, "the session could not start", category::other);
    }
}

inline void put_utf8(std::string &out, uint32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Four hex digits at text[at], or -1.
inline long hex4(const std::string &text, size_t at)
{
    if (at + 4 > text.size())
        return -1;
    long v = 0;
    for (size_t i = at; i < at + 4; ++i) {
        const char c = text[i];
        const int d = c >= '0' && c <= '9'                     ? c - '0'
                      : (c | 0x20) >= 'a' && (c | 0x20) <= 'f' ? (c | 0x20) - 'a' + 10
                                                               : -1;
        if (d < 0)
            return -1;
        v = v * 16 + d;
    }
    return v;
}

// The value of "key":"..." in a report, for the text fields read without a JSON library: escapes decoded,
// \uXXXX (and surrogate pairs) as UTF-8.
inline std::string field(const std::string &json, const std::string &key)
{
    const std::string head = "\"" + key + "\":\"";
    const size_t at = json.find(head);
    if (at == std::string::npos)
        return {};
    std::string value;
    for (size_t i = at + head.size(); i < json.size() && json[i] != '"'; ++i) {
        if (json[i] != '\\' || i + 1 >= json.size()) {
            value += json[i];
            continue;
        }
        const char e = json[++i];
        switch (e) {
        case 'n': value += '\n'; break;
        case 't': value += '\t'; break;
        case 'r': value += '\r'; break;
        case 'b': value += '\b'; break;
        case 'f': value += '\f'; break;
        case 'u': {
            long cp = hex4(json, i + 1);
            if (cp < 0) {
                value += "\xEF\xBF\xBD";
                break;
            }
            i += 4;
            if (cp >= 0xD800 && cp < 0xDC00 && json.compare(i + 1, 2, "\\u") == 0) {
                const long low = hex4(json, i + 3);
                if (low >= 0xDC00 && low < 0xE000) {
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    i += 6;
                }
            }
            put_utf8(value, cp >= 0xD800 && cp < 0xE000 ? 0xFFFD : static_cast<uint32_t>(cp));
            break;
        }
        default: value += e;  // \" \\ \/
        }
    }
    return value;
}

// The number after "key": in a report, or 0.
inline double number(const std::string &json, const std::string &key)
{
    const std::string head = "\"" + key + "\":";
    const size_t at = json.find(head);
    return at == std::string::npos ? 0 : std::strtod(json.c_str() + at + head.size(), nullptr);
}

// A path as the library takes it: UTF-8 on every platform (path::string() is the ANSI code page on Windows).
inline std::string utf8(const std::filesystem::path &p)
{
    const auto u8 = p.u8string();
    return std::string(u8.begin(), u8.end());
}

inline error moved_from()
{
    return error(0, "the session was moved from or freed", category::usage);
}
}  // namespace detail

// The eight calls, as a table.
struct calls {
    decltype(&audioextract_probe) probe = nullptr;
    decltype(&audioextract_start) start = nullptr;
    decltype(&audioextract_status) status = nullptr;
    decltype(&audioextract_progress) progress = nullptr;
    decltype(&audioextract_result) result = nullptr;
    decltype(&audioextract_cancel) cancel = nullptr;
    decltype(&audioextract_free) free = nullptr;
    decltype(&audioextract_version) version = nullptr;
};

// The library the calls go to. module() is the one linked at build time; module(file) loads one at run time
// and resolves its eight calls, throwing error if it cannot. A loaded module stays loaded while any copy of
// this handle, or any session or queue made from it, lives, and the last one unloads it. (A module that has
// run a copy keeps itself mapped until the process ends, so that no worker's code can go.)
class module {
public:
    module() :calls_(std::shared_ptr<void>(), &linked()) {}

    // On Windows a file named with a folder is loaded by its full path, and that folder is searched for
    // the module's own DLLs (FFmpeg's, beside it) before the system's; a bare name is left to the system's
    // search, as dlopen does everywhere else.
    explicit module(const std::filesystem::path &file)
    {
        auto owner = std::make_shared<opened>();
        owner->handle = open(file);
        resolve(owner->handle, "audioextract_probe", owner->table.probe);
        resolve(owner->handle, "audioextract_start", owner->table.start);
        resolve(owner->handle, "audioextract_status", owner->table.status);
        resolve(owner->handle, "audioextract_progress", owner->table.progress);
        resolve(owner->handle, "audioextract_result", owner->table.result);
        resolve(owner->handle, "audioextract_cancel", owner->table.cancel);
        resolve(owner->handle, "audioextract_free", owner->table.free);
        resolve(owner->handle, "audioextract_version", owner->table.version);
        handle_ = owner->handle;
        calls_ = std::shared_ptr<const calls>(owner, &owner->table);
    }

    // A table the host resolved itself; the host keeps what it points into loaded while it is used.
    explicit module(const calls &table) : calls_(std::make_shared<const calls>(table))
    {
        const calls &c = *calls_;
        if (!c.probe || !c.start || !c.status || !c.progress || !c.result || !c.cancel || !c.free || !c.version)
            throw error(0, "the table of calls is incomplete", category::usage);
    }

    const calls &table() const
    {
        if (!calls_)
            throw error(0, "the module handle was moved from", category::usage);
        return *calls_;
    }

    // A symbol of a module loaded from a file (FFmpeg's own, for a host that sets them); nullptr otherwise.
    void *symbol(const char *name) const { return handle_ ? find(handle_, name) : nullptr; }

    std::string version() const { return table().version(); }

    // The probe report as the library's JSON text; {"ok":false,"error":...} for a file it cannot read.
    std::string probe_text(const std::string &path) const { return table().probe(path.c_str()); }
    std::string probe_text(const char *path) const { return probe_text(std::string(path)); }
    std::string probe_text(const std::filesystem::path &path) const
    {
        const auto u8 = path.u8string();
        return probe_text(std::string(u8.begin(), u8.end()));
    }

private:
    struct opened {
        calls table;
        void *handle = nullptr;
        opened() = default;
        opened(const opened &) = delete;
        opened &operator=(const opened &) = delete;
        ~opened()
        {
            if (handle)
                close(handle);
        }
    };

    static const calls &linked()
    {
        static const calls c{&audioextract_probe,  &audioextract_start,  &audioextract_status, &audioextract_progress,
                             &audioextract_result, &audioextract_cancel, &audioextract_free,   &audioextract_version};
        return c;
    }

#if defined(_WIN32)
    static void *open(const std::filesystem::path &file)
    {
        HMODULE m = nullptr;
        if (!file.has_parent_path()) {
            m = LoadLibraryW(file.c_str());
        } else {
            std::error_code ec;
            const std::filesystem::path full = std::filesystem::absolute(file, ec);
            if (!ec)
                m = LoadLibraryExW(full.c_str(), nullptr,
                                   LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
        }
        if (!m)
            throw error(0, "cannot load the module: LoadLibrary failed with error " + std::to_string(GetLastError()),
                        category::other);
        return reinterpret_cast<void *>(m);
    }
    static void *find(void *handle, const char *name)
    {
        return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(handle), name));
    }
    static void close(void *handle)
    {
        FreeLibrary(static_cast<HMODULE>(handle));
    }
#else
    static void *open(const std::filesystem::path &file)
    {
        // Lazy: of the many symbols a system FFmpeg's libraries bind, a copy uses few.
        void *m = dlopen(file.c_str(), RTLD_LAZY | RTLD_LOCAL);
        if (!m) {
            const char *why = dlerror();
            throw error(0, std::string("cannot load the module: ") + (why ? why : file.string()), category::other);
        }
        return m;
    }
    static void *find(void *handle, const char *name)
    {
        return dlsym(handle, name);
    }
    static void close(void *handle)
    {
        dlclose(handle);
    }
#endif

    template <class F>
    static void resolve(void *handle, const char *name, F &fn)
    {
        fn = reinterpret_cast<F>(find(handle, name));
        if (!fn)
            throw error(0, std::string("cannot load the module: it lacks ") + name, category::other);
    }

    std::shared_ptr<const calls> calls_;
    void *handle_ = nullptr;
};

inline std::string version()
{
    return module().version();
}

// The probe report as the library's JSON text; {"ok":false,"error":...} for a file it cannot read.
inline std::string probe_text(const std::string &path)
{
    return module().probe_text(path);
}
inline std::string probe_text(const char *path)
{
    return probe_text(std::string(path));
}
inline std::string probe_text(const std::filesystem::path &path)
{
    return probe_text(detail::utf8(path));
}

// A copy's progress, read from its report.
struct progress {
    audioextract::state state = state::pending;
    double percent = 0;
    int64_t processed_ms = 0, total_ms = 0, packets = 0;
};

// One extraction. Starting it throws error when no session can start; destroying it cancels the copy if it
// still runs, waits for its worker and frees the slot.
class session {
public:
    session(const std::string &in, const std::string &out, int32_t stream = -1) : session(module(), in, out, stream) {}
    session(const char *in, const char *out, int32_t stream = -1) : session(std::string(in), std::string(out), stream)
    {
    }
    session(const std::filesystem::path &in, const std::filesystem::path &out, int32_t stream = -1)
        : session(detail::utf8(in), detail::utf8(out), stream)
    {
    }
    // A session in a given module (one loaded at run time); it keeps the module loaded while it lives.
    session(const module &lib, const std::string &in, const std::string &out, int32_t stream = -1)
        : lib_(lib), id_(lib_.table().start(in.c_str(), out.c_str(), stream))
    {
        if (id_ < 0)
            throw detail::start_error(id_);
    }
    session(const module &lib, const std::filesystem::path &in, const std::filesystem::path &out, int32_t stream = -1)
        : session(lib, detail::utf8(in), detail::utf8(out), stream)
    {
    }
    session(session &&other) noexcept : lib_(std::move(other.lib_)), id_(std::exchange(other.id_, -1)) {}
    session &operator=(session &&other) noexcept
    {
        if (this != &other) {
            release();
            lib_ = std::move(other.lib_);
            id_ = std::exchange(other.id_, -1);
        }
        return *this;
    }
    session(const session &) = delete;
    session &operator=(const session &) = delete;
    ~session() { release(); }

    // Every call but id() on a session moved from (or whose slot was freed behind its back) throws error
    // of category usage, at once.
    int32_t id() const noexcept { return id_; }
    state status() const
    {
        const int32_t s = id_ < 0 ? -1 : lib_.table().status(id_);
        if (s < 0)
            throw detail::moved_from();
        return static_cast<state>(s);
    }
    std::string progress_text() const { return lib_.table().progress(checked()); }
    std::string result_text() const { return lib_.table().result(checked()); }
    void cancel() { lib_.table().cancel(checked()); }

    audioextract::progress progress() const
    {
        const std::string text = progress_text();
        audioextract::progress p;
        p.state = static_cast<audioextract::state>(static_cast<int32_t>(detail::number(text, "state")));
        p.percent = detail::number(text, "percent");
        p.processed_ms = static_cast<int64_t>(detail::number(text, "processed_ms"));
        p.total_ms = static_cast<int64_t>(detail::number(text, "total_ms"));
        p.packets = static_cast<int64_t>(detail::number(text, "packets"));
        return p;
    }

    // Waits until the session ends or the time passes, looking every poll; the state it is in then. Any
    // limit is safe: one past the clock's range waits until the end.
    state wait(std::chrono::milliseconds limit = (std::chrono::milliseconds::max)(),
               std::chrono::milliseconds poll = std::chrono::milliseconds(10)) const
    {
        using clock = std::chrono::steady_clock;
        const auto start = clock::now();
        const auto room = std::chrono::duration_cast<std::chrono::milliseconds>((clock::time_point::max)() - start);
        const auto until = limit >= room ? (clock::time_point::max)() : start + limit;
        state s = status();
        while (!is_final(s) && clock::now() < until) {
            std::this_thread::sleep_for(poll);
            s = status();
        }
        return s;
    }

    // Waits for the end; throws error with the library's text and its category unless the copy is done.
    void get() const
    {
        const state s = wait();
        if (s == state::cancelled)
            throw error(0, "cancelled", category::cancelled);
        if (s != state::done) {
            const std::string text = detail::field(result_text(), "error");
            throw error(0, text, detail::category_of(text));
        }
    }

private:
    int32_t checked() const
    {
        if (id_ < 0)
            throw detail::moved_from();
        return id_;
    }
    void release() noexcept
    {
        if (id_ >= 0)
            lib_.table().free(id_);  // cancels a copy that still runs, and joins its worker
        id_ = -1;
    }
    module lib_;
    int32_t id_;
};

namespace detail {
// text as a JSON string's contents.
inline std::string json_escaped(const std::string &text)
{
    std::string out;
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            const char *hex = "0123456789abcdef";
            out += "\\u00";
            out += hex[(c >> 4) & 0xF];
            out += hex[c & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}
}  // namespace detail

// Any number of extractions, run through the sessions the library has, in the order added.
class queue {
public:
    struct job {
        std::string in, out;
        int32_t stream = -1;
        size_t index = 0;  // its place in the order added (set by run)
    };
    struct outcome {
        job what;
        state ended = state::pending;
        std::string result_text;          // the library's result report (one written here for a job never started)
        std::string error;                // the failure text; "" when done
        category kind = category::other;  // what error is; meaningful unless done
    };

    queue() = default;
    explicit queue(module lib) : lib_(std::move(lib)) {}

    void add(std::string in, std::string out, int32_t stream = -1)
    {
        waiting_.push_back({std::move(in), std::move(out), stream, 0});
    }
    void add(const std::filesystem::path &in, const std::filesystem::path &out, int32_t stream = -1)
    {
        add(detail::utf8(in), detail::utf8(out), stream);
    }
    void add(const char *in, const char *out, int32_t stream = -1) { add(std::string(in), std::string(out), stream); }

    // Ends run() early: what runs is cancelled, what waits is never started (both end cancelled), and run()
    // returns once the cancelled copies have stopped. The one call another thread may make during run();
    // safe from a thread that watches for Ctrl-C.
    void stop() noexcept { stopping_.store(true); }

    // Runs every job added, at most AE_MAX_SESSIONS at once, and returns each one's outcome in the order
    // added. Where the host holds sessions of its own, jobs wait for one to come free (until stop()).
    // on_end sees each outcome as it comes, a copy that ends while stopping included; on_progress sees every
    // running copy's progress at each poll, and a started copy's last progress (its final state) just
    // before its outcome.
    std::vector<outcome> run(const std::function<void(const outcome &)> &on_end = nullptr,
                             const std::function<void(const job &, const progress &)> &on_progress = nullptr,
                             std::chrono::milliseconds poll = std::chrono::milliseconds(10))
    {
        struct running {
            size_t index;
            session s;
        };
        std::vector<job> jobs(waiting_.begin(), waiting_.end());
        waiting_.clear();
        for (size_t i = 0; i < jobs.size(); ++i)
            jobs[i].index = i;
        std::vector<outcome> outcomes(jobs.size());
        std::vector<running> active;
        size_t next = 0, ended = 0;
        bool cancelled = false;
        auto end = [&](size_t i, state s, std::string report, std::string text, category kind) {
            outcomes[i] = {jobs[i], s, std::move(report), std::move(text), kind};
            ++ended;
            if (on_end)
                on_end(outcomes[i]);
        };
        auto never_started = [&](size_t i, const error &e) {
            const state s = e.kind() == category::cancelled ? state::cancelled : state::failed;
            end(i, s,
                "{\"state\":" + std::to_string(static_cast<int32_t>(s)) + ",\"ok\":false,\"error\":\"" +
                    detail::json_escaped(e.what()) + "\"}",
                e.what(), e.kind());
        };
        while (ended < jobs.size()) {
            if (stopping_.load() && !cancelled) {
                cancelled = true;
                for (running &r : active)
                    r.s.cancel();
                for (; next < jobs.size(); ++next)
                    never_started(next, error(0, "cancelled", category::cancelled));
            }
            while (next < jobs.size() && active.size() < AE_MAX_SESSIONS) {
                try {
                    active.push_back({next, session(lib_, jobs[next].in, jobs[next].out, jobs[next].stream)});
                } catch (const error &e) {
                    if (e.kind() == category::busy)
                        break;  // the host holds the others: wait for a session to come free
                    never_started(next, e);
                }
                ++next;
            }
            for (auto it = active.begin(); it != active.end();) {
                const state s = it->s.status();
                if (!is_final(s)) {
                    if (on_progress)
                        on_progress(jobs[it->index], it->s.progress());
                    ++it;
                    continue;
                }
                if (on_progress)
                    on_progress(jobs[it->index], it->s.progress());
                const std::string report = it->s.result_text();
                const std::string text = s == state::done        ? ""
                                         : s == state::cancelled ? "cancelled"
                                                                 : detail::field(report, "error");
                const size_t i = it->index;
                it = active.erase(it);  // frees the session before its outcome is seen
                end(i, s, report, text, s == state::done ? category::other : detail::category_of(text));
            }
            if (ended < jobs.size())
                std::this_thread::sleep_for(poll);
        }
        stopping_.store(false);
        return outcomes;
    }

private:
    module lib_;
    std::deque<job> waiting_;
    std::atomic<bool> stopping_{false};
};

}  // namespace audioextract
