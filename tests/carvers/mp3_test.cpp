#include "carvers/mp3.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/l10n.h"
#include "support/byte_builder.h"
#include "support/counted_allocations.h"
#include "support/fixture_tool.h"
#include "support/memory_media.h"
#include "support/test_files.h"

namespace tessora {
namespace {

using testing::ByteBuilder;
using Bytes = std::vector<std::uint8_t>;
using testing::concat;

// Version bits of the second header byte.
constexpr std::uint8_t kMPEG1 = 3;
constexpr std::uint8_t kMPEG2 = 2;
constexpr std::uint8_t kMPEG25 = 0;
constexpr std::uint8_t kReservedVersion = 1;
// Layer bits of the second header byte.
constexpr std::uint8_t kLayerIII = 1;
constexpr std::uint8_t kLayerII = 2;
constexpr std::uint8_t kLayerI = 3;

struct Frame {
    std::uint8_t version = kMPEG1;
    std::uint8_t bitrateIndex = 9;  // 128 kbit/s for MPEG-1
    std::uint8_t rateIndex = 0;     // 44.1 kHz for MPEG-1
    bool padding = false;
    std::int64_t length = 417;  // worked out by hand from the standard's tables
    std::uint8_t layer = kLayerIII;
    std::uint8_t sync = 0xE0;  // top bits of the second byte
};

constexpr Frame kStandard{};  // MPEG-1 Layer III, 128 kbit/s, 44.1 kHz, 417 bytes

Bytes header(const Frame& f) {
    return ByteBuilder()
        .u8(0xFF)                                                                         // sync
        .u8(std::uint8_t(f.sync | (f.version << 3) | (f.layer << 1) | 1))                 // version, layer, no CRC
        .u8(std::uint8_t((f.bitrateIndex << 4) | (f.rateIndex << 2) | (f.padding << 1)))  // rate fields, padding
        .u8(0x44)                                                                         // joint stereo, no emphasis
        .build();
}

// `count` frames of kind `f`; the payload bytes carry no frame sync.
Bytes frames(std::int64_t count, const Frame& f = kStandard) {
    ByteBuilder b;
    for (std::int64_t i = 0; i < count; ++i) b.bytes(header(f)).fill(std::size_t(f.length - 4), 0x5A);
    return b.build();
}

// An ID3v2.4 tag header for a body of `size` bytes (syncsafe), with `flags`.
Bytes id3Header(std::uint32_t size, std::uint8_t flags = 0) {
    return ByteBuilder()
        .text("ID3")
        .u8(4)
        .u8(0)  // version 2.4.0
        .u8(flags)
        .u8(std::uint8_t((size >> 21) & 0x7F))
        .u8(std::uint8_t((size >> 14) & 0x7F))
        .u8(std::uint8_t((size >> 7) & 0x7F))
        .u8(std::uint8_t(size & 0x7F))
        .build();
}

Bytes id3Tag(std::uint32_t size) { return concat({id3Header(size), Bytes(size, 'x')}); }

Bytes zeros(std::size_t n) { return Bytes(n, 0); }

std::optional<CarvedFile> carveExact(const Bytes& media, std::int64_t offset = 0) {
    auto reader = testing::readerOver(media);
    return Carvers::mp3(*reader, offset);
}

// The bytes followed by zeros, which end any frame chain.
std::optional<CarvedFile> carve(const Bytes& bytes) { return carveExact(concat({bytes, zeros(1000)})); }

std::int64_t sizeOf(const Bytes& b) { return static_cast<std::int64_t>(b.size()); }

class MP3Carver : public ::testing::Test {
protected:
    void SetUp() override { L10n::overrideLanguage(false); }
};

TEST_F(MP3Carver, PlainFrameChain) {
    const auto media = concat({frames(200), zeros(3000)});
    const auto found = carveExact(media);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->offset, 0);
    EXPECT_EQ(found->size, 200 * 417);
    EXPECT_EQ(found->ext, "mp3");
    EXPECT_EQ(found->typeLabel, "Audio MP3");
    EXPECT_EQ(found->detail, "5 s");  // 200 × 1152 / 44100 = 5.22 s
    EXPECT_FALSE(found->sizeEstimated);
    EXPECT_FALSE(found->truncated);
    EXPECT_EQ(found->declaredFrames, 0);
    EXPECT_EQ(found->knownPrefix, 0);
    EXPECT_FALSE(found->originalName);
    EXPECT_FALSE(found->extents);

