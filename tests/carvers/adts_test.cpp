/*
 * Checks the ADTS AAC carver by building media in memory, carving at a known offset and comparing
 * the size, extension and detail text that come back. Synthetic streams come from a small frame
 * writer, so a test can change one header field and see whether the chain of frames goes on or
 * stops. Other tests wrap real ffmpeg output in noise and also go through the sector dispatch,
 * since the MP3 carver competes for similar bytes. Those tests skip when ffmpeg is absent. The
 * fixture forces English first, because the expected details are localized text.
 */
#include "carvers/adts.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "carvers/dispatch.h"
#include "carvers/mp3.h"
#include "core/l10n.h"
#include "support/byte_builder.h"
#include "support/counted_allocations.h"
#include "support/fixture_tool.h"
#include "support/memory_media.h"

namespace tessora {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::noise;
using testing::concat;
using testing::ByteBuilder;

// The reader lives only for this call. An empty result means the carver found no ADTS file
// starting at `offset`.
std::optional<CarvedFile> carveAt(const Bytes& media, std::int64_t offset) {
    return Carvers::adts(*testing::readerOver(media), offset);
}

std::int64_t sizeOf(const Bytes& b) { return static_cast<std::int64_t>(b.size()); }

// The defaults describe a plain stereo stream, so a test names just the fields it changes.
// `rateIndex` must fit in 4 bits, `channels` in 3 and `length` in 13, or the shifts in `frame`
// spill into neighbouring fields or lose bits.
struct Frame {
    std::uint8_t rateIndex = 4;  // 44.1 kHz
    std::uint8_t channels = 2;
    std::int64_t length = 300;  // header included
    bool crc = false;
    // Stored in the header as one less in a 2-bit field, so 1 to 4 are valid: 2 blocks give a last
    // header byte of 0xFD.
    std::uint8_t blocks = 1;
};

// One ADTS frame: MPEG-4 AAC LC, the payload bytes free of any sync.
Bytes frame(const Frame& f) {
    // Must be at least 7, the bytes written before the payload; a smaller value would wrap to a
    // huge fill size. The length is split over three bytes: 300 gives 0 in the top bits, 37 (0x25)
    // in the middle byte and 4 in the low three bits (0x9F with the fullness bits), and 37 × 8 + 4
    // = 300.
    const std::int64_t n = f.length;
    return ByteBuilder()
        .u8(0xFF)
        .u8(f.crc ? 0xF0 : 0xF1)                                              // sync, MPEG-4, layer 00, CRC bit
        .u8(std::uint8_t((1 << 6) | (f.rateIndex << 2) | (f.channels >> 2)))  // LC, rate, private 0
        .u8(std::uint8_t(((f.channels & 3) << 6) | ((n >> 11) & 0x03)))       // channels, length bits 12-11
        .u8(std::uint8_t(n >> 3))                                             // length bits 10-3
        .u8(std::uint8_t(((n & 7) << 5) | 0x1F))                              // length bits 2-0, fullness
        .u8(std::uint8_t(0xFC | (f.blocks - 1)))                              // fullness, raw data blocks
        .fill(std::size_t(n - 7), 0x5A)
        .build();
}

// Repeats one identical frame, so the fixed header cannot change inside a run; a zero count gives
// no bytes.
Bytes frames(std::int64_t count, const Frame& f = {}) {
    Bytes all;
    for (std::int64_t i = 0; i < count; ++i) {
        const Bytes one = frame(f);
        all.insert(all.end(), one.begin(), one.end());
    }
    return all;
}

class ADTSCarver : public ::testing::Test {
protected:
    // Runs before every test here, which also undoes the switch to Italian that a previous test
    // may have left behind.
    void SetUp() override { L10n::overrideLanguage(false); }
};

TEST_F(ADTSCarver, FrameChainFromTheHeaderFields) {
    struct Case {
        const char* what;
        Frame f;
        std::int64_t count;
        const char* detail;
    };
    // Frames carry 1024 samples per block, and seconds are rounded: 216 frames of two blocks give
    // 216 × 2 × 1024 / 44100 = 10.03 s, and 30 frames at 48 kHz give 0.64 s, shown as 1 s.
    const Case cases[] = {
        {"44.1 kHz stereo, 10 s", {}, 431, "10 s · 44.1 kHz · stereo"},  // 431 × 1024 / 44100 = 10.01 s
        {"with CRC", {.crc = true}, 431, "10 s · 44.1 kHz · stereo"},
        {"two blocks a frame", {.length = 600, .blocks = 2}, 216, "10 s · 44.1 kHz · stereo"},
        {"8 kHz mono", {.rateIndex = 11, .channels = 1, .length = 40}, 79, "10 s · 8 kHz · mono"},
        {"48 kHz 5.1", {.rateIndex = 3, .channels = 6}, 30, "1 s · 48 kHz · 6 channels"},
        {"channel configuration 7 is 7.1", {.channels = 7}, 30, "1 s · 44.1 kHz · 8 channels"},
        {"channels in a program config element", {.channels = 0}, 30, "1 s · 44.1 kHz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes audio = frames(c.count, c.f);
        // The zeros make the carver find the end from the frames themselves; without them the
        // media's end would give the same size.
        const auto found = carveAt(concat({audio, Bytes(512, 0)}), 0);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->size, sizeOf(audio));
        EXPECT_EQ(found->ext, "aac");
        EXPECT_EQ(found->typeLabel, "Audio AAC");
        EXPECT_EQ(found->detail, c.detail);
    }
    L10n::overrideLanguage(true);
    // 79 × 1024 / 11025 = 7.3 s. Italian also changes the decimal separator to a comma.
    EXPECT_EQ(carveAt(frames(79, {.rateIndex = 10, .channels = 6, .length = 40}), 0)->detail,
              "7 s · 11,025 kHz · 6 canali");
}

TEST_F(ADTSCarver, TwentyFourFramesAtLeast) {
    EXPECT_FALSE(carveAt(concat({frames(23), Bytes(512, 0)}), 0));
    EXPECT_TRUE(carveAt(concat({frames(24), Bytes(512, 0)}), 0));
}

// The chain ends at the first frame whose fixed header differs, or that is not a frame.
TEST_F(ADTSCarver, ChainEndsWhereTheFixedHeaderChanges) {
    struct Case {
        const char* what;
        Bytes after;
    };
    const Case cases[] = {
        {"another sample rate", frames(30, {.rateIndex = 3})},
        {"other channels", frames(30, {.channels = 1})},
        {"a CRC where there was none", frames(30, {.crc = true})},
        {"reserved sample rate index", frames(30, {.rateIndex = 13})},
        {"an MP3 frame", Bytes{0xFF, 0xFB, 0x90, 0x64, 0, 0, 0, 0}},
        {"a frame shorter than its header", frames(1, {.length = 7})},
        {"zeros", Bytes(512, 0)},
    };
    // Forty frames are well over the minimum of 24, so the file is accepted whatever follows it.
    const Bytes audio = frames(40);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto found = carveAt(concat({audio, c.after, Bytes(512, 0)}), 0);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->size, sizeOf(audio));
    }
    // The media's end cuts the last frame: the file ends with the media.
    const Bytes cut(audio.begin(), audio.end() - 100);
    // The 40 frames take 12,000 bytes and the cut leaves 11,900: the last frame starts at 11,700
    // and keeps 200 of its 300 bytes, which still count in the size.
    const auto found = carveAt(cut, 0);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size, sizeOf(cut));
}

