#include "carvers/gif.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "carvers/limits.h"
#include "core/l10n.h"
#include "support/byte_builder.h"
#include "support/fixture_tool.h"
#include "support/memory_media.h"
#include "support/test_files.h"

namespace tessora {
namespace {

using testing::ByteBuilder;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kNoTable = 0xFF;

// Header and logical screen descriptor, with a global colour table of 2^(bits+1) entries unless
// `bits` is kNoTable. The table is filled with trailer bytes, so a walk that lands in it ends wrongly.
Bytes header(std::uint16_t width, std::uint16_t height, std::uint8_t bits = 1, std::string_view version = "GIF89a") {
    ByteBuilder b;
    b.text(version).le16(width).le16(height);
    b.u8(bits == kNoTable ? 0x00 : static_cast<std::uint8_t>(0x80 | 0x70 | bits));  // packed fields
    b.u8(0);                                                                        // background colour
    b.u8(0);                                                                        // pixel aspect ratio
    if (bits != kNoTable) b.fill(3u << (bits + 1), 0x3B);
    return b.build();
}

// `data` cut into sub-blocks of at most 255 bytes, then the zero-size terminator.
Bytes subBlocks(const Bytes& data) {
    ByteBuilder b;
    for (std::size_t at = 0; at < data.size(); at += 255) {
        const std::size_t n = std::min<std::size_t>(255, data.size() - at);
        b.u8(static_cast<std::uint8_t>(n)).bytes(Bytes(data.begin() + at, data.begin() + at + n));
    }
    return b.u8(0).build();
}

// Graphic control extension: introducer, label, one sub-block of four bytes, terminator.
Bytes graphicControl() { return ByteBuilder().bytes({0x21, 0xF9, 4, 0x04, 10, 0, 0, 0}).build(); }

// Application extension announcing a looping animation.
Bytes netscapeLoop() {
    return ByteBuilder().bytes({0x21, 0xFF, 11}).text("NETSCAPE2.0").bytes({3, 1, 0, 0, 0}).build();
}

// Image descriptor, optional local colour table (filled with extension introducers), LZW minimum
// code size and `dataBytes` of image data in sub-blocks.
Bytes image(std::uint16_t width, std::uint16_t height, std::size_t dataBytes = 600, std::uint8_t bits = kNoTable) {
    ByteBuilder b;
    b.u8(0x2C).le16(0).le16(0).le16(width).le16(height);
    b.u8(bits == kNoTable ? 0x00 : static_cast<std::uint8_t>(0x80 | bits));  // packed fields
    if (bits != kNoTable) b.fill(3u << (bits + 1), 0x21);
    b.u8(2);  // LZW minimum code size
    Bytes data(dataBytes);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 7 + 0x21);  // includes 00 and 3B
    return b.bytes(subBlocks(data)).build();
}

Bytes still(std::uint16_t width = 640, std::uint16_t height = 480) {
    return ByteBuilder()
        .bytes(header(width, height))
        .bytes(graphicControl())
        .bytes(image(width, height))
        .u8(0x3B)
        .build();
}

Bytes animation(std::uint16_t width, std::uint16_t height, int frames) {
    ByteBuilder b;
    b.bytes(header(width, height, 7)).bytes(netscapeLoop());
    for (int i = 0; i < frames; ++i) b.bytes(graphicControl()).bytes(image(width, height, 300 + 50 * i, i % 8));
    return b.u8(0x3B).build();
}

std::optional<CarvedFile> carveExact(const Bytes& media, std::int64_t offset = 0) {
    auto reader = testing::readerOver(media);
    return Carvers::gif(*reader, offset);
}

// The media holds `bytes` and some unrelated bytes after them.
std::optional<CarvedFile> carve(Bytes bytes) {
    bytes.resize(bytes.size() + 700, 0xC7);
    return carveExact(bytes);
}

class GIFCarver : public ::testing::Test {
protected:
    void SetUp() override { L10n::overrideLanguage(false); }
};

TEST_F(GIFCarver, StillPictureSizeTypeAndDimensions) {
    const Bytes file = still(640, 480);
    const auto found = carve(file);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->offset, 0);
    EXPECT_EQ(found->size, static_cast<std::int64_t>(file.size()));
    EXPECT_EQ(found->ext, "gif");
    EXPECT_EQ(found->typeLabel, "GIF image");
    EXPECT_EQ(found->detail, "640\u00D7480");  // one frame: no frame note
    EXPECT_FALSE(found->sizeEstimated);
    EXPECT_FALSE(found->truncated);
    EXPECT_EQ(found->declaredFrames, 0);

    L10n::overrideLanguage(true);
    const auto italian = carve(file);
    ASSERT_TRUE(italian);
    EXPECT_EQ(italian->typeLabel, "Immagine GIF");
    EXPECT_EQ(italian->detail, "640\u00D7480");
}