    L10n::overrideLanguage(true);
    const auto italian = carveExact(media);
    ASSERT_TRUE(italian);
    EXPECT_EQ(italian->typeLabel, "Audio MP3");
    EXPECT_EQ(italian->detail, "5 s");
}

TEST_F(MP3Carver, FrameLengthsFollowTheBitrateAndSampleRateTables) {
    struct Case {
        const char* name;
        Frame frame;
    };
    const Case cases[] = {
        {"MPEG-1 128k 44.1kHz", {kMPEG1, 9, 0, false, 417}},
        {"MPEG-1 128k 44.1kHz padded", {kMPEG1, 9, 0, true, 418}},
        {"MPEG-1 320k 48kHz", {kMPEG1, 14, 1, false, 960}},
        {"MPEG-1 32k 32kHz", {kMPEG1, 1, 2, false, 144}},
        {"MPEG-1 320k 32kHz padded", {kMPEG1, 14, 2, true, 1441}},
        {"MPEG-2 8k 24kHz", {kMPEG2, 1, 1, false, 24}},
        {"MPEG-2 160k 22.05kHz", {kMPEG2, 14, 0, false, 522}},
        {"MPEG-2 64k 16kHz", {kMPEG2, 8, 2, false, 288}},
        {"MPEG-2.5 8k 8kHz", {kMPEG25, 1, 2, false, 72}},
        {"MPEG-2.5 160k 11.025kHz", {kMPEG25, 14, 0, false, 1044}},
        {"MPEG-2.5 144k 12kHz padded", {kMPEG25, 13, 1, true, 865}},
    };
    for (const Case& c : cases) {
        const auto found = carve(frames(30, c.frame));
        ASSERT_TRUE(found) << c.name;
        EXPECT_EQ(found->size, 30 * c.frame.length) << c.name;
    }
}

TEST_F(MP3Carver, VariableBitrateChain) {
    // Bitrate, padding and even the version may change from frame to frame.
    const Frame padded{kMPEG1, 9, 0, true, 418};
    const Frame high{kMPEG1, 14, 0, false, 1044};
    const Frame low{kMPEG1, 1, 0, false, 104};
    const auto chain = concat({frames(10), frames(10, padded), frames(10, high), frames(10, low)});
    const auto found = carve(chain);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size, sizeOf(chain));
}

TEST_F(MP3Carver, DurationIsRoundedHalfAwayFromZero) {
    const Frame rate32k{kMPEG1, 1, 2, false, 144};  // 0.036 s per frame
    const Frame rate48k{kMPEG1, 1, 1, false, 96};   // 0.024 s per frame
    const Frame rate8k{kMPEG25, 1, 2, false, 72};   // 0.072 s per frame
    struct Case {
        Bytes chain;
        const char* detail;
    };
    const Case cases[] = {
        {frames(124, rate32k), "4 s"},                                         // 4.464 s
        {frames(125, rate32k), "5 s"},                                         // 4.5 s exactly
        {frames(1608), "42 s"},                                                // 42.005 s
        {frames(1625, rate32k), "59 s"},                                       // 58.5 s
        {frames(2500, rate48k), "1 min 0 s"},                                  // 60.0 s
        {frames(1875, rate32k), "1 min 8 s"},                                  // 67.5 s
        {frames(7174), "3 min 7 s"},                                           // 187.40 s
        {concat({frames(1000, rate8k), frames(125, rate32k)}), "1 min 17 s"},  // 72 s + 4.5 s
    };
    for (const Case& c : cases) {
        const auto found = carve(c.chain);
        ASSERT_TRUE(found) << c.detail;
        EXPECT_EQ(found->detail, c.detail);
    }
}

