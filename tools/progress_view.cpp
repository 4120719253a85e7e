/*
 * Turns one progress report into a line of text: `clock_text` writes millisecond positions as
 * minutes, seconds and tenths, and `progress_line` adds the speed, measured against wall time
 * since `started`, and either a 24-cell meter or a plain layout.
 */
#include "progress_view.h"

#include <cmath>
#include <cstdio>

#include "host_os.h"

namespace {

// Minutes are not wrapped at an hour: 75300 ms gives 1 minute, 75 % 60 = 15 seconds and 3 tenths,
// so "01:15.3".
std::string clock_text(int64_t ms)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02lld:%02lld.%lld", static_cast<long long>(ms / 60000),
                  static_cast<long long>(ms / 1000 % 60), static_cast<long long>(ms / 100 % 10));
    return buf;
}

}  // namespace

std::string progress_line(const audioextract::progress &p, clock_type::time_point started, const std::string &output,
                          bool bar)
{
    const double percent = p.percent;
    const int64_t done = p.processed_ms, total = p.total_ms;
    const double wall = std::chrono::duration<double, std::milli>(clock_type::now() - started).count();
    char speed[32] = "";
    // Speed stays empty until time has passed and media was processed; 30000 ms done in 10000 ms
    // of wall time gives "3.0x".
    if (wall > 0 && done > 0)
        std::snprintf(speed, sizeof speed, "%.1fx", static_cast<double>(done) / wall);
    const std::string name = host_utf8(host_path(output).filename());
    char line[512];
    if (bar) {
        constexpr int width = 24;
        // Rounds to the nearest cell: 50% fills 0.5 × 24 = 12 cells.
        const int filled = static_cast<int>(std::lround(percent / 100.0 * width));
        const std::string meter = std::string(filled, '#') + std::string(width - filled, '-');
        std::snprintf(line, sizeof line, "[%s] %5.1f%%  %s/%s  %lld pkts  %6s  %s", meter.c_str(), percent,
                      clock_text(done).c_str(), clock_text(total).c_str(), static_cast<long long>(p.packets), speed,
                      name.c_str());
    } else {
        std::snprintf(line, sizeof line, "%s: %.1f%% %s/%s %lld packets %s", name.c_str(), percent,
                      clock_text(done).c_str(), clock_text(total).c_str(), static_cast<long long>(p.packets), speed);
    }
    return line;
}
