/*
 * Checks Carvers::bmp against bitmaps assembled byte by byte and against files produced by
 * ImageMagick's convert. The in-memory builders turn a few header values into a byte vector, which
 * goes to the carver through carveExact, or through carve when unrelated bytes should follow the
 * picture. The header fields can be set apart from the bytes really present, so a test can make
 * the two disagree. Language is global state that outlives a test, so the fixture resets it before
 * each one. The ImageMagick tests skip themselves when the tool is absent.
 */
#include "carvers/bmp.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/l10n.h"
#include "support/byte_builder.h"
#include "support/fixture_tool.h"
#include "support/memory_media.h"
#include "support/test_files.h"

namespace tessora {
namespace {

using testing::ByteBuilder;
using Bytes = std::vector<std::uint8_t>;

// The defaults describe a valid 64×48 bitmap at 24 bits, so a test names just the fields it wants
// to disturb. Designated initializers must follow the declaration order here. Dimensions are
// signed so that top-down and negative values can be expressed.
struct Info {
    std::uint32_t fileSize = 0;    ///< 0: the real length of the built file
    std::uint32_t dataOffset = 0;  ///< 0: right after the headers
    std::uint32_t headerSize = 40;
    std::int32_t width = 64;
    std::int32_t height = 48;
    std::uint16_t planes = 1;
    std::uint16_t bitsPerPixel = 24;
    std::uint32_t reserved = 0;
};

// File header, an info header of `headerSize` bytes (core layout for 12) and padded pixel rows.
Bytes bitmap(const Info& info) {
    const bool core = info.headerSize == 12;
    const std::uint32_t dataOffset = info.dataOffset ? info.dataOffset : 14 + info.headerSize;
    // The height is widened before it is negated because -INT32_MIN does not fit in 32 bits; as a
    // 64-bit value it gives 2,147,483,648 rows.
    const std::uint64_t rows = static_cast<std::uint64_t>(info.height < 0 ? -std::int64_t{info.height} : info.height);
    // Rows are rounded up to a multiple of 4 bytes: 33 pixels at 24 bits are 792 bits, (792 + 31)
    // / 32 = 25 words, so 100 bytes. A negative width wraps to a huge unsigned one, which the cap
    // below absorbs.
    const std::uint64_t stride = (std::uint64_t(info.bitsPerPixel) * std::uint32_t(info.width) + 31) / 32 * 4;
    // Pixel rows in full up to 1 MiB; fixtures with absurd dimensions get a short pixel area.
    const std::uint64_t pixels = std::min<std::uint64_t>(rows * stride, 1024 * 1024);
    // With a width or height of 0 the pixel area would be empty; this keeps at least 4 bytes after
    // the data offset.
    const std::uint64_t length = std::max<std::uint64_t>(dataOffset + pixels, dataOffset + 4);
    ByteBuilder b;
    b.text("BM");
    // An explicit size changes this field alone, not the number of bytes built. Tests that need
    // both to agree resize the result themselves.
    b.le32(info.fileSize ? info.fileSize : static_cast<std::uint32_t>(length));  // file size
    b.le32(info.reserved);                                                       // reserved
    b.le32(dataOffset);                                                          // pixel data offset
    b.le32(info.headerSize);                                                     // info header size
    if (core) {
        // The core layout stores dimensions in 16 bits, so its headers end at byte 26 and the
        // fields after the dimensions sit 4 bytes earlier than in the longer layouts.
        b.le16(static_cast<std::uint16_t>(info.width)).le16(static_cast<std::uint16_t>(info.height));
    } else {
        b.le32(static_cast<std::uint32_t>(info.width)).le32(static_cast<std::uint32_t>(info.height));
    }
    b.le16(info.planes).le16(info.bitsPerPixel);
    // Pads up to an absolute position and does nothing if the buffer is already past it. That
    // matters for headerSize 0, where 30 bytes are written before the fill to 14, and for a data
    // offset of 53 inside the 54 header bytes.
    auto fillTo = [&](std::uint64_t end, std::uint8_t value) {
        if (end > b.size()) b.fill(static_cast<std::size_t>(end - b.size()), value);
    };
    fillTo(14 + info.headerSize, 0);  // rest of the info header: no compression, defaults
    fillTo(dataOffset, 0x11);         // colour table or gap
    fillTo(length, 0x80);             // pixels
    return b.build();
}

// Compression methods of the info header.
constexpr std::uint32_t BI_RLE8 = 1;
constexpr std::uint32_t BI_RLE4 = 2;
constexpr std::uint32_t BI_BITFIELDS = 3;
constexpr std::uint32_t BI_JPEG = 4;

// A bitmap with a 40-byte info header, a full colour table and pixels encoded the way BI_RLE8 and
// BI_RLE4 store them: each row as runs of at most 255 pixels and an end-of-line escape, then an
// end-of-bitmap escape. `compression` is written as given.
Bytes runLengthBitmap(std::uint32_t compression, std::uint16_t bitsPerPixel, std::uint32_t width,
                      std::uint32_t height) {
    // The pixels are encoded first because the header needs their final length.
    ByteBuilder pixels;
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t left = width; left > 0;) {
            // A row of 640 pixels becomes runs of 255, 255 and 130: 6 bytes, or 8 with the
            // end-of-line escape. The loop ends at 0 left, so it never emits a zero run length,
            // which would be read as an escape.
            const std::uint32_t run = std::min<std::uint32_t>(left, 255);
            // Run length, then the colour index (for RLE4 two 4-bit indices used in turn).
            pixels.u8(static_cast<std::uint8_t>(run)).u8(y % 2 ? 0x12 : 0x34);
            left -= run;
        }
        pixels.u8(0).u8(0);  // end of line
    }
    pixels.u8(0).u8(1);  // end of bitmap
    // Above 8 bits there is no colour table. At 8 bits, 256 entries of 4 bytes put the pixels at
    // 54 + 1024 = 1078.
    const std::uint32_t colours = bitsPerPixel <= 8 ? 1u << bitsPerPixel : 0;
    const std::uint32_t dataOffset = 14 + 40 + 4 * colours;
    const auto pixelBytes = static_cast<std::uint32_t>(pixels.size());
    ByteBuilder b;
    b.text("BM").le32(dataOffset + pixelBytes).le32(0).le32(dataOffset);  // file size, reserved, pixel data offset
    b.le32(40).le32(width).le32(height);                                  // info header size, dimensions
    b.le16(1).le16(bitsPerPixel).le32(compression).le32(pixelBytes);      // planes, bits, compression, image size
    b.le32(2835).le32(2835).le32(colours).le32(0);                        // resolution, colours used and important
    // Writes a grey ramp from 0 to 255, in steps of 17 for 16 colours. With no colours the body
    // never runs, so the divisor is not evaluated.
    for (std::uint32_t i = 0; i < colours; ++i) b.fill(3, static_cast<std::uint8_t>(i * 255 / (colours - 1))).u8(0);
    b.bytes(pixels.build());
    return b.build();
}