TEST_F(MP3Carver, AtLeastTwentyFourFrames) {
    EXPECT_FALSE(carve(concat({frames(23), Bytes(600, 0x37)})));
    EXPECT_FALSE(carveExact(frames(23)));  // the media ends after them
    const auto found = carve(concat({frames(24), Bytes(600, 0x37)}));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size, 24 * 417);
}

TEST_F(MP3Carver, HeaderFieldsOutsideTheTables) {
    auto with = [](auto change) {
        Frame f = kStandard;
        change(f);
        return f;
    };
    struct Case {
        const char* name;
        Frame frame;
    };
    const Case cases[] = {
        {"reserved version 01", with([](Frame& f) { f.version = kReservedVersion; })},
        {"Layer II", with([](Frame& f) { f.layer = kLayerII; })},
        {"Layer I", with([](Frame& f) { f.layer = kLayerI; })},
        {"reserved layer 00", with([](Frame& f) { f.layer = 0; })},
        {"free-format bitrate 0", with([](Frame& f) { f.bitrateIndex = 0; })},
        {"bitrate index 15", with([](Frame& f) { f.bitrateIndex = 15; })},
        {"sample-rate index 3", with([](Frame& f) { f.rateIndex = 3; })},
        {"eleven-bit sync broken", with([](Frame& f) { f.sync = 0xC0; })},
    };
    for (const Case& c : cases) {
        // As the first frame, the file is not an MP3 at all.
        EXPECT_FALSE(carve(concat({frames(1, c.frame), frames(40)}))) << c.name;
        // Later on it ends the chain; the file is what came before.
        const auto found = carve(concat({frames(30), frames(1, c.frame), frames(10)}));
        ASSERT_TRUE(found) << c.name;
        EXPECT_EQ(found->size, 30 * 417) << c.name;
    }
    // A whole stream of Layer II frames, as the dispatch sends it here.
    EXPECT_FALSE(carve(frames(100, with([](Frame& f) { f.layer = kLayerII; }))));
}

TEST_F(MP3Carver, ChainEndsAtTheFirstBreak) {
    // A second file right behind a few stray bytes is not part of the first.
    const auto found = carve(concat({frames(30), Bytes(7, 0x11), frames(50)}));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size, 30 * 417);
}

