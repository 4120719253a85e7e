/* A plugin host unloads the library with FreeLibrary while two copies run, one of a long file and one held in
 * a read of a named pipe: the host goes on (the module keeps itself loaded once a session has started), the
 * pipe copy runs on, and the host then cancels and frees both through the calls it found before: nothing is
 * left. Usage:
 *   unload DLL LONG_FILE EMPTY_FOLDER
 * Exits 0 when all holds. */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

#include "audioextract.h"

typedef int32_t(AE_CALL *start_fn)(const char *, const char *, int32_t);
typedef int32_t(AE_CALL *status_fn)(int32_t);
typedef void(AE_CALL *session_fn)(int32_t);

static int fail(const char *what)
{
    fprintf(stderr, "unload: %s (error %lu)\n", what, GetLastError());
    return 1;
}

static char *utf8(const wchar_t *w)
{
    int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, NULL, 0, NULL, NULL);
    char *s = (char *)malloc((size_t)n);
    WideCharToMultiByte(CP_UTF8, 0, w, -1, s, n, NULL, NULL);
    return s;
}

/* GetProcAddress's pointer, to be converted to the call's own type. */
static void *look_up(HMODULE lib, const char *name)
{
    void *p = (void *)GetProcAddress(lib, name);
    if (!p)
        fprintf(stderr, "unload: no %s\n", name);
    return p;
}

/* How many names the folder holds besides "." and "..", and whether one of them is not `allowed`. */
static int others_in(const wchar_t *dir, const wchar_t *allowed)
{
    wchar_t pattern[MAX_PATH];
    WIN32_FIND_DATAW e;
    int n = 0;
    swprintf(pattern, MAX_PATH, L"%ls\\*", dir);
    HANDLE f = FindFirstFileW(pattern, &e);
    if (f == INVALID_HANDLE_VALUE)
        return 0;
    do {
        if (wcscmp(e.cFileName, L".") && wcscmp(e.cFileName, L"..") && (!allowed || wcscmp(e.cFileName, allowed))) {
            fwprintf(stderr, L"unload: left behind: %ls\n", e.cFileName);
            ++n;
        }
    } while (FindNextFileW(f, &e));
    FindClose(f);
    return n;
}

int wmain(int argc, wchar_t **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: unload DLL LONG_FILE EMPTY_FOLDER\n");
        return 2;
    }
    const wchar_t *dir = argv[3];
    HMODULE lib = LoadLibraryExW(argv[1], NULL, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (!lib)
        return fail("cannot load the library");
    start_fn start = (start_fn)look_up(lib, "audioextract_start");
    status_fn status = (status_fn)look_up(lib, "audioextract_status");
    session_fn cancel = (session_fn)look_up(lib, "audioextract_cancel");
    session_fn release = (session_fn)look_up(lib, "audioextract_free");
    if (!start || !status || !cancel || !release)
        return 1;

    /* Nobody writes to the pipe until the end: the copy from it waits in its read. */
    wchar_t pipe_name[128], long_out[MAX_PATH], pipe_out[MAX_PATH];
    swprintf(pipe_name, 128, L"\\\\.\\pipe\\audioextract-unload-%lu-in.mkv", GetCurrentProcessId());
    HANDLE pipe = CreateNamedPipeW(pipe_name, PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 0, 0, 0, NULL);
    if (pipe == INVALID_HANDLE_VALUE)
        return fail("cannot create the pipe");
    swprintf(long_out, MAX_PATH, L"%ls\\long.mka", dir);
    swprintf(pipe_out, MAX_PATH, L"%ls\\pipe.mka", dir);
    const int32_t ids[2] = {start(utf8(argv[2]), utf8(long_out), -1), start(utf8(pipe_name), utf8(pipe_out), -1)};
    if (ids[0] < 0 || ids[1] < 0)
        return fail("cannot start the copies");
    for (int i = 0; i < 3000 && (status(ids[0]) == AE_STATE_PENDING || status(ids[1]) == AE_STATE_PENDING); ++i)
        Sleep(10);
    if (status(ids[1]) != AE_STATE_RUNNING)
        return fail("the copy from the pipe is not running");

    if (!FreeLibrary(lib))
        return fail("FreeLibrary");
    if (!GetModuleHandleW(L"belmarun-audioextract.dll"))
        return fail("the library was unloaded with copies running");
    if (status(ids[1]) != AE_STATE_RUNNING)
        return fail("the copy from the pipe did not run on");

    cancel(ids[0]);
    cancel(ids[1]);
    CloseHandle(pipe); /* the read ends: the worker sees its cancel */
    const int32_t long_state = status(ids[0]);
    release(ids[0]);
    release(ids[1]);
    /* The long copy may have ended before its cancel: then its output is complete, and stays. */
    if (others_in(dir, long_state == AE_STATE_DONE ? L"long.mka" : NULL) != 0)
        return fail("a cancelled copy left a file");
    printf("unload: ok\n");
    return 0;
}
