// The Matroska skim on made-up files: exactly the other tracks' blocks ahead of reading are renamed, however
// the bytes pass, and the skim stops for good at whatever it does not know.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "readers/mkv_skim.h"
#include "reader_drive.h"

namespace {

std::string vint(uint64_t v, int len)
{
    std::string s(static_cast<size_t>(len), '\0');
    for (int i = len - 1; i >= 0; --i, v >>= 8)
        s[static_cast<size_t>(i)] = static_cast<char>(v & 0xFF);
    s[0] = static_cast<char>(s[0] | (0x80 >> (len - 1)));
    return s;
}

std::string element(const std::string &id, const std::string &payload, int size_len = 1)
{
    return id + vint(payload.size(), size_len) + payload;
}

// A block's payload: its track, a timestamp, flags, then data.
std::string block_payload(int track, size_t data, char fill)
{
    return vint(static_cast<uint64_t>(track), 1) + std::string("\x00\x00\x80", 3) + std::string(data, fill);
}

// The chosen track's blocks in made files hold one frame of this many bytes.
constexpr int64_t chosen_frame = 20;

struct made {
    std::string file;
    std::vector<size_t> renamable;  // where other tracks' block IDs are
    size_t chosen = 0;              // a payload of the chosen track's (2), in the first cluster
};

// Clusters of simple blocks of tracks 1 (video), 2 (the chosen) and 3, with block groups, voids and CRCs
// among them; one cluster of unknown size.
made make_file()
{
    made m;
    m.file = element("\x1A\x45\xDF\xA3", std::string(10, '\x42'));  // an EBML header, not walked
    for (int c = 0; c < 6; ++c) {
        std::string body = element("\xE7", std::string(1, static_cast<char>(c)));
        std::vector<std::pair<size_t, bool>> blocks;  // offset in body, renamable
        for (int b = 0; b < 12; ++b) {
            const int track = b % 3 == 1 ? 2 : (b % 3 == 0 ? 1 : 3);
            const size_t at = body.size();
            if (b == 5) {  // a block group: its block first, then a duration
                body += element("\xA0", element("\xA1", block_payload(track, 40, 'g')) + element("\x9B", "\x05"), 2);
            } else if (b == 8) {
                body += element("\xEC", std::string(9, '\0'));  // a void
                continue;
            } else {
                const std::string payload = block_payload(track, b % 3 == 0 ? 300 : 20, static_cast<char>(b));
                const int size_len = payload.size() < 127 ? b % 4 + 1 : b % 3 + 2;  // sizes of every length
                body += element("\xA3", payload, size_len);
                if (c == 0 && track == 2 && m.chosen == 0)
                    m.chosen = at + 1 + static_cast<size_t>(size_len);  // after its ID and size
            }
            blocks.emplace_back(at, track != 2);
        }
        body += element("\xBF", "\x01\x02\x03\x04");
        const bool unknown = c == 3;
        const std::string head = std::string("\x1F\x43\xB6\x75", 4) +
                                 (unknown ? std::string("\x01\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8) : vint(body.size(), 8));
        const size_t start = m.file.size() + head.size();
        if (c == 0)
            m.chosen += start;
        for (const auto &[at, renamable] : blocks)
            if (renamable)
                m.renamable.push_back(start + at);
        m.file += head + body;
    }
    m.file += element(std::string("\x1C\x53\xBB\x6B", 4), std::string(30, '\x11'));  // cues at the end
    return m;
}

// The skim placed at the chosen block, reading standing at upto, over the file arriving in pieces: what the
// demuxer is handed (the file before upto as it is).
std::string pass(ae_mkv_skim &k, const std::string &file, size_t chosen, size_t upto, size_t piece)
{
    ae_drive::memory_file m{file, piece, static_cast<int64_t>(upto)};
    ae_mkv_skim_init(&k, ae_drive::read_at, const_cast<std::string *>(&file));
    EXPECT_TRUE(ae_mkv_skim_read_from(&k, m.reader()));
    ae_mkv_skim_place(&k, static_cast<int64_t>(chosen), chosen_frame, k.pos);
    bool ended = false;
    const std::string rest = ae_drive::read_to_end(ae_mkv_skim_reader(&k), piece, file.size(), &ended);
    EXPECT_TRUE(ended);
    return file.substr(0, upto) + rest;
}

std::string renamed_from(const made &m, size_t upto, size_t until = SIZE_MAX)
{
    std::string want = m.file;
    for (size_t at : m.renamable)
        if (at >= upto && at < until)
            want[at] = '\xEC';
    return want;
}

TEST(MkvSkim, RenamesEveryOtherTracksBlockAheadOfReadingHoweverTheBytesPass)
{
    const made m = make_file();
    ASSERT_GT(m.chosen, 0u);
    for (const size_t upto : {m.chosen + 30, m.file.size() / 3, m.file.size() / 2 + 17}) {
        const std::string want = renamed_from(m, upto);
        for (const size_t piece : {size_t{1}, size_t{7}, size_t{100}, size_t{4096}}) {
            SCOPED_TRACE("from " + std::to_string(upto) + " in pieces of " + std::to_string(piece));
            ae_mkv_skim k;
            const std::string got = pass(k, m.file, m.chosen, upto, piece);
            ASSERT_EQ(k.state, ae_mkv_skim::in_step);
            EXPECT_EQ(k.keep, 2u);
            ASSERT_TRUE(got == want);
            EXPECT_GT(k.renamed, 10);
        }
    }
}

TEST(MkvSkim, TakesNoPlaceFromAPositionItCannotReadBack)
{
    const made m = make_file();
    for (const size_t wrong : {m.chosen + 1, m.chosen - 1, size_t{0}, m.file.size() + 100}) {
        ae_mkv_skim k;
        const std::string got = pass(k, m.file, wrong, m.chosen + 30, 4096);
        EXPECT_NE(k.state, ae_mkv_skim::in_step) << wrong;
        EXPECT_TRUE(got == m.file);
    }
}

// A cluster of the blocks given, after an EBML header: the file, and where each block's ID is.
std::pair<std::string, std::vector<size_t>> cluster_of(const std::vector<std::string> &blocks)
{
    std::string body = element("\xE7", "\x00");
    std::vector<size_t> at;
    for (const std::string &b : blocks) {
        at.push_back(body.size());
        body += b;
    }
    const std::string head = element("\x1A\x45\xDF\xA3", std::string(10, '\x42'));
    const std::string cluster = std::string("\x1F\x43\xB6\x75", 4) + vint(body.size(), 8);
    for (size_t &a : at)
        a += head.size() + cluster.size();
    return {head + cluster + body, at};
}

// A block the demuxer took a packet from must be able to hold it: the chosen track's frames sit in a block
// group whose block's size is written 20 A3 94, which also reads as a 20-byte simple block. Taken from
// there, the skim would walk inside the frame and rename what the frame's bytes look like.
TEST(MkvSkim, TakesNoPlaceFromABlockThatCannotHoldThePacket)
{
    // Inside the frame: 16 bytes, a planted Void, then what looks like another track's simple block.
    std::string frame =
        std::string(16, '\x55') + element("\xEC", std::string(8, '\0')) + element("\xA3", block_payload(1, 10, '\x66'));
    const size_t frame_size = 0xA394 - 4;  // the block's size less the track, timestamp and flags
    frame += std::string(frame_size - frame.size(), '\x77');
    const std::string block = "\xA1" + vint(0xA394, 3) + block_payload(2, 0, 0) + frame;
    ASSERT_EQ(block.substr(2, 2), "\xA3\x94");
    const auto [file, at] = cluster_of({element("\xA0", block, 4), element("\xA3", block_payload(1, 30, 'o'))});
    const size_t payload = at[0] + 5 + 4;  // past the group's and the block's headers
    for (const size_t upto : {payload + 30, payload + 100}) {
        ae_mkv_skim k;
        ae_mkv_skim_init(&k, ae_drive::read_at, const_cast<std::string *>(&file));
        ae_mkv_skim_place(&k, static_cast<int64_t>(payload), static_cast<int64_t>(frame_size),
                          static_cast<int64_t>(upto));
        EXPECT_NE(k.state, ae_mkv_skim::in_step);
        std::string out = file;
        ae_mkv_skim_pass(&k, reinterpret_cast<uint8_t *>(out.data() + upto), out.size() - upto,
                         static_cast<int64_t>(upto));
        EXPECT_TRUE(out == file) << "a byte of the chosen track's frame was changed";
    }
    // The same packet from a simple block of its own size is a place to take; one of another size is not.
    const auto [plain, plain_at] =
        cluster_of({element("\xA3", block_payload(2, 40, 'c')), element("\xA3", block_payload(1, 30, 'o'))});
    for (const int64_t size : {40, 39, 41}) {
        ae_mkv_skim k;
        ae_mkv_skim_init(&k, ae_drive::read_at, const_cast<std::string *>(&plain));
        ae_mkv_skim_place(&k, static_cast<int64_t>(plain_at[0] + 2), size, static_cast<int64_t>(plain_at[0] + 2 + 44));
        EXPECT_EQ(k.state == ae_mkv_skim::in_step, size == 40) << size;
    }
}

// FFmpeg takes a block group's last block: a group is another track's only when every block in it is.
TEST(MkvSkim, RenamesABlockGroupOnlyWhenEveryBlockInItIsAnotherTracks)
{
    const std::string chosen = element("\xA3", block_payload(2, chosen_frame, 'c'));
    const auto [file, at] = cluster_of({
        chosen,
        element("\xA0", element("\xA1", block_payload(1, 30, 'a')) + element("\xA1", block_payload(2, 30, 'b'))),
        element("\xA0", element("\xA1", block_payload(3, 30, 'd')) + element("\x9B", "\x05") +
                            element("\xA1", block_payload(1, 30, 'e'))),
        element("\xA0", element("\xA1", block_payload(2, 30, 'f')) + element("\xA1", block_payload(3, 30, 'g'))),
        element("\xA3", block_payload(3, 30, 'h')),
    });
    ae_mkv_skim k;
    const std::string got = pass(k, file, at[0] + 2, at[0] + chosen.size(), 7);
    ASSERT_EQ(k.state, ae_mkv_skim::in_step);
    std::string want = file;
    want[at[2]] = '\xEC';
    want[at[4]] = '\xEC';
    EXPECT_TRUE(got == want);
    EXPECT_EQ(k.renamed, 2);
}

TEST(MkvSkim, StopsForGoodAtAnElementItDoesNotKnow)
{
    made m = make_file();
    // An element with an ID of its own in the fourth cluster: nothing from there on is renamed.
    const size_t at = m.renamable[m.renamable.size() / 2];
    m.file[at] = '\x8E';
    ae_mkv_skim k;
    const std::string got = pass(k, m.file, m.chosen, m.chosen + 30, 512);
    EXPECT_EQ(k.state, ae_mkv_skim::stopped);
    ASSERT_TRUE(got == renamed_from(m, m.chosen + 30, at));
}

TEST(MkvSkim, StaysInStepOnlyForSeeksIntoTheElementItStepsOver)
{
    const made m = make_file();
    const size_t upto = m.chosen + 30;
    ae_mkv_skim k;
    ae_mkv_skim_init(&k, ae_drive::read_at, const_cast<std::string *>(&m.file));
    ae_mkv_skim_place(&k, static_cast<int64_t>(m.chosen), chosen_frame, static_cast<int64_t>(upto));
    ASSERT_EQ(k.state, ae_mkv_skim::in_step);
    ae_mkv_skim_seek(&k, k.next - 1);  // skipping a renamed block reads its last byte
    ae_mkv_skim_seek(&k, k.next);
    EXPECT_EQ(k.state, ae_mkv_skim::in_step);
    ae_mkv_skim_seek(&k, k.next + 1);  // past a header it has not seen
    EXPECT_EQ(k.state, ae_mkv_skim::stopped);

    ae_mkv_skim back;
    ae_mkv_skim_init(&back, ae_drive::read_at, const_cast<std::string *>(&m.file));
    ae_mkv_skim_place(&back, static_cast<int64_t>(m.chosen), chosen_frame, static_cast<int64_t>(upto));
    ae_mkv_skim_seek(&back, static_cast<int64_t>(upto) - 1);  // the demuxer resyncing
    EXPECT_EQ(back.state, ae_mkv_skim::stopped);
}

}  // namespace