TEST_F(MP3Carver, ID3v2TagAndPaddingBeforeTheAudio) {
    struct Case {
        const char* name;
        Bytes prefix;
    };
    const Case cases[] = {
        {"4000-byte tag and 1000 zero bytes", concat({id3Tag(4000), zeros(1000)})},
        {"empty tag", id3Tag(0)},
        {"4096 zero bytes of padding", concat({id3Tag(300), zeros(4096)})},
        {"footer flag",
         concat({id3Header(200, 0x10), Bytes(200, 'x'), ByteBuilder().text("3DI").fill(7, 'y').build()})},
        // Size bytes 01 02 03 04 weigh 2^21, 2^14, 2^7 and 1.
        {"every size byte", concat({ByteBuilder().text("ID3").u8(3).u8(0).u8(0).bytes({1, 2, 3, 4}).build(),
                                    Bytes(2'097'152 + 2 * 16'384 + 3 * 128 + 4, 'x')})},
    };
    for (const Case& c : cases) {
        const auto found = carve(concat({c.prefix, frames(50)}));
        ASSERT_TRUE(found) << c.name;
        EXPECT_EQ(found->size, sizeOf(c.prefix) + 50 * 417) << c.name;
        EXPECT_EQ(found->detail, "1 s") << c.name;  // 1.31 s
    }
}

TEST_F(MP3Carver, ID3v2TagRejections) {
    auto headerWith = [](std::size_t index, std::uint8_t value) {
        Bytes h = id3Header(4000);
        h[index] = value;
        return concat({h, Bytes(4000, 'x')});
    };
    struct Case {
        const char* name;
        Bytes prefix;
    };
    const Case cases[] = {
        {"major version FF", headerWith(3, 0xFF)},
        {"revision FF", headerWith(4, 0xFF)},
        {"size byte 6 with its top bit", headerWith(6, 0x80)},
        {"size byte 7 is 0x80", headerWith(7, 0x80)},
        {"size byte 8 with its top bit", headerWith(8, 0x9F)},
        {"size byte 9 with its top bit", headerWith(9, 0xA0)},
        {"size one short", concat({id3Header(3999), Bytes(4000, 'x')})},
        {"size one over", concat({id3Header(4001), Bytes(4000, 'x')})},
        {"4097 zero bytes of padding", concat({id3Tag(300), zeros(4097)})},
        {"footer flag without a footer", concat({id3Header(200, 0x10), Bytes(200, 'x')})},
    };
    for (const Case& c : cases) EXPECT_FALSE(carve(concat({c.prefix, frames(50)}))) << c.name;
    EXPECT_FALSE(carve(id3Tag(200))) << "tag without audio";
    EXPECT_FALSE(carveExact(concat({id3Header(20), Bytes(20, 'x')}))) << "tag at the media end";
    EXPECT_FALSE(carveExact(Bytes{'I', 'D', '3', 4, 0, 0, 0, 0, 0})) << "nine bytes";
}

TEST_F(MP3Carver, TrailingID3v1Tag) {
    const auto audio = frames(40);
    const auto tag = ByteBuilder().text("TAG").fill(125, 'v').build();

    const auto found = carve(concat({audio, tag}));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size, sizeOf(audio) + 128);

    // At the very end of the media the tag is cut at the media end.
    const auto cut = carveExact(concat({audio, ByteBuilder().text("TAG").fill(50, 'v').build()}));
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->size, sizeOf(audio) + 53);
    EXPECT_FALSE(cut->truncated);
    const auto exact = carveExact(concat({audio, tag}));
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->size, sizeOf(audio) + 128);

    // Only right behind the last frame.
    const auto apart = carve(concat({audio, zeros(1), tag}));
    ASSERT_TRUE(apart);
    EXPECT_EQ(apart->size, sizeOf(audio));
}

// An APEv2 tag from its public layout: header, item data, footer; each block is "APETAGEX", version,
// tag size (items and footer), item count, flags, 8 reserved bytes.
Bytes apeBlock(std::uint32_t version, std::uint32_t tagSize, std::uint32_t items, std::uint32_t flags) {
    return ByteBuilder().text("APETAGEX").le32(version).le32(tagSize).le32(items).le32(flags).fill(8, 0).build();
}
constexpr std::uint32_t kAPEHeaderFlags = 0xA000'0000;  // the tag has a header; this block is it
constexpr std::uint32_t kAPEFooterFlags = 0x8000'0000;  // the tag has a header

Bytes apeTag(std::uint32_t itemBytes, std::uint32_t items = 2) {
    return concat({apeBlock(2000, itemBytes + 32, items, kAPEHeaderFlags), Bytes(itemBytes, 'k'),
                   apeBlock(2000, itemBytes + 32, items, kAPEFooterFlags)});
}

TEST_F(MP3Carver, TrailingAPEv2TagAndTheID3v1TagAfterIt) {
    const auto audio = frames(40);
    const auto id3v1 = ByteBuilder().text("TAG").fill(125, 'v').build();
    auto withFooter = [](std::uint32_t version, std::uint32_t tagSize, std::uint32_t items, std::uint32_t flags) {
        return concat(
            {apeBlock(2000, 132, 2, kAPEHeaderFlags), Bytes(100, 'k'), apeBlock(version, tagSize, items, flags)});
    };
    struct Case {
        const char* name;
        Bytes tail;
        std::int64_t kept;  // bytes of the tail that belong to the file
    };
    const Case cases[] = {
        {"APEv2 tag", apeTag(100), 164},
        {"APEv2 tag, then ID3v1", concat({apeTag(100), id3v1}), 164 + 128},
        {"empty APEv2 tag, then ID3v1", concat({apeTag(0, 0), id3v1}), 64 + 128},
        {"no footer", concat({apeBlock(2000, 132, 2, kAPEHeaderFlags), Bytes(132, 'k')}), 0},
        {"footer of another size", withFooter(2000, 134, 2, kAPEFooterFlags), 0},
        {"footer of another item count", withFooter(2000, 132, 3, kAPEFooterFlags), 0},
        {"footer of another version", withFooter(1000, 132, 2, kAPEFooterFlags), 0},
        {"two headers", withFooter(2000, 132, 2, kAPEHeaderFlags), 0},
        {"a footer first", concat({apeBlock(2000, 32, 0, kAPEFooterFlags), apeBlock(2000, 32, 0, kAPEFooterFlags)}), 0},
        {"APEv1", concat({apeBlock(1000, 132, 2, kAPEHeaderFlags), Bytes(100, 'k'), apeBlock(1000, 132, 2, 0)}), 0},
        {"size smaller than the footer", concat({apeBlock(2000, 31, 0, kAPEHeaderFlags), Bytes(64, 0)}), 0},
        {"one byte apart", concat({Bytes(1, 0), apeTag(100), id3v1}), 0},
    };
    for (const Case& c : cases) {
        const auto found = carve(concat({audio, c.tail}));
        ASSERT_TRUE(found) << c.name;
        EXPECT_EQ(found->size, sizeOf(audio) + c.kept) << c.name;
        EXPECT_EQ(found->detail, "1 s") << c.name;
    }

    // A tag whose footer the media no longer holds is left out.
    auto cut = concat({audio, apeTag(100)});
    cut.resize(cut.size() - 1);
    const auto found = carveExact(cut);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size, sizeOf(audio));
}

