#include "log_bridge.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#if !defined(_WIN32)
#  include <pthread.h>
#endif

namespace {

struct queued_line {
    int level;
    char text[AE_LOG_LINE_MAX];
};

std::atomic<int> g_level{-8};
// As a plain pointer: MinGW's va_list carries an attribute that std::atomic's template argument would drop.
std::atomic<void *> g_format{nullptr};

std::mutex g_lock;  // guards the queue; held only to copy one line in or out
queued_line g_queue[AE_LOG_QUEUE_LINES];
unsigned g_head = 0, g_count = 0;
unsigned long g_dropped = 0;

// FFmpeg may write one line in pieces (a message without its newline, then the rest): each thread gathers its
// own until the newline comes.
thread_local char t_line[AE_LOG_LINE_MAX];
thread_local size_t t_length = 0;
thread_local int t_level = 0;
thread_local int t_prefix = 1;  // FFmpeg's flag: the next piece starts a line, so it gets the "[name @ ...]" prefix

void push(int level, const char *text, size_t length)
{
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_count == AE_LOG_QUEUE_LINES) {
        ++g_dropped;
        return;
    }
    queued_line &q = g_queue[(g_head + g_count++) % AE_LOG_QUEUE_LINES];
    q.level = level;
    std::memcpy(q.text, text, length);
    q.text[length] = '\0';
}

void on_log(void *avcl, int level, const char *fmt, va_list vl)
{
    // FFmpeg calls this for every message, a demuxer's trace for each sample included: the level is the first
    // thing looked at.
    if (level > g_level.load(std::memory_order_relaxed))
        return;
    auto format = reinterpret_cast<ae_log_format_line_fn>(g_format.load(std::memory_order_acquire));
    if (!format)
        return;
    char piece[AE_LOG_LINE_MAX];
    if (format(avcl, level, fmt, vl, piece, sizeof piece, &t_prefix) < 0)
        return;
    if (t_length == 0)
        t_level = level;
    size_t n = std::min(std::strlen(piece), sizeof t_line - 1 - t_length);
    std::memcpy(t_line + t_length, piece, n);
    t_length += n;
    if (!t_prefix && t_length < sizeof t_line - 1)
        return;  // the line goes on in the next piece (a line too long for the buffer ends here, cut)
    while (t_length > 0 && (t_line[t_length - 1] == '\n' || t_line[t_length - 1] == '\r'))
        --t_length;
    if (t_length > 0)
        push(t_level, t_line, t_length);
    t_length = 0;
    t_prefix = 1;
}

#if !defined(_WIN32)
// A child forked while another thread held the lock would wait for ever at its first line.
void before_fork()
{
    g_lock.lock();
}
void after_fork()
{
    g_lock.unlock();
}
#endif

}  // namespace

extern "C" void ae_log_bridge_route(ae_log_set_callback_fn set_callback, ae_log_format_line_fn format_line, int level)
{
#if !defined(_WIN32)
    static std::once_flag registered;
    std::call_once(registered, [] { pthread_atfork(before_fork, after_fork, after_fork); });
#endif
    g_format.store(reinterpret_cast<void *>(format_line), std::memory_order_release);
    g_level.store(level, std::memory_order_relaxed);
    set_callback(on_log);
}

extern "C" int ae_log_bridge_take(char *text, int size, int *level)
{
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_count == 0 || size < 1)
        return 0;
    const queued_line &q = g_queue[g_head];
    g_head = (g_head + 1) % AE_LOG_QUEUE_LINES;
    --g_count;
    size_t n = std::min(std::strlen(q.text), static_cast<size_t>(size) - 1);
    std::memcpy(text, q.text, n);
    text[n] = '\0';
    *level = q.level;
    return 1;
}

extern "C" unsigned long ae_log_bridge_dropped(void)
{
    std::lock_guard<std::mutex> hold(g_lock);
    unsigned long n = g_dropped;
    g_dropped = 0;
    return n;
}
