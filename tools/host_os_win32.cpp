/*
 * Implements the host's operating-system calls for Windows. Paths and arguments stay UTF-8 outside
 * this file and are converted to wide strings only at each Windows call; narrow converts wide text
 * back. Two paths are the same file when a handle opened on each gives the same volume serial and
 * file index. The module is looked for beside the executable only. Console events arrive on a
 * handler thread, which counts them and calls the registered callback once.
 */
#include "host_os.h"
#include "utf8_wide.h"

#include <windows.h>
#include <shellapi.h>

#include <io.h>

#include <atomic>
#include <cstdio>

const char *const kModuleFile = "belmarun-audioextract.dll";

namespace {

std::wstring wide(const std::string &utf8)
{
    return ae_utf8_to_wide(utf8);
}

std::string narrow(const std::wstring &w)
{
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
    // n counts the terminating null, so the string is one character longer than the text and the
    // resize below drops it; when conversion fails, the one-character string shrinks to empty.
    std::string s(n > 0 ? static_cast<size_t>(n) : 1, '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, s.data(), n, nullptr, nullptr);
    s.resize(s.size() - 1);
    return s;
}

bool file_id(const std::string &path, BY_HANDLE_FILE_INFORMATION *info)
{
    // Access 0 asks only for the file's identity, and backup semantics lets the call open
    // directories too; sharing every mode lets it open files that others hold open.
    HANDLE h = CreateFileW(wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    const bool ok = GetFileInformationByHandle(h, info) != 0;
    CloseHandle(h);
    return ok;
}

}  // namespace

std::vector<std::string> host_args(int, char **)
{
    // Text printed by the host is UTF-8, as the paths it names are.
    SetConsoleOutputCP(CP_UTF8);
    int argc = 0;
    wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i)
        args.push_back(narrow(argv[i]));
    LocalFree(argv);
    return args;
}

std::filesystem::path host_path(const std::string &utf8)
{
    return std::filesystem::path(wide(utf8));
}

std::string host_utf8(const std::filesystem::path &path)
{
    return narrow(path.wstring());
}

std::string host_dir()
{
    // 32768 wide characters fit the longest extended-length path, so the module name is not cut
    // short.
    std::wstring buf(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    buf.resize(n);
    return narrow(buf.substr(0, buf.find_last_of(L"\\/")));
}

std::vector<std::string> host_module_places()
{
    return {host_dir() + "/" + kModuleFile};
}

bool host_same_file(const std::string &a, const std::string &b)
{
    BY_HANDLE_FILE_INFORMATION ia{}, ib{};
    return file_id(a, &ia) && file_id(b, &ib) && ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
           ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
}

bool host_exists(const std::string &path)
{
    return GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool host_stderr_is_terminal()
{
    return _isatty(_fileno(stderr)) != 0;
}

namespace {

void (*g_first)() = nullptr;
std::atomic<int> g_presses{0};

// Runs on a thread of its own. The first Ctrl-C asks for a clean stop; returning FALSE for a second one
// lets Windows end the process at once.
BOOL WINAPI on_console(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
        return FALSE;
    // fetch_add returns the count before this event, so only the first event reaches g_first, and
    // every later one returns FALSE.
    if (g_presses.fetch_add(1) > 0)
        return FALSE;
    g_first();
    return TRUE;
}

}  // namespace

void host_on_interrupt(void (*first)())
{
    g_first = first;
    SetConsoleCtrlHandler(on_console, TRUE);
}