TEST_F(GIFCarver, FrameCountInTheDetail) {
    const Bytes file = animation(320, 240, 12);
    const auto found = carve(file);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size, static_cast<std::int64_t>(file.size()));
    EXPECT_EQ(found->detail, "320\u00D7240 \u00B7 12 frames");
    L10n::overrideLanguage(true);
    EXPECT_EQ(carve(file)->detail, "320\u00D7240 \u00B7 12 fotogrammi");
    L10n::overrideLanguage(false);

    const std::pair<int, const char*> cases[] = {{1, "320\u00D7240"}, {2, "320\u00D7240 \u00B7 2 frames"}};
    for (const auto& [frames, want] : cases) {
        const auto counted = carve(animation(320, 240, frames));
        ASSERT_TRUE(counted) << frames;
        EXPECT_EQ(counted->detail, want);
    }
}

TEST_F(GIFCarver, ColourTablesOfEverySizeAreSkipped) {
    // The tables are filled with bytes that would end or break the walk if it landed in them.
    for (std::uint8_t bits = 0; bits < 8; ++bits) {
        ByteBuilder b;
        b.bytes(header(16, 16, bits)).bytes(image(16, 16, 40, bits)).bytes(image(16, 16, 40, 7 - bits)).u8(0x3B);
        const auto found = carve(b.build());
        ASSERT_TRUE(found) << int(bits);
        EXPECT_EQ(found->size, static_cast<std::int64_t>(b.size())) << int(bits);
        EXPECT_EQ(found->detail, "16\u00D716 \u00B7 2 frames");
    }
    const Bytes bare = ByteBuilder().bytes(header(5, 5, kNoTable, "GIF87a")).bytes(image(5, 5, 0)).u8(0x3B).build();
    const auto found = carve(bare);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size, static_cast<std::int64_t>(bare.size()));
}

TEST_F(GIFCarver, Rejections) {
    struct Case {
        const char* name;
        Bytes bytes;
    };
    const Bytes head = header(100, 80);
    auto with = [&](std::initializer_list<Bytes> parts) {
        ByteBuilder b;
        for (const auto& p : parts) b.bytes(p);
        return b.build();
    };
    const Bytes trailer = {0x3B};
    const Case cases[] = {
        {"no image before the trailer", with({head, graphicControl(), netscapeLoop(), trailer})},
        {"width 0", with({header(0, 80), image(1, 1), trailer})},
        {"height 0", with({header(100, 0), image(1, 1), trailer})},
        {"version 88a", with({header(100, 80, 1, "GIF88a"), image(1, 1), trailer})},
        {"version 89b", with({header(100, 80, 1, "GIF89b"), image(1, 1), trailer})},
        {"unknown block", with({head, image(1, 1), Bytes{0x00}, trailer})},
        {"image data without terminator", with({head, image(1, 1), Bytes{0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 0xFF}})},
        {"no trailer", with({head, image(1, 1)})},
        {"descriptor cut by the media end", with({head, image(1, 1), Bytes{0x2C, 0, 0, 0, 0}})},
        {"extension never terminated", with({head, image(1, 1), Bytes{0x21, 0xFE, 0x40}})},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(carveExact(c.bytes).has_value()) << c.name;
        EXPECT_FALSE(carve(c.bytes).has_value()) << c.name << ", with bytes after it";
    }
}

TEST_F(GIFCarver, EndsAgainstTheMediaEnd) {
    const Bytes file = still();
    const auto exact = carveExact(file);  // trailer in the last byte of the media
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->size, static_cast<std::int64_t>(file.size()));
    // Without the trailer, the image ends on the last byte: nothing follows it.
    EXPECT_FALSE(carveExact(Bytes(file.begin(), file.end() - 1)).has_value());
    // An extension ending on the last byte has nothing after it either.
    const Bytes extensionLast = ByteBuilder().bytes(header(8, 8)).bytes(image(8, 8)).bytes(graphicControl()).build();
    EXPECT_FALSE(carveExact(extensionLast).has_value());
}

TEST_F(GIFCarver, SubBlocksAcrossWindowRefills) {
    // 9 MiB of image data, starting 512 bytes before a 4 MiB window boundary.
    ByteBuilder b;
    b.bytes(header(4000, 3000)).bytes(image(4000, 3000, 9 * 1024 * 1024)).bytes(graphicControl());
    b.bytes(image(4000, 3000, 100)).u8(0x3B);
    const std::int64_t at = 4 * 1024 * 1024 - 512;
    Bytes media(static_cast<std::size_t>(at), 0x47);
    testing::place(media, at, b.build());
    media.resize(media.size() + 5000, 0x3B);
    const auto found = carveExact(media, at);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->offset, at);
    EXPECT_EQ(found->size, static_cast<std::int64_t>(b.size()));
    EXPECT_EQ(found->detail, "4000\u00D73000 \u00B7 2 frames");
}