// The media ends exactly where the given bytes end, which is what tests of the media boundary
// need.
std::optional<CarvedFile> carveExact(const Bytes& media, std::int64_t offset = 0) {
    auto reader = testing::readerOver(media);
    return Carvers::bmp(*reader, offset);
}

// The trailing 1000 bytes ensure that a correct size comes from the header and not from the end of
// the media. The vector is taken by value because it is enlarged here.
std::optional<CarvedFile> carve(Bytes bytes) {
    bytes.resize(bytes.size() + 1000, 0x42);
    return carveExact(bytes);
}

class BMPCarver : public ::testing::Test {
protected:
    // SizeFromTheHeaderTypeAndDimensions leaves Italian selected when it finishes; this reset
    // keeps that from reaching the next test's labels.
    void SetUp() override { L10n::overrideLanguage(false); }
};

TEST_F(BMPCarver, SizeFromTheHeaderTypeAndDimensions) {
    // Rows of 1920 bytes need no padding, so the file is 54 + 1920 × 480 = 921,654 bytes, below
    // the builder's 1 MiB cap on pixels.
    const Bytes file = bitmap({.width = 640, .height = 480});
    const auto found = carve(file);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->offset, 0);
    EXPECT_EQ(found->size, static_cast<std::int64_t>(file.size()));
    EXPECT_EQ(found->ext, "bmp");
    EXPECT_EQ(found->typeLabel, "BMP image");
    EXPECT_EQ(found->detail, "640\u00D7480");
    EXPECT_FALSE(found->sizeEstimated);
    EXPECT_FALSE(found->truncated);

    L10n::overrideLanguage(true);
    const auto italian = carve(file);
    ASSERT_TRUE(italian);
    EXPECT_EQ(italian->typeLabel, "Immagine BMP");
    EXPECT_EQ(italian->detail, "640\u00D7480");
}

