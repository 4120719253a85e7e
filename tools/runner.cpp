#include "runner.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

#include "audioextract.hpp"
#include "host_os.h"
#include "progress_view.h"
#include "read_report.h"

namespace ae = audioextract;
using json = nlohmann::json;

namespace {

std::atomic<int> g_interrupted{0};
std::atomic<ae::queue *> g_queue{nullptr};

// The first Ctrl-C stops the queue, which cancels each copy and waits for its current read; a second one,
// for an input that will not return, ends the process at once (host_on_interrupt arranges that). Both
// stores are lock-free, as a signal handler needs.
void on_interrupt()
{
    g_interrupted = 1;
    if (ae::queue *q = g_queue.load())
        q->stop();
}

// One started copy as it is shown.
struct row {
    clock_type::time_point started;
    ae::progress last;
    double last_plain = -1;
    bool shown = false;
};

// The drawing and telling of one run: the queue's progress and outcomes, turned into lines.
struct view {
    const std::vector<host_job> &jobs;
    const ae_run_options &opt;
    std::vector<row> rows;
    std::vector<size_t> order;  // rows in the order their copies started, as the bar lists them
    bool bar = false, plain = false;
    int failures = 0, drawn = 0;
    clock_type::time_point next_draw = clock_type::now();
    json results = json::array();
    std::string summaries, errors;  // held while a live bar would draw over them

    view(const std::vector<host_job> &j, const ae_run_options &o)
        : jobs(j), opt(o), rows(j.size()), bar(o.progress == "bar"), plain(o.progress == "plain")
    {
    }

    void progress(size_t i, const ae::progress &p)
    {
        row &r = rows[i];
        if (!r.shown) {
            r.shown = true;
            r.started = clock_type::now();
            order.push_back(i);
        }
        r.last = p;
        const bool final = ae::is_final(p.state);
        if (plain && (final || p.percent >= r.last_plain + 10)) {
            r.last_plain = p.percent;
            std::fprintf(stderr, "%s\n", progress_line(p, r.started, jobs[i].output, false).c_str());
        }
        // The display is redrawn every 100 ms, and at each copy's end.
        if (bar && (final || clock_type::now() >= next_draw)) {
            draw();
            next_draw = clock_type::now() + std::chrono::milliseconds(100);
        }
    }

    // A copy that has ended: its result kept and told.
    void ended(const ae::queue::outcome &o)
    {
        const host_job &job = jobs[o.what.index];
        const json result = parse_report(o.result_text.c_str());
        if (o.ended == ae::state::cancelled && g_interrupted)
            return;  // told once, for the whole run
        results.push_back(result);
        char msg[2048];
        if (o.ended == ae::state::done) {
            std::snprintf(msg, sizeof msg, "%s: %s, %lld packets, %lld bytes, %.3f s\n", job.output.c_str(),
                          result.value("codec", "?").c_str(), result.value("packets_written", 0LL),
                          result.value("out_size_bytes", 0LL), result.value("duration_ms", 0.0) / 1000.0);
            if (!opt.json)
                summaries += msg;
        } else {
            ++failures;
            const std::string &about = about_input(o.error) ? job.input : job.output;
            std::snprintf(msg, sizeof msg, "audioextract: %s: %s\n", about.c_str(), o.error.c_str());
            errors += msg;
        }
        // Below a live bar, anything printed would be drawn over: it is held until the bar is final.
        if (!bar)
            flush();
    }

    void flush()
    {
        std::fflush(stderr);
        std::fputs(summaries.c_str(), stdout);
        std::fputs(errors.c_str(), stderr);
        summaries.clear();
        errors.clear();
    }

    // Redraws one line per started copy in place.
    void draw()
    {
        if (drawn > 0)
            std::fprintf(stderr, "\x1b[%dA", drawn);
        drawn = 0;
        for (size_t i : order) {
            std::fprintf(stderr, "\r\x1b[2K%s\n",
                         progress_line(rows[i].last, rows[i].started, jobs[i].output, true).c_str());
            ++drawn;
        }
        std::fflush(stderr);
    }
};

}  // namespace

int run_jobs(const ae_module &lib, const std::vector<host_job> &jobs, const ae_run_options &opt)
{
    ae::queue q{ae::module(static_cast<const ae::calls &>(lib))};
    for (const host_job &j : jobs)
        q.add(j.input, j.output, j.stream);
    view v(jobs, opt);
    g_queue = &q;
    host_on_interrupt(on_interrupt);
    // A quiet run never reads a progress report. Sessions are looked at often, so an ending is seen within
    // milliseconds and the next copy starts.
    const auto on_progress = [&v](const ae::queue::job &j, const ae::progress &p) { v.progress(j.index, p); };
    q.run([&v](const ae::queue::outcome &o) { v.ended(o); },
          v.bar || v.plain ? std::function<void(const ae::queue::job &, const ae::progress &)>(on_progress) : nullptr,
          std::chrono::milliseconds(2));
    g_queue = nullptr;

    if (g_interrupted) {
        // The queue cancelled every copy and waited for it; the library removed what each wrote.
        std::fprintf(stderr, "audioextract: cancelled\n");
        return kExitCancelled;
    }
    if (v.bar)
        v.draw();
    v.flush();
    if (opt.json)
        std::puts((v.results.size() == 1 ? v.results[0] : v.results).dump().c_str());
    return v.failures ? 1 : 0;
}