// Chance FF Fx bytes in random data never start a file, and turning them down allocates nothing.
TEST_F(ADTSCarver, RandomBytesNeverStartAFile) {
    const Bytes random = noise(4 << 20, 11);
    const auto reader = testing::readerOver(random);
    std::vector<std::size_t> candidates;
    // The bound leaves at least nine readable bytes at `p` for the sync check.
    for (std::size_t p = 0; p + 8 < random.size(); ++p)
        if (Carvers::adtsSync(random.data() + p)) candidates.push_back(p);
    // Without enough candidates the two zero checks below would pass while proving little.
    ASSERT_GT(candidates.size(), 100u);
    int started = 0;
    // Counted after the reader and the candidate list are built, and read again before the
    // expectations, so only the carver's own calls fall in between.
    const long before = testing::allocationCount();
    for (const std::size_t p : candidates) started += Carvers::adts(*reader, std::int64_t(p)).has_value();
    const long allocated = testing::allocationCount() - before;
    EXPECT_EQ(started, 0);
    EXPECT_EQ(allocated, 0);
}

// Files from ffmpeg's AAC encoder in its ADTS muxer, between random bytes.
TEST_F(ADTSCarver, FilesWrittenByFFmpeg) {
    testing::FixtureTool ffmpeg(
        "/usr/bin/ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=330:duration=12 "
        "-f lavfi -i anoisesrc=d=12:c=pink:a=0.15:seed=3 -filter_complex amix=inputs=2:duration=first -c:a aac",
        "tessora-adts");
    if (!ffmpeg.installed()) GTEST_SKIP() << "ffmpeg not installed";
    struct Case {
        const char* name;
        const char* arguments;
        const char* detail;
    };
    const Case cases[] = {
        {"stereo_48k.aac", "-ac 2 -ar 48000 -b:a 128k", "12 s · 48 kHz · stereo"},
        {"mono_22k.aac", "-ac 1 -ar 22050 -b:a 48k", "12 s · 22.05 kHz · mono"},
        {"voice_8k.aac", "-ac 1 -ar 8000 -b:a 16k", "12 s · 8 kHz · mono"},
        {"surround_44k.aac", "-ac 6 -ar 44100", "12 s · 44.1 kHz · 6 channels"},
    };
    testing::makeEach(ffmpeg, std::span<const Case>(cases), [](const Case& c, const Bytes& file) {
        ASSERT_GT(file.size(), 10'000u);
        // 2048 bytes of noise are four 512-byte sectors, so the file starts on a sector boundary,
        // where the dispatch looks.
        const Bytes media = concat({noise(2048, 1), file, noise(4096, 2)});
        EXPECT_EQ(dispatchSector(media.data() + 2048), CarverKind::adts);
        const auto found = carveAt(media, 2048);
        // A failed assertion returns from this lambda only, not from the test.
        ASSERT_TRUE(found);
        EXPECT_EQ(found->size, sizeOf(file));
        EXPECT_EQ(found->detail, c.detail);
    });
}

// ffmpeg's ADTS muxer may put an ID3v2 tag first: the ID3 row's carver hands the frames behind it to ADTS,
// and the tag belongs to the file.
TEST_F(ADTSCarver, ID3v2TagBeforeTheFrames) {
    testing::FixtureTool ffmpeg("/usr/bin/ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:duration=6",
                                "tessora-adts-id3");
    if (!ffmpeg.installed()) GTEST_SKIP() << "ffmpeg not installed";
    const Bytes file = ffmpeg.make("-c:a aac -ar 44100 -write_id3v2 1 -metadata title=Tone", "tagged.aac");
    // Proves the muxer really wrote the tag; otherwise the rest would exercise a plain ADTS file.
    ASSERT_EQ(std::string(file.begin(), file.begin() + 3), "ID3");
    const Bytes media = concat({noise(512, 6), file, noise(2048, 7)});
    const CarverKind kind = dispatchSector(media.data() + 512);
    ASSERT_EQ(kind, CarverKind::mp3);
    const auto found = carverFor(kind)(*testing::readerOver(media), 512, nullptr);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->ext, "aac");
    EXPECT_EQ(found->size, sizeOf(file));
    EXPECT_EQ(found->detail, "6 s · 44.1 kHz · mono");
    // Not behind a tag that starts before the frames' file.
    EXPECT_FALSE(Carvers::adtsFrom(*testing::readerOver(media), 600, 512));
}

