// The C++ header, compiled as C++17: typed probe and result reports, sessions that free themselves (and
// cancel what still runs), waits with a time limit, and a queue that runs more copies than there are
// sessions.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "audioextract_json.hpp"

namespace ae = audioextract;
using namespace std::chrono_literals;

namespace {

// The suite's helpers need C++20: what these tests need of them, in C++17.
std::string media(const std::string &name)
{
    return std::string(std::getenv("AE_MEDIA_DIR")) + "/" + name;
}

class CppHeader : public ::testing::Test {
protected:
    std::string scratch_dir()
    {
        namespace fs = std::filesystem;
        const auto *t = ::testing::UnitTest::GetInstance()->current_test_info();
        const fs::path dir = fs::current_path() / "scratch" / (std::string("CppHeader_") + t->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        return dir.string();
    }
    void TearDown() override
    {
        for (int32_t id = 0; id < AE_MAX_SESSIONS; ++id)
            audioextract_free(id);
    }
};

TEST_F(CppHeader, ProbesIntoTypedReports)
{
    const ae::media_info m = ae::probe(media("mp4_two.mp4"));
    ASSERT_EQ(m.audio_streams.size(), 2u);
    EXPECT_EQ(m.audio_streams[0].codec, "aac");
    EXPECT_EQ(m.audio_streams[0].language, "eng");
    EXPECT_EQ(m.audio_streams[0].suggested_ext, "m4a");
    EXPECT_EQ(m.audio_streams[1].codec, "ac3");
    EXPECT_EQ(m.audio_streams[1].sample_rate, 44100);
    EXPECT_EQ(m.streams.size(), 3u);
    EXPECT_EQ(m.streams[0].type, "video");
    EXPECT_GT(m.duration_ms, 1900);
    const ae::media_info tracks = ae::probe(media("tracks.mkv"));
    ASSERT_EQ(tracks.audio_streams.size(), 3u);
    EXPECT_EQ(tracks.audio_streams[1].title, "Director's commentary");
    EXPECT_TRUE(tracks.audio_streams[0].disposition.is_default);
    EXPECT_TRUE(tracks.audio_streams[1].disposition.commentary);
    EXPECT_FALSE(tracks.audio_streams[1].disposition.is_default);
    EXPECT_TRUE(tracks.audio_streams[2].disposition.visual_impaired);
    try {
        ae::probe(scratch_dir() + "/missing.mp4");
        ADD_FAILURE() << "a missing file probed";
    } catch (const ae::error &e) {
        EXPECT_EQ(std::string(e.what()), "open: No such file or directory");
    }
}

TEST_F(CppHeader, SessionsCopyOrThrowTheLibraryText)
{
    const std::string dir = scratch_dir();
    {
        const ae::session s(media("mp4_two.mp4"), dir + "/o.m4a");
        const ae::extraction r = ae::result(s);
        EXPECT_EQ(r.codec, "aac");
        EXPECT_GT(r.packets_written, 0);
        EXPECT_EQ(r.out_size_bytes, static_cast<int64_t>(std::filesystem::file_size(dir + "/o.m4a")));
    }
    const ae::session none(media("video_only.mp4"), dir + "/none.m4a");
    try {
        none.get();
        ADD_FAILURE() << "a file without audio was copied";
    } catch (const ae::error &e) {
        EXPECT_EQ(e.code(), 0);
        EXPECT_EQ(std::string(e.what()), "no audio stream");
    }
    try {
        ae::session bad("", dir + "/o.m4a");
        ADD_FAILURE() << "an empty path started";
    } catch (const ae::error &e) {
        EXPECT_EQ(e.code(), AE_ERR_BAD_PATH);
    }
}

// A copy from a FIFO nobody writes to runs until cancelled: waits end at their limit, a cancel ends it, and
// a session let go frees its slot whatever it was doing; a moved-from session frees nothing.
TEST_F(CppHeader, WaitsCancelsAndFreesItself)
{
    const std::string dir = scratch_dir(), fifo = dir + "/in.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    {
        ae::session s(fifo, dir + "/a.mka");
        EXPECT_FALSE(ae::is_final(s.wait(50ms)));  // ends only when cancelled
        s.cancel();
        EXPECT_EQ(s.wait(60s), ae::state::cancelled);
    }
    std::vector<ae::session> held;
    for (int i = 0; i < AE_MAX_SESSIONS; ++i)
        held.emplace_back(fifo, dir + "/b" + std::to_string(i) + ".mka");  // every slot, running
    ae::session moved = std::move(held.back());
    held.pop_back();  // the moved-from one: its slot stays with `moved`
    try {
        ae::session more(fifo, dir + "/c.mka");
        ADD_FAILURE() << "a fifth session started";
    } catch (const ae::error &e) {
        EXPECT_EQ(e.code(), AE_ERR_NO_SLOT);
    }
    EXPECT_FALSE(ae::is_final(moved.status()));
    held.clear();  // three running copies cancelled and freed
    ae::session again(media("wav.wav"), dir + "/d.wav");
    EXPECT_NO_THROW(again.get());
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"d.wav", "in.fifo"}));
}

