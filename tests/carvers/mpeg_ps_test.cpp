#include "carvers/mpeg_ps.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "carvers/dispatch.h"
#include "core/l10n.h"
#include "support/fixture_tool.h"
#include "support/memory_media.h"

namespace tessora {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::int64_t kLead = 512;  // the sector of other bytes before every stream

Bytes noise(std::size_t n, unsigned seed = 11) {
    std::mt19937 random(seed);
    Bytes bytes(n);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    return bytes;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

std::optional<CarvedFile> carveAt(const Bytes& media, std::int64_t offset = kLead) {
    return Carvers::mpegPS(*testing::readerOver(media), offset);
}

std::int64_t sizeOf(const Bytes& b) { return static_cast<std::int64_t>(b.size()); }

// Offsets of the start code 00 00 01 `code` in `bytes`.
std::vector<std::size_t> startCodes(const Bytes& bytes, std::uint8_t code) {
    std::vector<std::size_t> found;
    for (std::size_t i = 0; i + 4 <= bytes.size(); ++i)
        if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1 && bytes[i + 3] == code) found.push_back(i);
    return found;
}

// Recordings of 640×480 test pictures with a 440 Hz tone, three seconds, as FFmpeg's muxers write them.
class MPEGProgramStream : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ffmpeg_.installed()) GTEST_SKIP() << "ffmpeg is not installed";
        L10n::overrideLanguage(false);
    }

    Bytes mpeg2() { return ffmpeg_.make("-c:v mpeg2video -c:a mp2 -f mpeg", "mpeg2.mpg"); }
    Bytes dvd() { return ffmpeg_.make("-c:v mpeg2video -c:a ac3 -f vob", "dvd.vob"); }

    testing::FixtureTool ffmpeg_{
        "/usr/bin/ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=640x480:rate=25 "
        "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 3",
        "mpeg-ps-test"};
};

// Each stream, between a sector of other bytes and random bytes, is carved whole with its picture size,
// video codec and playing time; the row of its first sector selects this carver.
TEST_F(MPEGProgramStream, StreamsWrittenByFFmpeg) {
    struct Case {
        const char* name;
        const char* arguments;
        const char* detail;
        const char* ext = "mpg";
        const char* label = "Video MPEG";
    };
    const Case cases[] = {
        // MPEG-2 video in MPEG-1 packs, as FFmpeg's generic muxer writes it.
        {"mpeg2_mp2.mpg", "-c:v mpeg2video -c:a mp2 -f mpeg", "640\u00D7480 \u00B7 MPEG-2 \u00B7 3 s"},
        {"mpeg1_mp2.mpg", "-c:v mpeg1video -c:a mp2 -f mpeg", "640\u00D7480 \u00B7 MPEG-1 \u00B7 3 s"},
        // MPEG-2 packs of 2048 bytes, AC-3 in private stream 1, no navigation packs.
        {"packs_ac3.vob", "-c:v mpeg2video -c:a ac3 -f vob", "640\u00D7480 \u00B7 MPEG-2 \u00B7 3 s"},
        // DVD-Video: a navigation pack opens every video object unit.
        {"dvd_mp2.vob", "-c:v mpeg2video -s 720x576 -c:a mp2 -f dvd", "720\u00D7576 \u00B7 MPEG-2 \u00B7 3 s", "vob",
         "Video VOB"},
        {"dvd_ac3.vob", "-target pal-dvd", "720\u00D7576 \u00B7 MPEG-2 \u00B7 3 s", "vob", "Video VOB"},
        {"vcd.mpg", "-c:v mpeg1video -s 352x288 -c:a mp2 -ar 44100 -f vcd", "352\u00D7288 \u00B7 MPEG-1 \u00B7 3 s"},
    };
    testing::makeEach(ffmpeg_, std::span<const Case>(cases), [](const Case& c, const Bytes& file) {
        ASSERT_GT(file.size(), 40'000u);
        const Bytes media = concat({Bytes(kLead, 0x20), file, noise(8192)});
        EXPECT_EQ(dispatchSector(media.data() + kLead), CarverKind::mpegPS);
        const auto found = carveAt(media);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->offset, kLead);
        EXPECT_EQ(found->size, sizeOf(file));
        EXPECT_EQ(found->ext, c.ext);
        EXPECT_EQ(found->typeLabel, c.label);
        EXPECT_EQ(found->detail, c.detail);
        EXPECT_FALSE(found->sizeEstimated);
    });
}