TEST_F(BMPCarver, HeaderVariants) {
    struct Case {
        const char* name;
        Info info;
        const char* detail;  // nullptr: rejected
    };
    // The data offset follows the header size unless given. The row with header size 0 sets 54
    // itself, since the derived value would be 14 and a second field would be wrong too.
    const Case cases[] = {
        {"core header", {.headerSize = 12, .width = 300, .height = 200}, "300\u00D7200"},
        {"info header", {.headerSize = 40}, "64\u00D748"},
        {"info header with bit masks", {.headerSize = 52, .bitsPerPixel = 16}, "64\u00D748"},
        {"info header with alpha mask", {.headerSize = 56, .bitsPerPixel = 32}, "64\u00D748"},
        {"version 4 header", {.headerSize = 108}, "64\u00D748"},
        {"version 5 header", {.headerSize = 124, .bitsPerPixel = 32}, "64\u00D748"},
        {"OS/2 version 2 header", {.headerSize = 64}, nullptr},
        {"header size 0", {.dataOffset = 54, .headerSize = 0}, nullptr},
        {"top-down", {.width = 640, .height = -480}, "640\u00D7480"},
        {"largest dimensions", {.width = 65535, .height = -2, .bitsPerPixel = 1}, "65535\u00D72"},
        {"core header keeps 16-bit dimensions",
         {.headerSize = 12, .width = 0xFFFF, .height = 1, .bitsPerPixel = 1},
         "65535\u00D71"},
    };
    for (const Case& c : cases) {
        const auto found = carve(bitmap(c.info));
        if (c.detail) {
            // Must be fatal, as the next line dereferences the result.
            ASSERT_TRUE(found) << c.name;
            EXPECT_EQ(found->detail, c.detail) << c.name;
        } else {
            EXPECT_FALSE(found) << c.name;
        }
    }
}

TEST_F(BMPCarver, Rejections) {
    struct Case {
        const char* name;
        Info info;
    };
    // The rows on dimensions use 1 bit per pixel to keep the files small, and sit one step past
    // the 65535 accepted in HeaderVariants. The 640×480 row declares 921,599 bytes, one less than
    // its pixels need.
    const Case cases[] = {
        {"reserved field set", {.reserved = 1}},
        {"pixel data inside the headers", {.dataOffset = 53}},
        {"pixel data at the file end", {.fileSize = 100, .dataOffset = 100, .width = 1, .height = 1}},
        {"file of 63 bytes", {.fileSize = 63, .dataOffset = 54, .width = 1, .height = 1, .bitsPerPixel = 8}},
        {"two planes", {.planes = 2}},
        {"2 bits per pixel", {.bitsPerPixel = 2}},
        {"0 bits per pixel (embedded JPEG or PNG)", {.bitsPerPixel = 0}},
        {"width 0", {.width = 0}},
        {"height 0", {.height = 0}},
        {"width 65536", {.width = 65536, .height = 1, .bitsPerPixel = 1}},
        {"height -65536", {.width = 1, .height = -65536, .bitsPerPixel = 1}},
        {"height of the smallest 32-bit value", {.width = 1, .height = INT32_MIN, .bitsPerPixel = 1}},
        {"negative width", {.width = -64}},
        {"24-bit pixels larger than the file", {.fileSize = 640 * 3 * 480 - 1, .width = 640, .height = 480}},
        {"core header with width 0", {.headerSize = 12, .width = 0}},
        {"core header with height 0", {.headerSize = 12, .height = 0}},
    };
    for (const Case& c : cases) EXPECT_FALSE(carve(bitmap(c.info)).has_value()) << c.name;

    Bytes notBM = bitmap({});
    // The default bitmap is accepted in HeaderVariants, so the changed second signature byte alone
    // explains this rejection.
    notBM[1] = 'A';
    EXPECT_FALSE(carve(notBM).has_value());
    EXPECT_FALSE(carveExact(Bytes(notBM.begin(), notBM.begin() + 29)).has_value());
}

