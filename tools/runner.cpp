#include "runner.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "host_os.h"
#include "progress_view.h"
#include "read_report.h"

using json = nlohmann::json;

namespace {

std::atomic<int> g_interrupted{0};

// The first Ctrl-C cancels cleanly, which waits for each worker's current read; a second one, for an input
// that will not return, ends the process at once (host_on_interrupt arranges that).
void on_interrupt()
{
    g_interrupted = 1;
}

struct slot {
    const host_job *job = nullptr;
    int32_t id = -1;
    clock_type::time_point started;
    json progress;
    double last_plain = -1;
    bool ended = false;
};

const char *start_error(int32_t code)
{
    switch (code) {
    case AE_ERR_BAD_PATH: return "path empty or longer than the library takes";
    case AE_ERR_NO_SLOT: return "no free session";
    case AE_ERR_THREAD: return "cannot create a worker thread";
    default: return "cannot start an extraction";
    }
}

// Frees every session still held when the run ends, however it ends (an exception included): freeing
// cancels the worker, and a cancelled or failed session leaves no file behind.
struct session_guard {
    const ae_module &lib;
    std::vector<slot> &slots;
    ~session_guard() { release(); }
    void release()
    {
        for (slot &s : slots)
            if (s.id >= 0 && !s.ended) {
                lib.free(s.id);
                s.ended = true;
            }
    }
};

// One run of jobs, up to the library's sessions at once.
struct run {
    const ae_module &lib;
    const ae_run_options &opt;
    std::vector<slot> slots;
    bool bar = false, plain = false;
    size_t next = 0, running = 0, finished = 0;
    int failures = 0, drawn = 0;
    json results = json::array();
    std::string summaries, errors;  // held while a live bar would draw over them

    run(const ae_module &l, const ae_run_options &o, const std::vector<host_job> &jobs)
        : lib(l), opt(o), slots(jobs.size()), bar(o.progress == "bar"), plain(o.progress == "plain")
    {
        for (size_t i = 0; i < jobs.size(); ++i)
            slots[i].job = &jobs[i];
    }
};

// Starts what fits in the library's sessions.
void start_more(run &r)
{
    while (r.next < r.slots.size() && r.running < AE_MAX_SESSIONS) {
        slot &s = r.slots[r.next++];
        s.started = clock_type::now();
        s.id = r.lib.start(s.job->input.c_str(), s.job->output.c_str(), s.job->stream);
        if (s.id < 0) {
            std::fprintf(stderr, "audioextract: %s: %s\n", s.job->output.c_str(), start_error(s.id));
            s.ended = true;
            ++r.failures;
            ++r.finished;
            continue;
        }
        ++r.running;
    }
}

// A session that has ended: its result kept and told, the session freed.
void collect(run &r, slot &s, int state)
{
    json result = parse_report(r.lib.result(s.id));
    r.results.push_back(result);
    char msg[2048];
    if (state == AE_STATE_DONE) {
        std::snprintf(msg, sizeof msg, "%s: %s, %lld packets, %lld bytes, %.3f s\n", s.job->output.c_str(),
                      result.value("codec", "?").c_str(), result.value("packets_written", 0LL),
                      result.value("out_size_bytes", 0LL), result.value("duration_ms", 0.0) / 1000.0);
        if (!r.opt.json)
            r.summaries += msg;
    } else {
        ++r.failures;
        const std::string error = result.value("error", state == AE_STATE_CANCELLED ? "cancelled" : "failed");
        const std::string &about = about_input(error) ? s.job->input : s.job->output;
        std::snprintf(msg, sizeof msg, "audioextract: %s: %s\n", about.c_str(), error.c_str());
        r.errors += msg;
    }
    // Below a live bar, anything printed would be drawn over: it is held until the bar is final.
    if (!r.bar) {
        std::fputs(r.summaries.c_str(), stdout);
        std::fputs(r.errors.c_str(), stderr);
        r.summaries.clear();
        r.errors.clear();
    }
    r.lib.free(s.id);
    s.ended = true;
    --r.running;
    ++r.finished;
}

// Asks every running session for its state; the progress report is read and parsed only when it is shown
// (a quiet run never parses one).
void poll(run &r, bool show)
{
    for (slot &s : r.slots) {
        if (s.id < 0 || s.ended)
            continue;
        const int state = r.lib.status(s.id);
        const bool read = (r.bar || r.plain) && (show || state >= AE_STATE_DONE);
        if (read)
            s.progress = parse_report(r.lib.progress(s.id));
        // A session started since the last showing has no report yet: it is looked at next time.
        if (r.plain && read && (state >= AE_STATE_DONE || s.progress.value("percent", 0.0) >= s.last_plain + 10)) {
            s.last_plain = s.progress.value("percent", 0.0);
            std::fprintf(stderr, "%s\n", progress_line(s.progress, s.started, s.job->output, false).c_str());
        }
        if (state >= AE_STATE_DONE)
            collect(r, s, state);
    }
}

// Redraws one line per started stream in place.
void draw_bar(run &r)
{
    if (r.drawn > 0)
        std::fprintf(stderr, "\x1b[%dA", r.drawn);
    r.drawn = 0;
    for (slot &s : r.slots) {
        if (s.id < 0)
            continue;
        if (s.ended)
            s.progress["percent"] =
                s.progress.value("state", 0) == AE_STATE_DONE ? 100.0 : s.progress.value("percent", 0.0);
        std::fprintf(stderr, "\r\x1b[2K%s\n", progress_line(s.progress, s.started, s.job->output, true).c_str());
        ++r.drawn;
    }
    std::fflush(stderr);
}

}  // namespace

int run_jobs(const ae_module &lib, const std::vector<host_job> &jobs, const ae_run_options &opt)
{
    host_on_interrupt(on_interrupt);
    run r(lib, opt, jobs);
    session_guard guard{lib, r.slots};
    // Sessions are polled often, so an ending is seen within milliseconds; the display is redrawn less.
    constexpr auto poll_every = std::chrono::milliseconds(2), draw_every = std::chrono::milliseconds(100);
    auto next_draw = clock_type::now();
    while (r.finished < jobs.size() && !g_interrupted) {
        start_more(r);
        const bool show = (r.bar || r.plain) && clock_type::now() >= next_draw;
        poll(r, show);
        if (show)
            next_draw = clock_type::now() + draw_every;
        if (r.bar && (show || r.running == 0 || r.finished == jobs.size()))
            draw_bar(r);
        if (r.finished < jobs.size())
            std::this_thread::sleep_for(poll_every);
    }

    if (g_interrupted) {
        // Freeing cancels each worker and waits for it; the library removes what it wrote.
        guard.release();
        std::fprintf(stderr, "audioextract: cancelled\n");
        return kExitCancelled;
    }
    std::fflush(stderr);
    std::fputs(r.summaries.c_str(), stdout);
    std::fputs(r.errors.c_str(), stderr);
    if (opt.json)
        std::puts((r.results.size() == 1 ? r.results[0] : r.results).dump().c_str());
    return r.failures ? 1 : 0;
}
