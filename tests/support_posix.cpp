// The parts of the test support that need a POSIX system: running ffprobe (the oracle), FIFOs fed from a
// thread, finding a thread blocked in a read, and the process's threads and descriptors counted from /proc.
#include "support.h"

#include <gtest/gtest.h>

#include "audioextract.h"
#include "rules/address_class.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <filesystem>

namespace fs = std::filesystem;

namespace ae_test {

namespace {

// Wraps the argument in single quotes, where the shell takes every byte literally; an embedded
// quote becomes '\'' (close, escaped quote, reopen), so "it's" becomes 'it'\''s'.
std::string shell_quote(const std::string &s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

}  // namespace

// popen runs the command through /bin/sh; only standard output is captured, and standard error
// goes to the test's own. A missing ffprobe does not fail here: it shows as the shell's exit
// status 127.
std::string ffprobe(const std::vector<std::string> &args, int *status)
{
    std::string cmd = "ffprobe";
    for (const std::string &a : args)
        cmd += " " + shell_quote(a);
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) {
        ADD_FAILURE() << "cannot run " << cmd;
        return out;
    }
    std::array<char, 65536> buf{};
    size_t n;
    // Reads until end of file, which comes once ffprobe exits or closes its output; pclose then
    // reaps it.
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0)
        out.append(buf.data(), n);
    int st = pclose(p);
    if (status)
        *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

namespace {

// Counts entries until the end or the first error; a directory that cannot be opened gives 0.
size_t count_entries(const char *dir)
{
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

// The descriptors of this process open on `path`.
std::vector<int> fds_on(const std::string &path)
{
    std::vector<int> fds;
    std::error_code ec;
    // /proc/self/fd links hold resolved absolute paths, so the FIFO's path is resolved the same
    // way before comparing.
    const auto want = fs::weakly_canonical(path, ec);
    for (const auto &e : fs::directory_iterator("/proc/self/fd", ec)) {
        std::error_code ec2;
        // A descriptor closed between listing and reading fails into ec2 and is skipped.
        if (fs::read_symlink(e.path(), ec2) == want)
            fds.push_back(std::stoi(e.path().filename().string()));
    }
    return fds;
}

}  // namespace

fs::path os_path(const std::string &utf8)
{
    // POSIX calls take the UTF-8 bytes as they are, at any length.
    return utf8;
}

std::vector<std::string> list_dir(const std::string &dir)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(dir, ec))
        names.push_back(e.path().filename().string());
    // Sorted so that results do not depend on the order the directory lists them in.
    std::sort(names.begin(), names.end());
    return names;
}

void remove_tree(const std::string &path)
{
    fs::remove_all(path);
}

size_t count_threads()
{
    return count_entries("/proc/self/task");
}

size_t count_open_files()
{
    return count_entries("/proc/self/fd");
}

