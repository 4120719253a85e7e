// The gate: what each origin may open, as a table through the gate itself, and through real opens where
// the target is a redirect, an entry, a script's file or a list the demuxer would follow unseen.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#ifndef _WIN32
#  include <fcntl.h>
#  include <unistd.h>

#  include "loopback_http.h"
#endif
extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
}

#include "platform/platform.h"
#include "rules/gate.h"
#include "session_fixture.h"
#include "support.h"

using namespace ae_test;
using namespace std::chrono_literals;

namespace {

using kind = ae_origin_kind;
using cls = ae_address_class;

const ae_origin host_path{kind::host_path, cls::outside};
const ae_origin host_address{kind::host_address, cls::outside};
const ae_origin local_list{kind::local_list, cls::outside};
const ae_origin from_outside{kind::remote, cls::outside};
const ae_origin from_this_machine{kind::remote, cls::this_machine};

std::string origin_name(const ae_origin &o)
{
    const char *names[] = {"host path", "host address", "local list", "remote"};
    return names[static_cast<int>(o.kind)] +
           std::string(o.kind == kind::remote ? "/" + std::to_string(int(o.from)) : "");
}

// Whether this build looks addresses up: one whose FFmpeg reads no network (the Windows build) cannot, and
// the gate then refuses every address it must judge.
bool addresses_are_looked_up()
{
    ae_ip_address found{};
    return ae_host_addresses("127.0.0.1", &found, 1) == 1;
}

// Origin x target: whether the gate lets it be opened. Numeric addresses only, so that no lookup is made.
TEST(Gate, JudgesEveryTargetByItsOriginsRow)
{
    const struct {
        ae_origin from;
        const char *url;
        bool allowed;
    } cases[] = {
        // What the network leads to: http(s), perhaps decrypted on the way, outwards; nothing local or wrapping.
        {from_outside, "http://8.8.8.8/seg.ts", true},
        {from_outside, "HTTPS://[2001:4860::8888]:8443/seg.ts", true},
        {from_outside, "crypto+http://8.8.8.8/seg.ts", true},
        {from_outside, "crypto:https://8.8.8.8/seg.ts", true},
        {from_outside, "file:/etc/hostname", false},
        {from_outside, "/etc/hostname", false},
        {from_outside, "pipe:0", false},
        {from_outside, "fd:3", false},
        {from_outside, "data:text/plain,abc", false},
        {from_outside, "concat:http://8.8.8.8/a|http://8.8.8.8/b", false},
        {from_outside, "subfile,,start,0,end,0,,:http://8.8.8.8/x", false},
        {from_outside, "async:http://8.8.8.8/x", false},
        {from_outside, "async:http://127.0.0.1/x", false},
        {from_outside, "cache:http://8.8.8.8/x", false},
        {from_outside, "tcp://8.8.8.8:80", false},
        {from_outside, "tls://8.8.8.8:443", false},
        {from_outside, "hls+http://8.8.8.8/x.m3u8", false},
        {from_outside, "rtmp://8.8.8.8/live", false},
        {from_outside, "crypto+file:/etc/hostname", false},
        {from_outside, "crypto+crypto+http://8.8.8.8/x", true},
        {from_outside, "http://127.0.0.1/x", false},
        {from_outside, "http://0.0.0.0/x", false},
        {from_outside, "http://10.1.2.3/x", false},
        {from_outside, "http://169.254.169.254/latest/meta-data", false},
        {from_outside, "http://[::ffff:127.0.0.1]/x", false},
        {from_outside, "http://[fd00::1]/x", false},
        {from_outside, "crypto+http://10.1.2.3/x", false},
        {from_outside, "http:///x", false},  // no host to judge
        // An inside list leads outwards and to its own class.
        {from_this_machine, "http://127.0.0.1:8080/x", true},
        {from_this_machine, "http://8.8.8.8/x", true},
        {from_this_machine, "http://10.1.2.3/x", false},
        {from_this_machine, "file:/etc/hostname", false},
        // A local list leads to local files by name, nothing else.
        {local_list, "/media/seg0.ts", true},
        {local_list, "file:/media/seg0.ts", true},
        {local_list, "http://8.8.8.8/x", false},
        {local_list, "crypto:/media/seg0.ts", false},
        {local_list, "pipe:0", false},
        {local_list, "concat:/a|/b", false},
        {local_list, "async:file:/a", false},
        // The host's own choice, whatever it names, but never a scheme that reads a list of further files.
        {host_address, "http://127.0.0.1/x", true},
        {host_address, "async:http://10.1.2.3/x", true},
        {host_address, "hls+http://8.8.8.8/x.m3u8", false},
        {host_address, "concatf:/list.txt", false},
        {host_address, "bluray:/disc", false},
        {host_path, "/media/a.mp4", true},
        {host_path, "file:/media/a.mp4", true},
        {host_path, "async:file:/media/a.mp4", true},
        {host_path, "concat:/a.ts|/b.ts", true},
        {host_path, "hls+file:/media/list.m3u8", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(origin_name(c.from) + " -> " + c.url);
        ae_gate_pass pass;
        const int e = ae_gate_judge(c.from, c.url, &pass);
        const bool allowed = c.allowed && (c.from.kind != kind::remote || addresses_are_looked_up());
        EXPECT_EQ(e >= 0, allowed) << e;
        if (!allowed)
            EXPECT_EQ(e, AVERROR(EPERM));
    }
}

// A name that resolves to nothing is refused where addresses are judged, not connected to by name later.
TEST(Gate, RefusesANameThatDoesNotResolveWhereAddressesAreJudged)
{
    ae_gate_pass pass;
    EXPECT_EQ(ae_gate_judge(from_outside, "http://no-such-host.invalid/x", &pass), AVERROR(EPERM));
    EXPECT_EQ(ae_gate_judge(host_address, "http://no-such-host.invalid/x", &pass), 0);  // the host's own
}

// What a passed address reaches, and the address a plain http connection is then pinned to.
TEST(Gate, SaysWhereAPassedAddressLeads)
{
    if (!addresses_are_looked_up())
        GTEST_SKIP() << "this build looks up no addresses";
    ae_gate_pass pass;
    ASSERT_EQ(ae_gate_judge(from_this_machine, "crypto+http://127.0.0.1:81/k", &pass), 0);
    EXPECT_EQ(pass.reaches, cls::this_machine);
    EXPECT_EQ(pass.pin, "127.0.0.1");
    ASSERT_EQ(ae_gate_judge(host_address, "async:http://[::1]:81/x", &pass), 0);
    EXPECT_EQ(pass.reaches, cls::this_machine);
    EXPECT_EQ(pass.pin, "[0:0:0:0:0:0:0:1]");
    ASSERT_EQ(ae_gate_judge(host_path, "/media/a.mp4", &pass), 0);
    EXPECT_EQ(pass.pin, "");
}

std::vector<std::string> split(const std::string &list)
{
    std::vector<std::string> names;
    for (size_t at = 0; at <= list.size();) {
        const size_t end = std::min(list.find(',', at), list.size());
        names.push_back(list.substr(at, end - at));
        at = end + 1;
    }
    return names;
}

// The protocols every context may use, nested ones included, follow from the origin alone.
TEST(Gate, DerivesEachContextsProtocolsFromItsOrigin)
{
    const std::vector<std::string> local_or_wrapping = {"file",    "pipe",  "fd",    "data", "concat", "concatf",
                                                        "subfile", "async", "cache", "hls",  "bluray"};
    const struct {
        ae_origin from;
        const char *url;
        std::vector<std::string> has, lacks;
    } cases[] = {
        {from_outside, "http://8.8.8.8/x", {"http", "https", "tls", "tcp", "crypto"}, local_or_wrapping},
        {local_list, "/media/seg.ts", {"file"}, {"http", "https", "tcp", "pipe", "crypto", "async"}},
        {host_path, "/media/a.mp4", {"file"}, {"http", "tcp", "pipe", "async", "concat"}},
        {host_path, "async:file:/media/a.mp4", {"async", "file"}, {"http", "pipe", "concat", "cache"}},
        {host_address, "http://8.8.8.8/a.mp4", {"http", "tcp"}, local_or_wrapping},
        {host_address, "async:https://8.8.8.8/a.mp4", {"async", "https", "tls", "tcp"}, {"file", "pipe", "cache"}},
        {host_address, "hls+http://8.8.8.8/a.m3u8", {"tcp"}, {"hls", "file"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(origin_name(c.from) + " " + c.url);
        const std::vector<std::string> got = split(ae_gate_protocols(c.from, c.url));
        for (const std::string &p : c.has)
            EXPECT_NE(std::find(got.begin(), got.end(), p), got.end()) << p;
        for (const std::string &p : c.lacks)
            EXPECT_EQ(std::find(got.begin(), got.end(), p), got.end()) << p;
    }
}

// Lists are read only where their entries pass the gate: a local one under its own extension, a network one
// when its demuxer asks the gate for every entry (a concat script's never does, so only a local script, whose
// entries the library holds itself, is read; DASH's does from FFmpeg 7.1 on).
TEST(Gate, ReadsAListOnlyWhereItsEntriesPassTheGate)
{
    const bool dash_asks = avformat_version() >= AV_VERSION_INT(61, 0, 0);
    const int unchecked = AE_ERROR_LIST_UNCHECKED;
    const struct {
        ae_origin from;
        const char *url, *format;
        int want;
    } cases[] = {
        {host_path, "/m/list.m3u8", "hls", 0},
        {host_path, "/m/clip.mp4", "hls", AVERROR_INVALIDDATA},
        {host_path, "/m/list.ffconcat", "concat", 0},
        {host_path, "file:/m/list.ffconcat", "concat", 0},
        {host_path, "async:file:/m/list.ffconcat", "concat", unchecked},
        {host_path, "/m/clip.mkv", "concat", AVERROR_INVALIDDATA},
        {host_path, "/m/a.mpd", "dash", dash_asks ? 0 : unchecked},
        {host_address, "http://8.8.8.8/list", "hls", 0},
        {host_address, "http://8.8.8.8/list.ffconcat", "concat", unchecked},
        {host_address, "http://8.8.8.8/a.mpd", "dash", dash_asks ? 0 : unchecked},
        {host_address, "http://8.8.8.8/a.mp4", "mov,mp4,m4a,3gp,3g2,mj2", 0},
        {local_list, "/m/seg.m3u8", "hls", AVERROR_INVALIDDATA},
        {from_outside, "http://8.8.8.8/seg.ts", "mpegts", 0},
        {from_outside, "http://8.8.8.8/seg.m3u8", "hls", AVERROR_INVALIDDATA},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(origin_name(c.from) + " " + c.url + " as " + c.format);
        const AVInputFormat *fmt =
            av_find_input_format(std::string(c.format).substr(0, std::string(c.format).find(',')).c_str());
        if (!fmt)
            continue;  // a demuxer this FFmpeg was built without (DASH and IMF need libxml2)
        EXPECT_EQ(ae_gate_format(c.from, c.url, fmt), c.want);
        // FFmpeg's own test of a format against a whitelist.
        EXPECT_EQ(av_match_list(fmt->name, ae_gate_demuxers(c.from, c.url).c_str(), ',') > 0, c.want == 0);
    }
}

// A local list's entry must be a regular file and never the output; the host's own file may be any kind.
TEST(Gate, JudgesALocalFileAsItIsHeldOpen)
{
    const std::string dir = scratch_dir(), file = dir + "/a.ts", other = dir + "/b.ts";
    write_file(file, "a");
    write_file(other, "b");
    const int fd = ae_open_read(file.c_str()), fd_other = ae_open_read(other.c_str());
    ASSERT_GE(fd, 0);
    ae_file_id id{};
    bool regular = false;
    ASSERT_TRUE(ae_fd_stat(fd, &id, &regular));
    EXPECT_EQ(ae_gate_file(local_list, fd, nullptr), 0);
    EXPECT_EQ(ae_gate_file(local_list, fd, &id), AE_ERROR_IS_AVOIDED);
    EXPECT_EQ(ae_gate_file(local_list, fd_other, &id), 0);
    EXPECT_EQ(ae_gate_file(host_path, fd, &id), 0);  // the output check of the host's own file is the worker's
    ae_close(fd);
    ae_close(fd_other);
    if (make_fifo(dir + "/fifo.ts")) {
        const int fifo = ae_open_read((dir + "/fifo.ts").c_str());
        ASSERT_GE(fifo, 0);
        EXPECT_EQ(ae_gate_file(local_list, fifo, nullptr), AVERROR(EPERM));
        EXPECT_EQ(ae_gate_file(host_path, fifo, nullptr), 0);
        ae_close(fifo);
    }
}

#ifndef _WIN32

class GateOpens : public Sessions {};

// Starts an extraction of url into dir/o.mka and waits for its end: its error text, "" when done.
std::string extract_error(const std::string &url, const std::string &dir, std::chrono::seconds limit = 60s)
{
    const int32_t id = audioextract_start(url.c_str(), (dir + "/o.mka").c_str(), -1);
    const int state = wait_final(id, limit);
    const std::string error = state == AE_STATE_DONE ? "" : parse(audioextract_result(id)).value("error", "?");
    audioextract_free(id);
    return error;
}

// A redirect leads to the network only, for the host's own address and for a playlist's entries alike:
// never to a local file, the host's standard input, a scheme that wraps local data or an address, or a raw
// socket of this machine. Nothing is asked of a refused target and nothing is written.
TEST_F(GateOpens, RedirectsLeadToTheNetworkOnly)
{
    const std::string dir = scratch_dir(), secret = dir + "/secret.wav";
    std::filesystem::copy_file(media("wav.wav"), secret);
    loopback_http target({{"a.wav", read_file(secret)}, {"seg0.ts", read_file(media("ts_two.ts"))}});
    const std::vector<std::string> locations = {
        "file:" + secret,
        "FILE:" + secret,
        "pipe:0",
        "fd:0",
        "concat:" + secret,
        "subfile,,start,0,end,0,,:" + secret,
        "async:file:" + secret,
        "cache:file:" + secret,
        "data:audio/wav;base64,UklGRg==",
        "tcp://127.0.0.1:" + std::to_string(target.port()),
        "async:" + target.url("a.wav"),
        "cache:" + target.url("a.wav"),
        "crypto+file:" + secret,
    };
    for (const std::string &to : locations) {
        SCOPED_TRACE(to);
        loopback_http front(
            {{"list.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\nmoved.ts\n#EXT-X-ENDLIST\n"}},
            loopback_http::ranges::ignored, {{"moved.wav", to}, {"moved.ts", to}});
        for (const char *input : {"moved.wav", "list.m3u8"}) {
            SCOPED_TRACE(input);
            const int asked = target.requests();
            const std::string error = extract_error(front.url(input), dir);
            EXPECT_EQ(error.rfind("cannot open input: ", 0), 0u) << error;
            EXPECT_EQ(target.requests(), asked);
            EXPECT_EQ(list_dir(dir), std::vector<std::string>{"secret.wav"});
        }
    }
}

// A concat script's entries are opened by FFmpeg's demuxer on a context of its own, past the gate: one read
// from the network is not followed at all, and says so.
TEST_F(GateOpens, AConcatScriptFromTheNetworkIsNotFollowed)
{
    const std::string dir = scratch_dir();
    loopback_http entries({{"a.wav", read_file(media("wav.wav"))}});
    loopback_http server({{"list.ffconcat", "ffconcat version 1.0\nfile " + entries.url("a.wav") + "\n"},
                          {"list", "ffconcat version 1.0\nfile " + entries.url("a.wav") + "\n"}});
    for (const char *name : {"list.ffconcat", "list"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(extract_error(server.url(name), dir), AE_TEXT_OPEN_INPUT ": " AE_REASON_LIST_UNCHECKED);
        EXPECT_EQ(parse(audioextract_probe(server.url(name).c_str()))["error"], "open: " AE_REASON_LIST_UNCHECKED);
    }
    EXPECT_EQ(entries.requests(), 0);
    EXPECT_EQ(list_dir(dir), std::vector<std::string>{});
}

// A server that takes a request and never finishes its answer's head (a header line now and then, or nothing
// at all) fails the open once, within the stall time, and says so: the library's first look, FFmpeg's open
// of the input after it, and the open of a playlist's segment alike.
TEST_F(GateOpens, AnAnswerThatNeverEndsFailsWithinTheStallTime)
{
    const std::string dir = scratch_dir(), wav = read_file(media("wav.wav"));
    const struct {
        const char *what;
        bool silent, segment;
        int from;  // the first request held
    } cases[] = {
        {"the first look, header lines for ever", false, false, 0},
        {"the first look, no answer", true, false, 0},
        {"FFmpeg's open after the look, header lines for ever", false, false, 1},
        {"a playlist's segment, header lines for ever", false, true, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        loopback_http server({{"a.wav", wav}, {"seg0.ts", read_file(media("ts_two.ts"))}});
        if (c.silent)
            server.stall_silently_from(c.from);
        else
            server.stall_from(c.from);
        loopback_http lists({{"list.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\n" + server.url("seg0.ts") +
                                               "\n#EXT-X-ENDLIST\n"}});
        const auto t0 = std::chrono::steady_clock::now();
        const std::string error = extract_error(c.segment ? lists.url("list.m3u8") : server.url("a.wav"), dir, 40s);
        const auto took = std::chrono::steady_clock::now() - t0;
        if (c.segment)
            EXPECT_EQ(error.rfind(AE_TEXT_OPEN_INPUT ": ", 0), 0u) << error;
        else
            EXPECT_EQ(error, AE_TEXT_OPEN_INPUT ": " AE_REASON_TIMED_OUT);
        EXPECT_GE(took, 9s);
        EXPECT_LT(took, 15s);  // one stall of 10 s, not one for each request, nor for ever
        EXPECT_EQ(server.requests(), c.from + 1);
        EXPECT_EQ(list_dir(dir), std::vector<std::string>{});
    }
}

// A concat script whose files cannot all be held fails with that reason, whatever is at the output's name.
TEST_F(GateOpens, AScriptThatCannotBeHeldSaysWhy)
{
    const std::string dir = scratch_dir();
    std::string script = "ffconcat version 1.0\n";
    for (int i = 0; i <= 200; ++i) {
        write_file(dir + "/f" + std::to_string(i) + ".bin", std::to_string(i));
        script += "file f" + std::to_string(i) + ".bin\n";
    }
    write_file(dir + "/list.ffconcat", script);
    write_file(dir + "/o.mka", "kept");
    EXPECT_EQ(extract_error(dir + "/list.ffconcat", dir), AE_TEXT_OPEN_INPUT ": Too many open files");
    EXPECT_EQ(read_file(dir + "/o.mka"), "kept");
}

#endif

}  // namespace
