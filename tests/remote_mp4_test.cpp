// An MP4 read over http(s) for one stream: where its audio lies in short runs far apart (as cameras write
// it), only those byte ranges are fetched, and the copy is the same as a local file's. A server that ignores
// ranges, a finely interleaved file and a server that stalls in the middle all keep their usual outcome.
#ifndef _WIN32  // the Windows build's FFmpeg has no network protocols

#  include <gtest/gtest.h>

#  include <chrono>
#  include <cstdio>
#  include <cstdlib>
#  include <map>
#  include <string>
#  include <thread>
#  include <vector>

#  include "loopback_http.h"
#  include "session_fixture.h"
#  include "shapes.h"
#  include "support.h"

using namespace ae_test;
using namespace std::chrono_literals;

namespace {

class RemoteMp4 : public Sessions {
protected:
    // Eight runs of stream 0 (about 3 MB each) with 0.2 s of stream 1 after each: stream 1's samples are
    // under 1% of the file, in runs 3 MB apart, the index at the end.
    static std::string camera_file(const std::string &dir)
    {
        const std::string path = dir + "/camera.mov";
        std::vector<shaped_packet> packets;
        int64_t t0 = 0, t1 = 0;
        for (int block = 0; block < 8; ++block) {
            for (int i = 0; i < 20000; ++i, t0 += 80)
                packets.push_back({0, t0, t0});
            for (int i = 0; i < 20; ++i, t1 += 80)
                packets.push_back({1, t1, t1});
        }
        EXPECT_TRUE(write_shaped(path, "mov", {"eng", "fra"}, packets, false));
        return path;
    }

    // Extracts stream `stream` of url into dir and compares every packet with ffprobe's of the local file.
    static void expect_same_copy(const std::string &url, const std::string &local, int stream, const std::string &dir)
    {
        const std::string out = dir + "/o.mka";
        const int32_t id = audioextract_start(url.c_str(), out.c_str(), stream);
        ASSERT_EQ(wait_final(id), AE_STATE_DONE) << audioextract_result(id);
        audioextract_free(id);
        const std::vector<packet> want = probe_packets(local, stream), got = probe_packets(out, 0);
        ASSERT_EQ(got.size(), want.size());
        ASSERT_GT(want.size(), 0u);
        for (size_t i = 0; i < want.size(); ++i)
            ASSERT_EQ(got[i].hash, want[i].hash) << "packet " << i;
    }

    // The requests a whole copy of the camera file's stream 1 makes from a server that serves ranges (the
    // copy checked as above): the last few fetch its last runs of audio.
    static int requests_of_a_copy(const std::string &body, const std::string &local, const std::string &dir)
    {
        loopback_http server({{"camera.mov", body}}, loopback_http::ranges::served);
        expect_same_copy(server.url("camera.mov"), local, 1, dir);
        return server.requests();
    }
};

// With ranges served, the camera file's audio costs a small part of the file, and the copy is the local
// one's. (Most of what is fetched is the stream information's read of the first samples of both streams,
// here nearly all of the first run: a local read takes the same.) A server without ranges cannot give the index at the
// file's end and then the samples before it: that is a failure, with nothing written.
TEST_F(RemoteMp4, FetchesOnlyTheAudioWhereRangesAreServed)
{
    const std::string dir = scratch_dir(), local = camera_file(dir);
    const std::string body = read_file(local);
    int requests = 0;
    {
        loopback_http server({{"camera.mov", body}}, loopback_http::ranges::served);
        expect_same_copy(server.url("camera.mov"), local, 1, dir);
        EXPECT_LT(static_cast<double>(server.bytes_sent()), 0.25 * static_cast<double>(body.size()))
            << server.requests() << " requests";
        requests = server.requests();
    }
    {
        // An address that redirects: the range requests go where it led, each without the redirect again
        // (through it, each of the dozen or so would add one; with FFmpeg 7.1 the whole run makes one request more).
        loopback_http server({{"camera.mov", body}}, loopback_http::ranges::served, {{"moved.mov", "camera.mov"}});
        expect_same_copy(server.url("moved.mov"), local, 1, dir);
        EXPECT_GE(server.requests(), requests + 1);
        EXPECT_LE(server.requests(), requests + 2);
    }
    loopback_http server({{"camera.mov", body}}, loopback_http::ranges::ignored);
    const int32_t id = audioextract_start(server.url("camera.mov").c_str(), (dir + "/failed.mka").c_str(), 1);
    EXPECT_EQ(wait_final(id), AE_STATE_FAILED);
    audioextract_free(id);
    EXPECT_EQ(list_dir(dir), (std::vector<std::string>{"camera.mov", "o.mka"}));
}

// Other layouts, from a server with ranges or without: a finely interleaved MP4 (read through as it comes,
// with its index ahead of the media where the server has no ranges) and a fragmented one (its header scan
// jumps from fragment to fragment). Each stream's copy and the probe are the local file's.
TEST_F(RemoteMp4, OtherLayoutsCopyAsTheLocalFile)
{
    const std::string dir = scratch_dir();
    const struct {
        const char *file;
        loopback_http::ranges ranges;
    } cases[] = {
        {"mp4_two.mp4", loopback_http::ranges::served},
        {"mp4_faststart.mp4", loopback_http::ranges::served},
        {"mp4_faststart.mp4", loopback_http::ranges::ignored},
        {"frag_mp4.mp4", loopback_http::ranges::served},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.file) + (c.ranges == loopback_http::ranges::served ? ", ranges" : ", no ranges"));
        const std::string local = media(c.file);
        loopback_http server({{"a.mp4", read_file(local)}}, c.ranges);
        for (int stream : {1, 2})
            expect_same_copy(server.url("a.mp4"), local, stream, dir);
        const json remote = parse(audioextract_probe(server.url("a.mp4").c_str()));
        const json here = parse(audioextract_probe(local.c_str()));
        ASSERT_EQ(remote["ok"], true) << remote.dump();
        EXPECT_EQ(remote["streams"], here["streams"]);
    }
}