TEST_F(CppHeader, QueueRunsMoreCopiesThanSessions)
{
    const std::string dir = scratch_dir();
    ae::queue q;
    for (int i = 0; i < 7; ++i)
        q.add(media(i == 3 ? "video_only.mp4" : "mp4_aac.mp4"), dir + "/o" + std::to_string(i) + ".m4a");
    int seen = 0;
    const auto outcomes = q.run([&](const ae::queue::outcome &) { ++seen; });
    ASSERT_EQ(outcomes.size(), 7u);
    EXPECT_EQ(seen, 7);
    for (size_t i = 0; i < outcomes.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(outcomes[i].what.out, dir + "/o" + std::to_string(i) + ".m4a");
        EXPECT_EQ(outcomes[i].ended, i == 3 ? ae::state::failed : ae::state::done);
        EXPECT_EQ(std::filesystem::exists(outcomes[i].what.out), i != 3);
    }
    EXPECT_NE(outcomes[3].result_text.find("no audio stream"), std::string::npos);
}

// Misuse never hangs and never throws a foreign type: each case runs in a child with a time limit, and
// every failure is ae::error with its category.
TEST_F(CppHeader, MisuseThrowsItsOwnErrorAtOnce)
{
    const std::string dir = scratch_dir();
    const struct {
        const char *name;
        std::function<void()> call;
        ae::category want;
    } cases[] = {
        {"a moved-from session's wait",
         [&] {
             ae::session s(media("wav.wav"), dir + "/a.wav");
             ae::session t = std::move(s);
             s.wait();  // NOLINT(bugprone-use-after-move): the misuse under test
         },
         ae::category::usage},
        {"a moved-from session's get",
         [&] {
             ae::session s(media("wav.wav"), dir + "/b.wav");
             ae::session t = std::move(s);
             s.get();  // NOLINT(bugprone-use-after-move)
         },
         ae::category::usage},
        {"a session freed behind its back",
         [&] {
             ae::session s(media("wav.wav"), dir + "/c.wav");
             audioextract_free(s.id());
             s.result_text();
             s.wait(std::chrono::milliseconds::max());
         },
         ae::category::usage},
        {"the longest wait, then the library's text",
         [&] {
             ae::session s(media("video_only.mp4"), dir + "/d.m4a");
             EXPECT_EQ(s.wait(std::chrono::milliseconds::max()), ae::state::failed);
             s.get();
         },
         ae::category::input},
        {"an empty path", [&] { ae::session s("", dir + "/e.wav"); }, ae::category::usage},
        {"an unknown extension", [&] { ae::session(media("wav.wav"), dir + "/f.nope").get(); }, ae::category::format},
        {"a folder that is not there", [&] { ae::session(media("wav.wav"), dir + "/none/g.wav").get(); },
         ae::category::output},
        {"a missing input", [&] { ae::probe(dir + "/missing.wav"); }, ae::category::input},
        {"a refused connection", [&] { ae::probe(std::string("http://127.0.0.1:9/x.mp4")); }, ae::category::network},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            alarm(60);     // a hang fails the case rather than the suite
            int code = 3;  // no error thrown
            try {
                c.call();
            } catch (const ae::error &e) {
                code = e.kind() == c.want ? 0 : 1;
            } catch (...) {
                code = 2;  // a foreign exception
            }
            _exit(code);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "the call hung or crashed";
        EXPECT_EQ(WEXITSTATUS(status), 0) << "1: another category, 2: a foreign exception, 3: no error";
    }
}