TEST_F(BMPCarver, PixelBoundIgnoresRowPadding) {
    // 24-bit 10×10: rows of 30 bytes (32 with padding). The bound is 10 × 30 = 300 bytes.
    const std::pair<std::uint32_t, bool> cases[] = {{300, true}, {299, false}};
    for (const auto& [fileSize, accepted] : cases) {
        Bytes file = bitmap({.fileSize = fileSize, .width = 10, .height = 10});
        // The builder produces 54 + 10 × 32 = 374 bytes; this cuts them to the declared size.
        // Acceptance at 300 also shows that the 54 header bytes are not added to the bound.
        file.resize(fileSize, 0x80);
        const auto found = carve(file);
        EXPECT_EQ(found.has_value(), accepted) << fileSize;
        if (found) {
            EXPECT_EQ(found->size, fileSize);
        }
    }
    // 1-bit, 15 pixels wide: (1 × 15) / 8 = 1 byte a row counts, of 4 stored.
    Bytes narrow = bitmap({.fileSize = 64, .dataOffset = 62, .width = 15, .height = 64, .bitsPerPixel = 1});
    // 64 rows at 1 byte each need exactly the 64 bytes declared. Rounding 15 bits up to 2 bytes
    // would require 128 and reject the file.
    narrow.resize(64);
    EXPECT_TRUE(carve(narrow).has_value());
}

TEST_F(BMPCarver, RunLengthEncodedPixelsNeedNoRowBound) {
    // 640×480 with runs of one colour per row: about 4 KB of pixel data where the rows would take
    // 153,600 bytes at 4 bits per pixel and 307,200 at 8. Only the RLE methods with their own pixel
    // width are exempt from the bound.
    struct Case {
        const char* name;
        std::uint32_t compression;
        std::uint16_t bitsPerPixel;
        bool accepted;
    };
    const Case cases[] = {
        {"RLE8", BI_RLE8, 8, true},
        {"RLE4", BI_RLE4, 4, true},
        {"RLE8 with 4 bits per pixel", BI_RLE8, 4, false},
        {"RLE4 with 8 bits per pixel", BI_RLE4, 8, false},
        {"RLE8 with 24 bits per pixel", BI_RLE8, 24, false},
        {"bit fields", BI_BITFIELDS, 16, false},
        {"JPEG with 24 bits per pixel", BI_JPEG, 24, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes file = runLengthBitmap(c.compression, c.bitsPerPixel, 640, 480);
        // Guards the premise: the file has to be smaller than its unpacked rows, or acceptance
        // would say nothing about the exemption. For RLE8 that is 54 + 1024 + 3842 = 4920 bytes
        // against 307,200.
        ASSERT_LT(file.size(), 640u * 480 * c.bitsPerPixel / 8);
        const auto found = carve(file);
        EXPECT_EQ(found.has_value(), c.accepted);
        if (!found) continue;
        EXPECT_EQ(found->size, static_cast<std::int64_t>(file.size()));
        EXPECT_EQ(found->detail, "640\u00D7480");
    }
}

TEST_F(BMPCarver, RunLengthEncodedPicturesWrittenByImageMagick) {
    testing::FixtureTool convert("/usr/bin/convert", "bmp-test");
    if (!convert.installed()) GTEST_SKIP() << "ImageMagick is not installed";
    struct Case {
        const char* arguments;
        const char* name;  // output file, with ImageMagick's format prefix
        const char* detail;
    };
    // ImageMagick writes RLE8 at 8 bits per pixel for any palette of up to 256 colours.
    const Case cases[] = {
        {"-size 200x150 gradient:red-blue +dither -colors 16 -compress RLE", "BMP3:sixteen.bmp", "200\u00D7150"},
        {"-size 300x256 gradient:white-black +dither -colors 256 -compress RLE", "BMP3:grey.bmp", "300\u00D7256"},
        {"-size 320x240 xc:white -fill red -draw 'circle 160,120 160,20' -type palette -compress RLE", "BMP:v5.bmp",
         "320\u00D7240"},
    };
    testing::makeEach(convert, std::span<const Case>(cases), [](const Case& c, const Bytes& file) {
        ASSERT_GT(file.size(), 34u);
        // Byte 30 is the low byte of the compression field, after the 14-byte file header and 16
        // bytes of info header. It confirms that the tool really compressed the picture.
        ASSERT_EQ(file[30], BI_RLE8);
        // Two bytes of each dimension are enough, since the cases stay at 320 pixels or below.
        const std::uint32_t width = file[18] | (file[19] << 8);
        const std::uint32_t height = file[22] | (file[23] << 8);
        // At 8 bits per pixel the plain rows would take width × height bytes, so a smaller file
        // can be accepted only through the run-length exemption.
        ASSERT_LT(file.size(), width * height);
        Bytes media(512, 0x42);
        testing::place(media, 512, file);
        media.resize(media.size() + 2000, 0x4D);
        const auto found = carveExact(media, 512);
        EXPECT_TRUE(found);
        if (!found) return;
        EXPECT_EQ(found->size, static_cast<std::int64_t>(file.size()));
        EXPECT_EQ(found->detail, c.detail);
    });
}

TEST_F(BMPCarver, FileMustEndWithinTheMedia) {
    const Bytes file = bitmap({.width = 33, .height = 17});
    Bytes media(1536, 0x42);
    testing::place(media, 1536, file);
    const auto exact = carveExact(media, 1536);
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->offset, 1536);
    EXPECT_EQ(exact->size, static_cast<std::int64_t>(file.size()));
    // Removing one byte leaves the declared size one past the media end. The carver must then
    // return nothing, not a shortened result.
    media.pop_back();
    EXPECT_FALSE(carveExact(media, 1536).has_value());
}

