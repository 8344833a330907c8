#include "carvers/flac.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "carvers/dispatch.h"
#include "core/l10n.h"
#include "support/byte_builder.h"
#include "support/fixture_tool.h"
#include "support/memory_media.h"

namespace tessora {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::noise;
using testing::concat;
using testing::ByteBuilder;

std::optional<CarvedFile> carveAt(const Bytes& media, std::int64_t offset) {
    return Carvers::flac(*testing::readerOver(media), offset);
}

std::int64_t sizeOf(const Bytes& b) { return static_cast<std::int64_t>(b.size()); }

// Where the first audio frame begins: behind the metadata blocks.
std::size_t firstFrameOf(const Bytes& file) {
    std::size_t p = 4;
    for (;;) {
        const bool last = file.at(p) & 0x80;
        p += 4 + ((std::size_t(file.at(p + 1)) << 16) | (std::size_t(file.at(p + 2)) << 8) | file.at(p + 3));
        if (last) return p;
    }
}

// Two sounds mixed: a tone and pink noise, music-like enough that the encoder's predictors all get used.
constexpr const char* kFFmpeg =
    "/usr/bin/ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=330:duration=12 "
    "-f lavfi -i anoisesrc=d=12:c=pink:a=0.15:seed=7";
constexpr const char* kMix = "-filter_complex '[0:a][1:a]amix=inputs=2:duration=first";

class FLACCarver : public ::testing::Test {
protected:
    void SetUp() override {
        L10n::overrideLanguage(false);
        if (!ffmpeg_.installed()) GTEST_SKIP() << "ffmpeg not installed";
    }
    /// A file of the two sounds mixed (then through `filters`), with `moreInputs` after theirs.
    Bytes make(const std::string& arguments, const std::string& name, const std::string& moreInputs = "",
               const std::string& filters = "") {
        return ffmpeg_.make(moreInputs + kMix + filters + "[mix]' -map '[mix]' " + arguments + " -c:a flac", name);
    }
    testing::FixtureTool ffmpeg_{kFFmpeg, "tessora-flac"};
};

// Files from ffmpeg's encoder, between random bytes: each ends exactly where its last frame ends.
TEST_F(FLACCarver, FilesWrittenByFFmpeg) {
    struct Case {
        const char* name;
        const char* arguments;
        const char* detail;
        const char* filters = "";
    };
    const Case cases[] = {
        {"stereo_48k.flac", "-ac 2 -ar 48000", "12 s · 48 kHz"},
        {"mono_voice_8k.flac", "-ac 1 -ar 8000", "12 s · 8 kHz"},
        {"24bit_96k.flac", "-ac 2 -ar 96000 -sample_fmt s32 -bits_per_raw_sample 24", "12 s · 96 kHz"},
        {"fixed_predictors.flac", "-ac 2 -ar 44100 -compression_level 0", "12 s · 44.1 kHz"},
        {"high_order_lpc.flac", "-ac 2 -ar 44100 -compression_level 12", "12 s · 44.1 kHz"},
        {"left_side.flac", "-ac 2 -ar 22050 -ch_mode left_side", "12 s · 22.05 kHz"},
        {"right_side.flac", "-ac 2 -ar 32000 -ch_mode right_side", "12 s · 32 kHz"},
        {"mid_side.flac", "-ac 2 -ar 16000 -ch_mode mid_side", "12 s · 16 kHz"},
        {"six_channels.flac", "-ac 6 -ar 48000", "12 s · 48 kHz"},
        // 8-bit sound in 16-bit samples: the low byte of every sample is zero, "wasted" bits.
        {"wasted_bits.flac", "", "12 s · 11.025 kHz",
         ",aresample=11025,aformat=sample_fmts=u8:channel_layouts=stereo,aformat=sample_fmts=s16"},
        {"tagged.flac", "-ac 2 -ar 44100 -metadata title=Tone -metadata artist=Someone", "12 s · 44.1 kHz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes file = make(c.arguments, c.name, "", c.filters);
        ASSERT_GT(file.size(), 20'000u);
        const Bytes media = concat({noise(4096, 1), file, noise(8192, 2)});
        const auto found = carveAt(media, 4096);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->size, sizeOf(file));
        EXPECT_EQ(found->ext, "flac");
        EXPECT_EQ(found->typeLabel, "Audio FLAC");
        EXPECT_EQ(found->detail, c.detail);
        EXPECT_FALSE(found->truncated);
    }
}

// A cover picture makes a large PICTURE block before the audio; it belongs to the file.
TEST_F(FLACCarver, CoverPictureBlock) {
    testing::FixtureTool picture("/usr/bin/ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240 -frames:v 1",
                                 "tessora-flac-cover");
    picture.make("", "cover.png");
    const Bytes file = make("-map 2:v -c:v copy -disposition:v attached_pic -ac 2 -ar 44100", "cover.flac",
                            "-i '" + (picture.folder() / "cover.png").string() + "' ");
    ASSERT_GT(firstFrameOf(file), 10'000u) << "no picture block was written";
    const auto found = carveAt(concat({file, noise(4096, 3)}), 0);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size, sizeOf(file));
    EXPECT_EQ(found->detail, "12 s · 44.1 kHz");
}

// Some taggers put an ID3v2 tag before "fLaC": the ID3 row's carver hands the stream to the FLAC walk, and
// the tag belongs to the file. The tag here is the one ffmpeg's MP3 muxer writes.
TEST_F(FLACCarver, ID3v2TagBeforeTheStream) {
    const Bytes mp3 = ffmpeg_.make("-map 0:a -c:a libmp3lame -id3v2_version 3 -metadata title=Tone", "tagged.mp3");
    ASSERT_EQ(std::string(mp3.begin(), mp3.begin() + 3), "ID3");
    const std::size_t tagSize =
        10 + ((std::size_t(mp3[6]) << 21) | (std::size_t(mp3[7]) << 14) | (std::size_t(mp3[8]) << 7) | mp3[9]);
    const Bytes file =
        concat({Bytes(mp3.begin(), mp3.begin() + std::ptrdiff_t(tagSize)), make("-ac 2 -ar 44100", "untagged.flac")});
    const Bytes media = concat({noise(512, 12), file, noise(2048, 13)});
    const CarverKind kind = dispatchSector(media.data() + 512);
    ASSERT_EQ(kind, CarverKind::mp3);
    const auto found = carverFor(kind)(*testing::readerOver(media), 512, nullptr);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->ext, "flac");
    EXPECT_EQ(found->size, sizeOf(file));
    EXPECT_EQ(found->detail, "12 s · 44.1 kHz");
}

// Without a sample count in STREAMINFO the file ends with the last frame that checks, whatever follows.
TEST_F(FLACCarver, UnknownSampleCountEndsAtTheLastFrameThatChecks) {
    Bytes file = make("-ac 2 -ar 44100", "count.flac");
    // The count: the low 4 bits of STREAMINFO byte 13 and bytes 14-17 (the block starts at byte 8).
    file[8 + 13] &= 0xF0;
    for (int i = 14; i < 18; ++i) file[8 + i] = 0;
    const Bytes another = make("-ac 2 -ar 44100 -compression_level 2", "another.flac");
    const Bytes followers[] = {noise(8192, 4), Bytes(8192, 0),
                               Bytes(another.begin() + firstFrameOf(another), another.end())};
    for (const Bytes& after : followers) {
        const auto found = carveAt(concat({file, after}), 0);
        ASSERT_TRUE(found);
        EXPECT_FALSE(found->truncated);
        // Frames of another stream that count on from zero again do not continue this one.
        EXPECT_EQ(found->size, sizeOf(file));
        EXPECT_EQ(found->detail, "12 s · 44.1 kHz");
    }
}

// One damaged byte in a frame: the file ends at the start of that frame and is marked truncated.
TEST_F(FLACCarver, DamagedFrameEndsTheFile) {
    const Bytes file = make("-ac 2 -ar 44100", "damaged.flac");
    const std::size_t damageAt = file.size() / 2;
    for (const std::uint8_t mask : {0x01, 0x80, 0x10}) {
        SCOPED_TRACE(int(mask));
        Bytes broken = file;
        broken[damageAt] ^= mask;
        const auto found = carveAt(concat({broken, noise(4096, 5)}), 0);
        ASSERT_TRUE(found);
        EXPECT_TRUE(found->truncated);
        EXPECT_NE(found->detail.find("truncated"), std::string::npos);
        ASSERT_LE(found->size, sizeOf(file) / 2);
        EXPECT_GT(found->size, sizeOf(file) / 2 - 20'000);  // no more than the damaged frame is lost
        // The end is a frame start: the sync of the frame that did not check.
        EXPECT_EQ(broken[std::size_t(found->size)], 0xFF);
        EXPECT_EQ(broken[std::size_t(found->size) + 1] & 0xFE, 0xF8);
    }
    // The media's end cuts the file: truncated too.
    const auto cut = carveAt(Bytes(file.begin(), file.end() - 100), 0);
    ASSERT_TRUE(cut);
    EXPECT_TRUE(cut->truncated);
    EXPECT_LT(cut->size, sizeOf(file) - 100);
}

// The CRC-16 of FLAC frames (polynomial 0x8005, bit by bit), for a test that changes a frame and keeps it
// checking.
std::uint16_t frameCRC(const std::uint8_t* bytes, std::size_t count) {
    std::uint16_t crc = 0;
    for (std::size_t i = 0; i < count; ++i) {
        crc ^= std::uint16_t(bytes[i] << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? std::uint16_t((crc << 1) ^ 0x8005) : std::uint16_t(crc << 1);
    }
    return crc;
}

// A frame header whose CRC-8 is wrong is no frame, even when the frame's CRC-16 agrees with its bytes.
TEST_F(FLACCarver, FrameHeaderCRC8) {
    Bytes file = make("-ac 2 -ar 44100", "crc8.flac");
    const std::size_t frame = firstFrameOf(file);
    // ffmpeg's frames here: sync, codes, channels, a one-byte frame number, then the CRC-8.
    ASSERT_EQ(file[frame + 4], 0);
    std::size_t second = frame + 6;
    while (second + 5 < file.size() && !(file[second] == 0xFF && file[second + 1] == file[frame + 1] &&
                                         file[second + 2] == file[frame + 2] && file[second + 4] == 1))
        ++second;
    ASSERT_LT(second + 5, file.size());
    ASSERT_EQ(frameCRC(&file[frame], second - frame), 0) << "the second frame was not found";
    file[frame + 5] ^= 0x5A;
    const std::uint16_t crc = frameCRC(&file[frame], second - frame - 2);
    file[second - 2] = std::uint8_t(crc >> 8);
    file[second - 1] = std::uint8_t(crc);
    EXPECT_FALSE(carveAt(concat({file, noise(1024, 9)}), 0));
}

std::uint8_t headerCRC(const Bytes& bytes, std::size_t from) {
    std::uint8_t crc = 0;
    for (std::size_t i = from; i < bytes.size(); ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80) ? std::uint8_t((crc << 1) ^ 0x07) : std::uint8_t(crc << 1);
    }
    return crc;
}

// The coded number of a frame header: UTF-8's scheme extended to 36 bits.
void appendCodedNumber(Bytes& b, std::uint64_t n) {
    if (n < 0x80) {
        b.push_back(std::uint8_t(n));
        return;
    }
    int continuation = 1;
    while (n >= (std::uint64_t{1} << (6 * continuation + 6 - continuation))) ++continuation;
    b.push_back(std::uint8_t((0xFF00 >> (continuation + 1)) | (n >> (6 * continuation))));
    for (int i = continuation - 1; i >= 0; --i) b.push_back(std::uint8_t(0x80 | ((n >> (6 * i)) & 0x3F)));
}

// A mono 8-bit 8 kHz stream of variable block sizes (no encoder at hand writes them), its frames holding
// verbatim subframes (or escape-coded ones), numbered by their first sample; the sample numbers reach four-byte codes.
// Bits appended most significant first, then padded with zeros to a whole byte.
struct BitWriter {
    Bytes bytes;
    int used = 8;  // bits taken of the last byte
    void put(std::uint32_t value, int count) {
        for (int i = count - 1; i >= 0; --i) {
            if (used == 8) bytes.push_back(0), used = 0;
            bytes.back() |= std::uint8_t(((value >> i) & 1) << (7 - used));
            ++used;
        }
    }
};

// A fixed-predictor subframe of order 0 whose residual is one partition stored raw behind the escape
// code (4-bit parameter 1111, then a 5-bit width): libFLAC and ffmpeg seldom write it.
Bytes escapedSubframe(int samples, std::mt19937& random) {
    BitWriter w;
    w.put(0x10, 8);  // zero bit, type 001000 (fixed, order 0), no wasted bits
    w.put(0, 2);     // residual coded with 4-bit parameters
    w.put(0, 4);     // partition order 0
    w.put(0x0F, 4);  // escape
    w.put(7, 5);     // 7 bits a residual
    for (int i = 0; i < samples; ++i) w.put(random() & 0x7F, 7);
    return w.bytes;
}

Bytes variableBlockStream(const std::vector<int>& blockSizes, std::uint64_t totalSamples, std::size_t skipAt = ~0u,
                          bool escaped = false) {
    Bytes b = ByteBuilder()
                  .text("fLaC")
                  .u8(0x80)
                  .u8(0)
                  .u8(0)
                  .u8(34)  // last metadata block: STREAMINFO, 34 bytes
                  .be16(16)
                  .be16(4096)  // block sizes
                  .u8(0)
                  .u8(0)
                  .u8(0)
                  .u8(0)
                  .u8(0)
                  .u8(0)  // frame sizes unknown
                  .build();
    // 20-bit rate 8000, 3-bit channels - 1 (0), 5-bit depth - 1 (7), 36-bit sample count, MD5.
    const std::uint64_t packed = (std::uint64_t{8000} << 44) | (std::uint64_t{0} << 41) | (std::uint64_t{7} << 36) |
                                 totalSamples;
    for (int i = 7; i >= 0; --i) b.push_back(std::uint8_t(packed >> (8 * i)));
    b.resize(b.size() + 16, 0);
    std::uint64_t sample = 0;
    std::mt19937 random(3);
    for (std::size_t f = 0; f < blockSizes.size(); ++f) {
        const std::size_t start = b.size();
        const int n = blockSizes[f];
        b.push_back(0xFF);
        b.push_back(0xF9);  // sync, variable blocking
        b.push_back(0x70);  // block size in 16 bits after the number, rate from STREAMINFO
        b.push_back(0x02);  // mono, 8 bits a sample
        appendCodedNumber(b, f == skipAt ? sample + 1 : sample);
        b.push_back(std::uint8_t((n - 1) >> 8));
        b.push_back(std::uint8_t(n - 1));
        b.push_back(headerCRC(b, start));
        if (escaped && f % 2 == 1) {
            const Bytes subframe = escapedSubframe(n, random);
            b.insert(b.end(), subframe.begin(), subframe.end());
        } else {
            b.push_back(0x02);  // verbatim subframe
            for (int i = 0; i < n; ++i) b.push_back(std::uint8_t(random()));
        }
        const std::uint16_t crc = frameCRC(&b[start], b.size() - start);
        b.push_back(std::uint8_t(crc >> 8));
        b.push_back(std::uint8_t(crc));
        sample += std::uint64_t(n);
    }
    return b;
}

TEST_F(FLACCarver, VariableBlockSizesNumberedBySample) {
    std::vector<int> blocks;
    std::uint64_t total = 0;
    for (int i = 0; total < 8000 * 40; ++i) {
        blocks.push_back(16 + (i * 997) % 4081);
        total += std::uint64_t(blocks.back());
    }
    ASSERT_GT(total, std::uint64_t{1} << 16);  // sample numbers of four bytes
    const Bytes stream = variableBlockStream(blocks, total);
    const auto found = carveAt(concat({stream, noise(4096, 10)}), 0);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size, sizeOf(stream));
    EXPECT_FALSE(found->truncated);
    EXPECT_EQ(found->detail, "40 s · 8 kHz");

    // Every other frame with an escape-coded residual.
    const Bytes escaped = variableBlockStream(blocks, total, ~0u, true);
    ASSERT_NE(escaped.size(), stream.size());
    // ffmpeg's decoder plays both streams without a complaint: they are FLAC as the format has it.
    for (const Bytes* built : {&stream, &escaped}) {
        const auto path = ffmpeg_.folder() / "built.flac";
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(built->data()), std::streamsize(built->size()));
        const std::string decode = "/usr/bin/ffmpeg -nostdin -v error -xerror -i '" + path.string() +
                                   "' -f null - 2>&1 | grep -q . && exit 1 || exit 0";
        EXPECT_EQ(std::system(decode.c_str()), 0) << "ffmpeg's decoder complains";
    }
    const auto withEscapes = carveAt(concat({escaped, noise(4096, 10)}), 0);
    ASSERT_TRUE(withEscapes);
    EXPECT_EQ(withEscapes->size, sizeOf(escaped));
    EXPECT_FALSE(withEscapes->truncated);

