/*
 * Builds JPEG files and near misses in memory, runs the carver over them and checks whether a
 * photo is found, its exact size, its dimensions text and its truncated flag. Most tests go
 * through carve, which pads the media with zero bytes and hands it to carveExact; those that care
 * about the media's last byte call carveExact directly, and the unreadable-sector test builds its
 * own reader. The expected size comes from the builder's byte count or from sector arithmetic, so
 * an error of one byte fails the test. The display language is global state, which the fixture
 * resets before each test because the labels depend on it.
 */
#include "carvers/jpeg.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "carvers/limits.h"
#include "core/l10n.h"
#include "core/units.h"
#include "support/jpeg_builder.h"
#include "support/memory_media.h"
#include "support/test_files.h"

namespace tessora {
namespace {

using testing::ByteBuilder;
namespace jpeg = testing::jpeg;

// Adds nothing after the bytes, so the media ends where the vector does. Tests of photos cut by
// the media's end depend on that.
std::optional<CarvedFile> carveExact(const std::vector<std::uint8_t>& media, std::int64_t offset = 0) {
    auto reader = testing::readerOver(media);
    return Carvers::jpeg(*reader, offset);
}

// The media holds `bytes` and a few zero bytes after them, so an end marker can be examined.
std::optional<CarvedFile> carve(std::vector<std::uint8_t> bytes, std::int64_t offset = 0) {
    // The vector is taken by value, so the padding stays out of the caller's copy and sizes
    // computed from the original bytes remain valid as expectations.
    bytes.resize(bytes.size() + 16, 0);
    return carveExact(bytes, offset);
}

// SOI, APP0, DQT, SOF0 (given size), DHT, SOS with a little scan data, EOI.
std::vector<std::uint8_t> simple(std::uint16_t width = 640, std::uint16_t height = 480) {
    // The 3000 bytes of scan data are relied on elsewhere: the truncation test subtracts them from
    // the file's size to find where the scan begins.
    return jpeg::complete(width, height, 3000);
}

class JPEGCarver : public ::testing::Test {
protected:
    // The override outlives a test. ExactSizeTypeAndDimensions leaves the other language switched
    // on, so without this reset the label checks would depend on the order in which tests run.
    void SetUp() override { L10n::overrideLanguage(false); }
};

// The reported size must stop at the end marker although 5000 more bytes follow, and those bytes
// must not mark the result as estimated or truncated.
TEST_F(JPEGCarver, ExactSizeTypeAndDimensions) {
    auto file = simple(4032, 3024);
    const auto size = file.size();
    file.resize(size + 5000, 0xAB);  // unrelated bytes after the end
    const auto found = carveExact(file);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->offset, 0);
    EXPECT_EQ(found->size, static_cast<std::int64_t>(size));
    EXPECT_EQ(found->ext, "jpg");
    EXPECT_EQ(found->typeLabel, "JPEG photo");
    EXPECT_EQ(found->detail, "4032\u00D73024");
    EXPECT_FALSE(found->sizeEstimated);
    EXPECT_FALSE(found->truncated);
    EXPECT_EQ(found->knownPrefix, 0);

    // The same media is carved again because the label follows the language in force at the time
    // of the call. SetUp undoes the switch for the next test.
    L10n::overrideLanguage(true);
    EXPECT_EQ(carveExact(file)->typeLabel, "Foto JPEG");
}

// The photo starts at 2 MiB + 512 = 2097664. The result's offset counts from the start of the
// media, while its size counts from the photo's own start; mixing the two would pass in tests that
// carve at offset 0.
TEST_F(JPEGCarver, AtAnOffsetDeepInTheMedia) {
    std::vector<std::uint8_t> media(3 * 1024 * 1024, 0x55);
    const auto file = simple();
    const std::int64_t at = 2 * 1024 * 1024 + 512;
    testing::place(media, at, file);
    const auto found = carveExact(media, at);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->offset, at);
    EXPECT_EQ(found->size, static_cast<std::int64_t>(file.size()));
}

// The thumbnail is a complete JPEG with its own frame header and end marker inside the APP1
// segment. The carver has to step over the segment by its length: searching for FF D9 would end
// the file early, and reading the inner frame header would risk reporting 160x120.
TEST_F(JPEGCarver, EmbeddedThumbnailDoesNotEndTheFile) {
    const auto thumbnail = jpeg::complete(160, 120, 400);
    ByteBuilder exif;
    exif.text("Exif").u8(0).u8(0).bytes(thumbnail);
    ByteBuilder b;
    b.bytes(jpeg::soi()).bytes(jpeg::app(1, exif.build())).bytes(jpeg::dqt()).bytes(jpeg::sof(1920, 1080));
    b.bytes(jpeg::sos(std::vector<std::uint8_t>(2000, 0x42))).bytes(jpeg::eoi());
    const auto found = carve(b.build());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size, static_cast<std::int64_t>(b.size()));
    EXPECT_EQ(found->detail, "1920\u00D71080");
}

