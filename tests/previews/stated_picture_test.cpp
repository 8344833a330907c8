/*
 * Builds the opening bytes of pictures by hand and compares what statedPicture, heifTurnsItself
 * and heifLargestDerivedImage read from them with known values. The builders write JPEG, TIFF and
 * HEIF headers without picture data, so a stated size of 60000 × 60000 costs few bytes. Each test
 * runs a table of named cases through one of the functions and prints the case's name when an
 * expectation fails. HEIF input is nested from the inside out: item or property boxes go to
 * heifWith, which puts them in a meta box after ftyp.
 */
#include "previews/stated_picture.h"

#include <gtest/gtest.h>

#include "preview_fixtures.h"
#include "support/byte_builder.h"

namespace tessora {
namespace {

using testing::ByteBuilder;
using testing::isoBox;
using testing::isoFullBox;
using testing::joined;

/// A JPEG up to its frame header: SOI, a JFIF APP0, `between` bytes, then SOFn (`marker`) of the
/// given size with three components sampled 2×2, 1×1, 1×1 (or one grey component).
std::vector<std::uint8_t> jpegHeader(std::uint8_t marker, std::uint16_t width, std::uint16_t height,
                                     const std::vector<std::uint8_t>& between = {}, bool grey = false) {
    ByteBuilder b;
    b.bytes({0xFF, 0xD8});
    // The length 16 counts itself and the 14 bytes after it. A reader steps over the segment by
    // this number, so it must change with the content.
    b.bytes({0xFF, 0xE0}).be16(16).text("JFIF").u8(0).bytes({1, 1, 0}).be16(1).be16(1).bytes({0, 0});
    b.bytes(between);
    const std::uint8_t components = grey ? 1 : 3;
    // The frame length follows the component count: 8 + 3 × 3 = 17 for colour, 11 for grey. SOF
    // stores height before width, the reverse of this function's parameters.
    b.bytes({0xFF, marker}).be16(static_cast<std::uint16_t>(8 + 3 * components)).u8(8).be16(height).be16(width);
    // The first component is sampled 2×2 in grey too; the working size of the grey case depends on
    // it.
    b.u8(components).bytes({1, 0x22, 0});
    if (!grey) b.bytes({2, 0x11, 1, 3, 0x11, 1});
    return b.build();
}

/// A TIFF 6.0 header and first IFD of SHORT or LONG fields (tag, type 3 or 4, value), no data.
std::vector<std::uint8_t> tiffHeader(bool little, const std::vector<std::array<std::uint32_t, 3>>& fields) {
    ByteBuilder b;
    auto u16 = [&](std::uint32_t v) { little ? b.le16(static_cast<std::uint16_t>(v)) : b.be16(static_cast<std::uint16_t>(v)); };
    auto u32 = [&](std::uint32_t v) { little ? b.le32(v) : b.be32(v); };
    b.text(little ? "II" : "MM");
    u16(42);
    u32(8);
    u16(static_cast<std::uint32_t>(fields.size()));
    for (const auto& [tag, type, value] : fields) {
        u16(tag);
        u16(type);
        u32(1);
        if (type == 3) {
            // A SHORT sits in the first two bytes of the four-byte value slot in both byte orders,
            // so the padding comes after it. Written as one big-endian 32-bit number, 1000 would
            // land in the last two bytes and read as 0.
            u16(value);
            u16(0);
        } else {
            u32(value);
        }
    }
    u32(0);
    return b.build();
}

TEST(StatedPictureTest, SizesAsTheHeadersStateThem) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        PictureFormat format;
        std::int64_t width, height;
        bool progressive = false;
        std::int64_t workingBytes = 0;
        int components = 0;
    };
    // 50000 × 50000 in 4:2:0: 3125 × 3125 MCUs of four luma and two chroma blocks, 128 bytes a block.
    constexpr std::int64_t kHugeCoefficients = std::int64_t{3125} * 3125 * 6 * 128;
    // The GIF image at 5 and 3000 wide ends at 3005, past its screen of 10. The BMP height
    // 0xFFFF3CB0 is -50000 when signed, which marks top-down rows. WebP stores sizes minus one:
    // 0x4E1F is 19999 for 20000, and 199 and 99 in VP8L's 14-bit fields give 200 × 100. TIFF
    // working bytes are one strip or tile, such as 60000 × 3 × 16; with no bit depth stated a
    // pixel is one bit, so 1000 pixels take 125 bytes.
    const Case cases[] = {
        {"baseline JPEG", jpegHeader(0xC0, 640, 480), PictureFormat::jpeg, 640, 480, false, 0, 3},
        {"progressive JPEG", jpegHeader(0xC2, 50000, 50000), PictureFormat::jpeg, 50000, 50000, true,
         kHugeCoefficients, 3},
        {"grey progressive JPEG", jpegHeader(0xC2, 160, 16, {}, true), PictureFormat::jpeg, 160, 16, true,
         // one component sampled 2×2: 10 × 1 MCUs of four blocks
         10 * 1 * 4 * 128, 1},
        {"JPEG with garbage and fill bytes before its frame", jpegHeader(0xC1, 300, 200, {0x00, 0x12, 0xFF, 0xFF}),
         PictureFormat::jpeg, 300, 200, false, 0, 3},
        {"PNG", testing::pngHeader(60000, 60000), PictureFormat::png, 60000, 60000},
        {"GIF screen larger than its image",
         ByteBuilder().text("GIF89a").le16(16000).le16(16000).bytes({0, 0, 0, 0x2C}).le16(0).le16(0).le16(1).le16(1).build(),
         PictureFormat::gif, 16000, 16000},
        {"GIF image past its screen, after a colour table and an extension",
         ByteBuilder()
             .text("GIF89a").le16(10).le16(10).bytes({0x80, 0, 0})
             .fill(6, 0)                                  // two colours
             .bytes({0x21, 0xF9, 4, 0, 0, 0, 0, 0})       // graphic control extension
             .u8(0x2C).le16(5).le16(0).le16(3000).le16(2000)
             .build(),
         PictureFormat::gif, 3005, 2000},
        {"BMP stored top-down", ByteBuilder().text("BM").fill(12, 0).le32(40).le32(50000).le32(0xFFFF3CB0).build(),
         PictureFormat::bmp, 50000, 50000},
        {"BMP core header", ByteBuilder().text("BM").fill(12, 0).le32(12).le16(800).le16(600).fill(4, 0).build(),
         PictureFormat::bmp, 800, 600},
        {"WebP VP8X canvas",
         ByteBuilder().text("RIFF").le32(0).text("WEBPVP8X").le32(10).le32(0).bytes({0x1F, 0x4E, 0x00, 0x1F, 0x4E, 0x00}).build(),
         PictureFormat::webp, 20000, 20000},
        {"WebP lossless", ByteBuilder().text("RIFF").le32(0).text("WEBPVP8L").le32(5).u8(0x2F).le32((99u << 14) | 199u).fill(5, 0).build(),
         PictureFormat::webp, 200, 100},
        {"WebP lossy", ByteBuilder().text("RIFF").le32(0).text("WEBPVP8 ").le32(10).bytes({0, 0, 0, 0x9D, 0x01, 0x2A}).le16(640).le16(480).build(),
         PictureFormat::webp, 640, 480},
        {"TIFF in strips", tiffHeader(true, {{256, 4, 60000}, {257, 4, 60000}, {258, 3, 8}, {277, 3, 3}, {278, 4, 16}}),
         PictureFormat::tiff, 60000, 60000, false, std::int64_t{60000} * 3 * 16},
        {"big-endian TIFF in one strip", tiffHeader(false, {{256, 3, 1000}, {257, 3, 500}}), PictureFormat::tiff,
         1000, 500, false, 125 * 500},
        {"TIFF in tiles", tiffHeader(true, {{256, 4, 4000}, {257, 4, 3000}, {258, 3, 16}, {322, 3, 256}, {323, 3, 256}}),
         PictureFormat::tiff, 4000, 3000, false, 256 * 2 * 256},
    };
    for (const Case& c : cases) {
        const auto stated = statedPicture(c.bytes);
        ASSERT_TRUE(stated) << c.what;
        EXPECT_EQ(stated->format, c.format) << c.what;
        EXPECT_EQ(stated->width, c.width) << c.what;
        EXPECT_EQ(stated->height, c.height) << c.what;
        EXPECT_EQ(stated->progressive, c.progressive) << c.what;
        EXPECT_EQ(stated->workingBytes, c.workingBytes) << c.what;
        EXPECT_EQ(stated->components, c.components) << c.what;
    }
}

