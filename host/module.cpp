#include "module.h"

#include <cstdlib>

#if defined(_WIN32)
#  include <windows.h>

#  include "utf8_wide.h"
#else
#  include <dlfcn.h>
#  if defined(__GLIBC__)
#    include <malloc.h>
#  endif
#endif

namespace {

#if defined(_WIN32)
void *open_module(const std::string &path, std::string *error)
{
    std::wstring w = ae_utf8_to_wide(path);
    HMODULE m = nullptr;
    if (w.find_first_of(L"\\/") == std::wstring::npos) {
        m = w.empty() ? nullptr : LoadLibraryW(w.c_str());  // a system-wide install
    } else {
        // Another FFmpeg of the same DLL names is common on desktops: the module's own folder is searched for
        // its DLLs, which the flag allows only for a full path.
        std::wstring full(GetFullPathNameW(w.c_str(), 0, nullptr, nullptr), L'\0');
        DWORD n = full.empty() ? 0 : GetFullPathNameW(w.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (n > 0 && n < full.size())
            m = LoadLibraryExW(full.c_str(), nullptr,
                               LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    }
    if (!m)
        *error = "LoadLibrary failed with error " + std::to_string(GetLastError());
    return reinterpret_cast<void *>(m);
}

void *symbol(void *module, const char *name)
{
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(module), name));
}

// GetProcAddress does not search a module's imports: libavutil is the DLL the module loaded beside itself.
void *avutil_symbol(void *, const char *name)
{
    for (int major = 56; major <= 70; ++major) {
        std::wstring dll = L"avutil-" + std::to_wstring(major) + L".dll";
        if (HMODULE m = GetModuleHandleW(dll.c_str()))
            return reinterpret_cast<void *>(GetProcAddress(m, name));
    }
    return nullptr;
}
#else
void *open_module(const std::string &path, std::string *error)
{
    // Lazy: of the many symbols a system FFmpeg's libraries bind, a copy uses few, and binding them all first
    // costs a host's start more than the copy.
    void *m = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!m)
        *error = dlerror();
    return m;
}

void *symbol(void *module, const char *name)
{
    return dlsym(module, name);
}

// dlsym on the module's handle searches the libraries it depends on: its libavutil, whichever that is.
void *avutil_symbol(void *module, const char *name)
{
    return dlsym(module, name);
}
#endif

template <class F>
bool resolve(void *module, const char *name, F *fn, std::string *error)
{
    *fn = reinterpret_cast<F>(symbol(module, name));
    if (!*fn)
        *error = std::string("the module lacks ") + name;
    return *fn != nullptr;
}

}  // namespace

bool ae_module_open(ae_module *m, const std::string &path, std::string *error)
{
    void *lib = open_module(path, error);
    if (!lib)
        return false;
    ae_module c;
    if (!(resolve(lib, "audioextract_probe", &c.probe, error) && resolve(lib, "audioextract_start", &c.start, error) &&
          resolve(lib, "audioextract_status", &c.status, error) &&
          resolve(lib, "audioextract_progress", &c.progress, error) &&
          resolve(lib, "audioextract_result", &c.result, error) &&
          resolve(lib, "audioextract_cancel", &c.cancel, error) && resolve(lib, "audioextract_free", &c.free, error) &&
          resolve(lib, "audioextract_version", &c.version, error)))
        return false;
    c.av_max_alloc = reinterpret_cast<void (*)(size_t)>(avutil_symbol(lib, "av_max_alloc"));
    c.av_log_set_level = reinterpret_cast<void (*)(int)>(avutil_symbol(lib, "av_log_set_level"));
    c.av_log_set_callback =
        reinterpret_cast<decltype(c.av_log_set_callback)>(avutil_symbol(lib, "av_log_set_callback"));
    c.av_log_default_callback =
        reinterpret_cast<decltype(c.av_log_default_callback)>(avutil_symbol(lib, "av_log_default_callback"));
    c.av_log_format_line2 =
        reinterpret_cast<decltype(c.av_log_format_line2)>(avutil_symbol(lib, "av_log_format_line2"));
    *m = c;
    return true;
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
