#include "carvers/ogg.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/l10n.h"
#include "support/fixture_tool.h"
#include "support/memory_media.h"

namespace tessora {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::noise;
using testing::concat;

std::optional<CarvedFile> carveAt(const Bytes& media, std::int64_t offset) {
    return Carvers::ogg(*testing::readerOver(media), offset);
}

std::int64_t sizeOf(const Bytes& b) { return static_cast<std::int64_t>(b.size()); }

// Where the pages of a file begin.
std::vector<std::size_t> pagesOf(const Bytes& file) {
    std::vector<std::size_t> pages;
    for (std::size_t p = 0; p + 27 <= file.size();) {
        if (std::string_view(reinterpret_cast<const char*>(file.data() + p), 4) != "OggS") break;
        pages.push_back(p);
        std::size_t size = 27 + file[p + 26];
        for (std::size_t i = 0; i < file[p + 26]; ++i) size += file[p + 27 + i];
        p += size;
    }
    return pages;
}

// Writes the page's CRC again over its bytes (polynomial 0x04C11DB7, bit by bit), so that a test can change
// one field and still have a page that checks.
void resealPage(Bytes& file, std::size_t at) {
    std::size_t size = 27 + file[at + 26];
    for (std::size_t i = 0; i < file[at + 26]; ++i) size += file[at + 27 + i];
    for (std::size_t i = 22; i < 26; ++i) file[at + i] = 0;
    std::uint32_t crc = 0;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= std::uint32_t(file[at + i]) << 24;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    for (std::size_t i = 0; i < 4; ++i) file[at + 22 + i] = std::uint8_t(crc >> (8 * i));
}

class OggCarver : public ::testing::Test {
protected:
    void SetUp() override {
        L10n::overrideLanguage(false);
        if (!ffmpeg_.installed()) GTEST_SKIP() << "ffmpeg not installed";
    }
    // A tone and pink noise mixed, 12 s.
    testing::FixtureTool ffmpeg_{
        "/usr/bin/ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=330:duration=12 "
        "-f lavfi -i anoisesrc=d=12:c=pink:a=0.15:seed=9",
        "tessora-ogg"};
    static constexpr const char* kMix = "-filter_complex '[0:a][1:a]amix=inputs=2:duration=first[mix]' -map '[mix]' ";
};

// Files from ffmpeg's Ogg muxers, between random bytes: each ends with its end-of-stream page.
TEST_F(OggCarver, FilesWrittenByFFmpeg) {
    struct Case {
        const char* name;
        const char* arguments;
        const char* ext;
        const char* typeLabel;
        const char* detail;
    };
    const Case cases[] = {
        {"vorbis.ogg", "-c:a libvorbis -ac 2 -ar 44100", "ogg", "Audio OGG", "12 s · Vorbis · 44.1 kHz"},
        {"vorbis_voice.ogg", "-c:a libvorbis -ac 1 -ar 16000", "ogg", "Audio OGG", "12 s · Vorbis · 16 kHz"},
        {"opus.opus", "-c:a libopus -ac 2 -b:a 96k", "opus", "Audio Opus", "12 s · Opus"},
        {"opus_voice.opus", "-c:a libopus -ac 1 -ar 16000 -application voip -b:a 16k", "opus", "Audio Opus",
         "12 s · Opus"},
        {"opus_in.ogg", "-c:a libopus -ac 2 -f ogg", "opus", "Audio Opus", "12 s · Opus"},
        {"flac_in.ogg", "-c:a flac -ac 2 -ar 48000 -f ogg", "ogg", "Audio OGG", "12 s · FLAC · 48 kHz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes file = ffmpeg_.make(std::string(kMix) + c.arguments, c.name);
        ASSERT_GT(file.size(), 10'000u);
        const Bytes media = concat({noise(1024, 1), file, noise(8192, 2)});
        const auto found = carveAt(media, 1024);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->size, sizeOf(file));
        EXPECT_EQ(found->ext, c.ext);
        EXPECT_EQ(found->typeLabel, c.typeLabel);
        EXPECT_EQ(found->detail, c.detail);
        EXPECT_FALSE(found->truncated);

        // No page but the first starts a file.
        const auto pages = pagesOf(file);
        ASSERT_GT(pages.size(), 10u);
        for (std::size_t i = 1; i < pages.size(); ++i) EXPECT_FALSE(carveAt(media, 1024 + std::int64_t(pages[i])));
    }
}

// Opus granules count the encoder's pre-skip too (312 samples from libopus): 2.498 s of sound end at
// granule 2.5045 s, and the file plays 2.498 s.
TEST_F(OggCarver, OpusDurationLeavesOutThePreSkip) {
    testing::FixtureTool shortTone("/usr/bin/ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=330:duration=2.498",
                                   "tessora-ogg-short");
    const Bytes file = shortTone.make("-c:a libopus", "short.opus");
    const auto found = carveAt(concat({file, noise(1024, 7)}), 0);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size, sizeOf(file));
    EXPECT_EQ(found->detail, "2 s · Opus");
}

// Theora video from ffmpeg, with and without sound: ".ogv", its picture and its playing time.
TEST_F(OggCarver, TheoraVideo) {
    testing::FixtureTool video(
        "/usr/bin/ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=160x120:rate=10 "
        "-f lavfi -i sine=frequency=300:duration=7 -t 7 -c:v libtheora",
        "tessora-ogg-theora");
    struct Case {
        const char* name;
        const char* arguments;
        const char* detail;
    };
    const Case cases[] = {
        {"with_sound.ogv", "-c:a libvorbis", "160×120 · Theora · Vorbis · 7 s"},
        {"with_opus.ogv", "-c:a libopus", "160×120 · Theora · Opus · 7 s"},
        {"silent.ogv", "-an", "160×120 · Theora · 7 s"},
    };
    testing::makeEach(video, std::span<const Case>(cases), [](const Case& c, const Bytes& file) {
        const auto found = carveAt(concat({noise(512, 8), file, noise(4096, 9)}), 512);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->size, sizeOf(file));
        EXPECT_EQ(found->ext, "ogv");
        EXPECT_EQ(found->typeLabel, "Video OGV");
        EXPECT_EQ(found->detail, c.detail);
    });
}