TEST(StatedPictureTest, NoSizeFromBrokenOrForeignHeaders) {
    auto cut = [](std::vector<std::uint8_t> bytes, std::size_t n) {
        bytes.resize(n);
        return bytes;
    };
    const std::vector<std::uint8_t> jpeg = jpegHeader(0xC2, 640, 480);
    std::vector<std::uint8_t> badLength = testing::pngHeader(10, 10);
    badLength[11] = 14;  // IHDR is 13 bytes
    // Each row must give no result at all, not a zero or partial size. Some fail on a single
    // value, such as height 0 or version 43 instead of 42; others point past their bytes, such as
    // an IFD at 1000 in a file of 8 bytes.
    const struct {
        const char* what;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {"nothing", {}},
        {"text", ByteBuilder().text("ffconcat version 1.0\nfile Videos/holiday.mov\n").build()},
        {"JPEG cut inside its frame header", cut(jpeg, jpeg.size() - 4)},
        {"JPEG whose height is left to a DNL marker", jpegHeader(0xC0, 640, 0)},
        {"JPEG scan before any frame", ByteBuilder().bytes({0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x08}).fill(20, 0).build()},
        {"JPEG sampled 5 × 5, which the standard does not allow", [&] {
             auto bytes = jpeg;
             // The header ends with nine bytes, three per component: id, sampling, table. Eight
             // from the end is therefore the first one's sampling, which was 0x22 for 2×2.
             bytes[bytes.size() - 8] = 0x55;  // the first component's sampling
             return bytes;
         }()},
        {"JPEG of endless garbage", joined({{0xFF, 0xD8}, std::vector<std::uint8_t>(100000, 0x12)})},
        {"PNG with a wrong IHDR length", badLength},
        {"PNG of zero width", testing::pngHeader(0, 10)},
        {"GIF cut in its screen", ByteBuilder().text("GIF89a").le16(100).build()},
        {"BigTIFF", ByteBuilder().text("II").le16(43).le16(8).le16(0).le32(16).le32(0).build()},
        {"TIFF whose IFD lies past the end", ByteBuilder().text("II").le16(42).le32(1000).build()},
        {"TIFF with no width", tiffHeader(true, {{257, 4, 100}})},
        {"TIFF of 1000 samples a pixel", tiffHeader(true, {{256, 4, 10}, {257, 4, 10}, {277, 3, 1000}})},
        {"WebP of another chunk", ByteBuilder().text("RIFF").le32(0).text("WEBPALPH").fill(20, 0).build()},
    };
    for (const auto& c : cases) EXPECT_FALSE(statedPicture(c.bytes)) << c.what;
}