TEST_F(GIFCarver, BlockCounterBoundsTheWalk) {
    // Extensions are counted before they are added, images after; the walk stops at 5,000,000 blocks.
    const Bytes comment = {0x21, 0xFE, 0x00};  // a comment extension with no data
    const Bytes tiny = image(1, 1, 0);         // descriptor, code size, terminator
    struct Case {
        const char* name;
        std::int64_t images;
        std::int64_t extensions;
        bool accepted;
    };
    const Case cases[] = {
        {"one image, extensions up to the last block", 1, kGIFMaxBlocks - 2, true},
        {"one image, one extension too many", 1, kGIFMaxBlocks - 1, false},
        {"images up to the last block", kGIFMaxBlocks - 1, 0, true},
        {"images past the last block", kGIFMaxBlocks, 0, false},
    };
    for (const Case& c : cases) {
        Bytes media = header(1, 1, kNoTable);
        media.reserve(media.size() + std::size_t(c.images) * tiny.size() + std::size_t(c.extensions) * comment.size() +
                      1);
        for (std::int64_t i = 0; i < c.images; ++i) media.insert(media.end(), tiny.begin(), tiny.end());
        for (std::int64_t i = 0; i < c.extensions; ++i) media.insert(media.end(), comment.begin(), comment.end());
        media.push_back(0x3B);
        const auto found = carveExact(media);
        EXPECT_EQ(found.has_value(), c.accepted) << c.name;
        if (found) {
            EXPECT_EQ(found->size, static_cast<std::int64_t>(media.size())) << c.name;
        }
    }
}

// A media whose GIF at offset 0 has one image whose data sub-blocks run until the trailer lands at
// `trailerAt`, then 4 KiB of zeros. Written straight into an in-memory file, 1 MiB at a time.
std::shared_ptr<BlockReader> gifWithTrailerAt(std::int64_t trailerAt) {
    Bytes head = ByteBuilder()
                     .bytes(header(1000, 1000, kNoTable))
                     .bytes({0x2C, 0, 0, 0, 0, 0xE8, 0x03, 0xE8, 0x03, 0, 2})
                     .build();
    // Sub-blocks of 255 bytes, then one shorter one, so that the terminator sits just before the trailer.
    const std::int64_t data = trailerAt - 1 - static_cast<std::int64_t>(head.size());
    const std::int64_t full = data / 256;
    const std::int64_t rest = data % 256;  // a sub-block of rest - 1 bytes; rest is never 1 below
    testing::MemoryFile file(trailerAt + 1 + 4096);
    Bytes block(256, 0x3B);
    block[0] = 255;
    Bytes buffer;
    std::int64_t written = 0;
    auto flush = [&] {
        file.write(written, buffer);
        written += static_cast<std::int64_t>(buffer.size());
        buffer.clear();
    };
    buffer = head;
    for (std::int64_t i = 0; i < full; ++i) {
        buffer.insert(buffer.end(), block.begin(), block.end());
        if (buffer.size() >= 1024 * 1024) flush();
    }
    if (rest > 0) {
        buffer.push_back(static_cast<std::uint8_t>(rest - 1));
        buffer.insert(buffer.end(), static_cast<std::size_t>(rest - 1), 0x3B);
    }
    buffer.push_back(0);     // terminator
    buffer.push_back(0x3B);  // trailer
    flush();
    if (written != trailerAt + 1) throw std::runtime_error("layout");
    return file.reader();
}

TEST_F(GIFCarver, TrailerMustLieWithinTheScanLimit) {
    for (const auto& [trailerAt, accepted] : {std::pair{kGIFScanLimit - 1, true}, std::pair{kGIFScanLimit, false}}) {
        auto reader = gifWithTrailerAt(trailerAt);
        const auto found = Carvers::gif(*reader, 0);
        EXPECT_EQ(found.has_value(), accepted) << trailerAt;
        if (found) {
            EXPECT_EQ(found->size, trailerAt + 1);
        }
    }
}

TEST_F(GIFCarver, PicturesWrittenByImageMagick) {
    testing::FixtureTool convert("/usr/bin/convert", "gif-test");
    if (!convert.installed()) GTEST_SKIP() << "ImageMagick is not installed";
    struct Case {
        const char* arguments;
        const char* name;
        const char* detail;
    };
    const Case cases[] = {
        {"-size 64x48 plasma:", "still.gif", "64\u00D748"},
        {"-delay 10 -size 32x24 xc:red xc:green xc:blue", "anim.gif", "32\u00D724 \u00B7 3 frames"},
        {"-size 200x150 plasma: -set comment 'made for a test'", "comment.gif", "200\u00D7150"},
    };
    testing::makeEach(convert, std::span<const Case>(cases), [](const Case& c, const Bytes& file) {
        Bytes media(2048, 0x3B);
        testing::place(media, 1024, file);
        media.resize(media.size() + 3000, 0x21);
        const auto found = carveExact(media, 1024);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->size, static_cast<std::int64_t>(file.size()));
        EXPECT_EQ(found->detail, c.detail);
    });
}

}  // namespace
}  // namespace tessora