TEST_F(BMPCarver, PicturesWrittenByImageMagick) {
    testing::FixtureTool convert("/usr/bin/convert", "bmp-test");
    if (!convert.installed()) GTEST_SKIP() << "ImageMagick is not installed";
    struct Case {
        const char* arguments;
        const char* name;  // output file, with ImageMagick's format prefix where one is wanted
        const char* detail;
        bool topDown;  // turned into a top-down bitmap by negating its height
    };
    const Case cases[] = {
        {"-size 33x17 plasma:", "BMP3:v3.bmp", "33\u00D717", false},
        {"-size 33x17 plasma:", "BMP3:topdown.bmp", "33\u00D717", true},
        {"-size 40x30 plasma:", "v5.bmp", "40\u00D730", false},
        {"-size 21x9 plasma: -type palette", "BMP3:palette.bmp", "21\u00D79", false},
        {"-size 12x5 xc:white -monochrome", "BMP3:mono.bmp", "12\u00D75", false},
        {"-size 14x6 plasma:", "BMP2:core.bmp", "14\u00D76", false},
    };
    testing::makeEach(convert, std::span<const Case>(cases), [](const Case& c, Bytes file) {
        ASSERT_GT(file.size(), 30u);
        if (c.topDown) {
            // Offset 22 holds a 32-bit height only in the info header layout; the core layout
            // keeps a 16-bit height at 20, so topDown must stay false for the BMP2 row. The top
            // byte is cast before its shift to keep it out of the sign bit of an int.
            const std::uint32_t height = file[22] | (file[23] << 8) | (file[24] << 16) |
                                         (std::uint32_t(file[25]) << 24);
            // Unsigned subtraction wraps to the two's complement: 17 becomes 0xFFFFFFEF, which
            // reads back as -17. The pixel rows stay in place, since the checks cover just size
            // and dimensions.
            const std::uint32_t negated = 0u - height;
            for (int i = 0; i < 4; ++i) file[22 + i] = static_cast<std::uint8_t>(negated >> (8 * i));
        }
        Bytes media(512, 0x42);
        testing::place(media, 512, file);
        media.resize(media.size() + 2000, 0x4D);
        const auto found = carveExact(media, 512);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->size, static_cast<std::int64_t>(file.size()));
        EXPECT_EQ(found->detail, c.detail);
    });
}

}  // namespace
}  // namespace tessora
