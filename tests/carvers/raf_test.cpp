/*
 * Checks Carvers::raf on RAF headers built in memory and on the media around them. header() writes
 * the three block entries and the camera model, withBody() brings the result to the wanted media
 * length, and carve() wraps it in a reader and runs the carver at an offset. The bytes after the
 * header are plain filler, because the expected size is worked out from the block entries and the
 * media length alone. The language override is state shared between tests, so the fixture sets it
 * to English before each one and a test that needs Italian switches it itself.
 */
#include "carvers/raf.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "core/l10n.h"
#include "support/byte_builder.h"
#include "support/memory_media.h"
#include "support/test_files.h"

namespace tessora {
namespace {

using testing::ByteBuilder;

struct Block {
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
};

// The 160-byte header of a Fujifilm RAF file, big-endian.
std::vector<std::uint8_t> header(Block jpeg, Block cfaHeader, Block cfa, const std::string& model = "X-T3") {
    ByteBuilder b;
    b.text("FUJIFILMCCD-RAW ");                       // 0: signature
    b.text("0201");                                   // 16: format version
    b.text("FF393501");                               // 20: camera id
    // The model must fit in 32 bytes: the fill count is unsigned and would wrap to a huge number
    // for a longer text. "X-T3" takes 4 bytes and 28 zeros, which keeps the block entries at byte
    // 84.
    b.text(model).fill(32 - model.size(), 0);         // 28: camera model, zero padded
    b.text("0100").fill(20, 0);                       // 60: directory version, unknown
    b.be32(jpeg.offset).be32(jpeg.length);            // 84: embedded JPEG
    b.be32(cfaHeader.offset).be32(cfaHeader.length);  // 92: CFA header
    b.be32(cfa.offset).be32(cfa.length);              // 100: CFA block
    b.fill(160 - b.size(), 0);                        // 108: more directory fields
    return b.build();
}

std::optional<CarvedFile> carve(std::vector<std::uint8_t> media, std::int64_t offset = 0) {
    auto reader = testing::readerOver(media);
    return Carvers::raf(*reader, offset);
}

std::vector<std::uint8_t> withBody(std::vector<std::uint8_t> head, std::size_t mediaSize) {
    // resize() cuts as well as pads, so a mediaSize below 160 would shorten the header itself.
    head.resize(mediaSize, 0x3C);
    return head;
}

class RAFCarver : public ::testing::Test {
protected:
    void SetUp() override { L10n::overrideLanguage(false); }
};

TEST_F(RAFCarver, SizeIsTheFurthestBlockEnd) {
    struct Case {
        const char* name;
        Block jpeg, cfaHeader, cfa;
        std::int64_t size;
    };
    // The expected size is the largest offset + length among the blocks that count. A block counts
    // when its length is not 0 and its offset is at least 108, the end of the block entries: {107,
    // 30000} would end at 30107 but is passed over, leaving 160 + 5000 = 5160. The smallest
    // accepted end is 108 + 3989 = 4097.
    const std::vector<Case> cases = {
        {"CFA block last", {160, 5000}, {5160, 100}, {6000, 10000}, 16000},
        {"JPEG last", {12000, 8000}, {160, 100}, {2000, 9000}, 20000},
        {"CFA header last", {160, 1000}, {9000, 9500}, {2000, 5000}, 18500},
        {"only the JPEG", {200, 6000}, {0, 0}, {0, 0}, 6200},
        {"empty blocks ignored", {160, 5000}, {30000, 0}, {40000, 0}, 5160},
        {"offsets inside the header ignored", {160, 5000}, {107, 30000}, {0, 40000}, 5160},
        {"smallest file", {108, 3989}, {0, 0}, {0, 0}, 4097},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto found = carve(withBody(header(c.jpeg, c.cfaHeader, c.cfa), 50000));
        ASSERT_TRUE(found);
        EXPECT_EQ(found->offset, 0);
        EXPECT_EQ(found->size, c.size);
        EXPECT_EQ(found->ext, "raf");
        EXPECT_EQ(found->typeLabel, "Fujifilm RAW photo");
        EXPECT_EQ(found->detail, "X-T3");
        EXPECT_FALSE(found->truncated);
        EXPECT_FALSE(found->sizeEstimated);
        EXPECT_EQ(found->knownPrefix, 0);
    }
    L10n::overrideLanguage(true);
    EXPECT_EQ(carve(withBody(header({160, 5000}, {}, {}), 6000))->typeLabel, "Foto RAW Fujifilm");
}

TEST_F(RAFCarver, AtAnOffsetInTheMedia) {
    std::vector<std::uint8_t> media(1 << 20, 0x11);
    // Block offsets count from the start of the RAF file, not of the media, so the size stays
    // 16000 although the file starts at byte 153600.
    testing::place(media, 512 * 300, header({160, 5000}, {5160, 100}, {6000, 10000}));
    const auto found = carve(media, 512 * 300);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->offset, 512 * 300);
    EXPECT_EQ(found->size, 16000);
}

TEST_F(RAFCarver, BlockPastTheMediaEndIsCutAndMarked) {
    // The CFA block should end at 6000 + 10000 = 16000, but the media stops at 12000, which
    // becomes the reported size.
    const auto media = withBody(header({160, 5000}, {5160, 100}, {6000, 10000}), 12000);
    const auto found = carve(media);
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->truncated);
    EXPECT_EQ(found->size, 12000);
    EXPECT_EQ(found->detail, "X-T3 \u00B7 truncated");
    L10n::overrideLanguage(true);
    EXPECT_EQ(carve(media)->detail, "X-T3 \u00B7 troncato");