// Over https, every range request verifies the server as the first request did: with the test authority
// trusted, the copy is the local one's.
TEST_F(RemoteMp4, RangesOverHttpsAreVerified)
{
    const std::string dir = scratch_dir(), local = camera_file(dir), tls = media("tls");
    const char *const before = std::getenv("SSL_CERT_FILE");
    const std::string saved = before ? before : "";
    setenv("SSL_CERT_FILE", (tls + "/ca.pem").c_str(), 1);
    {
        loopback_https server(tls + "/good.pem", tls + "/good.key", local);
        expect_same_copy(server.url(), local, 1, dir);
    }
    if (before)
        setenv("SSL_CERT_FILE", saved.c_str(), 1);
    else
        unsetenv("SSL_CERT_FILE");
}

// A server that drops requests unanswered (a restart, a load balancer): a dropped request is asked again, and
// the copy is the local one's; where a request fails each time it is asked, the copy fails as "read failed"
// with nothing written. It never ends "done" with samples missing or cut short, whether ranges are planned
// (the camera file) or the file is read through as it comes (the interleaved one).
TEST_F(RemoteMp4, DroppedRequestsAreAskedAgainOrFail)
{
    const std::string dir = scratch_dir(), camera = camera_file(dir), two = media("mp4_two.mp4");
    const int all = requests_of_a_copy(read_file(camera), camera, dir);
    ASSERT_GT(all, 4);
    enum class outcome { done, failed, either };  // either: as the requests in flight at once meet the drops
    constexpr int once = 1 << 30;
    const struct {
        const char *what;
        std::string local;
        int from, every;
        outcome want;
    } cases[] = {
        // Request 0 is the library's look at the file, 1 the one that reads its header.
        {"one range request", camera, all - 3, once, outcome::done},
        {"the first request after the header's", camera, 2, once, outcome::done},
        {"the last range requests, each time", camera, all - 3, 1, outcome::failed},
        {"every second request", camera, 2, 2, outcome::either},
        {"one request in three, read through", two, 2, 3, outcome::either},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        loopback_http server({{"a.mp4", read_file(c.local)}}, loopback_http::ranges::served);
        server.drop_from(c.from, c.every);
        const std::string out = dir + "/dropped.mka";
        const int32_t id = audioextract_start(server.url("a.mp4").c_str(), out.c_str(), 1);
        const int32_t state = wait_final(id);
        const json result = parse(audioextract_result(id));
        audioextract_free(id);
        if (state == AE_STATE_FAILED && c.want != outcome::done) {
            EXPECT_EQ(result["error"], AE_TEXT_READ_FAILED);
            EXPECT_FALSE(exists(out));
            continue;
        }
        ASSERT_EQ(state, AE_STATE_DONE) << result.dump();
        EXPECT_NE(c.want, outcome::failed);
        const std::vector<packet> want = probe_packets(c.local, 1), got = probe_packets(out, 0);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i)
            ASSERT_EQ(got[i].hash, want[i].hash) << "packet " << i;
        std::remove(out.c_str());
    }
}