// Text fields of a report are read whole: escapes, \u escapes and surrogate pairs become UTF-8.
TEST_F(CppHeader, ReadsEscapedTextFields)
{
    const std::string report = R"({"error":"a\"b\\c\u00e9\u20ac\ud83c\udfb5\ud800x\n","n":1})";
    EXPECT_EQ(ae::detail::field(report, "error"), "a\"b\\c\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB5\xEF\xBF\xBDx\n");
}

// The queue waits for sessions the host holds, shows every running copy's progress, and stop() cancels
// what runs and drops what waits, every outcome reported, within the cancel's own time.
TEST_F(CppHeader, QueueWaitsShowsProgressAndStops)
{
    const std::string dir = scratch_dir(), fifo = dir + "/in.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    {
        // The host holds all sessions but one; the queue's first job takes that one and never ends, so its
        // second waits. The host lets its sessions go from the queue's own thread, in a progress call.
        std::vector<ae::session> host;
        for (int i = 0; i < AE_MAX_SESSIONS - 1; ++i)
            host.emplace_back(fifo, dir + "/h" + std::to_string(i) + ".mka");
        ae::queue q;
        q.add(fifo, dir + "/f.mka");
        q.add(std::filesystem::path(media("wav.wav")), std::filesystem::path(dir) / "w.wav");
        int polls = 0;
        const auto outcomes = q.run(
            [&](const ae::queue::outcome &o) {
                if (o.ended == ae::state::done)
                    q.stop();
            },
            [&](const ae::queue::job &, const ae::progress &) {
                if (++polls == 5) {
                    try {
                        ae::session extra(media("wav.wav"), dir + "/x.wav");
                        ADD_FAILURE() << "a slot was free while the second job waited";
                    } catch (const ae::error &e) {
                        EXPECT_EQ(e.kind(), ae::category::busy);
                    }
                }
                if (polls == 10)
                    host.clear();
            });
        ASSERT_EQ(outcomes.size(), 2u);
        EXPECT_EQ(outcomes[0].ended, ae::state::cancelled);
        EXPECT_EQ(outcomes[1].ended, ae::state::done) << outcomes[1].error;
    }
    ae::queue q;
    for (int i = 0; i < 6; ++i)
        q.add(fifo, dir + "/s" + std::to_string(i) + ".mka");  // never end unless cancelled
    int progress_seen = 0, ends_seen = 0, last_seen = 0;
    std::chrono::steady_clock::time_point stopped;
    const auto outcomes = q.run([&](const ae::queue::outcome &) { ++ends_seen; },
                                [&](const ae::queue::job &, const ae::progress &p) {
                                    if (ae::is_final(p.state)) {  // a started copy's last
                                        EXPECT_EQ(p.state, ae::state::cancelled);
                                        ++last_seen;
                                        return;
                                    }
                                    if (++progress_seen == 20) {
                                        stopped = std::chrono::steady_clock::now();
                                        q.stop();
                                    }
                                });
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 10s);
    ASSERT_EQ(outcomes.size(), 6u);
    EXPECT_EQ(ends_seen, 6);
    EXPECT_EQ(last_seen, AE_MAX_SESSIONS);  // the four started; the two never started have no progress
    for (const auto &o : outcomes) {
        EXPECT_EQ(o.ended, ae::state::cancelled);
        EXPECT_EQ(o.kind, ae::category::cancelled);
    }
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"in.fifo", "w.wav"}));
}

}  // namespace