/// A HEIF file's start: ftyp and a meta box holding `children`.
std::vector<std::uint8_t> heifWith(const std::vector<std::uint8_t>& children) {
    return joined({isoBox("ftyp", ByteBuilder().text("heic").be32(0).text("mif1heic").build()),
                   isoFullBox("meta", 0, 0, children)});
}

std::vector<std::uint8_t> properties(const std::vector<std::uint8_t>& ipco) {
    // ipma lists no associations, so a property put in ipco belongs to no item. The rotation and
    // mirroring cases still expect true: being in the container is enough.
    return isoBox("iprp", joined({isoBox("ipco", ipco), isoFullBox("ipma", 0, 0, ByteBuilder().be32(0).build())}));
}

TEST(StatedPictureTest, HEIFTurnsItselfWithAnIrotOrImirProperty) {
    const auto ispe = isoFullBox("ispe", 0, 0, ByteBuilder().be32(640).be32(480).build());
    const auto irot = isoBox("irot", {1});
    const auto imir = isoBox("imir", {0});
    const struct {
        const char* what;
        std::vector<std::uint8_t> bytes;
        bool want;
    } cases[] = {
        {"no transform", heifWith(properties(ispe)), false},
        {"rotation", heifWith(properties(joined({ispe, irot}))), true},
        {"mirroring", heifWith(properties(joined({imir, ispe}))), true},
        {"an irot outside the property container", heifWith(joined({properties(ispe), irot})), false},
        {"no meta box", isoBox("ftyp", {}), false},
        {"a property container whose size runs out of the file", [&] {
             auto bytes = heifWith(properties(joined({ispe, irot})));
             // The three bytes come off the end of ipma, the last box. The irot before it stays
             // whole, but the sizes of iprp and meta around it now reach past the end of the file,
             // and the answer must be false.
             bytes.resize(bytes.size() - 3);
             return bytes;
         }(), false},
    };
    for (const auto& c : cases) EXPECT_EQ(heifTurnsItself(c.bytes), c.want) << c.what;
}

