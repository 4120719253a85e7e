// A name whose answer changes between two lookups (DNS rebinding): the first answer is judged, a later one
// would send the connection elsewhere. This process answers for one name itself, first with 127.0.0.1,
// then with another address of this machine, so a connection made by a second lookup shows where it went.
#include <dlfcn.h>
#include <netdb.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "audioextract.h"
#include "loopback_http.h"
#include "support.h"

namespace {

constexpr const char *AE_CHANGING_NAME = "changing.test";
std::atomic<int> lookups{0};
std::string later_answer = "127.0.0.1";  // set before any lookup of the name

}  // namespace

// Interposed for the whole process: FFmpeg's lookups and the library's go through it.
extern "C" __attribute__((visibility("default"))) int getaddrinfo(const char *node, const char *service,
                                                                  const addrinfo *hints, addrinfo **res)
{
    using lookup = int (*)(const char *, const char *, const addrinfo *, addrinfo **);
    static const auto real = reinterpret_cast<lookup>(dlsym(RTLD_NEXT, "getaddrinfo"));
    const bool numeric_only = hints && (hints->ai_flags & AI_NUMERICHOST);
    if (node && !numeric_only && std::strcmp(node, AE_CHANGING_NAME) == 0)
        node = lookups++ == 0 ? "127.0.0.1" : later_answer.c_str();
    return real(node, service, hints, res);
}

namespace {

using ae_test::loopback_http;

// A list on this machine may lead to this machine, not to its private network: the name is judged by its
// first answer (this machine), and the segment is fetched from the address judged, never from where a
// second lookup would have sent it.
TEST(ChangingNames, ASegmentIsFetchedFromTheAddressJudged)
{
    later_answer = ae_test::machine_private_address();
    if (later_answer.empty())
        GTEST_SKIP() << "this machine has no address in a private range";
    const std::string dir = ae_test::scratch_dir(), out = dir + "/o.mka";
    loopback_http segments({{"seg0.ts", ae_test::read_file(ae_test::media("ts_two.ts"))}},
                           loopback_http::ranges::ignored, {}, loopback_http::listen_on::every_address);
    const std::string entry = segments.url_at(AE_CHANGING_NAME, "seg0.ts");
    loopback_http lists(
        {{"list.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\n" + entry + "\n#EXT-X-ENDLIST\n"}});
    const int32_t id = audioextract_start(lists.url("list.m3u8").c_str(), out.c_str(), -1);
    EXPECT_EQ(ae_test::wait_final(id), AE_STATE_DONE) << audioextract_result(id);
    audioextract_free(id);
    ASSERT_GE(lookups.load(), 1);
    ASSERT_FALSE(segments.reached_at().empty());
    for (const std::string &at : segments.reached_at())
        EXPECT_EQ(at, "127.0.0.1") << "a connection went where a second lookup sent it";
    std::filesystem::remove(out);
}

}  // namespace
