// The built module as a host sees it: loaded at run time, the eight calls found by their plain names,
// and nothing else exported.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "audioextract.h"

namespace {

const char *const kCalls[] = {"audioextract_probe",    "audioextract_start",  "audioextract_status",
                              "audioextract_progress", "audioextract_result", "audioextract_cancel",
                              "audioextract_free",     "audioextract_version"};

TEST(Module, LoadsAndResolvesTheEightCalls)
{
    // NODELETE keeps the module's FFmpeg dependencies mapped after dlclose: unmapped, their one-time global
    // tables would look leaked to LeakSanitizer, with no symbols left to tell whose they were.
    void *lib = dlopen(AE_MODULE_PATH, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const char *name : kCalls)
        EXPECT_NE(dlsym(lib, name), nullptr) << name;

    auto version = reinterpret_cast<decltype(&audioextract_version)>(dlsym(lib, "audioextract_version"));
    EXPECT_EQ(std::string(version()).rfind(AE_EXPECTED_VERSION " (libavformat ", 0), 0u);

    // One extraction through the loaded module, end to end.
    auto start = reinterpret_cast<decltype(&audioextract_start)>(dlsym(lib, "audioextract_start"));
    auto status = reinterpret_cast<decltype(&audioextract_status)>(dlsym(lib, "audioextract_status"));
    auto free_ = reinterpret_cast<decltype(&audioextract_free)>(dlsym(lib, "audioextract_free"));
    const char *media = std::getenv("AE_MEDIA_DIR");
    ASSERT_NE(media, nullptr);
    const std::string in = std::string(media) + "/wav.wav", out = "module_test_out.wav";
    const int32_t id = start(in.c_str(), out.c_str(), -1);
    ASSERT_EQ(id, 0);
    int st = status(id);
    for (int i = 0; i < 30000 && st < AE_STATE_DONE; ++i, st = status(id))
        usleep(1000);
    EXPECT_EQ(st, AE_STATE_DONE);
    free_(id);
    std::remove(out.c_str());
    EXPECT_EQ(dlclose(lib), 0);
}

// In a child process: loads the module, starts a copy of a long file and one from a FIFO nobody writes to,
// waits until both run, and unloads the module. 0 when the copies run on safely: the module stays mapped.
int unload_while_copying(const std::string &media, const std::string &dir, const std::string &fifo)
{
    void *lib = dlopen(AE_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!lib)
        return 1;
    auto start = reinterpret_cast<decltype(&audioextract_start)>(dlsym(lib, "audioextract_start"));
    auto status = reinterpret_cast<decltype(&audioextract_status)>(dlsym(lib, "audioextract_status"));
    const int32_t ids[] = {start((media + "/ts_long.ts").c_str(), (dir + "/long.mka").c_str(), -1),
                           start(fifo.c_str(), (dir + "/fifo.mka").c_str(), -1)};
    for (const int32_t id : ids) {
        if (id < 0)
            return 2;
        for (int i = 0; i < 30000 && status(id) == AE_STATE_PENDING; ++i)
            usleep(1000);
        if (status(id) != AE_STATE_RUNNING && id == ids[1])
            return 3;  // the FIFO copy cannot end before a writer comes
    }
    dlclose(lib);
    // Still mapped (a session pinned it), so the calls found before still work: the FIFO copy runs on.
    return status(ids[1]) == AE_STATE_RUNNING ? 0 : 4;
}

// A plugin host unloads the module while copies run: they run on, in code that stays mapped, instead of
// crashing the host; when the host then exits, they are cancelled and joined and leave no file. In a
// child, so that a crash fails this test and only this test.
TEST(Module, UnloadingWithCopiesRunningIsSafe)
{
    if (void *loaded = dlopen(AE_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD)) {
        dlclose(loaded);
        GTEST_SKIP() << "the module is loaded in this process already (and kept): run this test on its own";
    }
    const char *media = std::getenv("AE_MEDIA_DIR");
    ASSERT_NE(media, nullptr);
    char dir[] = "/tmp/ae-unload-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string fifo = std::string(dir) + "/in.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int step = unload_while_copying(media, dir, fifo);
        if (step != 0)
            _exit(step);
        std::exit(0);  // as a host ends: the exit handlers run
    }
    int how = 0;
    // A hang guard only (a deadlocked unload never ends): the child ends within a second when all is well.
    pid_t ended = 0;
    for (int i = 0; i < 60000 && (ended = waitpid(child, &how, WNOHANG)) == 0; ++i)
        usleep(1000);
    if (ended == 0) {
        kill(child, SIGKILL);
        waitpid(child, &how, 0);
        FAIL() << "the host hung";
    }
    ASSERT_EQ(ended, child);
    EXPECT_FALSE(WIFSIGNALED(how)) << "the host died of signal " << WTERMSIG(how);
    EXPECT_TRUE(WIFEXITED(how) && WEXITSTATUS(how) == 0) << "the child's step " << WEXITSTATUS(how) << " failed";
    std::set<std::string> left;
    if (DIR *d = opendir(dir)) {
        while (const dirent *e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                left.insert(e->d_name);
        closedir(d);
    }
    EXPECT_EQ(left, std::set<std::string>{"in.fifo"});
    for (const std::string &name : left)
        std::remove((std::string(dir) + "/" + name).c_str());
    rmdir(dir);
}

// The FFmpeg the module carries is its own and keeps quiet: damaged files probed and copied through the
// module leave nothing on the host's standard error. In a child, whose standard error is a file.
TEST(Module, ItsOwnFFmpegLeavesStderrAlone)
{
    if (!AE_OWN_FFMPEG)
        GTEST_SKIP() << "the module runs on the system's FFmpeg, whose log is the host's to set";
    const char *media = std::getenv("AE_MEDIA_DIR");
    ASSERT_NE(media, nullptr);
    char dir[] = "/tmp/ae-quiet-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string err = std::string(dir) + "/stderr.txt", truncated = std::string(dir) + "/cut.mp4";
    {  // an MP4 cut before its index: "moov atom not found"
        std::ifstream whole(std::string(media) + "/mp4_aac.mp4", std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(whole)), std::istreambuf_iterator<char>());
        std::ofstream(truncated, std::ios::binary) << bytes.substr(0, bytes.size() / 3);
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || dup2(fd, 2) < 0)
            _exit(1);
        void *lib = dlopen(AE_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
        if (!lib)
            _exit(2);
        auto probe = reinterpret_cast<decltype(&audioextract_probe)>(dlsym(lib, "audioextract_probe"));
        auto start = reinterpret_cast<decltype(&audioextract_start)>(dlsym(lib, "audioextract_start"));
        auto status = reinterpret_cast<decltype(&audioextract_status)>(dlsym(lib, "audioextract_status"));
        auto free_ = reinterpret_cast<decltype(&audioextract_free)>(dlsym(lib, "audioextract_free"));
        const std::string inputs[] = {std::string(media) + "/mkv_damaged.mkv", std::string(media) + "/ts_damaged.ts",
                                      truncated};
        for (const std::string &in : inputs) {
            probe(in.c_str());
            const int32_t id = start(in.c_str(), (std::string(dir) + "/out.mka").c_str(), -1);
            for (int i = 0; id >= 0 && i < 60000 && status(id) < AE_STATE_DONE; ++i)
                usleep(1000);
            free_(id);
            std::remove((std::string(dir) + "/out.mka").c_str());
        }
        _exit(0);
    }
    int how = 0;
    ASSERT_EQ(waitpid(child, &how, 0), child);
    EXPECT_TRUE(WIFEXITED(how) && WEXITSTATUS(how) == 0);
    std::ifstream logged(err);
    const std::string text((std::istreambuf_iterator<char>(logged)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "");
    std::remove(err.c_str());
    std::remove(truncated.c_str());
    rmdir(dir);
}

TEST(Module, ExportsNothingButTheEightCalls)
{
    FILE *p = popen("nm -D --defined-only '" AE_MODULE_PATH "'", "r");
    ASSERT_NE(p, nullptr);
    std::set<std::string> exported;
    char line[512];
    while (fgets(line, sizeof line, p)) {
        char addr[64], type[8], name[400];
        if (sscanf(line, "%63s %7s %399s", addr, type, name) == 3)
            exported.insert(name);
    }
    ASSERT_EQ(pclose(p), 0);
    EXPECT_EQ(exported, std::set<std::string>(std::begin(kCalls), std::end(kCalls)));
}

}  // namespace