/// An infe box of version 2 for item `id` of `type`.
std::vector<std::uint8_t> itemInfo(std::uint16_t id, std::string_view type) {
    return isoFullBox("infe", 2, 0, ByteBuilder().be16(id).be16(0).text(type).u8(0).build());
}

/// iloc of version 1 with 4-byte offsets and lengths, one extent per item: {id, method, offset, length}.
std::vector<std::uint8_t> itemLocations(const std::vector<std::array<std::uint32_t, 4>>& items) {
    ByteBuilder b;
    // The nibbles of 0x44 make offsets and lengths four bytes each; those of 0x00 give the base
    // offset and index no bytes, so neither is written for the items below.
    b.u8(0x44).u8(0x00).be16(static_cast<std::uint16_t>(items.size()));
    // Method 0 counts the offset from the start of the file, 1 from the start of the idat content.
    // The 0 after it is the data reference, this same file, and the 1 the extent count.
    for (const auto& [id, method, offset, length] : items)
        b.be16(static_cast<std::uint16_t>(id)).be16(static_cast<std::uint16_t>(method)).be16(0).be16(1).be32(offset).be32(length);
    return isoFullBox("iloc", 1, 0, b.build());
}

TEST(StatedPictureTest, HEIFDerivedImagesStateTheirCanvas) {
    const auto info = isoFullBox("iinf", 0, 0,
                                 joined({ByteBuilder().be16(3).build(), itemInfo(1, "grid"), itemInfo(2, "hvc1"),
                                         itemInfo(3, "iovl")}));
    // A grid is version, flags, rows minus one, columns minus one, width and height, so 249 stands
    // for 250 tiles each way. Flag 1, as in grid32, makes the sizes 32-bit and the grid 12 bytes
    // long instead of 8.
    const auto grid16 = ByteBuilder().u8(0).u8(0).u8(249).u8(249).be16(16000).be16(16000).build();
    const auto grid32 = ByteBuilder().u8(0).u8(1).u8(0).u8(1).be32(100000).be32(2000).build();
    const auto overlay = ByteBuilder().u8(0).u8(0).fill(8, 0xFF).be16(3000).be16(2000).build();
    // This order fixes the offsets in the iloc entries: grid16 at 0, overlay at 8, grid32 at 22,
    // and the end at 34. Moving or resizing one means changing those numbers.
    const auto data = isoBox("idat", joined({grid16, overlay, grid32}));
    const auto places = itemLocations({{1, 1, 0, 8}, {2, 0, 5000, 100}, {3, 1, 8, 14}});
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        std::optional<PictureSize> want;
    };
    // A size of 0 × 0 means that the file names no derived image, nullopt that one could not be
    // read. One bad image voids the whole answer: in the last two rows the overlay at 8 is intact,
    // yet nothing is expected. The grid at 30 would end at 38, past the idat's 34 bytes. In the
    // first row the larger grid wins over the 3000 × 2000 overlay.
    const Case cases[] = {
        {"a grid and an overlay in idat", heifWith(joined({info, places, data})), PictureSize{16000, 16000}},
        {"a grid of 32-bit sizes", heifWith(joined({info, itemLocations({{1, 1, 22, 12}, {3, 1, 8, 14}}), data})),
         PictureSize{100000, 2000}},
        {"a file of coded images only",
         heifWith(joined({isoFullBox("iinf", 0, 0, joined({ByteBuilder().be16(1).build(), itemInfo(2, "hvc1")})), places})),
         PictureSize{0, 0}},
        {"a grid iloc does not place", heifWith(joined({info, itemLocations({{2, 0, 0, 1}}), data})), std::nullopt},
        {"a grid cut short", heifWith(joined({info, itemLocations({{1, 1, 0, 5}, {3, 1, 8, 14}}), data})),
         std::nullopt},
        {"a grid placed past its idat", heifWith(joined({info, itemLocations({{1, 1, 30, 8}, {3, 1, 8, 14}}), data})),
         std::nullopt},
    };
    for (const Case& c : cases) {
        const auto got = heifLargestDerivedImage(c.bytes);
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.what;
        if (!got) continue;
        EXPECT_EQ(got->width, c.want->width) << c.what;
        EXPECT_EQ(got->height, c.want->height) << c.what;
    }
}

}  // namespace
}  // namespace tessora
