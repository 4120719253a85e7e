// The library module as the addon loads it: at run time, from the path the package gives, like any host.
#pragma once

#include <string>

#include "module.h"  // the hosts' kit: the library's calls and FFmpeg's process-wide settings

using ae_calls = ae_module;

// Loads the module at path (UTF-8) once per process and resolves its calls; a second load returns the
// first one's calls whatever the path. When the module loads, FFmpeg's largest single allocation is
// bounded to max_alloc bytes (inputs are untrusted), its log is silenced, and glibc's malloc is tuned for
// extraction after extraction. Returns nullptr with a reason in *error.
const ae_calls *ae_library_load(const std::string &path, size_t max_alloc, std::string *error);

// FFmpeg's log level (its numbers: -8 quiet ... 56 trace), its lines printed on stderr, FFmpeg's own way;
// false when the module's FFmpeg is not reachable.
bool ae_library_log_level(int level);
// FFmpeg's lines from level up into the log bridge's queue (host/log_bridge.h), for the package to take on the
// JS thread; false when the module's FFmpeg lacks the calls for it.
bool ae_library_route_log(int level);
// FFmpeg's largest single allocation, process-wide.
bool ae_library_max_alloc(size_t bytes);