// What follows the start marker decides whether the bytes are taken for a photo at all. The SOF1
// and SOF2 cases differ in a single marker byte, C1 against C2, so the rest of the structure
// cannot explain their different outcomes.
TEST_F(JPEGCarver, FirstMarkerRules) {
    const auto scan = std::vector<std::uint8_t>(100, 0x11);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool accepted;
    };
    // The COM and DRI cases have no frame header and are still accepted, so dimensions are not a
    // condition for finding a photo. Their length field of 4 counts its own two bytes plus two of
    // payload.
    const Case cases[] = {
        {"DQT first",
         ByteBuilder()
             .bytes(jpeg::soi())
             .bytes(jpeg::dqt())
             .bytes(jpeg::sof(8, 8))
             .bytes(jpeg::sos(scan))
             .bytes(jpeg::eoi())
             .build(),
         true},
        {"COM first",
         ByteBuilder()
             .bytes(jpeg::soi())
             .bytes({0xFF, 0xFE, 0, 4, 'h', 'i'})
             .bytes(jpeg::dqt())
             .bytes(jpeg::sos(scan))
             .bytes(jpeg::eoi())
             .build(),
         true},
        {"SOF2 first",
         ByteBuilder()
             .bytes(jpeg::soi())
             .bytes(jpeg::sof(8, 8, 0xC2))
             .bytes(jpeg::dqt())
             .bytes(jpeg::sos(scan))
             .bytes(jpeg::eoi())
             .build(),
         true},
        {"DRI first",
         ByteBuilder()
             .bytes(jpeg::soi())
             .bytes({0xFF, 0xDD, 0, 4, 0, 8})
             .bytes(jpeg::dqt())
             .bytes(jpeg::sos(scan))
             .bytes(jpeg::eoi())
             .build(),
         true},
        {"SOS first",
         ByteBuilder()
             .bytes(jpeg::soi())
             .bytes(jpeg::sos(scan))
             .bytes(jpeg::dqt())
             .bytes(jpeg::sos(scan))
             .bytes(jpeg::eoi())
             .build(),
         false},
        {"SOF1 first",
         ByteBuilder()
             .bytes(jpeg::soi())
             .bytes(jpeg::sof(8, 8, 0xC1))
             .bytes(jpeg::dqt())
             .bytes(jpeg::sos(scan))
             .bytes(jpeg::eoi())
             .build(),
         false},
        {"EOI first", ByteBuilder().bytes(jpeg::soi()).bytes(jpeg::eoi()).fill(64, 0).build(), false},
    };
    // EXPECT with the case's name lets the loop run on after a failure, so one run shows each rule
    // that broke.
    for (const Case& c : cases) EXPECT_EQ(carve(c.bytes).has_value(), c.accepted) << c.name;
}

// Here the fault lies in the structure rather than in the choice of first marker. A segment length
// counts its own two bytes, so 1 is impossible, and a length of FFF0 (65520) reaches far beyond
// the hundred or so bytes present. That last case gives no truncated photo because no scan has
// begun.
TEST_F(JPEGCarver, StructuralRejections) {
    const auto scan = std::vector<std::uint8_t>(100, 0x11);
    // APP0 is an accepted first marker, as in the files from simple, so the cases that start with
    // it are rejected for what comes after.
    const auto app0 = jpeg::app(0, {'J', 'F', 'I', 'F', 0});
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
    };
    const Case cases[] = {
        {"scan before any DQT", ByteBuilder()
                                    .bytes(jpeg::soi())
                                    .bytes(app0)
                                    .bytes(jpeg::sof(8, 8))
                                    .bytes(jpeg::sos(scan))
                                    .bytes(jpeg::dqt())
                                    .bytes(jpeg::eoi())
                                    .build()},
        {"EOI before any scan",
         ByteBuilder().bytes(jpeg::soi()).bytes(app0).bytes(jpeg::dqt()).bytes(jpeg::eoi()).fill(64, 0).build()},
        {"segment length below 2", ByteBuilder().bytes(jpeg::soi()).bytes({0xFF, 0xE0, 0, 1}).fill(64, 0).build()},
        {"non-marker where a marker belongs",
         ByteBuilder().bytes(jpeg::soi()).bytes(app0).u8(0x12).bytes(jpeg::dqt()).fill(64, 0).build()},
        {"second SOI", ByteBuilder().bytes(jpeg::soi()).bytes(app0).bytes(jpeg::soi()).fill(64, 0).build()},
        {"FF 00 as a marker", ByteBuilder().bytes(jpeg::soi()).bytes(app0).bytes({0xFF, 0x00}).fill(64, 0).build()},
        {"segment runs past the media",
         ByteBuilder().bytes(jpeg::soi()).bytes({0xFF, 0xE1, 0xFF, 0xF0}).fill(100, 0).build()},
        {"too short", ByteBuilder().bytes({0xFF, 0xD8, 0xFF, 0xE0, 0}).build()},
    };
    // Having no value is the whole expectation: a broken structure must not come back as a
    // truncated photo either.
    for (const Case& c : cases) EXPECT_FALSE(carve(c.bytes).has_value()) << c.name;
}

