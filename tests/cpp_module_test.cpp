// The C++ header in a plugin host: the module loaded at run time (nothing linked to it), sessions, the queue
// and the typed probe on top, and the module released when the last handle and session are gone.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "audioextract_json.hpp"

namespace ae = audioextract;
namespace fs = std::filesystem;

namespace {

std::string media(const std::string &name)
{
    return std::string(std::getenv("AE_MEDIA_DIR")) + "/" + name;
}

fs::path scratch_dir()
{
    const auto *t = ::testing::UnitTest::GetInstance()->current_test_info();
    const fs::path dir = fs::current_path() / "scratch" / (std::string("CppModule_") + t->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

bool is_mapped()
{
    void *again = dlopen(AE_MODULE_PATH, RTLD_LAZY | RTLD_NOLOAD);
    if (again)
        dlclose(again);
    return again != nullptr;
}

// The module is loaded by the first handle, shared by its copies, and unloaded with the last one. In a child,
// which ends with _exit: this process's FFmpeg, once unloaded, must not be looked at by exit handlers.
TEST(CppModule, LoadsOnceAndUnloadsWithTheLastHandle)
{
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int failed = is_mapped() ? 1 : 0;
        {
            std::optional<ae::module> kept;
            {
                ae::module m{fs::path(AE_MODULE_PATH)};
                kept = m;
                failed |= m.version().rfind(AE_EXPECTED_VERSION, 0) == 0 ? 0 : 2;
                failed |= m.probe_text(media("wav.wav")).find("\"ok\":true") != std::string::npos ? 0 : 4;
                failed |= m.symbol("audioextract_free") != nullptr ? 0 : 8;
            }
            failed |= is_mapped() ? 0 : 16;  // a copy of the handle still holds it
        }
        failed |= is_mapped() ? 32 : 0;
        _exit(failed);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended on signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "bits: 1 mapped before, 2 version, 4 probe, 8 symbol, 16 released "
                                         "early, 32 still mapped after the last handle";
}

// Sessions, the queue and the typed probe work the same over a loaded module; a session keeps its module
// loaded after the host's handle is gone.
TEST(CppModule, SessionsQueuesAndProbesRunOverTheLoadedModule)
{
    const fs::path dir = scratch_dir();
    std::optional<ae::session> outlives;
    {
        ae::module m{fs::path(AE_MODULE_PATH)};
        const ae::media_info info = ae::probe(m, media("mp4_two.mp4"));
        ASSERT_EQ(info.audio_streams.size(), 2u);
        EXPECT_EQ(info.audio_streams[1].codec, "ac3");
        const ae::media_info shown = ae::probe(m, media("hls_muxed/master.m3u8"));  // the same audio twice
        ASSERT_EQ(shown.audio_streams.size(), 2u);
        EXPECT_EQ(shown.audio_streams[0].same_audio_as, std::vector<int>{3});
        EXPECT_GT(shown.audio_streams[1].variant_bandwidth, shown.audio_streams[0].variant_bandwidth);
        outlives.emplace(m, fs::path(media("mp4_two.mp4")), dir / "two.ac3", info.audio_streams[1].index);

        ae::queue q(m);
        for (int i = 0; i < AE_MAX_SESSIONS + 2; ++i)
            q.add(fs::path(media("wav.wav")), dir / ("w" + std::to_string(i) + ".wav"));
        const auto outcomes = q.run();  // one session is held by the host: the queue waits for the other three
        ASSERT_EQ(outcomes.size(), size_t{AE_MAX_SESSIONS + 2});
        for (const auto &o : outcomes)
            EXPECT_EQ(o.ended, ae::state::done) << o.error;
    }
    const ae::extraction x = ae::result(*outlives);
    EXPECT_EQ(x.codec, "ac3");
    EXPECT_GT(x.out_size_bytes, 0);
    EXPECT_EQ(fs::file_size(dir / "two.ac3"), static_cast<uintmax_t>(x.out_size_bytes));
    outlives.reset();
    EXPECT_EQ(fs::file_size(dir / "w5.wav"), fs::file_size(dir / "w0.wav"));
}

// What cannot be loaded, or a handle that holds nothing, throws the library's error at once.
TEST(CppModule, WhatCannotBeLoadedThrowsItsOwnError)
{
    // The row that loads the module unloads it again: NODELETE keeps its FFmpeg mapped, whose one-time global
    // tables would otherwise look leaked to LeakSanitizer, with no symbols left to tell whose they were.
    ASSERT_NE(dlopen(AE_MODULE_PATH, RTLD_LAZY | RTLD_NODELETE), nullptr) << dlerror();
    struct row {
        const char *what;
        std::function<void()> call;
        ae::category kind;
        const char *text;
    };
    const std::vector<row> rows = {
        {"a missing file", [] { ae::module m{fs::path("/nonexistent/audioextract.so")}; }, ae::category::other,
         "cannot load the module: "},
        {"a library without the calls", [] { ae::module m{fs::path("libm.so.6")}; }, ae::category::other,
         "cannot load the module: it lacks audioextract_probe"},
        {"a table with a hole", [] { ae::module m{ae::calls{}}; }, ae::category::usage,
         "the table of calls is incomplete"},
        {"a handle moved from",
         [] {
             ae::module m{fs::path(AE_MODULE_PATH)};
             ae::module n = std::move(m);
             (void)m.version();  // NOLINT(bugprone-use-after-move): the misuse under test
         },
         ae::category::usage, "the module handle was moved from"},
    };
    for (const row &r : rows) {
        try {
            r.call();
            ADD_FAILURE() << r.what << ": no error";
        } catch (const ae::error &e) {
            EXPECT_EQ(e.kind(), r.kind) << r.what;
            EXPECT_EQ(std::string(e.what()).rfind(r.text, 0), 0u) << r.what << ": " << e.what();
        }
    }
}

}  // namespace
