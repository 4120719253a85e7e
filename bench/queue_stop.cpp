// How long a stop takes: copies that read FIFOs nobody writes to, stopped after 300 to 350 ms, through the C++
// header's queue (five jobs; stop() from another thread, as a Ctrl-C watcher calls it) and through the C calls
// a host would make itself (cancel, then free, each of the four sessions), interleaved, fifteen rounds each.
//     build/ae_queue_stop
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "audioextract.hpp"

namespace {

using clock_type = std::chrono::steady_clock;
constexpr int kCopies = 5;
// A copy waiting on a FIFO looks at its cancel flag every 50 ms: the stop comes at a point of that cycle drawn
// afresh each round, the same for both ways, so that neither is timed at one phase of it.
int delay_ms(int round)
{
    return 300 + round * 17 % 50;
}
constexpr int kRounds = 15;

// A FIFO held open for writing here and never written: a copy from it waits in its read until cancelled.
std::string fifo(int i)
{
    static std::vector<int> held;
    const std::string path = "/tmp/ae_queue_stop." + std::to_string(getpid()) + "." + std::to_string(i);
    if (mkfifo(path.c_str(), 0600) == 0)
        held.push_back(open(path.c_str(), O_RDWR));
    return path;
}

double ms_since(clock_type::time_point t)
{
    return std::chrono::duration<double, std::milli>(clock_type::now() - t).count();
}

// The queue's stop: run() returns once every copy has stopped and every outcome is reported. poll is how
// often run() looks at its sessions (10 ms by default; the command line's 2 ms).
double queue_stop(int poll, int delay_ms)
{
    audioextract::queue q;
    for (int i = 0; i < kCopies; ++i)
        q.add(fifo(i), fifo(i) + ".mka");
    clock_type::time_point stopped;
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        stopped = clock_type::now();
        q.stop();
    });
    const auto outcomes = q.run(nullptr, nullptr, std::chrono::milliseconds(poll));
    const double took = ms_since(stopped);
    stopper.join();
    for (const auto &o : outcomes)
        if (o.ended != audioextract::state::cancelled)
            std::fprintf(stderr, "ae_queue_stop: a copy ended %d, not cancelled: %s\n", static_cast<int>(o.ended),
                         o.error.c_str());
    return took;
}

// The C calls: the four sessions the library has, each cancelled and freed.
double c_calls(int delay_ms)
{
    std::vector<int32_t> ids;
    for (int i = 0; i < AE_MAX_SESSIONS; ++i)
        ids.push_back(audioextract_start(fifo(i).c_str(), (fifo(i) + ".mka").c_str(), -1));
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    for (const int32_t id : ids)
        if (audioextract_status(id) != AE_STATE_RUNNING)
            std::fprintf(stderr, "ae_queue_stop: session %d is not running\n", id);
    const auto stopped = clock_type::now();
    for (const int32_t id : ids)
        audioextract_cancel(id);
    for (const int32_t id : ids)
        audioextract_free(id);
    return ms_since(stopped);
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main()
{
    std::vector<double> q10, q2, c;
    for (int round = 0; round < kRounds; ++round) {
        q10.push_back(queue_stop(10, delay_ms(round)));
        q2.push_back(queue_stop(2, delay_ms(round)));
        c.push_back(c_calls(delay_ms(round)));
    }
    for (int i = 0; i < kCopies; ++i)
        unlink(fifo(i).c_str());
    std::printf("medians of %d: queue stop() %.1f ms (poll 10 ms), %.1f ms (poll 2 ms); the C calls (cancel, free) "
                "%.1f ms; ratios %.2fx and %.2fx\n",
                kRounds, median(q10), median(q2), median(c), median(q10) / median(c), median(q2) / median(c));
}
