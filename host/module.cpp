/*
 * Loads the library module from a UTF-8 path and keeps every loaded module alive for the rest of
 * the process. It fills an ae_module with the module's call table, plus FFmpeg setters looked up
 * in libavutil. On Windows they come from whichever avutil-NN.dll is already loaded; elsewhere
 * they come through the module's handle. Setters not found stay null, and the setter calls skip
 * them. A failed load returns false with the error text.
 */
#include "module.h"

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>

#if defined(_WIN32)
#  include <windows.h>

#  include "utf8_wide.h"
#else
#  if defined(__GLIBC__)
#    include <malloc.h>
#  endif
#endif

namespace {

#if defined(_WIN32)
std::filesystem::path from_utf8(const std::string &path)
{
    return std::filesystem::path(ae_utf8_to_wide(path));
}

// GetProcAddress does not search a module's imports: libavutil is the DLL the module loaded beside itself.
void *avutil_symbol(const audioextract::module &, const char *name)
{
    // Majors 56 to 70 are tried in order and the first one loaded is used, even if GetProcAddress
    // then finds no such name there.
    for (int major = 56; major <= 70; ++major) {
        std::wstring dll = L"avutil-" + std::to_wstring(major) + L".dll";
        if (HMODULE m = GetModuleHandleW(dll.c_str()))
            return reinterpret_cast<void *>(GetProcAddress(m, name));
    }
    return nullptr;
}
#else
std::filesystem::path from_utf8(const std::string &path)
{
    return std::filesystem::path(path);
}

// dlsym on the module's handle searches the libraries it depends on: its libavutil, whichever that is.
void *avutil_symbol(const audioextract::module &m, const char *name)
{
    return m.symbol(name);
}
#endif

// Every module loaded is held for good: never released, so never unloaded.
const audioextract::module *hold(audioextract::module m)
{
    static std::mutex lock;
    // Because the deque is never deleted, it outlives static destruction, and growing at the back
    // leaves earlier elements in place, so returned pointers stay valid.
    static auto *held = new std::deque<audioextract::module>();  // reachable, never destroyed
    std::lock_guard<std::mutex> guard(lock);
    return &held->emplace_back(std::move(m));
}

template <class F>
F avutil(const audioextract::module &m, const char *name)
{
    return reinterpret_cast<F>(avutil_symbol(m, name));
}

}  // namespace

bool ae_module_open(ae_module *m, const std::string &path, std::string *error)
{
    try {
        const audioextract::module *lib = hold(audioextract::module(from_utf8(path)));
        ae_module c;
        // This fills the eight calls in the base part; the FFmpeg setters below start null.
        static_cast<audioextract::calls &>(c) = lib->table();
        c.av_max_alloc = avutil<decltype(c.av_max_alloc)>(*lib, "av_max_alloc");
        c.av_log_set_level = avutil<decltype(c.av_log_set_level)>(*lib, "av_log_set_level");
        c.av_log_set_callback = avutil<decltype(c.av_log_set_callback)>(*lib, "av_log_set_callback");
        c.av_log_default_callback = avutil<decltype(c.av_log_default_callback)>(*lib, "av_log_default_callback");
        c.av_log_format_line2 = avutil<decltype(c.av_log_format_line2)>(*lib, "av_log_format_line2");
        *m = c;
        return true;
    } catch (const audioextract::error &e) {
        // The load prefix is stripped: "cannot load the module: it lacks audioextract_free"
        // becomes "it lacks audioextract_free"; any other text passes whole.
        const std::string text = e.what(), prefix = "cannot load the module: ";
        *error = text.rfind(prefix, 0) == 0 ? text.substr(prefix.size()) : text;
        return false;
    }
}

void ae_module_settings(const ae_module &m, size_t max_alloc, int log_level)
{
    if (m.av_max_alloc)
        m.av_max_alloc(max_alloc);
    if (m.av_log_set_level)
        m.av_log_set_level(log_level);
}

void ae_module_drop_log(const ae_module &m)
{
    if (m.av_log_set_callback)
        m.av_log_set_callback(nullptr);
}

void ae_module_tune_malloc()
{
#if defined(__GLIBC__)
    if (!std::getenv("MALLOC_MMAP_THRESHOLD_"))
        mallopt(M_MMAP_THRESHOLD, 1 << 20);
    if (!std::getenv("MALLOC_TRIM_THRESHOLD_"))
        mallopt(M_TRIM_THRESHOLD, 8 << 20);
#endif
}