// Two streams multiplexed in one file: it ends with the later of their end-of-stream pages.
TEST_F(OggCarver, MultiplexedStreams) {
    const Bytes file = ffmpeg_.make("-map 0:a -map 1:a -c:a libvorbis -ar 44100", "two_streams.ogg");
    const std::string probe = "/usr/bin/ffprobe -v error -show_entries stream=index -of csv=p=0 '" +
                              (ffmpeg_.folder() / "two_streams.ogg").string() + "' | grep -c . | grep -qx 2";
    ASSERT_EQ(std::system(probe.c_str()), 0) << "ffmpeg did not write two streams";
    const auto found = carveAt(concat({file, noise(4096, 3)}), 0);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size, sizeOf(file));
    EXPECT_EQ(found->detail, "12 s · Vorbis · 44.1 kHz");
}

// A second file right behind the first, as chained streams would be, is not taken into it.
TEST_F(OggCarver, TheNextFileIsNotTakenIn) {
    const Bytes first = ffmpeg_.make(std::string(kMix) + "-c:a libvorbis -ar 44100", "first.ogg");
    const Bytes second = ffmpeg_.make(std::string(kMix) + "-c:a libopus", "second.opus");
    const Bytes media = concat({first, second, noise(1024, 4)});
    const auto found = carveAt(media, 0);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size, sizeOf(first));
    const auto next = carveAt(media, sizeOf(first));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->size, sizeOf(second));
}

// A page that does not check, or is missing, ends the file before it; the file is marked truncated.
TEST_F(OggCarver, DamagedOrMissingPageEndsTheFile) {
    const Bytes file = ffmpeg_.make(std::string(kMix) + "-c:a libvorbis -ar 44100", "damaged.ogg");
    const auto pages = pagesOf(file);
    ASSERT_GT(pages.size(), 10u);
    const std::size_t cutPage = pages[pages.size() / 2];
    struct Case {
        const char* what;
        Bytes media;
    };
    Bytes flipped = file;
    flipped[cutPage + 200] ^= 0x04;
    Bytes missing(file.begin(), file.begin() + std::ptrdiff_t(cutPage));
    missing.insert(missing.end(), file.begin() + std::ptrdiff_t(pages[pages.size() / 2 + 1]), file.end());
    const Case cases[] = {
        {"a flipped bit in the page body", flipped},
        {"a page missing from the sequence", missing},
        {"the media ends inside the page", Bytes(file.begin(), file.begin() + std::ptrdiff_t(cutPage + 100))},
        {"random bytes instead of the page",
         concat({Bytes(file.begin(), file.begin() + std::ptrdiff_t(cutPage)), noise(9000, 5)})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto found = carveAt(c.media, 0);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->size, std::int64_t(cutPage));
        EXPECT_TRUE(found->truncated);
        EXPECT_NE(found->detail.find("truncated"), std::string::npos);
    }
}

// A first page that does not check or does not begin a known audio stream starts no file.
TEST_F(OggCarver, Rejections) {
    const Bytes file = ffmpeg_.make(std::string(kMix) + "-c:a libvorbis -ar 44100", "reject.ogg");
    const auto pages = pagesOf(file);
    Bytes resealed = file;
    resealPage(resealed, 0);
    ASSERT_EQ(resealed, file) << "the test's CRC differs from the muxer's";
    struct Case {
        const char* what;
        std::size_t at;
        std::uint8_t mask;
        bool reseal;  // the page's CRC written again after the change
    };
    const Case cases[] = {
        {"CRC", 22, 0x80, false},
        {"a bit of the body", 40, 0x01, false},
        {"version", 4, 0x01, true},
        {"beginning-of-stream flag", 5, 0x02, true},
        {"continued-packet flag", 5, 0x01, true},
        {"page sequence", 18, 0x01, true},
        {"codec identification", 29, 0x20, true},  // "vorbis" after the packet type
        {"Vorbis sample rate 0", 40, 0xFF, true},  // the rate's bytes 40-43 become 0 with the next cases
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes broken = file;
        broken[c.at] ^= c.mask;
        if (std::string_view(c.what) == "Vorbis sample rate 0") std::fill_n(broken.begin() + 40, 4, 0);
        if (c.reseal) resealPage(broken, 0);
        EXPECT_FALSE(carveAt(broken, 0));
    }
    // Only the header pages: no audio.
    EXPECT_FALSE(carveAt(concat({Bytes(file.begin(), file.begin() + std::ptrdiff_t(pages[2])), noise(4096, 6)}), 0));
    EXPECT_FALSE(carveAt(file, -1));
    EXPECT_FALSE(carveAt(file, sizeOf(file)));
}

}  // namespace
}  // namespace tessora