TEST_F(MP3Carver, MediaEndCutsTheLastFrame) {
    auto media = frames(30);
    media.resize(media.size() - 100);  // the 30th frame loses its last 100 bytes
    const auto found = carveExact(media);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size, sizeOf(media));
    EXPECT_FALSE(found->truncated);

    // A header with fewer than four bytes left is not a frame.
    const auto partial = carveExact(concat({frames(30), Bytes{0xFF, 0xFB, 0x90}}));
    ASSERT_TRUE(partial);
    EXPECT_EQ(partial->size, 30 * 417);
}

TEST_F(MP3Carver, DeepInTheMediaAcrossWindowRefills) {
    // About 5 MB of frames starting past the first 4 MiB window.
    const auto audio = frames(12'000);
    Bytes media(3 * 1024 * 1024 + 512, 0x00);
    const std::int64_t at = sizeOf(media);
    media.insert(media.end(), audio.begin(), audio.end());
    media.resize(media.size() + 2048, 0);
    const auto found = carveExact(media, at);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->offset, at);
    EXPECT_EQ(found->size, sizeOf(audio));
    EXPECT_EQ(found->detail, "5 min 13 s");  // 313.47 s
}

TEST_F(MP3Carver, OffsetsOutsideTheMedia) {
    const auto media = frames(30);
    EXPECT_FALSE(carveExact(media, -512));
    EXPECT_FALSE(carveExact(media, sizeOf(media)));
    EXPECT_FALSE(carveExact(media, sizeOf(media) + 512));
}

TEST_F(MP3Carver, RejectingAllocatesNothing) {
    // Chance FF Ex bytes are common on a card; turning them down must stay cheap.
    ByteBuilder b;
    b.bytes(frames(23)).padTo(512, 0x37);  // too few frames
    const auto layerII = static_cast<std::int64_t>(b.size());
    b.bytes({0xFF, 0xFD, 0x90, 0x44}).padTo(512, 0x37);  // a Layer II header
    const auto tagOnly = static_cast<std::int64_t>(b.size());
    b.text("ID3").bytes({4, 0, 0, 0, 0, 1, 0}).fill(502, 0);  // a tag with no audio behind it
    auto reader = testing::readerOver(b.build());

    const long before = testing::allocationCount();
    const bool shortChain = Carvers::mp3(*reader, 0).has_value();
    const bool layer = Carvers::mp3(*reader, layerII).has_value();
    const bool tag = Carvers::mp3(*reader, tagOnly).has_value();
    const long allocated = testing::allocationCount() - before;
    EXPECT_FALSE(shortChain);
    EXPECT_FALSE(layer);
    EXPECT_FALSE(tag);
    EXPECT_EQ(allocated, 0);
}

