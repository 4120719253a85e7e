// The little the library needs from the operating system, behind one interface so that callers carry no
// #ifdef: one implementation file per platform, chosen by the build. Paths are UTF-8 on every platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// A thread as the platform names it (a pthread_t, a HANDLE), kept in the thread's record.
using ae_os_handle = uintptr_t;

// A thread's record: routine(arg) runs on it; the record outlives the thread (the join reads it).
struct ae_thread {
    ae_os_handle handle;
    void (*routine)(void *arg);
    void *arg;
};

// Starts t's routine on t's arg on a new thread with default attributes, through the platform's entry
// routine (ae_tramp), and stores its handle in t. False if no thread could be created.
bool ae_thread_create(ae_thread *t);

// Waits, without a time limit, for t's thread to end, then releases its handle.
void ae_thread_join_close(ae_thread *t);

// Which file a path or an open descriptor is: the same identity means the same file, whatever the names.
struct ae_file_id {
    uint64_t volume;
    uint64_t index;
    bool operator==(const ae_file_id &) const = default;
};

// too_long: a name (or one of its parts) longer than the system takes.
enum class ae_path_kind { missing, regular, folder, too_long, other };

// What is at path, following symbolic links; *id is filled for an existing path.
ae_path_kind ae_path_stat(const char *path, ae_file_id *id);

// Identity and kind of an open descriptor.
bool ae_fd_stat(int fd, ae_file_id *id, bool *regular);

// File descriptors. The read-only open never creates and refuses a directory, and never waits: a FIFO
// with no writer opens at once (its reads then wait in ae_wait_readable, where an interrupt reaches
// them). The exclusive create fails if the path exists. Both return -1 on failure, with errno saying
// why. Reads and writes return the byte count, 0 at the end, -1 on error; a read returns AE_WOULD_BLOCK
// when a FIFO or pipe has nothing yet.
constexpr int64_t AE_WOULD_BLOCK = -2;
int ae_open_read(const char *path);
int ae_create_exclusive(const char *path);
int64_t ae_read(int fd, void *buf, size_t n);
// A read at offset of a regular file: one call where the system has one (pread), so that a reader that
// moves about pays no separate seek; the file position is then left as it was.
int64_t ae_read_at(int fd, void *buf, size_t n, int64_t offset);
int64_t ae_write(int fd, const void *buf, size_t n);
int64_t ae_seek(int fd, int64_t offset, int whence);  // whence as for lseek; the new position or -1
int64_t ae_fd_size(int fd);                           // -1 if unknown
int ae_close(int fd);                                 // 0, or -1 when buffered data could not be stored

// A name under which FFmpeg's own file reader opens the very file fd holds, whatever becomes of the path it
// was opened by while fd stays open: /proc/self/fd/N where the system has it (Linux); on Windows the full
// path, whose file cannot be replaced, renamed or removed while fd (opened without delete sharing) holds
// it. False where there is no such name.
bool ae_held_file_name(int fd, const char *path, std::string *name);

// Waits up to timeout_ms for a FIFO or pipe to have data or reach its end; false when the time passed.
// Where reads of such files block anyway (Windows), returns true at once.
bool ae_wait_readable(int fd, int timeout_ms);

// Tells the kernel the file will be read from front to back (a no-op where there is no such hint).
void ae_advise_sequential(int fd);

// Asks the kernel to start reading [pos, pos + len) into its cache now, without waiting for it (a no-op
// where there is no such hint).
void ae_advise_willneed(int fd, int64_t pos, int64_t len);

// Renames from onto to, replacing a file already at to, as one step. False on failure. Where another
// process holds `to` open for a moment (Windows refuses a rename then), the rename is retried briefly.
bool ae_rename_replace(const char *from, const char *to);

// Whether a rename onto the existing file at path would be refused although its directory can be written
// to: a sticky directory where this process owns neither the file nor the directory, a read-only file on
// Windows.
bool ae_replace_refused(const char *path);

// Gives the new file open at fd what the existing file at `like` grants: its permission bits, and its owner
// and group where this process may set them (a root host keeps a user's file the user's). Best effort.
void ae_take_access_of(int fd, const char *like);

// The length of the folder part of a path, its last separator included ("a/b/" of "a/b/c"; 0 for "c").
// Windows paths may separate with '\\' as well as '/'.
size_t ae_folder_length(const char *path);

// Whether a path is absolute ("/x"; on Windows also "C:\\x", "C:/x" and "\\\\server\\x").
bool ae_is_absolute(const char *path);

// Deletes the file at path; a failure is ignored.
void ae_file_remove(const char *path);

// Whether a host name resolves to an address (a name that cannot is told apart from other network failures).
// True where that cannot be asked.
bool ae_host_resolves(const char *host);

// An IP address: its family (4 or 6) and its bytes (4 or 16 of them), in network order.
struct ae_ip_address {
    int family = 0;
    uint8_t bytes[16] = {};
};

// Up to cap of the addresses host (a name or an address literal) resolves to; the count, or -1 when it does
// not resolve (or, where the library reads no network, cannot be asked).
int ae_host_addresses(const char *host, ae_ip_address *out, int cap);

// Follows symbolic links at path to the name writing through it would reach (a link whose target does not
// exist yet included), into out. False if that name does not fit or the links loop.
bool ae_follow_links(const char *path, char *out, size_t cap);

// A number that differs between calls and between processes, for naming temporary files.
uint64_t ae_unique_number();

// This machine's name as the system gives it ("" when it has none; on Windows its ASCII characters only),
// this process's id, and whether a process of that id runs on this machine.
std::string ae_machine_name();
// Everything that tells whose process ids this process's are: the machine's whole name and, where the
// system has them, its boot and the process-id namespace (containers share host names and ids).
const std::string &ae_host_identity();

// Has fn run in the child of every fork() of this process (where the system forks); true when arranged.
bool ae_at_fork_child(void (*fn)());
// Has fn run when the process exits, or the module is unloaded before any session started, while the
// module's code is still mapped. Windows gives no such moment (a DLL's detach runs under the loader lock,
// where joining a thread would deadlock): fn is not run there.
bool ae_at_unload(void (*fn)());
// Keeps the module loaded until the process exits, whatever the host unloads: called when a session starts,
// so that no worker ever runs in unmapped code. (Ending the workers inside an unload instead would wait on
// them under the loader's lock, which a worker may need: iconv, for one, loads its converters.)
void ae_pin_module();
uint64_t ae_process_id();
bool ae_process_alive(uint64_t pid);

// Calls fn with the name of each entry of a folder ("" is the current one); nothing when it cannot be read.
void ae_list_folder(const std::string &folder, const std::function<void(const char *name)> &fn);
