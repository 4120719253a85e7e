/*
 * Loads the module once per process and keeps its resolved calls in a file-local table, which the
 * other functions use to set FFmpeg's log level, log routing and allocation bound. One mutex
 * serializes all of them, and each setter skips a call the table lacks and reports that as false.
 */
#include "library.h"

#include <mutex>

#include "log_bridge.h"

namespace {

std::mutex load_lock;
ae_calls calls;
bool loaded = false;

}  // namespace

const ae_calls *ae_library_load(const std::string &path, size_t max_alloc, std::string *error)
{
    std::lock_guard<std::mutex> hold(load_lock);
    if (loaded)
        return &calls;
    // Opened into a local and copied to calls only on success, so a failed open leaves loaded
    // false and a later call can retry.
    ae_calls c;
    if (!ae_module_open(&c, path, error))
        return nullptr;
    // Quiet: FFmpeg's complaints about a damaged file are the error texts already.
    ae_module_settings(c, max_alloc, -8);
    ae_module_tune_malloc();
    calls = c;
    loaded = true;
    return &calls;
}

bool ae_library_log_level(int level)
{
    std::lock_guard<std::mutex> hold(load_lock);
    if (calls.av_log_set_callback && calls.av_log_default_callback)
        calls.av_log_set_callback(calls.av_log_default_callback);  // back from the bridge, if it was there
    if (calls.av_log_set_level)
        calls.av_log_set_level(level);
    return calls.av_log_set_level != nullptr;
}

bool ae_library_route_log(int level)
{
    std::lock_guard<std::mutex> hold(load_lock);
    if (!calls.av_log_set_callback || !calls.av_log_format_line2)
        return false;
    if (calls.av_log_set_level)
        calls.av_log_set_level(level);
    ae_log_bridge_route(calls.av_log_set_callback, calls.av_log_format_line2, level);
    return true;
}

bool ae_library_max_alloc(size_t bytes)
{
    std::lock_guard<std::mutex> hold(load_lock);
    if (calls.av_max_alloc)
        calls.av_max_alloc(bytes);
    return calls.av_max_alloc != nullptr;
}