// Real files from ffmpeg's LAME encoder, placed at a sector boundary with zeros after them.
TEST_F(MP3Carver, FilesWrittenByFFmpeg) {
    testing::FixtureTool ffmpeg("/usr/bin/ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=5", "tessora-mp3");
    if (!ffmpeg.installed()) GTEST_SKIP() << "ffmpeg not installed";
    struct Case {
        const char* name;
        const char* arguments;
        bool accepted;
        bool id3v1 = false;  // the file must end with a 128-byte "TAG" block
    };
    const Case cases[] = {
        {"no_tag.mp3", "-c:a libmp3lame -b:a 128k -id3v2_version 0", true},
        {"id3v23.mp3", "-c:a libmp3lame -b:a 128k -id3v2_version 3 -metadata title=Tone", true},
        {"id3v24_and_v1.mp3", "-c:a libmp3lame -b:a 128k -write_id3v1 1 -metadata artist=Someone", true, true},
        {"no_xing_frame.mp3", "-c:a libmp3lame -b:a 128k -write_xing 0", true},
        {"vbr.mp3", "-c:a libmp3lame -q:a 4", true},
        {"mpeg2_22khz.mp3", "-c:a libmp3lame -ar 22050 -b:a 64k", true},
        {"mpeg25_8khz.mp3", "-c:a libmp3lame -ar 8000 -b:a 16k", true},
        {"layer2.mp3", "-c:a mp2 -b:a 128k -f mp2", false},
    };
    testing::makeEach(ffmpeg, std::span<const Case>(cases), [](const Case& c, const Bytes& file) {
        ASSERT_GT(file.size(), 1000u);
        if (c.id3v1) {
            ASSERT_EQ(std::string(file.end() - 128, file.end() - 125), "TAG");
        }

        const auto media = concat({zeros(2048), file, zeros(4096)});
        const auto found = carveExact(media, 2048);
        ASSERT_EQ(found.has_value(), c.accepted);
        if (!found) return;
        EXPECT_EQ(found->size, sizeOf(file));
        EXPECT_EQ(found->detail, "5 s");
    });
}

// ReplayGain analysis by mp3gain stores its results in an APEv2 tag behind the audio and before an
// ID3v1 tag; both tags belong to the file.
TEST_F(MP3Carver, APEv2TagWrittenByMP3Gain) {
    if (!testing::toolInstalled("/usr/bin/ffmpeg") || !testing::toolInstalled("/usr/bin/mp3gain"))
        GTEST_SKIP() << "ffmpeg or mp3gain not installed";
    const testing::TempDir dir("tessora-mp3-ape");
    for (const bool id3v1 : {false, true}) {
        const auto path = dir / (id3v1 ? "with_id3v1.mp3" : "plain.mp3");
        const std::string command =
            "/usr/bin/ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:duration=5 "
            "-c:a libmp3lame -b:a 128k -metadata artist=Someone -write_id3v1 " +
            std::string(id3v1 ? "1" : "0") + " '" + path.string() + "' && /usr/bin/mp3gain -q '" + path.string() +
            "' > /dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        const Bytes file = testing::readFile(path);
        const std::string text(file.begin(), file.end());
        ASSERT_NE(text.find("APETAGEX"), std::string::npos) << "mp3gain wrote no APEv2 tag";
        if (id3v1) {
            ASSERT_EQ(text.substr(text.size() - 128, 3), "TAG");
        }

        const auto found = carveExact(concat({zeros(2048), file, zeros(4096)}), 2048);
        ASSERT_TRUE(found) << path;
        EXPECT_EQ(found->size, sizeOf(file)) << path;
        EXPECT_EQ(found->detail, "5 s") << path;
    }
}

}  // namespace
}  // namespace tessora