// Inside scan data an FF does not end the scan when 00 (a stuffed data byte), a restart marker D0
// to D7 or another FF follows it. The run FF FF FF 00 combines fill bytes with stuffing, so the
// walk must look past the repeated FFs before judging the byte after them.
TEST_F(JPEGCarver, ScanDataKeepsStuffingRestartsAndFillBytes) {
    ByteBuilder scan;
    scan.fill(50, 0x10).bytes({0xFF, 0x00}).fill(10, 0x20).bytes({0xFF, 0xD3}).fill(10, 0x20);
    scan.bytes({0xFF, 0xFF, 0xFF, 0x00}).fill(10, 0x30);
    ByteBuilder b;
    b.bytes(jpeg::soi()).bytes(jpeg::dqt()).bytes(jpeg::sof(16, 16)).bytes(jpeg::sos(scan.build()));
    b.bytes({0xFF, 0xFF}).bytes(jpeg::eoi());  // fill byte before the end marker
    // The zeros lie outside b, so b.size() ends right after D9 and includes the two fill bytes in
    // front of the end marker.
    const auto found = carve(ByteBuilder().bytes(b.build()).fill(300, 0).build());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size, static_cast<std::int64_t>(b.size()));
}

// A marker after scan data may open another table or another scan, so the walk has to return to
// reading segments instead of stopping. Both forms appear here: a DHT between the first two scans,
// and a third scan directly behind the second.
TEST_F(JPEGCarver, ProgressiveFilesRunThroughAllScans) {
    ByteBuilder b;
    b.bytes(jpeg::soi()).bytes(jpeg::dqt()).bytes(jpeg::sof(800, 600, 0xC2)).bytes(jpeg::dht());
    b.bytes(jpeg::sos(std::vector<std::uint8_t>(700, 0x21))).bytes(jpeg::dht());
    b.bytes(jpeg::sos(std::vector<std::uint8_t>(900, 0x22))).bytes(jpeg::sos(std::vector<std::uint8_t>(300, 0x23)));
    b.bytes(jpeg::eoi());
    // Taken before the second image is appended, since b.size() grows with it.
    const std::size_t firstImage = b.size();
    b.bytes(simple());  // a second image right behind: not part of the first
    const auto found = carve(b.build());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size, static_cast<std::int64_t>(firstImage));
}

// A later valid frame header replaces the earlier one, while a header with a zero width or height
// is dropped as a whole. In the second case, sof(0, 150) after 100x50 must leave 100x50, not a
// mixture such as 100x150.
TEST_F(JPEGCarver, LaterFrameHeaderWinsAndZeroSizesAreIgnored) {
    const auto scan = std::vector<std::uint8_t>(64, 0x11);
    // Puts the given frame headers between the DQT and the scan, so the cases differ in nothing
    // else.
    auto build = [&](std::vector<std::vector<std::uint8_t>> frames) {
        ByteBuilder b;
        b.bytes(jpeg::soi()).bytes(jpeg::dqt());
        for (const auto& f : frames) b.bytes(f);
        return b.bytes(jpeg::sos(scan)).bytes(jpeg::eoi()).build();
    };
    const std::pair<std::vector<std::vector<std::uint8_t>>, const char*> cases[] = {
        {{jpeg::sof(100, 50), jpeg::sof(200, 150, 0xC2)}, "200\u00D7150"},
        {{jpeg::sof(100, 50), jpeg::sof(0, 150)}, "100\u00D750"},
        {{jpeg::sof(300, 0)}, ""},
    };
    for (const auto& [frames, want] : cases) {
        // With 300x0 as its sole frame header the photo is still found; just its detail text stays
        // empty.
        const auto found = carve(build(frames));
        ASSERT_TRUE(found.has_value()) << want;
        EXPECT_EQ(found->detail, want);
    }
}