    // A frame whose first sample does not follow on from the frames before ends the file.
    const Bytes skipping = variableBlockStream(blocks, total, 50);
    const auto cut = carveAt(concat({skipping, noise(4096, 10)}), 0);
    ASSERT_TRUE(cut);
    EXPECT_TRUE(cut->truncated);
    EXPECT_EQ(cut->size, sizeOf(variableBlockStream(std::vector<int>(blocks.begin(), blocks.begin() + 50), total)));
}

// Broken fields of the stream header, one at a time: each is a clean rejection.
TEST_F(FLACCarver, HeaderRejections) {
    const Bytes file = make("-ac 2 -ar 44100", "header.flac");
    ASSERT_TRUE(carveAt(file, 0));
    const std::size_t frame = firstFrameOf(file);
    // STREAMINFO's body starts at byte 8, behind "fLaC" and its block header.
    struct Case {
        const char* what;
        std::function<void(Bytes&)> breakIt;
    };
    const Case cases[] = {
        {"magic", [](Bytes& b) { b[0] = 'F'; }},
        {"first block is not STREAMINFO", [](Bytes& b) { b[4] = (b[4] & 0x80) | 0x04; }},
        {"STREAMINFO length", [](Bytes& b) { b[7] = 33; }},
        {"minimum block size below 16", [](Bytes& b) { b[8] = 0, b[9] = 15; }},
        {"maximum block size below the minimum", [](Bytes& b) { b[10] = 0, b[11] = 16; }},
        {"sample rate 0", [](Bytes& b) { b[18] = 0, b[19] = 0, b[20] &= 0x0F; }},
        {"first frame's sync", [frame](Bytes& b) { b[frame + 1] = 0xFA; }},
        {"first frame's header CRC-8", [frame](Bytes& b) { b[frame + 5] ^= 0x55; }},
        {"first frame's CRC-16", [&file](Bytes& b) { b[firstFrameOf(file) + 40] ^= 0x01; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes broken = file;
        c.breakIt(broken);
        EXPECT_FALSE(carveAt(broken, 0));
    }
    // Offsets outside the media, and a stream header with no frame behind it.
    EXPECT_FALSE(carveAt(file, -1));
    EXPECT_FALSE(carveAt(file, sizeOf(file)));
    EXPECT_FALSE(carveAt(concat({Bytes(file.begin(), file.begin() + std::ptrdiff_t(frame)), noise(8192, 8)}), 0));
}

// Random bytes never start a file, not even behind a real stream header.
TEST_F(FLACCarver, NoFileStartsInNoise) {
    const Bytes file = make("-ac 2 -ar 44100", "noise.flac");
    const Bytes header(file.begin(), file.begin() + std::ptrdiff_t(firstFrameOf(file)));
    Bytes random = noise(1 << 20, 6);
    for (std::size_t p = 0; p + header.size() < random.size(); p += 8192) {
        std::copy_n("fLaC", 4, random.begin() + std::ptrdiff_t(p));
        std::copy(header.begin(), header.end(), random.begin() + std::ptrdiff_t(p + 4096));
    }
    for (std::size_t p = 0; p + header.size() < random.size(); p += 4096)
        EXPECT_FALSE(carveAt(random, std::int64_t(p))) << p;
}

}  // namespace
}  // namespace tessora
