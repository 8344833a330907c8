#include "carvers/mpeg_video.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "support/fixture_tool.h"

namespace tessora {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Carvers::VideoCoding;

// `count` copies of `value`, comma-separated: a quantiser matrix for x264's cqm4/cqm8 options (x264 codes
// them in the picture parameter set, after the sequence parameter set that gives the size).
std::string flatList(int count, int value) {
    std::string list;
    for (int i = 0; i < count; ++i) list += (i ? "," : "") + std::to_string(value);
    return list;
}

// Raw elementary streams of three pictures as FFmpeg's encoders write them: sizes that need the
// cropping window (1080 lines coded as 1088, odd sizes), interlaced coding, 4:4:4 and 4:2:2 chroma,
// quantiser matrices, and MPEG-1 and MPEG-2 sequence headers (the latter with its extension). Each gives
// its size; every shorter prefix of the stream gives the same size or none, never another.
TEST(VideoPicture, SizesFromTheHeadersFFmpegWrites) {
    testing::FixtureTool ffmpeg("/usr/bin/ffmpeg -nostdin -v error -y", "mpeg-video-test");
    if (!ffmpeg.installed()) GTEST_SKIP() << "ffmpeg is not installed";
    const std::string x264 = "-c:v libx264 -preset ultrafast -x264-params log-level=none";
    const std::string x265 = "-c:v libx265 -preset ultrafast -x265-params log-level=none";
    struct Case {
        const char* name;
        const char* size;
        std::string encoder;
        VideoCoding coding;
        std::int64_t width;
        std::int64_t height;
        const char* codec;
    };
    const Case cases[] = {
        {"h264_1080.h264", "1920x1080", x264 + " -pix_fmt yuv420p -f h264", VideoCoding::h264, 1920, 1080, "H.264"},
        {"h264_odd.h264", "642x362", x264 + " -pix_fmt yuv420p -f h264", VideoCoding::h264, 642, 362, "H.264"},
        {"h264_444.h264", "322x242", x264 + " -pix_fmt yuv444p -f h264", VideoCoding::h264, 322, 242, "H.264"},
        {"h264_422.h264", "720x486", x264 + " -pix_fmt yuv422p -f h264", VideoCoding::h264, 720, 486, "H.264"},
        {"h264_interlaced.h264", "720x540", x264 + ":interlaced=1 -pix_fmt yuv420p -flags +ildct+ilme -f h264",
         VideoCoding::h264, 720, 540, "H.264"},
        {"h264_pps_matrices.h264", "640x360",
         x264 + ":cqm4=" + flatList(16, 20) + ":cqm8=" + flatList(64, 24) + " -pix_fmt yuv420p -f h264",
         VideoCoding::h264, 640, 360, "H.264"},
        {"hevc_1080.hevc", "1920x1080", x265 + " -pix_fmt yuv420p -f hevc", VideoCoding::hevc, 1920, 1080, "HEVC"},
        {"hevc_odd.hevc", "642x362", x265 + " -pix_fmt yuv420p -f hevc", VideoCoding::hevc, 642, 362, "HEVC"},
        {"hevc_422.hevc", "720x486", x265 + " -pix_fmt yuv422p -f hevc", VideoCoding::hevc, 720, 486, "HEVC"},
        {"hevc_444.hevc", "322x242", x265 + " -pix_fmt yuv444p -f hevc", VideoCoding::hevc, 322, 242, "HEVC"},
        {"mpeg2.m2v", "720x576", "-c:v mpeg2video -f mpeg2video", VideoCoding::mpeg12, 720, 576, "MPEG-2"},
        {"mpeg1.m1v", "352x288", "-c:v mpeg1video -f mpeg1video", VideoCoding::mpeg12, 352, 288, "MPEG-1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes stream = ffmpeg.make(
            std::string("-f lavfi -i testsrc=size=") + c.size + ":rate=25 -frames:v 3 " + c.encoder, c.name);
        ASSERT_GT(stream.size(), 100u);
        const auto picture = Carvers::firstPicture(stream, c.coding);
        ASSERT_TRUE(picture);
        EXPECT_EQ(picture->width, c.width);
        EXPECT_EQ(picture->height, c.height);
        EXPECT_EQ(picture->codec, c.codec);
        // The other codings find no header of theirs in these bytes, or not this one.
        for (const VideoCoding other : {VideoCoding::mpeg12, VideoCoding::h264, VideoCoding::hevc}) {
            if (other == c.coding) continue;
            const auto wrong = Carvers::firstPicture(stream, other);
            EXPECT_FALSE(wrong && wrong->width == c.width && wrong->height == c.height);
        }
        for (std::size_t n = 0; n < std::min<std::size_t>(stream.size(), 400); ++n) {
            const auto cut = Carvers::firstPicture(std::span(stream).first(n), c.coding);
            if (!cut) continue;
            EXPECT_EQ(cut->width, c.width) << n << " bytes";
            EXPECT_EQ(cut->height, c.height) << n << " bytes";
            EXPECT_EQ(cut->codec, c.codec) << n << " bytes";
        }
    }
}

// Bits of a parameter set, most significant first, with Exp-Golomb codes.
class BitWriter {
public:
    BitWriter& bits(std::uint32_t value, int count) {
        for (int i = count - 1; i >= 0; --i) bit((value >> i) & 1);
        return *this;
    }
    BitWriter& ue(std::uint32_t value) {
        const std::uint32_t code = value + 1;
        int length = 0;
        while ((code >> length) > 1) ++length;
        return bits(0, length).bits(code, length + 1);
    }
    BitWriter& se(std::int32_t value) { return ue(value > 0 ? 2 * value - 1 : -2 * value); }
    /// The NAL unit: start code, header byte, the bits with a stop bit; no emulation prevention needed here.
    Bytes nal(std::uint8_t header) {
        bit(1);
        while (count_ % 8) bit(0);
        Bytes out = {0, 0, 1, header};
        out.insert(out.end(), bytes_.begin(), bytes_.end());
        return out;
    }

private:
    void bit(std::uint32_t b) {
        if (count_ % 8 == 0) bytes_.push_back(0);
        bytes_.back() |= static_cast<std::uint8_t>(b << (7 - count_ % 8));
        ++count_;
    }
    Bytes bytes_;
    std::size_t count_ = 0;
};

// A High-profile H.264 sequence parameter set with scaling lists coded in it (a 4×4 list of deltas, an
// 8×8 list that ends early with a zero "next scale", and one flagged as the default): the lists are
// walked over to the picture size, 1280×720 (45 macroblock rows, 720 lines, no cropping).
TEST(VideoPicture, H264ScalingListsInTheSequenceParameterSet) {
    const auto sps = [](bool withLists) {
        BitWriter w;
        w.bits(100, 8).bits(0, 8).bits(31, 8).ue(0);  // High profile, level 3.1, SPS ID 0
        w.ue(1).ue(0).ue(0).bits(0, 1);               // 4:2:0, 8-bit luma and chroma, no bypass
        w.bits(withLists ? 1 : 0, 1);                 // seq_scaling_matrix_present_flag
        if (withLists) {
            w.bits(1, 1);  // list 0 (4×4): 16 deltas
            for (int j = 0; j < 16; ++j) w.se(j % 2 ? -3 : 4);
            for (int i = 1; i < 6; ++i) w.bits(0, 1);
            w.bits(1, 1).se(-8);         // list 6 (8×8): next scale 0 at once, the rest repeats the last
            w.bits(1, 1).se(5).se(-13);  // list 7: 8 → 13 → 0, then repeated
        }
        w.ue(0).ue(0).ue(0);         // log2_max_frame_num - 4, order type 0, its log2 - 4
        w.ue(4).bits(0, 1);          // 4 reference frames, no gaps
        w.ue(79).ue(44).bits(1, 1);  // 80 × 45 macroblocks, frames only
        w.bits(1, 1).bits(0, 1);     // direct 8×8, no cropping
        w.bits(0, 1);                // no VUI
        return w.nal(0x67);
    };
    for (const bool withLists : {false, true}) {
        SCOPED_TRACE(withLists ? "with scaling lists" : "without");
        const auto picture = Carvers::firstPicture(sps(withLists), VideoCoding::h264);
        ASSERT_TRUE(picture);
        EXPECT_EQ(picture->width, 1280);
        EXPECT_EQ(picture->height, 720);
    }
}

// Headers built by hand: a size of zero, a sequence header cut before the start code after it, and an
// H.264 parameter set of an unknown picture order type give nothing.
TEST(VideoPicture, HeadersThatGiveNoSize) {
    const Bytes zeroWidth = {0, 0, 1, 0xB3, 0x00, 0x01, 0x20, 0x13, 0xFF, 0xFF, 0xE0, 0x18, 0, 0, 1, 0xB8, 0, 0};
    const Bytes noNextCode = {0, 0, 1, 0xB3, 0x16, 0x01, 0x20, 0x13, 0xFF, 0xFF, 0xE0, 0x18, 0x00, 0x00, 0x00, 0x00};
    const Bytes wellFormed = {0, 0, 1, 0xB3, 0x16, 0x01, 0x20, 0x13, 0xFF, 0xFF, 0xE0, 0x18, 0, 0, 1, 0xB8, 0, 0};
    // Baseline profile 66, level 30, SPS ID 0 (1), log2_max_frame_num - 4 = 0 (1), order type 3 (00100).
    const Bytes orderType3 = {0, 0, 1, 0x67, 66, 0x00, 30, 0b11001000, 0x00, 0x00, 0x80};
    EXPECT_FALSE(Carvers::firstPicture(zeroWidth, VideoCoding::mpeg12));
    EXPECT_FALSE(Carvers::firstPicture(noNextCode, VideoCoding::mpeg12));
    const auto picture = Carvers::firstPicture(wellFormed, VideoCoding::mpeg12);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 352);
    EXPECT_EQ(picture->height, 288);
    EXPECT_EQ(picture->codec, "MPEG-1");
    EXPECT_FALSE(Carvers::firstPicture(orderType3, VideoCoding::h264));
}

}  // namespace
}  // namespace tessora