// The end marker must be recognised with 0, 1, 2 or 3 bytes behind it, so the carver may not
// demand lookahead past D9. This needs carveExact, because the padding in carve would hide such a
// demand.
TEST_F(JPEGCarver, EndMarkerInTheMediasLastBytesEndsTheFile) {
    // A photo that ends exactly where the media ends (the last file of a cut-short image) is whole.
    auto file = simple();
    const auto size = static_cast<std::int64_t>(file.size());
    for (int extra = 0; extra < 4; ++extra) {
        const auto found = carveExact(file);
        ASSERT_TRUE(found.has_value()) << extra << " bytes after the end marker";
        EXPECT_EQ(found->size, size);
        // Grows the media after the check, so the first pass sees the photo end exactly at the
        // media's end.
        file.push_back(0);
    }
    // One byte short of the end marker: the media's end cut the photo.
    file.resize(static_cast<std::size_t>(size) - 1);
    // The resize dropped the four added zeros and the D9, leaving a lone FF as the last byte. It
    // still counts towards the size, hence size - 1.
    const auto cut = carveExact(file);
    ASSERT_TRUE(cut.has_value());
    EXPECT_EQ(cut->size, size - 1);
    EXPECT_TRUE(cut->truncated);
}

// The start of a scan is the dividing line: cut before it, there is no photo; cut after it, the
// photo is kept up to the media's end and marked truncated. Even a cut with no scan byte after the
// header counts as begun.
TEST_F(JPEGCarver, APhotoCutByTheMediasEndIsKeptTruncatedOnceItsScanBegan) {
    const auto whole = simple(800, 600);
    const std::size_t scanStart = whole.size() - 3000 - 2;  // the SOS header ends 3000 bytes before EOI
    ByteBuilder progressive;
    progressive.bytes(jpeg::soi()).bytes(jpeg::dqt()).bytes(jpeg::sof(320, 200, 0xC2)).bytes(jpeg::dht());
    progressive.bytes(jpeg::sos(std::vector<std::uint8_t>(700, 0x21)));
    // Marks the start of the second DHT. Cutting 3 bytes later leaves its marker and half of its
    // length field, and the photo is kept because the first scan has already been passed.
    const std::size_t secondTables = progressive.size();
    progressive.bytes(jpeg::dht()).bytes(jpeg::sos(std::vector<std::uint8_t>(900, 0x22))).bytes(jpeg::eoi());
    struct Case {
        const char* name;
        std::vector<std::uint8_t> media;
        const char* detail;  // none: no photo
    };
    const auto cut = [](const std::vector<std::uint8_t>& bytes, std::size_t size) {
        return std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
    };
    const Case cases[] = {
        {"in its scan data", cut(whole, scanStart + 1000), "800\u00D7600 \u00B7 truncated"},
        {"right after its scan header", cut(whole, scanStart), "800\u00D7600 \u00B7 truncated"},
        {"between two scans, in a table", cut(progressive.build(), secondTables + 3), "320\u00D7200 \u00B7 truncated"},
        {"in its frame header, before any scan", cut(whole, 40), nullptr},
        {"in an APP1 segment", ByteBuilder().bytes(jpeg::soi()).bytes({0xFF, 0xE1, 0xFF, 0xF0}).fill(100, 0).build(),
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto found = carveExact(c.media);
        if (c.detail == nullptr) {
            EXPECT_FALSE(found.has_value());
            continue;
        }
        ASSERT_TRUE(found.has_value());
        // These media end soon after the cut, so the size is the media's own and is not rounded up
        // beyond it.
        EXPECT_EQ(found->size, static_cast<std::int64_t>(c.media.size()));
        EXPECT_TRUE(found->truncated);
        EXPECT_FALSE(found->sizeEstimated);
        EXPECT_EQ(found->detail, c.detail);
    }

    // Empty space after the cut, up to the media's end, is not the photo's: it ends with the sector that
    // holds its last data.
    auto media = cut(whole, scanStart + 1000);
    // Searching backwards finds the last nonzero byte, and rend() - data is the number of bytes up
    // to and including it. With 512-byte sectors, a last nonzero byte at index 1499 gives 1500,
    // which rounds up to 1536.
    const auto data = std::find_if(media.rbegin(), media.rend(), [](std::uint8_t b) { return b != 0; });
    const std::int64_t dataEnd = roundUpToSector(std::int64_t(media.rend() - data));
    media.resize(media.size() + 3 * 1024 * 1024, 0);
    const auto found = carveExact(media);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->size, dataEnd);
    EXPECT_TRUE(found->truncated);
}