// A range request that the server never answers fails the copy after one read time-out: the failed range is
// not asked for again (each would wait out a time-out of its own), and nothing is written.
TEST_F(RemoteMp4, AStalledRangeFailsAfterOneTimeOut)
{
    const std::string dir = scratch_dir(), local = camera_file(dir);
    const std::string body = read_file(local);
    const int all = requests_of_a_copy(body, local, dir);
    loopback_http server({{"camera.mov", body}}, loopback_http::ranges::served);
    server.stall_silently_from(all - 3);
    const std::string out = dir + "/stalled.mka";
    const int32_t id = audioextract_start(server.url("camera.mov").c_str(), out.c_str(), 1);
    EXPECT_EQ(wait_final(id), AE_STATE_FAILED);
    EXPECT_EQ(parse(audioextract_result(id))["error"], AE_TEXT_READ_FAILED);
    audioextract_free(id);
    EXPECT_FALSE(exists(out));
    // No byte of a range that stalled is asked for again, by the same range or another.
    const std::vector<std::string> asked = server.ranges_asked();
    const auto span = [](const std::string &range) {
        unsigned long long from = 0, last = ~0ULL;
        std::sscanf(range.c_str(), "Range: bytes=%llu-%llu", &from, &last);
        return std::pair{from, last};
    };
    for (size_t i = static_cast<size_t>(all - 3); i < asked.size(); ++i)
        for (size_t j = i + 1; j < asked.size(); ++j)
            if (!asked[i].empty() && !asked[j].empty() && span(asked[j]).first <= span(asked[i]).second &&
                span(asked[i]).first <= span(asked[j]).second)
                ADD_FAILURE() << asked[j] << " asks again for bytes of " << asked[i] << ", which stalled";
}

// A file replaced by another of the same length while it is read, on a server that names versions (ETag, as
// object storage does): the version is asked for first (the library's request for the first byte, before
// FFmpeg's reader asks for anything), and every later request asks for it, so the copy fails instead of
// ending done with the other file's packets, from FFmpeg's first request to the last. Unchanged, asking
// changes nothing.
TEST_F(RemoteMp4, AFileReplacedWhileReadFailsWhereTheServerNamesVersions)
{
    const std::string dir = scratch_dir(), local = camera_file(dir);
    const std::string body = read_file(local);
    const int all = requests_of_a_copy(body, local, dir);
    int head = -1;
    std::string other = body;
    for (size_t i = 0; i < other.size(); i += 7)
        other[i] = static_cast<char>(other[i] ^ 0x5A);
    {
        loopback_http server({{"camera.mov", body}}, loopback_http::ranges::served);
        server.give_etags();
        expect_same_copy(server.url("camera.mov"), local, 1, dir);
        EXPECT_EQ(server.requests(), all);
        head = server.first_look();
    }
    ASSERT_EQ(head, 0);
    ASSERT_LT(head + 1, all - 1);
    for (const int from : {head + 1, all - 1}) {
        SCOPED_TRACE(from);
        loopback_http server({{"camera.mov", body}}, loopback_http::ranges::served);
        server.give_etags();
        server.change_from(from, "camera.mov", other);
        const std::string out = dir + "/changed" + std::to_string(from) + ".mka";
        const int32_t id = audioextract_start(server.url("camera.mov").c_str(), out.c_str(), 1);
        EXPECT_EQ(wait_final(id), AE_STATE_FAILED);
        // "read failed" once the copy runs; while the header is read, the demuxer's own account of it.
        const std::string error = parse(audioextract_result(id))["error"];
        EXPECT_TRUE(error == AE_TEXT_READ_FAILED || error.rfind(AE_TEXT_OPEN_INPUT ": ", 0) == 0) << error;
        audioextract_free(id);
        EXPECT_FALSE(exists(out));
    }
}

// A server that stops answering the range requests part way, without ever letting the read time out: the
// copy waits, and only a cancel can end it, with nothing left behind.
TEST_F(RemoteMp4, CancelEndsRangesThatStall)
{
    const std::string dir = scratch_dir(), local = camera_file(dir);
    const std::string body = read_file(local);
    const int all = requests_of_a_copy(body, local, dir);
    loopback_http server({{"camera.mov", body}}, loopback_http::ranges::served);
    server.stall_from(all - 3);  // the last runs of audio never come
    const std::string out = dir + "/stalled.mka";
    const int32_t id = audioextract_start(server.url("camera.mov").c_str(), out.c_str(), 1);
    ASSERT_GE(id, 0);
    // Guards against a hang only: the held request comes within milliseconds.
    const auto guard = std::chrono::steady_clock::now() + 60s;
    while (server.held() == 0 && std::chrono::steady_clock::now() < guard)
        std::this_thread::sleep_for(10ms);
    ASSERT_GT(server.held(), 0);
    EXPECT_EQ(audioextract_status(id), AE_STATE_RUNNING);
    audioextract_cancel(id);
    // The worker's own state says when the cancel took: only the cancel can end the wait.
    const auto ended = std::chrono::steady_clock::now() + 60s;
    while (audioextract_status(id) == AE_STATE_RUNNING && std::chrono::steady_clock::now() < ended)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(audioextract_status(id), AE_STATE_CANCELLED) << "the cancel did not end a read the server holds";
    audioextract_free(id);
    EXPECT_FALSE(exists(out));
}

}  // namespace

#endif
