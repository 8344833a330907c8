// Files crafted to make a preview costly: tiny files whose headers state enormous pictures, playlists
// that name other files, a PDF whose forms draw each other a billion times. Each gives no preview, and
// none makes the process grow by anything near what the header asks for.

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "preview_fixtures.h"
#include "previews/preview_maker.h"
#include "support/byte_builder.h"
#include "support/fat_card.h"
#include "support/memory_media.h"
#include "support/test_files.h"

namespace tessora {
namespace {

using testing::ByteBuilder;
using testing::joined;

constexpr const char* kConvert = "/usr/bin/convert";
constexpr const char* kFFmpeg = "/usr/bin/ffmpeg";
constexpr const char* kHeifEnc = "/usr/bin/heif-enc";
constexpr const char* kZip = "/usr/bin/zip";

/// Growth of the process's peak resident size that no crafted file may cause; the headers ask for
/// gigabytes. A coarse guard, not a measure.
constexpr long kMostGrowthKiB = 600 * 1024;

long peakResidentKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

/// `bytes` with a big-endian 16-bit `value` written at `pos`.
void putBE16(std::vector<std::uint8_t>& bytes, std::size_t pos, std::uint16_t value) {
    bytes.at(pos) = static_cast<std::uint8_t>(value >> 8);
    bytes.at(pos + 1) = static_cast<std::uint8_t>(value);
}
void putBE32(std::vector<std::uint8_t>& bytes, std::size_t pos, std::uint32_t value) {
    putBE16(bytes, pos, static_cast<std::uint16_t>(value >> 16));
    putBE16(bytes, pos + 2, static_cast<std::uint16_t>(value));
}

std::size_t find(const std::vector<std::uint8_t>& bytes, std::string_view what, std::size_t from = 0) {
    const auto at = std::search(bytes.begin() + static_cast<long>(from), bytes.end(), what.begin(), what.end(),
                                [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
    return at == bytes.end() ? std::string_view::npos : static_cast<std::size_t>(at - bytes.begin());
}

/// A JPEG whose frame header (`marker`: C0 baseline, C2 progressive) is made to state `side` × `side`.
std::vector<std::uint8_t> jpegStating(std::vector<std::uint8_t> jpeg, char marker, std::uint16_t side) {
    const std::size_t frame = find(jpeg, std::string{'\xFF', marker});
    EXPECT_NE(frame, std::string_view::npos) << "no frame header";
    if (frame == std::string_view::npos) return jpeg;
    putBE16(jpeg, frame + 5, side);  // Y
    putBE16(jpeg, frame + 7, side);  // X
    return jpeg;
}

/// A complete grey PNG of 60000 × 12000 pixels, all black: 720 MB of pixels in 4.5 MB.
std::vector<std::uint8_t> hugeGreyPNG() {
    constexpr std::uint32_t kWidth = 60000, kHeight = 12000;
    const auto pixels = testing::zlibOfZeros(std::uint64_t{kHeight} * (kWidth + 1));  // a filter byte a row
    return joined({testing::pngHeader(kWidth, kHeight, 8, 0), testing::pngChunk("IDAT", pixels),
                   testing::pngChunk("IEND", {})});
}

/// 35 bytes: a GIF whose logical screen is 16000 × 16000, holding one pixel.
std::vector<std::uint8_t> tinyGIFOnAHugeScreen() {
    return ByteBuilder()
        .text("GIF89a").le16(16000).le16(16000).bytes({0x80, 0, 0})
        .bytes({0, 0, 0, 255, 255, 255})                  // two colours
        .u8(0x2C).le16(0).le16(0).le16(1).le16(1).u8(0)   // one pixel at the origin
        .bytes({2, 2, 0x44, 0x01, 0})                     // LZW: code size 2, one sub-block
        .u8(0x3B)
        .build();
}

/// A little-endian TIFF of one IFD of LONG fields ({tag, value}) and `data` after it.
std::vector<std::uint8_t> tiffOf(const std::vector<std::array<std::uint32_t, 2>>& fields,
                                 const std::vector<std::uint8_t>& data) {
    const std::uint32_t dataOffset = 8 + 2 + 12 * static_cast<std::uint32_t>(fields.size()) + 4;
    ByteBuilder b;
    b.text("II").le16(42).le32(8).le16(static_cast<std::uint16_t>(fields.size()));
    for (const auto& [tag, value] : fields) {
        b.le16(static_cast<std::uint16_t>(tag));
        // BYTE fields of four values (DNGVersion, CFAPattern) keep their bytes in the entry.
        if (tag == 0xC612 || tag == 0x828E)
            b.le16(1).le32(4).le32(value);
        else if (tag == 0x828D)
            b.le16(3).le32(2).le32(value);
        else
            b.le16(4).le32(1).le32(value == 0xFFFFFFFF ? dataOffset : value);  // 0xFFFFFFFF: where the data lies
    }
    b.le32(0).bytes(data);
    return b.build();
}

/// A PDF whose page draws form 1 ten times, form 1 form 2 ten times, ... nine levels deep: 10^9
/// rectangles for a renderer that follows every reference.
std::vector<std::uint8_t> formsDrawingForms() {
    std::string body = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    auto add = [&](const std::string& object) {
        offsets.push_back(body.size());
        body += object;
    };
    std::string content;
    for (int i = 0; i < 10; ++i) content += "/F Do ";
    add("1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n");
    add("2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n");
    add("3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Resources << /XObject << /F 5 0 R >> >> "
        "/Contents 4 0 R >>\nendobj\n");
    add("4 0 obj\n<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream\nendobj\n");
    for (int n = 5; n <= 13; ++n) {
        const std::string leaf = "0 0 1 rg 10 10 5 5 re f";
        const std::string& drawing = n < 13 ? content : leaf;
        const std::string resources =
            n < 13 ? " /Resources << /XObject << /F " + std::to_string(n + 1) + " 0 R >> >>" : "";
        add(std::to_string(n) + " 0 obj\n<< /Type /XObject /Subtype /Form /BBox [0 0 200 200]" + resources +
            " /Length " + std::to_string(drawing.size()) + " >>\nstream\n" + drawing + "\nendstream\nendobj\n");
    }
    const std::size_t xref = body.size();
    body += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
    for (const std::size_t offset : offsets) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        body += line;
    }
    body += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
            std::to_string(xref) + "\n%%EOF\n";
    return {body.begin(), body.end()};
}

/// The boxes at the top level of an ISO file, or within one box's payload: {type, offset, size}.
struct Box {
    std::string type;
    std::size_t offset, size;
};
std::vector<Box> boxesIn(const std::vector<std::uint8_t>& bytes, std::size_t from, std::size_t to) {
    std::vector<Box> boxes;
    while (from + 8 <= to) {
        const std::size_t size = std::size_t{bytes[from]} << 24 | std::size_t{bytes[from + 1]} << 16 |
                                 std::size_t{bytes[from + 2]} << 8 | bytes[from + 3];
        if (size < 8 || from + size > to) break;
        boxes.push_back({std::string(bytes.begin() + static_cast<long>(from) + 4, bytes.begin() + static_cast<long>(from) + 8), from, size});
        from += size;
    }
    return boxes;
}
std::optional<Box> boxOf(const std::vector<Box>& boxes, std::string_view type) {
    for (const Box& box : boxes)
        if (box.type == type) return box;
    return std::nullopt;
}

/// A HEIC grid (ISO/IEC 23008-12, 6.6.2.3) of 250 × 250 references to one coded 64 × 64 tile taken
/// from `tile`, a HEIC heif-enc wrote: its canvas is 16000 × 16000, and its ispe says `ispeSide`.
std::vector<std::uint8_t> heicGrid(const std::vector<std::uint8_t>& tile, std::uint32_t ispeSide) {
    using testing::isoBox;
    using testing::isoFullBox;
    const auto top = boxesIn(tile, 0, tile.size());
    const auto meta = boxOf(top, "meta"), mdat = boxOf(top, "mdat"), ftyp = boxOf(top, "ftyp");
    if (!meta || !mdat || !ftyp) return {};
    const auto iprp = boxOf(boxesIn(tile, meta->offset + 12, meta->offset + meta->size), "iprp");
    if (!iprp) return {};
    const auto ipco = boxOf(boxesIn(tile, iprp->offset + 8, iprp->offset + iprp->size), "ipco");
    if (!ipco) return {};
    const auto hvcC = boxOf(boxesIn(tile, ipco->offset + 8, ipco->offset + ipco->size), "hvcC");
    if (!hvcC) return {};
    const std::vector<std::uint8_t> hevcConfig(tile.begin() + static_cast<long>(hvcC->offset),
                                               tile.begin() + static_cast<long>(hvcC->offset + hvcC->size));
    const std::vector<std::uint8_t> coded(tile.begin() + static_cast<long>(mdat->offset) + 8,
                                          tile.begin() + static_cast<long>(mdat->offset + mdat->size));

    constexpr std::uint16_t kSide = 250, kTiles = kSide * kSide;
    const auto grid = ByteBuilder().u8(0).u8(1).u8(kSide - 1).u8(kSide - 1).be32(64 * kSide).be32(64 * kSide).build();
    auto ispe = [](std::uint32_t side) { return isoFullBox("ispe", 0, 0, ByteBuilder().be32(side).be32(side).build()); };
    ByteBuilder references;
    references.be16(1).be16(kTiles);
    for (int i = 0; i < kTiles; ++i) references.be16(2);
    const auto infos = isoFullBox("iinf", 0, 0, joined({ByteBuilder().be16(2).build(),
        isoFullBox("infe", 2, 0, ByteBuilder().be16(1).be16(0).text("grid").u8(0).build()),
        isoFullBox("infe", 2, 1, ByteBuilder().be16(2).be16(0).text("hvc1").u8(0).build())}));
    const auto properties = isoBox("iprp", joined({isoBox("ipco", joined({hevcConfig, ispe(64), ispe(ispeSide)})),
        isoFullBox("ipma", 0, 0, ByteBuilder().be32(2).be16(1).u8(1).u8(0x03).be16(2).u8(2).u8(0x81).u8(0x02).build())}));
    auto metaWith = [&](std::uint32_t codedOffset) {
        const auto locations = isoFullBox("iloc", 1, 0, ByteBuilder().u8(0x44).u8(0).be16(2)
            .be16(1).be16(1).be16(0).be16(1).be32(0).be32(static_cast<std::uint32_t>(grid.size()))  // in idat
            .be16(2).be16(0).be16(0).be16(1).be32(codedOffset).be32(static_cast<std::uint32_t>(coded.size()))
            .build());
        return isoFullBox("meta", 0, 0, joined({
            isoFullBox("hdlr", 0, 0, ByteBuilder().be32(0).text("pict").fill(13, 0).build()),
            isoFullBox("pitm", 0, 0, ByteBuilder().be16(1).build()), locations, infos,
            isoFullBox("iref", 0, 0, isoBox("dimg", references.build())), isoBox("idat", grid), properties}));
    };
    const std::vector<std::uint8_t> head(tile.begin(), tile.begin() + static_cast<long>(ftyp->size));
    const std::size_t headBytes = head.size() + metaWith(0).size();
    return joined({head, metaWith(static_cast<std::uint32_t>(headBytes + 8)), isoBox("mdat", coded)});
}

class HostileFilesTest : public ::testing::Test {
protected:
    bool run(const std::string& command) {
        const auto result =
            testing::runShell("cd " + testing::shellQuoted(dir_.path().string()) + " && " + command + " 2>&1");
        EXPECT_TRUE(result.has_value()) << command;
        return result.has_value();
    }
    std::vector<std::uint8_t> bytesOf(const std::string& name) { return testing::readFile(dir_ / name); }

    testing::TempDir dir_{"tessora-hostile-previews"};
};

// A playlist would make FFmpeg's probe open the file it names, relative to the working folder: here a
// real video that a preview of the 45-byte text would show.
TEST_F(HostileFilesTest, NoPreviewAndNoGreatAllocationForCraftedFiles) {
    for (const char* tool : {kConvert, kFFmpeg, kHeifEnc, kZip})
        if (!testing::toolInstalled(tool)) GTEST_SKIP() << tool << " is not installed";
    ASSERT_TRUE(run(std::string(kConvert) + " -size 64x64 xc:red -quality 90 baseline.jpg && " + kConvert +
                    " -size 64x64 xc:red -interlace JPEG progressive.jpg && " + kConvert +
                    " -size 64x64 xc:red PNG24:tile.png && " + kHeifEnc + " -o tile.heic tile.png && " +
                    "mkdir Videos && " + kFFmpeg + " -nostdin -loglevel error -f lavfi -i color=c=red:s=160x120:d=4 " +
                    "-c:v libx264 -g 10 Videos/holiday.mov && " + kFFmpeg + " -nostdin -loglevel error -f lavfi -i " +
                    "color=c=red:s=160x120:d=2 -c:v libx264 -pix_fmt yuv420p clip.mp4 && " + kFFmpeg +
                    " -nostdin -loglevel error -f lavfi -i sine=d=1 -i progressive.jpg -map 0 -map 1 -c:a libmp3lame " +
                    "-c:v copy -id3v2_version 3 -disposition:v attached_pic cover.mp3 && " +
                    "mkdir docProps && head -c 20000000 /dev/zero > docProps/thumbnail.png && " + kZip +
                    " -q -9 bomb.docx docProps/thumbnail.png"));

    // The sample entry of the clip's video track states 16000 × 16000 (its width and height fields sit
    // 24 bytes into the avc1 box's payload).
    std::vector<std::uint8_t> wideClip = bytesOf("clip.mp4");
    const std::size_t avc1 = find(wideClip, "avc1", find(wideClip, "stsd"));
    ASSERT_NE(avc1, std::string_view::npos);
    putBE16(wideClip, avc1 + 4 + 24, 16000);
    putBE16(wideClip, avc1 + 4 + 26, 16000);

    // The cover's JPEG states 50000 × 50000.
    std::vector<std::uint8_t> coverMP3 = bytesOf("cover.mp3");
    const std::size_t coverFrame = find(coverMP3, std::string{'\xFF', '\xC2'});
    ASSERT_NE(coverFrame, std::string_view::npos);
    putBE16(coverMP3, coverFrame + 5, 50000);
    putBE16(coverMP3, coverFrame + 7, 50000);

    // The deflated 20 MB thumbnail said to be 1000 bytes: it inflates past what it says.
    std::vector<std::uint8_t> bombDocx = bytesOf("bomb.docx");
    std::vector<std::uint8_t> lyingDocx = bombDocx;
    const std::size_t entry = find(lyingDocx, "PK\x01\x02");
    ASSERT_NE(entry, std::string_view::npos);
    lyingDocx[entry + 24] = 0xE8, lyingDocx[entry + 25] = 0x03, lyingDocx[entry + 26] = 0, lyingDocx[entry + 27] = 0;

    // A HEIC whose ispe states 30000 × 30000, under libheif's own limit.
    std::vector<std::uint8_t> bigIspe = bytesOf("tile.heic");
    const std::size_t ispe = find(bigIspe, "ispe");
    ASSERT_NE(ispe, std::string_view::npos);
    putBE32(bigIspe, ispe + 8, 30000);
    putBE32(bigIspe, ispe + 12, 30000);

    const std::string concat = "ffconcat version 1.0\nfile Videos/holiday.mov\n";
    const std::string hls = "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4,\nVideos/holiday.mov\n#EXT-X-ENDLIST\n";
    const std::vector<std::uint8_t> concatBytes(concat.begin(), concat.end()), hlsBytes(hls.begin(), hls.end());
    const auto odt = testing::zipArchive(
        {testing::storedEntry("mimetype", {'a', 'p', 'p'}),
         testing::storedEntry("Thumbnails/thumbnail.png", joined({testing::pngHeader(60000, 60000, 8, 2),
                                                                  testing::pngChunk("IEND", {})}))});

    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        const char* ext;
    };
    const Case cases[] = {
        {"progressive JPEG stating 50000 × 50000", jpegStating(bytesOf("progressive.jpg"), '\xC2', 50000), "jpg"},
        {"baseline JPEG stating 50000 × 50000", jpegStating(bytesOf("baseline.jpg"), '\xC0', 50000), "jpg"},
        {"motion-JPEG AVI frame stating 50000 × 50000",
         [&] {
             const auto frame = jpegStating(bytesOf("baseline.jpg"), '\xC0', 50000);
             ByteBuilder movi;
             movi.text("LIST").le32(static_cast<std::uint32_t>(4 + 8 + frame.size())).text("movi");
             movi.text("00dc").le32(static_cast<std::uint32_t>(frame.size())).bytes(frame).padTo(2);
             ByteBuilder avi;
             avi.text("RIFF").le32(static_cast<std::uint32_t>(4 + movi.size())).text("AVI ").bytes(movi.build());
             return avi.build();
         }(),
         "avi"},
        {"grey PNG of 60000 × 12000, 4.5 MB", hugeGreyPNG(), "png"},
        {"35-byte GIF on a 16000 × 16000 screen", tinyGIFOnAHugeScreen(), "gif"},
        {"grey TIFF of 60000 × 12000 in one deflated strip of 4.5 MB", [] {
             const auto strip = testing::zlibOfZeros(std::uint64_t{60000} * 12000);
             return tiffOf({{256, 60000}, {257, 12000}, {258, 8}, {259, 8}, {262, 1}, {273, 0xFFFFFFFF},
                            {277, 1}, {278, 12000}, {279, static_cast<std::uint32_t>(strip.size())}},
                           strip);
         }(),
         "tif"},
        {"BMP stating 50000 × 50000",
         ByteBuilder().text("BM").le32(0).le32(0).le32(54).le32(40).le32(50000).le32(50000).le16(1).le16(24).le32(0)
             .fill(20, 0).fill(4096, 0x40).build(),
         "bmp"},
        {"WebP canvas of 16384 × 16384",
         ByteBuilder().text("RIFF").le32(30).text("WEBPVP8X").le32(10).le32(0).bytes({0xFF, 0x3F, 0, 0xFF, 0x3F, 0})
             .text("VP8L").le32(5).u8(0x2F).le32(0xFFFFFFFF).build(),
         "webp"},
        {"DNG of no preview stating a 60000 × 60000 sensor", testing::dngWithPreview({}, 0, 0, 1, 60000), "dng"},
        {"the same named as a Panasonic RW2", testing::dngWithPreview({}, 0, 0, 1, 60000), "rw2"},
        {"HEIC whose ispe states 30000 × 30000", bigIspe, "heic"},
        {"HEIC grid of 16000 × 16000 stating so", heicGrid(bytesOf("tile.heic"), 16000), "heic"},
        {"HEIC grid of 16000 × 16000 whose ispe says 64 × 64", heicGrid(bytesOf("tile.heic"), 64), "heic"},
        {"MP4 whose sample entry states 16000 × 16000", wideClip, "mp4"},
        {"ffconcat playlist named as a WMV video", concatBytes, "wmv"},
        {"ffconcat playlist named as an MP4 video", concatBytes, "mp4"},
        {"ffconcat playlist named as an MKV video", concatBytes, "mkv"},
        {"ffconcat playlist named as an MTS video", concatBytes, "mts"},
        {"ffconcat playlist named as an AVI video", concatBytes, "avi"},
        {"ffconcat playlist named as an MP3", concatBytes, "mp3"},
        {"HLS playlist named as an MTS video", hlsBytes, "mts"},
        {"HLS playlist named as an MOV video", hlsBytes, "mov"},
        {"MP3 whose cover states 50000 × 50000", coverMP3, "mp3"},
        {"ODT whose thumbnail states 60000 × 60000", odt, "odt"},
        {"DOCX whose thumbnail inflates to 20 MB", bombDocx, "docx"},
        {"DOCX whose thumbnail inflates past the 1000 bytes it says", lyingDocx, "docx"},
        {"PDF whose forms draw each other 10^9 times", formsDrawingForms(), "pdf"},
    };

    // The playlists name a video relative to the working folder: the test's own folder, which holds it.
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    // The PDF's drawing is given up after this: Poppler asks whether to stop only between the forms
    // near the top of the drawing, some seconds later; drawing it all would take hours.
    PreviewMaker::Options options;
    options.time = std::chrono::seconds(2);
    for (const Case& c : cases) {
        ASSERT_FALSE(c.bytes.empty()) << c.what;
        const long before = peakResidentKiB();
        CarvedFile file;
        file.offset = 4096;
        file.size = static_cast<std::int64_t>(c.bytes.size());
        file.ext = c.ext;
        std::vector<std::uint8_t> media(4096, 0);
        testing::place(media, 4096, c.bytes);
        EXPECT_FALSE(PreviewMaker::make(file, testing::readerOver(media), options)) << c.what;
        EXPECT_LT(peakResidentKiB() - before, kMostGrowthKiB) << c.what;
    }
    std::filesystem::current_path(previous);
}

}  // namespace
}  // namespace tessora