    // Ending exactly at the media end is complete; at 512 from the start the cut shrinks accordingly.
    L10n::overrideLanguage(false);
    EXPECT_FALSE(carve(withBody(header({160, 5000}, {5160, 100}, {6000, 10000}), 16000))->truncated);
    // The file now starts at 512 and the media ends at 12512. The size must be the 12000 bytes
    // left after the offset, not the media length.
    std::vector<std::uint8_t> shifted(512, 0);
    testing::place(shifted, 512, media);
    const auto cut = carve(shifted, 512);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->size, 12000);
    EXPECT_TRUE(cut->truncated);
}

TEST_F(RAFCarver, ModelText) {
    struct Case {
        const char* name;
        std::string model;
        const char* detail;  // when complete; when truncated the note follows
    };
    const std::vector<Case> cases = {
        {"plain", "GFX 100S", "GFX 100S"},
        {"trimmed", "  X100V \t", "X100V"},
        {"all 32 bytes", std::string(32, 'M'), "MMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMM"},
        {"not ASCII", "X-T\xC3\xA9", ""},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The file ends at 5160, so 6000 bytes hold it whole and 3000 cut it. A model that yields
        // no text must not leave a separator in front of the truncation note.
        auto head = header({160, 5000}, {}, {}, c.model);
        const auto complete = carve(withBody(head, 6000));
        ASSERT_TRUE(complete);
        EXPECT_EQ(complete->detail, c.detail);
        const auto truncated = carve(withBody(head, 3000));
        ASSERT_TRUE(truncated);
        EXPECT_EQ(truncated->detail,
                  std::string(c.detail) + (std::string(c.detail).empty() ? "" : " \u00B7 ") + "truncated");
    }
}

TEST_F(RAFCarver, Rejections) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> media;
    };
    auto badSignature = withBody(header({160, 5000}, {}, {}), 6000);
    // Byte 14 is the W of "RAW", so a check of only the first part of the signature would let this
    // header through.
    badSignature[14] = 'X';
    // These sit just beyond the accepted limits: 108 + 3988 = 4096 is one short of 4097, and
    // 0x7FFF0000 + 0x10000 is exactly 2^31.
    const std::vector<Case> cases = {
        {"signature", badSignature},
        {"all offsets inside the header", withBody(header({107, 90000}, {100, 90000}, {0, 90000}), 100000)},
        {"no blocks", withBody(header({}, {}, {}), 6000)},
        {"end one byte short of the smallest file", withBody(header({108, 3988}, {}, {}), 6000)},
        {"end past 2 GiB", withBody(header({160, 5000}, {0x7FFF0000, 0x10000}, {}), 6000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(carve(c.media));
    }
    auto head = header({160, 5000}, {}, {});
    head.pop_back();
    EXPECT_FALSE(carve(head)) << "fewer than 160 bytes";
    EXPECT_TRUE(carve(withBody(header({160, 5000}, {0x7FFF0000, 0xFFFF}, {}), 6000))) << "end exactly 2^31 - 1";
}

}  // namespace
}  // namespace tessora