// A thread of this process sits in a read(2) of the FIFO.
bool wait_blocked_in_read(const slow_feeder &feed, int32_t, std::chrono::milliseconds limit)
{
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        // The worker waits in poll() for the pipe (one descriptor, its 50 ms slice), or in a read of it.
        char polling[32];
        std::snprintf(polling, sizeof polling, "%d ", static_cast<int>(SYS_poll));
        for (int fd : fds_on(feed.path())) {
            char reading[32];
            std::snprintf(reading, sizeof reading, "%d 0x%x ", static_cast<int>(SYS_read), fd);
            std::error_code ec;
            for (const auto &task : fs::directory_iterator("/proc/self/task", ec)) {
                const std::string call = read_file((task.path() / "syscall").string());
                if (call.rfind(reading, 0) == 0 ||
                    (call.rfind(polling, 0) == 0 && call.find(" 0x1 0x32 ") != std::string::npos))
                    return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// A FIFO left from an earlier run is unlinked first, so mkfifo does not fail on an existing name;
// first is clamped to the file's size.
slow_feeder::slow_feeder(const std::string &name, const std::string &source, size_t first)
    : path_(name), data_(read_file(source)), first_(std::min(first, data_.size()))
{
    ::unlink(path_.c_str());
    if (mkfifo(path_.c_str(), 0600) != 0)
        ADD_FAILURE() << "mkfifo " << path_;
    std::signal(SIGPIPE, SIG_IGN);  // a reader that goes away shows as EPIPE
    thread_ = std::thread([this] { feed(); });
}

void slow_feeder::feed()
{
    // Wait for the worker to open the input, without blocking, so the feeder can be dropped unused.
    int fd = -1;
    // A non-blocking open for writing fails while nobody has the FIFO open for reading, so the
    // thread retries each millisecond until the worker opens it or the destructor sets stop_.
    while (fd < 0 && !stop_) {
        fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (fd < 0)
        return;
    // Back to blocking writes, so each write waits until the reader drains the pipe.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    auto put = [fd](const char *p, size_t n) {
        while (n > 0) {
            ssize_t w = ::write(fd, p, n);
            // An error (EPIPE once the reader closes) or a zero write abandons the remaining
            // bytes.
            if (w <= 0)
                return;
            p += w;
            n -= static_cast<size_t>(w);
        }
    };
    put(data_.data(), first_);
    // Set once the first bytes are in the pipe, not necessarily read.
    first_done_ = true;
    while (!go_ && !stop_)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    put(data_.data() + first_, data_.size() - first_);
    ::close(fd);
}

slow_feeder::~slow_feeder()
{
    // go_ frees a thread held after the first bytes, and stop_ ends a wait for a reader; the FIFO
    // is unlinked only after the thread has finished.
    stop_ = true;
    go_ = true;
    if (thread_.joinable())
        thread_.join();
    ::unlink(path_.c_str());
}

const bool kPipeWaitsSeeCancel = true;

std::vector<std::string> other_spellings(const std::string &)
{
    return {};
}

std::vector<std::string> machine_addresses()
{
    std::vector<std::string> found;
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return found;
    for (const ifaddrs *a = list; a; a = a->ifa_next) {
        // Only IPv4 interfaces that are up and not loopback count.
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || (a->ifa_flags & IFF_LOOPBACK) ||
            !(a->ifa_flags & IFF_UP))
            continue;
        char text[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(a->ifa_addr)->sin_addr, text, sizeof text))
            found.emplace_back(text);
    }
    freeifaddrs(list);
    return found;
}

std::string machine_private_address()
{
    std::string found;
    for (const std::string &a : machine_addresses()) {
        ae_address_class cls{};
        // The library classifies URLs, so each address is wrapped in one; the last private address
        // listed wins.
        if (ae_url_address_class(("http://" + a + "/").c_str(), &cls) && cls == ae_address_class::private_network)
            found = a;
    }
    return found;
}

bool make_fifo(const std::string &path)
{
    return mkfifo(path.c_str(), 0600) == 0;
}

std::optional<file_access> access_of(const std::string &path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return std::nullopt;
    // The file type bits are masked off, so the mode can go back through chmod.
    return file_access{st.st_mode & 07777u, st.st_uid, st.st_gid};
}

void set_access(const std::string &path, const file_access &a)
{
    // chown comes first because it can clear the setuid and setgid bits; the chmod after it
    // restores them.
    EXPECT_EQ(chown(path.c_str(), a.uid, a.gid), 0) << path;
    EXPECT_EQ(chmod(path.c_str(), a.mode), 0) << path;
}

std::optional<int> run_unprivileged(const std::function<int()> &fn)
{
    if (geteuid() != 0)
        return std::nullopt;
    const pid_t pid = fork();
    if (pid == 0) {
        const uid_t nobody = 65534;
        // Groups, then gid, then uid: once the uid is dropped, the gid can no longer be changed.
        // 125 reports a failed drop, and _exit skips the child's exit handlers.
        _exit(setgroups(0, nullptr) == 0 && setgid(nobody) == 0 && setuid(nobody) == 0 ? fn() : 125);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

}  // namespace ae_test
