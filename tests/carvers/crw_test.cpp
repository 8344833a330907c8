#include "carvers/crw.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "carvers/dispatch.h"
#include "carvers/limits.h"
#include "core/l10n.h"
#include "core/units.h"
#include "support/crw_builder.h"
#include "support/fixture_tool.h"
#include "support/memory_media.h"

namespace tessora {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::CRWContent;

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

std::int64_t sizeOf(const Bytes& bytes) { return static_cast<std::int64_t>(bytes.size()); }

std::optional<CarvedFile> carve(const Bytes& media, std::int64_t offset = 0) {
    return Carvers::crw(*testing::readerOver(media), offset);
}

void setLE32(Bytes& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

class CRWCarver : public ::testing::Test {
protected:
    void SetUp() override {
        L10n::overrideLanguage(false);
        if (!convert_.installed()) GTEST_SKIP() << "ImageMagick is not installed";
        preview_ = convert_.make("-size 320x213 plasma: -quality 85", "preview.jpg");
        photo_ = convert_.make("-size 200x150 gradient:red-blue -quality 90", "photo.jpg");
        ASSERT_GT(preview_.size(), 1000u);
        ASSERT_GT(photo_.size(), 1000u);
    }
    void TearDown() override { L10n::overrideLanguage(false); }

    /// A CRW with the ImageMagick preview and `rawBytes` of sensor data.
    Bytes crw(std::size_t rawBytes = 300'000, CRWContent content = {}) const {
        content.jpeg = preview_;
        content.raw = testing::sensorNoise(rawBytes, 11);
        return testing::crwFile(content);
    }

    testing::FixtureTool convert_{"/usr/bin/convert", "crw-test"};
    Bytes preview_;
    Bytes photo_;
};

// Between two photos, the CRW ends with its root heap's record table, and says the picture's size and
// the camera from the image properties heap and the camera object heap inside it.
TEST_F(CRWCarver, EndsWithItsRootHeapBetweenPhotos) {
    const Bytes file = crw();
    Bytes media = concat({photo_, Bytes(512 - photo_.size() % 512, 0)});
    const auto at = sizeOf(media);
    media = concat({media, file, Bytes(512 - file.size() % 512, 0), photo_});
    ASSERT_EQ(dispatchSector(media.data() + at), CarverKind::crw);
    for (const bool italian : {false, true}) {
        SCOPED_TRACE(italian ? "Italian" : "English");
        L10n::overrideLanguage(italian);
        const auto found = carverFor(CarverKind::crw)(*testing::readerOver(media), at, nullptr);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->offset, at);
        EXPECT_EQ(found->size, sizeOf(file));
        EXPECT_EQ(found->ext, "crw");
        EXPECT_EQ(found->typeLabel, italian ? "Foto RAW Canon" : "Canon RAW photo");
        EXPECT_EQ(found->detail, "3072\u00D72048 \u00B7 Canon EOS 10D");
        EXPECT_FALSE(found->sizeEstimated);
        EXPECT_FALSE(found->truncated);
    }
}

// The detail takes what the heaps give: the model, else the make; no size when the image info is missing.
TEST_F(CRWCarver, DetailFromTheHeaps) {
    struct Case {
        const char* name;
        CRWContent content;
        const char* detail;
    };
    const Case cases[] = {
        {"D60",
         {.jpeg = {}, .raw = {}, .width = 3072, .height = 2048, .make = "Canon", .model = "Canon EOS D60"},
         "3072\u00D72048 \u00B7 Canon EOS D60"},
        {"no model",
         {.jpeg = {}, .raw = {}, .width = 2272, .height = 1704, .make = "Canon", .model = ""},
         "2272\u00D71704 \u00B7 Canon"},
        {"no image size",
         {.jpeg = {}, .raw = {}, .width = 0, .height = 0, .make = "Canon", .model = "Canon PowerShot G5"},
         "Canon PowerShot G5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes file = crw(50'000, c.content);
        const auto found = carve(concat({file, photo_}));
        ASSERT_TRUE(found);
        EXPECT_EQ(found->size, sizeOf(file));
        EXPECT_EQ(found->detail, c.detail);
    }
}

// Sensor data holding four bytes that point back at a table-like stretch: a table whose records do not
// list the sensor data, or whose count differs, is not the end of the file.
TEST_F(CRWCarver, TableLookalikesInTheSensorDataAreNotTheEnd) {
    CRWContent content;
    content.jpeg = preview_;
    Bytes raw = testing::sensorNoise(100'000, 5);
    // Heap-relative offsets: the raw data starts after the preview.
    const auto rawAt = static_cast<std::uint32_t>(preview_.size());
    // A table of one record (a JPEG preview record, 0x2007) at raw offset 1000, its offset after it.
    const std::size_t table = 1000;
    raw[table] = 1;
    raw[table + 1] = 0;
    raw[table + 2] = 0x07;
    raw[table + 3] = 0x20;
    setLE32(raw, table + 4, 16);  // size
    setLE32(raw, table + 8, 0);   // offset
    setLE32(raw, table + 12, rawAt + table);
    // A count that is not the one its place implies.
    const std::size_t other = 5000;
    raw[other] = 3;
    raw[other + 1] = 0;
    setLE32(raw, other + 12, rawAt + other);
    content.raw = raw;
    const Bytes file = testing::crwFile(content);
    const auto found = carve(concat({file, photo_}));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size, sizeOf(file));
}

// Without its table the photo cannot be sized, whether the media's end cut it or newer files took its
// tail: it is left open for the scan to end where the next file begins, never taken to the media's end.
TEST_F(CRWCarver, WithoutItsTableItIsLeftOpen) {
    const Bytes file = crw();
    const Bytes head(file.begin(), file.end() - 20);
    struct Case {
        const char* name;
        std::shared_ptr<BlockReader> reader;
    };
    const Case cases[] = {
        {"cut by the media's end", testing::readerOver(head)},
        {"a newer photo over its tail", testing::readerOver(concat({head, photo_, photo_}))},
        {"nothing like a table within the largest size",
         testing::sparseReaderOver(kCRWScanLimit + 4 * MiB, {{0, Bytes(file.begin(), file.begin() + 200'000)}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto found = Carvers::crw(*c.reader, 0);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->size, 0);
        EXPECT_TRUE(found->sizeEstimated);
        EXPECT_FALSE(found->truncated);
        EXPECT_EQ(found->detail, "estimated size");
    }
    L10n::overrideLanguage(true);
    const auto italian = carve(head);
    ASSERT_TRUE(italian);
    EXPECT_EQ(italian->detail, "dimensione stimata");
}

// One field of the header or of the root table broken at a time.
TEST_F(CRWCarver, RejectsBrokenHeaders) {
    const Bytes file = crw(20'000);
    const std::size_t tableAt = 26 + (file[file.size() - 4] | (file[file.size() - 3] << 8) |
                                      (file[file.size() - 2] << 16) | (std::size_t(file[file.size() - 1]) << 24));
    struct Case {
        const char* name;
        std::size_t at;
        Bytes bytes;
    };
    const Case cases[] = {
        {"big-endian byte order", 0, {'M', 'M'}},
        {"another signature", 6, {'H', 'E', 'A', 'P', 'J', 'P', 'G', 'M'}},
        {"a header shorter than its fields", 2, {8, 0, 0, 0}},
        {"a header longer than a sector", 2, {0x01, 0x02, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes broken = file;
        std::copy(c.bytes.begin(), c.bytes.end(), broken.begin() + static_cast<std::ptrdiff_t>(c.at));
        EXPECT_FALSE(carve(concat({broken, photo_})));
    }
    // A root table whose raw data record runs past the table, or that lists no raw data: no table is
    // found, and the photo is left open.
    struct TableCase {
        const char* name;
        std::size_t at;  // from the table's start
        Bytes bytes;
    };
    const TableCase tables[] = {
        {"raw data past the table", 2 + 10 + 2, {0xFF, 0xFF, 0xFF, 0x00}},
        {"no raw data", 2 + 10, {0x06, 0x20}},
    };
    for (const TableCase& c : tables) {
        SCOPED_TRACE(c.name);
        Bytes broken = file;
        std::copy(c.bytes.begin(), c.bytes.end(), broken.begin() + static_cast<std::ptrdiff_t>(tableAt + c.at));
        const auto found = carve(concat({broken, photo_}));
        ASSERT_TRUE(found);
        EXPECT_TRUE(found->sizeEstimated);
        EXPECT_EQ(found->size, 0);
    }
}

}  // namespace
}  // namespace tessora