// ADTS and MP3 share the MPEG sync: each carver leaves the other's real files alone, and the dispatch
// gives each file to its own.
TEST_F(ADTSCarver, NoClashWithMP3) {
    testing::FixtureTool ffmpeg("/usr/bin/ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:duration=5",
                                "tessora-adts-mp3");
    if (!ffmpeg.installed()) GTEST_SKIP() << "ffmpeg not installed";
    // ID3v2 version 0 keeps the muxer from writing a tag, so the dispatch has to decide from the
    // MPEG frame header itself.
    const Bytes mp3 = concat({ffmpeg.make("-c:a libmp3lame -b:a 128k -id3v2_version 0", "tone.mp3"), noise(2048, 4)});
    const Bytes aac = concat({ffmpeg.make("-c:a aac", "tone.aac"), noise(2048, 5)});
    EXPECT_EQ(dispatchSector(mp3.data()), CarverKind::mp3);
    EXPECT_EQ(dispatchSector(aac.data()), CarverKind::adts);
    EXPECT_FALSE(carveAt(mp3, 0));
    EXPECT_FALSE(Carvers::mp3(*testing::readerOver(aac), 0));
    // The same two files must be accepted by their own carvers, which shows that the rejections
    // above are not due to unusable input.
    EXPECT_TRUE(Carvers::mp3(*testing::readerOver(mp3), 0));
    EXPECT_TRUE(carveAt(aac, 0));
}

}  // namespace
}  // namespace tessora
