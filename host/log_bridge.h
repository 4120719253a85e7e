// FFmpeg's log lines for a host that shows them its own way: Python's logging, a Node callback. Each line is
// filtered and formatted on the thread that logs it (a copy's worker among them) and kept in a bounded queue
// that the host drains from a thread of its own, so a copy never waits on the host's interpreter or event
// loop, and a host that stops draining costs at most the queue: lines past it are counted, not kept.
// Process-wide, as FFmpeg's log is. C linkage: the Python package calls it through ctypes.
#pragma once

#include <stdarg.h>

#if defined(AE_LOG_BRIDGE_SHARED) && defined(_WIN32)
#  define AE_LOG_BRIDGE_API __declspec(dllexport)
#elif defined(AE_LOG_BRIDGE_SHARED)
#  define AE_LOG_BRIDGE_API __attribute__((visibility("default")))
#else
#  define AE_LOG_BRIDGE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

// FFmpeg's av_log_set_callback and av_log_format_line2, as the libavutil the module loaded has them.
typedef void (*ae_log_set_callback_fn)(void (*)(void *, int, const char *, va_list));
typedef int (*ae_log_format_line_fn)(void *, int, const char *, va_list, char *, int, int *);

// Lines longer than this are cut; the queue holds this many.
#define AE_LOG_LINE_MAX 512
#define AE_LOG_QUEUE_LINES 1024

// Routes FFmpeg's log into the queue and keeps the lines at `level` and more severe (FFmpeg's numbers: 16
// error, 24 warning, 32 info, ...; -8 keeps none). Called again, it changes the level and routes the log here
// again if something routed it elsewhere meanwhile.
AE_LOG_BRIDGE_API void ae_log_bridge_route(ae_log_set_callback_fn set_callback, ae_log_format_line_fn format_line,
                                           int level);

// Takes the oldest line: its text (without the newline, cut to size - 1 bytes and ended by a zero) and its
// level. 0 when the queue is empty.
AE_LOG_BRIDGE_API int ae_log_bridge_take(char *text, int size, int *level);

// How many lines were dropped since the last call because the queue was full; the count starts again at 0.
AE_LOG_BRIDGE_API unsigned long ae_log_bridge_dropped(void);

#ifdef __cplusplus
}
#endif