// When A's end marker cannot be read, the walk must still stop before B. The expected size is then
// bAt, the sector boundary where B starts, and not aSize, because the true end is unknown.
TEST_F(JPEGCarver, AWalkOverUnreadableBytesEndsWhereTheNextFileBegins) {
    // Two photos back to back on sector boundaries, as a camera writes them.
    const auto a = jpeg::complete(640, 480, 6200);
    const auto b = jpeg::complete(320, 240, 5000);
    const auto aSize = static_cast<std::int64_t>(a.size());
    const std::int64_t bAt = roundUpToSector(aSize);
    std::vector<std::uint8_t> media;
    testing::place(media, 0, a);
    testing::place(media, bAt, b);
    media.resize(media.size() + 4096, 0);
    // Subtracting 1 keeps the last byte's own sector when the size is an exact multiple. If aSize
    // were 6500, lastOfA would be 6144 and bAt 6656.
    const std::int64_t lastOfA = (aSize - 1) / kSectorSize * kSectorSize;  // holds A's end marker
    // More than two bytes in the last sector means both bytes of the end marker lie there, so
    // losing that sector loses the whole marker.
    ASSERT_GT(aSize - lastOfA, 2);
    struct Case {
        const char* name;
        testing::ByteSpans bad;
        std::int64_t size;
        bool truncated;
    };
    // The second span touches one byte of A's last sector and expects the same result as losing
    // all of it. The last two cases are the counterpart: a hole in the scan does not make a photo
    // truncated when its end is readable, and damage in B does not affect A.
    const Case cases[] = {
        // Without the rule the walk would meet B's start marker and lose A, or go on to B's end.
        {"the sector holding A's end marker", {{lastOfA, lastOfA + 512}}, bAt, true},
        {"A's last two sectors", {{lastOfA - 512, lastOfA + 1}}, bAt, true},
        {"a sector of A's scan, its end readable", {{2048, 2560}}, aSize, false},
        {"a sector of B after A's end", {{bAt + 2048, bAt + 2560}}, aSize, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto reader = testing::failingReaderOver(media, c.bad);
        const auto found = Carvers::jpeg(*reader, 0);
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->size, c.size);
        EXPECT_EQ(found->truncated, c.truncated);
        EXPECT_EQ(found->detail, c.truncated ? "640\u00D7480 \u00B7 truncated" : "640\u00D7480");
    }
}

// A byte skipped or read twice at a window boundary would shift the end or miss it, so the exact
// size is the check that refills join up.
TEST_F(JPEGCarver, ScanDataCrossingWindowRefills) {
    // 9 MiB of entropy-coded data crosses two 4 MiB window boundaries.
    const auto file = jpeg::complete(3000, 2000, 9 * 1024 * 1024);
    auto media = file;
    media.resize(file.size() + 4096, 0);
    const auto found = carve(media);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size, static_cast<std::int64_t>(file.size()));
}

// Reaching the limit differs from reaching the media's end: the result is no photo, not a
// truncated one, although a scan has begun.
TEST_F(JPEGCarver, NothingBeyondTheScanLimit) {
    // Scan data of 128 MiB: the end lies past the carver's reach.
    std::vector<std::uint8_t> media;
    // The scan is left empty here; the fill added below becomes its data, and 0x33 can never start
    // a marker.
    const auto head =
        ByteBuilder().bytes(jpeg::soi()).bytes(jpeg::dqt()).bytes(jpeg::sof(8, 8)).bytes(jpeg::sos({})).build();
    media = head;
    // The size includes the header, so the end marker lands exactly 16 bytes past the limit,
    // counted from the photo's start.
    media.resize(static_cast<std::size_t>(kJPEGScanLimit) + 16, 0x33);
    const auto tail = ByteBuilder().bytes(jpeg::eoi()).fill(8, 0).build();
    media.insert(media.end(), tail.begin(), tail.end());
    EXPECT_FALSE(carve(media).has_value());
}

}  // namespace
}  // namespace tessora
