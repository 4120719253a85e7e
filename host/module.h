// The library as a host that loads it at run time holds it: its eight calls, found in the module a path names,
// and FFmpeg's process-wide settings, which are the host's to make (the library makes none). One kit for every
// host written in C++: the command-line host, the benchmark and the Node addon.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

#include "audioextract.hpp"

// The eight calls (probe, start, ..., version, as audioextract::calls names them) and FFmpeg's setters.
struct ae_module : audioextract::calls {
    // FFmpeg's own setters, from the libavutil the module loaded; null where it cannot be reached.
    void (*av_max_alloc)(size_t) = nullptr;
    void (*av_log_set_level)(int) = nullptr;
    void (*av_log_set_callback)(void (*)(void *, int, const char *, va_list)) = nullptr;
    void (*av_log_default_callback)(void *, int, const char *, va_list) = nullptr;
    int (*av_log_format_line2)(void *, int, const char *, va_list, char *, int, int *) = nullptr;
};

// Loads the module at path (UTF-8) and resolves its calls, as audioextract::module does (on Windows, a path
// with a folder in it is loaded with that folder searched for FFmpeg's DLLs, whatever the process's current
// folder and PATH hold). The module stays loaded (unloading FFmpeg from a running process is not safe).
// False with a reason in *error.
bool ae_module_open(ae_module *m, const std::string &path, std::string *error);

// What a host of untrusted inputs sets once: FFmpeg's largest single allocation (a file's declared sizes would
// otherwise reserve gigabytes) and its log level (FFmpeg's numbers: -8 quiet ... 56 trace).
void ae_module_settings(const ae_module &m, size_t max_alloc, int log_level);

// For a host that never shows FFmpeg's log: with no callback, FFmpeg's log calls (a demuxer's trace for every
// sample it passes over included) return before the level is even looked at. For good in this process.
void ae_module_drop_log(const ae_module &m);

// For a long-lived host that runs extraction after extraction: glibc hands FFmpeg's decoder contexts (a few
// hundred KiB each) back to the system on free, so every extraction's new worker thread faults them in again;
// with one small file after another that was two thirds of the time. Blocks up to 1 MiB come from the heap,
// and 8 MiB of freed heap is kept. A setting the environment makes with glibc's own variable is left alone;
// elsewhere this does nothing.
void ae_module_tune_malloc();
