#include "carvers/amr.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "carvers/dispatch.h"
#include "core/l10n.h"
#include "support/fixture_tool.h"
#include "support/memory_media.h"
#include "support/test_files.h"

namespace tessora {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::noise;
using testing::concat;

std::optional<CarvedFile> carveAt(const Bytes& media, std::int64_t offset) {
    return Carvers::amr(*testing::readerOver(media), offset);
}

std::int64_t sizeOf(const Bytes& b) { return static_cast<std::int64_t>(b.size()); }

// Frame sizes by frame type, the TOC byte included, from the speech bits of each mode (3GPP TS 26.101:
// 95, 103, 118, 134, 148, 159, 204, 244 bits and a 39-bit comfort noise frame; TS 26.201: 132, 177,
// 253, 285, 317, 365, 397, 461, 477 bits and a 40-bit one), rounded up to whole bytes. Worked out
// here by hand, not taken from the carver.
constexpr int kNarrowbandBits[] = {95, 103, 118, 134, 148, 159, 204, 244, 39};
constexpr int kWidebandBits[] = {132, 177, 253, 285, 317, 365, 397, 461, 477, 40};
constexpr std::uint8_t kNoData = 15;

// One good frame of type `type` with random payload bytes.
Bytes frame(bool wideband, std::uint8_t type, std::mt19937& random) {
    std::size_t payload = 0;
    if (type != kNoData) payload = std::size_t((wideband ? kWidebandBits : kNarrowbandBits)[type] + 7) / 8;
    Bytes b{std::uint8_t((type << 3) | 0x04)};  // frame type, quality bit set
    for (std::size_t i = 0; i < payload; ++i) b.push_back(std::uint8_t(random()));
    return b;
}

// A recording of `count` frames going through every mode, with comfort noise and empty frames among them.
Bytes recording(bool wideband, int count, unsigned seed = 1) {
    std::mt19937 random(seed);
    const std::string magic = wideband ? "#!AMR-WB\n" : "#!AMR\n";
    Bytes b(magic.begin(), magic.end());
    const int speechModes = wideband ? 9 : 8;
    for (int i = 0; i < count; ++i) {
        const std::uint8_t type = i % 50 == 49   ? kNoData
                                  : i % 50 == 48 ? std::uint8_t(speechModes)
                                                 : std::uint8_t((i / 7) % speechModes);
        const Bytes f = frame(wideband, type, random);
        b.insert(b.end(), f.begin(), f.end());
    }
    return b;
}

class AMRCarver : public ::testing::Test {
protected:
    void SetUp() override { L10n::overrideLanguage(false); }
};

// This ffmpeg has no AMR encoder: the frames are made here and ffmpeg's AMR muxer writes the file from
// them; its decoders then play the whole file and count the frames the carver counts.
TEST_F(AMRCarver, FilesRewrittenByFFmpeg) {
    if (!testing::toolInstalled("/usr/bin/ffmpeg") || !testing::toolInstalled("/usr/bin/ffprobe"))
        GTEST_SKIP() << "ffmpeg not installed";
    const testing::TempDir dir("tessora-amr");
    for (const bool wideband : {false, true}) {
        SCOPED_TRACE(wideband ? "AMR-WB" : "AMR");
        const auto raw = dir / (wideband ? "raw.awb" : "raw.amr");
        const Bytes made = recording(wideband, 600);  // 12 s
        std::ofstream(raw, std::ios::binary)
            .write(reinterpret_cast<const char*>(made.data()), std::streamsize(made.size()));
        const auto out = dir / (wideband ? "speech.awb" : "speech.amr");
        const std::string remux = "/usr/bin/ffmpeg -nostdin -v error -y -i '" + raw.string() + "' -c copy -f amr '" +
                                  out.string() + "'";
        ASSERT_EQ(std::system(remux.c_str()), 0) << remux;
        const std::string decode = "/usr/bin/ffmpeg -nostdin -v error -xerror -i '" + out.string() +
                                   "' -f null - 2>&1 | grep -q . && exit 1 || exit 0";
        EXPECT_EQ(std::system(decode.c_str()), 0) << "ffmpeg's decoder complains about " << out;
        const std::string count =
            "test \"$(/usr/bin/ffprobe -v error -count_packets -show_entries stream=nb_read_packets "
            "-of csv=p=0 '" +
            out.string() + "')\" = 600";
        EXPECT_EQ(std::system(count.c_str()), 0) << "ffprobe does not count 600 frames";

        const Bytes file = testing::readFile(out);
        ASSERT_GT(file.size(), 6000u);
        const Bytes media = concat({noise(512, 1), file, noise(4096, 2)});
        EXPECT_EQ(dispatchSector(media.data() + 512), CarverKind::amr);
        const auto found = carveAt(media, 512);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->size, sizeOf(file));
        EXPECT_EQ(found->ext, "amr");
        EXPECT_EQ(found->typeLabel, "Audio AMR");
        EXPECT_EQ(found->detail, "12 s");
    }
}

// The walk ends at the first byte that is not a good frame's table of contents.
TEST_F(AMRCarver, FramesEndWhereTheFormatDoes) {
    struct Case {
        const char* what;
        bool wideband;
        Bytes after;
    };
    const Case cases[] = {
        {"zeros (frames marked bad)", false, Bytes(600, 0)},
        {"a JPEG", false, {0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10}},
        {"a reserved frame type", false, {0x4C, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
        {"padding bits set", false, {0x3D, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
        {"a wideband reserved frame type", true, {0x5C, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
        {"wideband zeros", true, Bytes(600, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes speech = recording(c.wideband, 250);  // 5 s
        const auto found = carveAt(concat({speech, c.after, Bytes(64, 0)}), 0);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->size, sizeOf(speech));
        EXPECT_EQ(found->detail, "5 s");
    }
    // Ten frames at least, and the magic exactly.
    EXPECT_FALSE(carveAt(concat({recording(false, 9), Bytes(64, 0)}), 0));
    EXPECT_TRUE(carveAt(concat({recording(false, 10), Bytes(64, 0)}), 0));
    Bytes other = recording(false, 100);
    other[5] = '\r';
    EXPECT_FALSE(carveAt(other, 0));
    EXPECT_FALSE(carveAt(other, -1));
}

}  // namespace
}  // namespace tessora