// Where the stream ends: after the program end code, at the media's end inside a unit (marked truncated),
// at a pack whose marker bits are wrong, at bytes that are no start code, and where another recording's
// clock starts again.
TEST_F(MPEGProgramStream, EndsAtTheLastUnitOfTheStream) {
    const Bytes plain = mpeg2();
    const Bytes vob = dvd();
    const std::vector<std::size_t> plainPacks = startCodes(plain, 0xBA);
    const std::vector<std::size_t> vobPacks = startCodes(vob, 0xBA);
    ASSERT_GT(plainPacks.size(), 20u);
    ASSERT_GT(vobPacks.size(), 20u);
    ASSERT_EQ(vobPacks[10], 10u * 2048);
    const Bytes endCode = {0x00, 0x00, 0x01, 0xB9};
    struct Case {
        const char* name;
        Bytes stream;       // as it lies on the media, behind the lead sector
        std::int64_t want;  // bytes carved
        bool mediaEnds = false;
        bool truncated = false;  // marked cut short by the media's end
    };
    const auto changed = [](Bytes s, std::size_t at, std::uint8_t value) {
        s[at] = value;
        return s;
    };
    const auto cut = [](Bytes s, std::size_t size) {
        s.resize(size);
        return s;
    };
    const Case cases[] = {
        {"the program end code behind", concat({plain, endCode, Bytes(600, 0)}), sizeOf(plain) + 4},
        {"the program end code behind (MPEG-2 packs)", concat({vob, endCode, vob}), sizeOf(vob) + 4},
        {"the media ends inside pack 10", cut(vob, 10 * 2048 + 1000), 10 * 2048 + 1000, true, true},
        {"the media ends inside a pack header", cut(vob, 10 * 2048 + 8), 10 * 2048 + 8, true, true},
        {"the media ends with the stream", vob, sizeOf(vob), true},
        {"the media ends 8 bytes behind the stream", concat({vob, Bytes(8, 0x20)}), sizeOf(vob), true},
        {"pack 10's SCR marker bit is clear", changed(vob, vobPacks[10] + 4, vob[vobPacks[10] + 4] & ~0x04), 10 * 2048},
        {"pack 10 is neither MPEG-1 nor MPEG-2", changed(vob, vobPacks[10] + 4, 0x84), 10 * 2048},
        {"MPEG-1 pack 10's marker bit is clear", changed(plain, plainPacks[10] + 4, plain[plainPacks[10] + 4] & ~0x01),
         static_cast<std::int64_t>(plainPacks[10])},
        {"no start code at pack 10", changed(vob, vobPacks[10] + 2, 0x02), 10 * 2048},
        {"a video start code (group of pictures) at pack 10", changed(vob, vobPacks[10] + 3, 0xB8), 10 * 2048},
        {"another recording right behind", concat({vob, vob}), sizeOf(vob)},
        {"another recording right behind (MPEG-1 packs)", concat({plain, plain}), sizeOf(plain)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes media = concat({Bytes(kLead, 0x20), c.stream, c.mediaEnds ? Bytes() : Bytes(4096, 0x20)});
        const auto found = carveAt(media);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->size, c.want);
        EXPECT_EQ(found->truncated, c.truncated);
        EXPECT_EQ(found->detail.ends_with("truncated"), c.truncated) << found->detail;
    }
}

// Runs that are no stream: fewer than three packs, a start that is not a pack header, a pack header
// followed by random bytes, a pack header whose marker bits are wrong.
TEST_F(MPEGProgramStream, RunsThatAreNoStream) {
    const Bytes vob = dvd();
    Bytes twoPacks(vob.begin(), vob.begin() + 2 * 2048);
    Bytes packThenNoise = concat({Bytes(vob.begin(), vob.begin() + 14), noise(64 * 1024)});
    Bytes badMarker = vob;
    badMarker[4] &= ~0x04;
    const std::vector<std::size_t> pes = startCodes(vob, 0xE0);
    ASSERT_FALSE(pes.empty());
    struct Case {
        const char* name;
        Bytes stream;
    };
    const Case cases[] = {
        {"two packs", twoPacks},
        {"a pack header, then random bytes", packThenNoise},
        {"the first pack's SCR marker bit clear", badMarker},
        {"from the first video packet", Bytes(vob.begin() + static_cast<std::ptrdiff_t>(pes[0]), vob.end())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(carveAt(concat({Bytes(kLead, 0x20), c.stream, Bytes(4096, 0x20)})));
    }
    EXPECT_TRUE(carveAt(concat({Bytes(kLead, 0x20), Bytes(vob.begin(), vob.begin() + 3 * 2048)})));
}

TEST(MPEGProgramStreamBounds, OffsetsOutsideTheMedia) {
    const Bytes media(1024, 0x00);
    const auto reader = testing::readerOver(media);
    EXPECT_FALSE(Carvers::mpegPS(*reader, -1));
    EXPECT_FALSE(Carvers::mpegPS(*reader, 1024));
    EXPECT_FALSE(Carvers::mpegPS(*reader, 1020));
}

}  // namespace
}  // namespace tessora
