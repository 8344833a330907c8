/*
 * Builds small TIFF files in memory, embeds them in larger buffers and checks how much of the
 * media the TIFF carver claims, how it names the find and which damage makes it give up. A fixture
 * normally reserves its first directory, appends data blocks to learn their offsets, writes the
 * directory with those offsets and points the header at it; inMedia() then adds foreign bytes and
 * carve() runs the carver. The expected size is often the builder's end(), which is final only
 * once blocks and out-of-line values are in place. The label language is shared state, reset
 * before each test.
 */
#include "carvers/tiff.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/l10n.h"
#include "support/memory_media.h"
#include "support/test_files.h"

namespace tessora {
namespace {

// Field types used by the fixtures.
constexpr std::uint16_t BYTE = 1;
constexpr std::uint16_t ASCII = 2;
constexpr std::uint16_t SHORT = 3;
constexpr std::uint16_t LONG = 4;
constexpr std::uint16_t UNDEFINED = 7;

/// Lays out a TIFF file byte by byte in either byte order: a 16-byte header, directories at chosen
/// places and data blocks appended where the file currently ends. Values longer than four bytes are
/// appended after the directory that holds them.
class TiffBuilder {
public:
    // The payload already holds bytes in the builder's byte order, while `value` is encoded only
    // when writeIFD() stores it. A set `value` wins and the payload is ignored. `count` is written
    // as given and not compared with the payload, which lets a test claim more data than it
    // supplies.
    struct Entry {
        std::uint16_t tag = 0;
        std::uint16_t type = 0;
        std::uint32_t count = 0;
        std::vector<std::uint8_t> payload;   // encoded values
        std::optional<std::uint32_t> value;  // a raw value field, written as is
    };

    // Sixteen bytes are written even for a plain TIFF, so the first block or directory lands at 16
    // and canonHeader() can set bytes 8 and 9 later without moving anything. big_ is initialised
    // before the body runs, because put16() and put32() read it. The first-directory pointer stays
    // 0 until firstIFD() is called.
    explicit TiffBuilder(bool bigEndian, std::uint16_t magic = 42) : big_(bigEndian) {
        bytes_.push_back(bigEndian ? 'M' : 'I');  // byte order
        bytes_.push_back(bigEndian ? 'M' : 'I');
        put16(bytes_, magic);  // magic number
        put32(bytes_, 0);      // first IFD, set by firstIFD()
        bytes_.resize(16, 0);  // bytes 8..15: "CR" and more in a CR2 file
    }

    TiffBuilder& canonHeader() {
        bytes_[8] = 'C';
        bytes_[9] = 'R';
        return *this;
    }
    TiffBuilder& firstIFD(std::uint32_t at) {
        patch32(4, at);
        return *this;
    }

    // TIFF offsets are 32 bits wide, hence the narrowing. The value moves with each append,
    // including the ones writeIFD() makes, so a test that wants the final file length has to ask
    // for it last.
    std::uint32_t end() const { return static_cast<std::uint32_t>(bytes_.size()); }
    /// Grows the file with `value` bytes up to `length` bytes.
    void padTo(std::size_t length, std::uint8_t value = 0) {
        // A file already longer than `length` is left alone, so padding cannot cut off values that
        // writeIFD() appended.
        if (bytes_.size() < length) bytes_.resize(length, value);
    }
    /// Appends a data block of `length` bytes; returns its offset.
    std::uint32_t block(std::size_t length, std::uint8_t value = 0xD7) {
        // The offset must be taken before the resize, which moves the end.
        const auto at = end();
        bytes_.resize(bytes_.size() + length, value);
        return at;
    }
    /// Room for a directory of `entries` entries; returns its offset.
    std::uint32_t reserveIFD(std::size_t entries) { return block(2 + 12 * entries + 4, 0); }
    /// Writes a directory reserved before; out-of-line values go to the end of the file.
    void writeIFD(std::uint32_t at, const std::vector<Entry>& entries, std::uint32_t next = 0) {
        // The place must have been reserved for at least this many entries, because the patches
        // overwrite bytes and do not grow the file. Fewer entries are allowed: the next pointer
        // directly follows the last entry written, and the spare slots behind it keep their zeros.
        patch16(at, static_cast<std::uint16_t>(entries.size()));
        std::size_t p = at + 2;
        for (const auto& e : entries) {
            patch16(p, e.tag);
            patch16(p + 2, e.type);
            patch32(p + 4, e.count);
            // A raw value comes first so that a test can write an offset pointing anywhere, even
            // outside the file, without any data being appended for it.
            if (e.value) {
                patch32(p + 8, *e.value);
            } else if (e.payload.size() <= 4) {
                // Short values start at the first byte of the four-byte field in either byte
                // order. A big-endian SHORT of 600 becomes 02 58 00 00, not 00 00 02 58; patching
                // it as a 32-bit number would put it in the wrong half.
                for (std::size_t i = 0; i < e.payload.size(); ++i) bytes_[p + 8 + i] = e.payload[i];
            } else {
                // The data offset is read before the insert, and positions are kept as indexes
                // rather than iterators because the insert may reallocate the buffer. Values are
                // packed without alignment, so a string of odd length leaves the next value at an
                // odd offset.
                const auto data = end();
                bytes_.insert(bytes_.end(), e.payload.begin(), e.payload.end());
                patch32(p + 8, data);
            }
            p += 12;
        }
        patch32(p, next);
    }
    /// Reserves and writes a directory in one go; returns its offset.
    std::uint32_t ifd(const std::vector<Entry>& entries, std::uint32_t next = 0) {
        const auto at = reserveIFD(entries.size());
        writeIFD(at, entries, next);
        return at;
    }

    // Values are passed as 32-bit numbers so that block offsets can be used directly, but only the
    // low 16 bits are stored. Offsets given here must therefore stay below 65,536. Up to two
    // values fit inline; a third moves the table out of the directory.
    Entry shorts(std::uint16_t tag, const std::vector<std::uint32_t>& values) const {
        Entry e{tag, SHORT, static_cast<std::uint32_t>(values.size()), {}, std::nullopt};
        for (auto v : values) put16(e.payload, static_cast<std::uint16_t>(v));
        return e;
    }
    Entry longs(std::uint16_t tag, const std::vector<std::uint32_t>& values) const {
        Entry e{tag, LONG, static_cast<std::uint32_t>(values.size()), {}, std::nullopt};
        for (auto v : values) put32(e.payload, v);
        return e;
    }
    // The count includes the terminating NUL, so "SONY" has five bytes and goes out of line, while
    // a single blank takes two and stays in the value field.
    Entry ascii(std::uint16_t tag, const std::string& text) const {
        Entry e{tag, ASCII, static_cast<std::uint32_t>(text.size() + 1), {text.begin(), text.end()}, std::nullopt};
        e.payload.push_back(0);
        return e;
    }
    /// An entry whose value field is written as given (an offset or an inline value).
    static Entry raw(std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
        return Entry{tag, type, count, {}, value};
    }

    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

private:
    // Each conversion to std::uint8_t keeps the low byte, so the order of the two pushes alone
    // decides the byte order.
    void put16(std::vector<std::uint8_t>& out, std::uint16_t v) const {
        if (big_) {
            out.push_back(std::uint8_t(v >> 8));
            out.push_back(std::uint8_t(v));
        } else {
            out.push_back(std::uint8_t(v));
            out.push_back(std::uint8_t(v >> 8));
        }
    }
    // The halves are swapped here and the bytes within each half by put16(). 0x01020304 comes out
    // as 01 02 03 04 in big-endian order and as 04 03 02 01 in little-endian order.
    void put32(std::vector<std::uint8_t>& out, std::uint32_t v) const {
        if (big_) {
            put16(out, std::uint16_t(v >> 16));
            put16(out, std::uint16_t(v));
        } else {
            put16(out, std::uint16_t(v));
            put16(out, std::uint16_t(v >> 16));
        }
    }
    // Encodes into a temporary first so that the byte-order logic stays in put16(). The target
    // bytes must already exist, since std::copy overwrites and does not extend the file.
    void patch16(std::size_t at, std::uint16_t v) {
        std::vector<std::uint8_t> b;
        put16(b, v);
        std::copy(b.begin(), b.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(at));
    }
    void patch32(std::size_t at, std::uint32_t v) {
        std::vector<std::uint8_t> b;
        put32(b, v);
        std::copy(b.begin(), b.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(at));
    }

    bool big_;
    std::vector<std::uint8_t> bytes_;
};

// The buffer is the whole media: its size is the media end that the tests about cut files and far
// offsets rely on. `offset` is where the header is expected, not a place to start searching from.
std::optional<CarvedFile> carve(const std::vector<std::uint8_t>& media, std::int64_t offset = 0) {
    auto reader = testing::readerOver(media);
    return Carvers::tiff(*reader, offset);
}

// The file followed by unrelated bytes, so that a size reaching past the file's end shows.
std::vector<std::uint8_t> inMedia(std::vector<std::uint8_t> file, std::size_t trailing = 4096) {
    // The parameter is a copy, so the caller's file keeps its real length for the comparison. The
    // filler differs from the builder's block fill and from the zeros of unused directory slots.
    file.resize(file.size() + trailing, 0x5A);
    return file;
}

// An 800×600 picture in two strips; the first strip listed lies last in the file, so the file ends
// with it. Every byte of the file is referenced.
std::vector<std::uint8_t> smallTiff(bool bigEndian, std::uint32_t width = 800, std::uint32_t height = 600) {
    // The directory takes 2 + 5 × 12 + 4 = 66 bytes at 16, which puts stripB at 82..781 and stripA
    // at 782..1681. Listing stripA first means a carver that trusted the last table entry to be
    // the furthest strip would get the end wrong.
    TiffBuilder b(bigEndian);
    const auto ifd0 = b.reserveIFD(5);
    const auto stripB = b.block(700);
    const auto stripA = b.block(900);
    // Two LONGs need eight bytes, so both strip tables go out of line, behind the strips at 1682
    // and 1690. The file is 1,698 bytes long. Width, height and compression stay inside the
    // directory.
    b.writeIFD(ifd0, {b.longs(256, {width}), b.shorts(257, {height}), b.shorts(259, {1}),
                      b.longs(273, {stripA, stripB}), b.longs(279, {900, 700})});
    b.firstIFD(ifd0);
    return b.bytes();
}

class TIFFCarver : public ::testing::Test {
protected:
    // Some tests finish with Italian switched on, and the override outlives the fixture object.
    // Without this reset the expected English labels would depend on the order in which tests run.
    void SetUp() override { L10n::overrideLanguage(false); }
};

TEST_F(TIFFCarver, SmallTiffEndsWithItsLastStrip) {
    for (const bool big : {false, true}) {
        SCOPED_TRACE(big ? "big-endian" : "little-endian");
        const auto file = smallTiff(big);
        const auto found = carve(inMedia(file));
        ASSERT_TRUE(found);
        EXPECT_EQ(found->offset, 0);
        EXPECT_EQ(found->size, static_cast<std::int64_t>(file.size()));
        // When the directories account for the whole file, the known prefix and the size agree.
        // They part for open-ended files, where the size is 0 and only the prefix is known.
        EXPECT_EQ(found->knownPrefix, found->size);
        EXPECT_FALSE(found->sizeEstimated);
        EXPECT_FALSE(found->truncated);
        EXPECT_EQ(found->ext, "tif");
        EXPECT_EQ(found->typeLabel, "TIFF image");
        EXPECT_EQ(found->detail, "800\u00D7600");
    }
    L10n::overrideLanguage(true);
    EXPECT_EQ(carve(inMedia(smallTiff(false)))->typeLabel, "Immagine TIFF");
}

TEST_F(TIFFCarver, OffsetsAreRelativeToTheFileStart) {
    const auto file = smallTiff(true);
    std::vector<std::uint8_t> media(3 * 1024 * 1024, 0x11);
    // The file starts 2 MiB + 512 bytes into the media, beyond its own length by far. Offsets
    // stored in the directory count from the file's first byte, so the carver has to add this
    // start when reading and leave it out of the size.
    const std::int64_t at = 2 * 1024 * 1024 + 512;
    testing::place(media, at, file);
    const auto found = carve(media, at);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->offset, at);
    EXPECT_EQ(found->size, static_cast<std::int64_t>(file.size()));
}

TEST_F(TIFFCarver, FileCutByTheMediaEndIsRejected) {
    // The strip that ends the file reaches one byte past the media end.
    auto file = smallTiff(false);
    // Nothing is appended after the cut, so the media is one byte shorter than the file. The
    // missing byte belongs to the last value of the out-of-line table for tag 279.
    file.pop_back();
    EXPECT_FALSE(carve(file));
}

TEST_F(TIFFCarver, PictureDataSources) {
    // Tiles, an embedded JPEG and strips whose tables are held inline (two SHORTs in the value field).
    for (const bool big : {false, true}) {
        SCOPED_TRACE(big ? "big-endian" : "little-endian");
        {
            TiffBuilder b(big);
            const auto ifd0 = b.reserveIFD(4);
            const auto t1 = b.block(400);
            const auto t2 = b.block(300);
            // The tiles are listed in reverse order of position and their two tables are appended
            // behind them, at 770 and 778. b.end() below is evaluated after this call and so
            // includes the tables: 786 bytes.
            b.writeIFD(ifd0,
                       {b.shorts(256, {512}), b.shorts(257, {512}), b.longs(324, {t2, t1}), b.longs(325, {300, 400})});
            b.firstIFD(ifd0);
            const auto found = carve(inMedia(b.bytes()));
            ASSERT_TRUE(found) << "tiles";
            EXPECT_EQ(found->size, b.end()) << "tiles";
        }
        {
            TiffBuilder b(big);
            const auto ifd0 = b.reserveIFD(2);
            const auto jpeg = b.block(2000);
            // One LONG fits in the value field, so nothing is appended and the JPEG block itself
            // ends the file, at 46 + 2,000 = 2,046.
            b.writeIFD(ifd0, {b.longs(513, {jpeg}), b.longs(514, {2000})});
            b.firstIFD(ifd0);
            const auto found = carve(inMedia(b.bytes()));
            ASSERT_TRUE(found) << "embedded JPEG";
            EXPECT_EQ(found->size, b.end()) << "embedded JPEG";
            EXPECT_EQ(found->detail, "") << "no dimensions";
        }
        {
            TiffBuilder b(big);
            const auto ifd0 = b.reserveIFD(4);
            const auto s1 = b.block(200);
            const auto s2 = b.block(300);
            // Two SHORTs fill the four-byte value field exactly. A reader that treated the field
            // as an offset, or took the second SHORT from the wrong half in big-endian files,
            // would miss the strips. The file ends with s2 at 270 + 300 = 570.
            b.writeIFD(ifd0,
                       {b.shorts(256, {64}), b.shorts(257, {48}), b.shorts(273, {s2, s1}), b.shorts(279, {300, 200})});
            b.firstIFD(ifd0);
            const auto found = carve(inMedia(b.bytes()));
            ASSERT_TRUE(found) << "inline strip tables";
            EXPECT_EQ(found->size, b.end()) << "inline strip tables";
            EXPECT_EQ(found->detail, "64\u00D748");
        }
    }
}

TEST_F(TIFFCarver, WithoutUsablePictureDataASmallPictureIsRejected) {
    struct Case {
        const char* name;
        bool accepted;
        std::vector<std::uint32_t> offsets;  // empty: no offsets entry
        std::vector<std::uint32_t> lengths;  // empty: no lengths entry
    };
    // The strip block sits at 200 and is 1,000 bytes long; the media holds 1,200 + 4,096 bytes.
    const std::vector<Case> cases = {
        {"complete strip table", true, {200}, {1000}},
        {"no strip tags", false, {}, {}},
        {"offsets without lengths", false, {200}, {}},
        {"lengths without offsets", false, {}, {1000}},
        {"tables of different counts", false, {200, 700}, {1000}},
        {"zero length", false, {200}, {0}},
        {"offset inside the header", false, {7}, {1000}},
        {"strip past the media end", false, {200}, {1200 + 4096 - 199}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TiffBuilder b(false);
        // The dimensions are always present, so a rejection comes from the strip tags. In the last
        // row the strip would end at 200 + 5,097 = 5,297, one byte past the 5,296 bytes of media.
        std::vector<TiffBuilder::Entry> entries = {b.shorts(256, {800}), b.shorts(257, {600})};
        if (!c.offsets.empty()) entries.push_back(b.longs(273, c.offsets));
        if (!c.lengths.empty()) entries.push_back(b.longs(279, c.lengths));
        const auto ifd0 = b.ifd(entries);
        b.firstIFD(ifd0);
        // The directory has to be in place before the padding, because the offset 200 is fixed in
        // the table. Even with four entries and an out-of-line pair of offsets the directory part
        // ends at 78, so the padding always reaches the intended position.
        b.padTo(200);
        b.block(1000);
        const auto found = carve(inMedia(b.bytes()));
        EXPECT_EQ(found.has_value(), c.accepted);
        if (found) {
            EXPECT_EQ(found->size, 1200);
        }
    }
}

TEST_F(TIFFCarver, TooLittleReferencedDataIsRejected) {
    // A 10×10 picture whose only strip (100 bytes) ends at `end`.
    const auto build = [](std::uint32_t end) {
        TiffBuilder b(false);
        // The directory occupies 16..69 and the strip starts at 155 or 156, so the two do not
        // overlap and the strip's end is the furthest referenced byte.
        b.firstIFD(b.ifd({b.shorts(256, {10}), b.shorts(257, {10}), b.longs(273, {end - 100}), b.longs(279, {100})}));
        b.padTo(end);
        return b.bytes();
    };
    // The strip is 100 bytes long in both calls; only its position differs. What has to reach 256
    // is therefore the end of the referenced data counted from the file start, not the amount of
    // picture data.
    EXPECT_FALSE(carve(inMedia(build(255))));
    const auto found = carve(inMedia(build(256)));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size, 256);
}

// A Nikon-style raw: IFD0 describes a 160×120 thumbnail strip, a SubIFD the 6016×4016 raw picture
// whose data no directory locates, and an EXIF IFD the shooting data. Every byte written is referenced.
std::vector<std::uint8_t> nefWithoutRawData(bool bigEndian) {
    TiffBuilder b(bigEndian);
    const auto ifd0 = b.reserveIFD(8);
    // The SubIFD gives dimensions without any strip, tile or JPEG tags. They are larger than those
    // in IFD0 and are the ones the detail text shows, which makes the located data look far too
    // small for the picture.
    const auto sub = b.ifd({b.longs(256, {6016}), b.longs(257, {4016}), b.shorts(259, {1})});
    // Type 5 is RATIONAL, eight bytes per value, so its value field of 0 is an offset into the
    // header. An entry like that would reject the file in IFD0 but is skipped here. The 3,000-byte
    // value after it must still be counted.
    const auto exif =
        b.ifd({b.raw(33434, 5, 1, 0), {37500, UNDEFINED, 3000, std::vector<std::uint8_t>(3000, 0x4E), {}}});
    const auto thumb = b.block(160 * 120 * 3);
    // IFD0 is written last because it needs the offsets of the other directories and of the
    // thumbnail. The two strings are too long for the value field and follow the thumbnail, so the
    // file ends at 60,819 with the model name.
    b.writeIFD(ifd0, {b.shorts(256, {160}), b.shorts(257, {120}), b.ascii(271, "NIKON CORPORATION"),
                      b.ascii(272, "NIKON D750"), b.longs(273, {thumb}), b.longs(279, {160 * 120 * 3}),
                      b.longs(330, {sub}), b.longs(34665, {exif})});
    b.firstIFD(ifd0);
    return b.bytes();
}

TEST_F(TIFFCarver, RawDataOutsideTheDirectoriesGivesAnOpenEndedFile) {
    for (const bool big : {false, true}) {
        SCOPED_TRACE(big ? "big-endian" : "little-endian");
        const auto file = nefWithoutRawData(big);
        // An eighth of 6016 × 4016 pixels is 3,020,032 bytes, while the directories reach only
        // 60,819. The carver must report that it does not know the end rather than cut the photo
        // after its thumbnail.
        const auto found = carve(inMedia(file, 1 << 20));
        ASSERT_TRUE(found);
        EXPECT_EQ(found->size, 0);
        EXPECT_TRUE(found->sizeEstimated);
        EXPECT_FALSE(found->truncated);
        EXPECT_EQ(found->knownPrefix, static_cast<std::int64_t>(file.size()));
        EXPECT_EQ(found->ext, "nef");
        EXPECT_EQ(found->typeLabel, "Nikon RAW photo");
        EXPECT_EQ(found->detail, "6016\u00D74016 \u00B7 NIKON D750 \u00B7 estimated size");
    }
    L10n::overrideLanguage(true);
    const auto found = carve(inMedia(nefWithoutRawData(false)));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->typeLabel, "Foto RAW Nikon");
    EXPECT_EQ(found->detail, "6016\u00D74016 \u00B7 NIKON D750 \u00B7 dimensione stimata");
}

// A 1000×1000 picture (one eighth of its pixel count is 125,000) whose single strip ends at `stripEnd`;
// with `withStrip` false the strip is an UNDEFINED value instead, which is no picture data. With
// `cameraRaw` a DNG version tag makes it a raw photo; without, it is a plain TIFF image.
std::vector<std::uint8_t> megapixel(std::uint32_t stripEnd, bool withStrip = true, bool cameraRaw = true,
                                    std::uint32_t width = 1000, std::uint32_t height = 1000) {
    TiffBuilder b(false);
    const std::uint32_t stripAt = 1000;
    std::vector<TiffBuilder::Entry> entries = {b.longs(256, {width}), b.longs(257, {height})};
    // The block at 1000 is the same in both variants and reaches equally far; only the tag that
    // refers to it changes. This separates the question of how far the references go from whether
    // they locate picture data.
    if (withStrip)
        entries.insert(entries.end(), {b.longs(273, {stripAt}), b.longs(279, {stripEnd - stripAt})});
    else
        entries.push_back(b.raw(37500, UNDEFINED, stripEnd - stripAt, stripAt));
    // This tag has the highest number used here, so appending it keeps the entries ascending, as
    // IFD0 requires. Its four bytes fit inline and do not shift the end of the file.
    if (cameraRaw) entries.push_back({50706, BYTE, 4, {1, 4, 0, 0}, std::nullopt});
    b.firstIFD(b.ifd(entries));
    b.padTo(stripEnd);
    return b.bytes();
}

TEST_F(TIFFCarver, LargeCameraRawNeedsOneByteForEightPixels) {
    // The strip starts at 1,000 and holds 124,000 bytes, fewer than the 125,000 needed. It passes
    // because the comparison uses the end of the referenced data, which lies exactly at the limit.
    const auto exact = carve(inMedia(megapixel(125'000)));
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->size, 125'000);
    EXPECT_FALSE(exact->sizeEstimated);
    EXPECT_EQ(exact->detail, "1000\u00D71000");

    // One byte less turns the same file into an open-ended one instead of a rejected one: the raw
    // data is assumed to lie somewhere no directory mentions.
    const auto open = carve(inMedia(megapixel(124'999)));
    ASSERT_TRUE(open);
    EXPECT_EQ(open->size, 0);
    EXPECT_TRUE(open->sizeEstimated);
    EXPECT_EQ(open->knownPrefix, 124'999);
    EXPECT_EQ(open->detail, "1000\u00D71000 \u00B7 estimated size");

    // Enough bytes referenced, but none of them picture data.
    EXPECT_FALSE(carve(inMedia(megapixel(125'000, false))));
    // Too little referenced data makes an open-ended file, picture data or not.
    EXPECT_TRUE(carve(inMedia(megapixel(124'999, false))));
}

TEST_F(TIFFCarver, PlainTiffEndsWithItsPictureDataHoweverWellCompressed) {
    struct Case {
        const char* name;
        std::uint32_t stripEnd;
        bool withStrip;
        std::uint32_t width;
        std::uint32_t height;
        const char* detail;  // nullptr: rejected
    };
    const std::vector<Case> cases = {
        {"one byte short of an eighth of the pixels", 124'999, true, 1000, 1000, "1000\u00D71000"},
        {"a strip of 100 bytes", 1100, true, 1000, 1000, "1000\u00D71000"},
        {"largest dimensions", 1100, true, 0xFFFF'FFFF, 0xFFFF'FFFF, "4294967295\u00D74294967295"},
        {"no picture data", 124'999, false, 1000, 1000, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The raw tag is left out, so the one-byte-for-eight-pixels rule must not apply. The
        // trailing megabyte leaves plenty of media after the file, and the expected size still
        // stops at the strip.
        const auto found = carve(inMedia(megapixel(c.stripEnd, c.withStrip, false, c.width, c.height), 1 << 20));
        // The assertion covers acceptance and rejection alike. A rejected row has nothing further
        // to compare, hence the `continue`.
        ASSERT_EQ(found.has_value(), c.detail != nullptr);
        if (!found) continue;
        EXPECT_EQ(found->size, c.stripEnd);
        EXPECT_FALSE(found->sizeEstimated);
        EXPECT_EQ(found->knownPrefix, c.stripEnd);
        EXPECT_EQ(found->ext, "tif");
        EXPECT_EQ(found->detail, c.detail);
    }
}

TEST_F(TIFFCarver, PixelCountOfTheLargestDimensionsDoesNotOverflow) {
    // A DNG of 4294967295 × 4294967295 pixels needs far more than the 1,100 bytes it references.
    TiffBuilder b(false);
    // The product of the dimensions is 18,446,744,065,119,617,025. It fits an unsigned 64-bit
    // integer but not a signed one, where a wrapped, negative pixel count would make 1,100 bytes
    // look like enough.
    b.firstIFD(b.ifd({b.longs(256, {0xFFFF'FFFF}),
                      b.longs(257, {0xFFFF'FFFF}),
                      b.longs(273, {1000}),
                      b.longs(279, {100}),
                      {50706, BYTE, 4, {1, 4, 0, 0}, std::nullopt}}));
    b.padTo(1100);
    const auto found = carve(inMedia(b.bytes(), 1 << 20));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size, 0);
    EXPECT_TRUE(found->sizeEstimated);
    EXPECT_EQ(found->knownPrefix, 1100);
    EXPECT_EQ(found->ext, "dng");
    EXPECT_EQ(found->detail, "4294967295\u00D74294967295 \u00B7 estimated size");
}

TEST_F(TIFFCarver, LargePictureWithTinyDirectoriesIsRejected) {
    // Dimensions alone, 46 bytes of directories: too little to be worth an open-ended file.
    TiffBuilder b(true);
    // The directory takes 30 bytes at 16 and so ends at 46, below the 256 bytes of referenced data
    // that TooLittleReferencedDataIsRejected expects as the minimum.
    b.firstIFD(b.ifd({b.longs(256, {4000}), b.longs(257, {3000})}));
    EXPECT_FALSE(carve(inMedia(b.bytes(), 1 << 20)));
}

TEST_F(TIFFCarver, MakerTable) {
    struct Case {
        const char* name;
        bool big;
        std::uint16_t magic;
        bool canonHeader;
        bool dng;
        const char* make;  // nullptr: no make
        const char* ext;
        const char* english;
        const char* italian;
    };
    const std::vector<Case> cases = {
        {"plain TIFF", false, 42, false, false, nullptr, "tif", "TIFF image", "Immagine TIFF"},
        {"unknown make", true, 42, false, false, "Apple", "tif", "TIFF image", "Immagine TIFF"},
        {"Nikon", false, 42, false, false, "NIKON CORPORATION", "nef", "Nikon RAW photo", "Foto RAW Nikon"},
        {"make compared in upper case", true, 42, false, false, "Nikon", "nef", "Nikon RAW photo", "Foto RAW Nikon"},
        {"Sony", false, 42, false, false, "SONY", "arw", "Sony RAW photo", "Foto RAW Sony"},
        {"Pentax", true, 42, false, false, "PENTAX Corporation", "pef", "Pentax RAW photo", "Foto RAW Pentax"},
        {"Ricoh", false, 42, false, false, "RICOH IMAGING COMPANY, LTD.", "pef", "Pentax RAW photo", "Foto RAW Pentax"},
        {"Samsung", false, 42, false, false, "SAMSUNG", "srw", "Samsung RAW photo", "Foto RAW Samsung"},
        {"Canon by make", false, 42, false, false, "Canon", "cr2", "Canon RAW photo", "Foto RAW Canon"},
        {"Canon by header", false, 42, true, false, nullptr, "cr2", "Canon RAW photo", "Foto RAW Canon"},
        {"header before make", false, 42, true, false, "NIKON", "cr2", "Canon RAW photo", "Foto RAW Canon"},
        {"DNG of any camera", false, 42, false, true, "NIKON CORPORATION", "dng", "DNG RAW photo", "Foto RAW DNG"},
        {"DNG of a Canon", true, 42, false, true, "Canon", "dng", "DNG RAW photo", "Foto RAW DNG"},
        {"Canon header before DNG", false, 42, true, true, nullptr, "cr2", "Canon RAW photo", "Foto RAW Canon"},
        {"Panasonic", false, 85, false, false, "Panasonic", "rw2", "Panasonic RAW photo", "Foto RAW Panasonic"},
        {"Panasonic magic before DNG", false, 85, true, true, "SONY", "rw2", "Panasonic RAW photo",
         "Foto RAW Panasonic"},
        {"Olympus IIRO", false, 0x4F52, false, false, "OLYMPUS", "orf", "Olympus RAW photo", "Foto RAW Olympus"},
        {"Olympus IIRS", false, 0x5352, true, true, "SONY", "orf", "Olympus RAW photo", "Foto RAW Olympus"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TiffBuilder b(c.big, c.magic);
        if (c.canonHeader) b.canonHeader();
        // Six slots cover the fullest row: dimensions, make, two strip tags and the DNG tag. Rows
        // with fewer entries leave zeroed slots before the strip, which do not affect the size
        // because the strip lies behind them.
        const auto ifd0 = b.reserveIFD(6);
        const auto strip = b.block(1000);
        std::vector<TiffBuilder::Entry> entries = {b.shorts(256, {640}), b.shorts(257, {480})};
        if (c.make) entries.push_back(b.ascii(271, c.make));
        // The make (271) has to go in before the strip tags and the DNG tag (50706) after them.
        // Any other order would break the ascending tags IFD0 needs and reject the file before its
        // maker is looked at.
        entries.insert(entries.end(), {b.longs(273, {strip}), b.longs(279, {1000})});
        if (c.dng) entries.push_back({50706, BYTE, 4, {1, 4, 0, 0}, std::nullopt});
        b.writeIFD(ifd0, entries);
        b.firstIFD(ifd0);
        const auto media = inMedia(b.bytes());
        // The language is set on each pass because the previous one ended in Italian. The same
        // media is then carved twice, so the two labels differ by language alone.
        L10n::overrideLanguage(false);
        const auto found = carve(media);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->ext, c.ext);
        EXPECT_EQ(found->typeLabel, c.english);
        // An eighth of 640 × 480 pixels is 38,400 bytes and these files hold little more than
        // 1,000, yet raw photos are expected to have an exact size. At this picture size the
        // one-byte-for-eight-pixels rule does not come into play.
        EXPECT_EQ(found->size, b.end());
        L10n::overrideLanguage(true);
        EXPECT_EQ(carve(media)->typeLabel, c.italian);
    }
}

TEST_F(TIFFCarver, DetailShowsLargestDimensionsAndTheModelOrMake) {
    struct Case {
        const char* name;
        const char* make;   // nullptr: no make
        const char* model;  // nullptr: no model
        const char* detail;
    };
    const std::vector<Case> cases = {
        {"model", "Canon", "Canon EOS 5D Mark IV", "6720\u00D74480 \u00B7 Canon EOS 5D Mark IV"},
        {"make when there is no model", "Canon", nullptr, "6720\u00D74480 \u00B7 Canon"},
        {"white space trimmed", nullptr, "  \tEOS R5  ", "6720\u00D74480 \u00B7 EOS R5"},
        {"blank model", "Canon", "   ", "6720\u00D74480 \u00B7 Canon"},
        {"non-ASCII model", "Canon", "EOS \xC3\xA9", "6720\u00D74480 \u00B7 Canon"},
        {"neither", nullptr, nullptr, "6720\u00D74480"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // IFD0 is a 160×120 preview with a strip; the chained IFD1 holds the full-size picture, whose
        // strip covers more than an eighth of its pixels.
        TiffBuilder b(false);
        b.canonHeader();
        const auto ifd0 = b.reserveIFD(6);
        const auto ifd1 = b.reserveIFD(4);
        const auto preview = b.block(1000);
        // This is 3,763,200 bytes, exactly an eighth of 30,105,600 pixels. The block starts at
        // 1,148, so the referenced data reaches 3,764,348 and passes the limit for large raw
        // photos; a shorter strip would add the estimated-size note to the detail.
        const std::uint32_t rawLength = 6720 * 4480 / 8;
        const auto raw = b.block(rawLength);
        std::vector<TiffBuilder::Entry> entries = {b.shorts(256, {160}), b.shorts(257, {120})};
        if (c.make) entries.push_back(b.ascii(271, c.make));
        if (c.model) entries.push_back(b.ascii(272, c.model));
        entries.insert(entries.end(), {b.longs(273, {preview}), b.longs(279, {1000})});
        // The link to IFD1 is given here as the next pointer. Make and model strings longer than
        // three characters land behind the raw strip and end the file, which is why the size is
        // compared with b.end() and not with the strip's end.
        b.writeIFD(ifd0, entries, ifd1);
        b.writeIFD(ifd1,
                   {b.shorts(256, {6720}), b.shorts(257, {4480}), b.longs(273, {raw}), b.longs(279, {rawLength})});
        b.firstIFD(ifd0);
        const auto found = carve(inMedia(b.bytes()));
        ASSERT_TRUE(found);
        EXPECT_EQ(found->detail, c.detail);
        EXPECT_EQ(found->size, b.end());
        EXPECT_EQ(found->ext, "cr2");
    }
}

TEST_F(TIFFCarver, MakeAndModelComeFromTheFirstDirectoryThatHasThem) {
    TiffBuilder b(true);
    const auto ifd0 = b.reserveIFD(6);
    const auto exif = b.ifd({b.ascii(271, "SONY"), b.ascii(272, "ILCE-7M3")});
    const auto strip = b.block(1000);
    // IFD0 has a model tag holding one blank and no make at all. The blank must not count as a
    // model, otherwise the name in the EXIF IFD would be ignored. Both the extension and the
    // detail text then depend on that second directory.
    b.writeIFD(ifd0, {b.shorts(256, {640}), b.shorts(257, {480}), b.ascii(272, " "), b.longs(273, {strip}),
                      b.longs(279, {1000}), b.longs(34665, {exif})});
    b.firstIFD(ifd0);
    const auto found = carve(inMedia(b.bytes()));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->ext, "arw");
    EXPECT_EQ(found->detail, "640\u00D7480 \u00B7 ILCE-7M3");
}

TEST_F(TIFFCarver, HeaderRejections) {
    struct Case {
        const char* name;
        std::size_t at;
        std::vector<std::uint8_t> bytes;
    };
    const auto good = smallTiff(false);
    // The good file has 1,698 bytes and its media 5,794, so this offset is 5,789. The five bytes
    // left can hold the two-byte entry count but not a twelve-byte entry. The offset fits in 16
    // bits, which is why its upper two bytes are written as zeros below.
    const std::uint32_t past = static_cast<std::uint32_t>(good.size() + 4096 - 5);
    const std::vector<Case> cases = {
        {"mixed byte order", 0, {'I', 'M'}},
        {"unknown byte order", 0, {'X', 'X'}},
        {"magic 43", 2, {43, 0}},
        {"magic in the other byte order", 2, {0, 42}},
        {"first IFD inside the header", 4, {7, 0, 0, 0}},
        {"first IFD without room for an entry", 4, {std::uint8_t(past), std::uint8_t(past >> 8), 0, 0}},
    };
    // Confirms that the unmodified media is accepted, so that each rejection below can be put down
    // to the bytes overwritten.
    ASSERT_TRUE(carve(inMedia(good)));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each row keeps the damage of one case out of the next.
        auto media = inMedia(good);
        testing::place(media, static_cast<std::int64_t>(c.at), c.bytes);
        EXPECT_FALSE(carve(media));
    }
    // Fewer than 16 bytes.
    EXPECT_FALSE(carve({'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0, 1, 3, 0, 1}));
    // Offsets outside the media.
    EXPECT_FALSE(carve(inMedia(good), -512));
    // The offset equals the media size, the first position at which no byte can be read.
    EXPECT_FALSE(carve(inMedia(good), static_cast<std::int64_t>(good.size() + 4096)));
}

TEST_F(TIFFCarver, DamageInTheFirstDirectoryRejectsDamageLaterIsSkipped) {
    struct Case {
        const char* name;
        TiffBuilder::Entry entry;
    };
    // Each entry breaks one rule. Placed in IFD0 it rejects the file; placed in the EXIF IFD it is
    // skipped, and a strip table that follows it in the same IFD still counts.
    const std::vector<Case> cases = {
        {"type 0", TiffBuilder::raw(40000, 0, 1, 0)},
        {"type 14", TiffBuilder::raw(40000, 14, 1, 0)},
        {"value inside the header", TiffBuilder::raw(40000, UNDEFINED, 100, 4)},
        {"value past the media end", TiffBuilder::raw(40000, UNDEFINED, 100, 2'000'000)},
        {"value longer than 1 GiB", TiffBuilder::raw(40000, BYTE, 0x40000000, 8)},
        {"count times size past 32 bits", TiffBuilder::raw(40000, 12, 0x80000000u, 8)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool inFirst : {true, false}) {
            SCOPED_TRACE(inFirst ? "in IFD0" : "in the EXIF IFD");
            TiffBuilder b(false);
            const auto ifd0 = b.reserveIFD(6);
            const auto exif = b.reserveIFD(3);
            const auto strip = b.block(500);
            const auto late = b.block(700);
            std::vector<TiffBuilder::Entry> first = {b.shorts(256, {640}), b.shorts(257, {480}), b.longs(273, {strip}),
                                                     b.longs(279, {500}), b.longs(34665, {exif})};
            // Tag 40000 is higher than 34665, so the entries stay ascending and the damaged entry
            // is the only reason for a rejection. For the last row, 0x80000000 values of eight
            // bytes make 2^34 bytes; in 32-bit arithmetic that would be 0 and pass for a tiny
            // inline value.
            if (inFirst) first.push_back(c.entry);
            b.writeIFD(ifd0, first);
            std::vector<TiffBuilder::Entry> second;
            if (!inFirst) second.push_back(c.entry);
            // The strip table comes after the damaged entry on purpose. `late` is the last block,
            // ending at 1,336, and is referenced only from here, so giving up on the EXIF IFD at
            // the bad entry would make the file end at 636.
            second.insert(second.end(), {b.longs(273, {late}), b.longs(279, {700})});
            b.writeIFD(exif, second);
            b.firstIFD(ifd0);
            const auto found = carve(inMedia(b.bytes()));
            if (inFirst) {
                EXPECT_FALSE(found);
            } else {
                ASSERT_TRUE(found);
                EXPECT_EQ(found->size, b.end());
            }
        }
    }
}

TEST_F(TIFFCarver, TagOrderMattersInTheFirstDirectoryOnly) {
    for (const bool disorderInFirst : {true, false}) {
        SCOPED_TRACE(disorderInFirst ? "IFD0 out of order" : "EXIF IFD out of order");
        TiffBuilder b(true);
        const auto ifd0 = b.reserveIFD(5);
        const auto strip = b.block(1000);
        // The tags descend from 272 to 271 and then repeat. The second make is the last value in
        // the file, at 1,130..1,134, so the size matches b.end() only if entries are still read
        // after the disorder.
        const auto exif = b.ifd({b.ascii(272, "Z"), b.ascii(271, "NIKON"), b.ascii(271, "SONY")});
        std::vector<TiffBuilder::Entry> first = {b.shorts(256, {640}), b.shorts(257, {480}), b.longs(273, {strip}),
                                                 b.longs(279, {1000}), b.longs(34665, {exif})};
        if (disorderInFirst) std::swap(first[0], first[1]);
        b.writeIFD(ifd0, first);
        b.firstIFD(ifd0);
        const auto found = carve(inMedia(b.bytes()));
        if (disorderInFirst) {
            EXPECT_FALSE(found);
        } else {
            ASSERT_TRUE(found);
            EXPECT_EQ(found->size, b.end());
            EXPECT_EQ(found->ext, "nef");  // the first make seen wins
        }
    }
    // Repeated tags are not ascending either.
    TiffBuilder b(false);
    // The strip is appended before the directory here, since ifd() reserves and writes in one step
    // and needs the strip's offset beforehand.
    const auto strip = b.block(1000);
    b.firstIFD(b.ifd({b.shorts(256, {640}), b.shorts(256, {640}), b.longs(273, {strip}), b.longs(279, {1000})}));
    EXPECT_FALSE(carve(inMedia(b.bytes())));
}

TEST_F(TIFFCarver, EntryCountBounds) {
    // A first IFD of `entries` entries: the picture tags, then filler BYTE entries with ascending tags.
    const auto build = [](std::size_t entries) {
        TiffBuilder b(false);
        const auto ifd0 = b.reserveIFD(entries);
        const auto strip = b.block(1000);
        std::vector<TiffBuilder::Entry> list = {b.shorts(256, {64}), b.shorts(257, {48}), b.longs(273, {strip}),
                                                b.longs(279, {1000})};
        // Four picture tags leave 996 fillers for the largest accepted directory, with tags 1000
        // to 1995. They ascend and hold one inline byte each, so the entry count is the only thing
        // that varies between the two builds.
        for (std::uint16_t tag = 1000; list.size() < entries; ++tag) list.push_back(TiffBuilder::raw(tag, BYTE, 1, 0));
        b.writeIFD(ifd0, list);
        b.firstIFD(ifd0);
        return b;
    };
    const auto most = build(1000);
    const auto found = carve(inMedia(most.bytes()));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size, most.end());
    EXPECT_FALSE(carve(inMedia(build(1001).bytes())));

    // An empty first IFD, and one whose entries run past the media end.
    TiffBuilder empty(false);
    // The header points at a directory whose count is 0. The block after it supplies enough bytes,
    // but no entry refers to them.
    empty.firstIFD(empty.ifd({}));
    empty.block(1000);
    EXPECT_FALSE(carve(inMedia(empty.bytes())));
    auto cut = smallTiff(false);
    // The first directory spans 16..81, so a length of 81 keeps the five entries and drops the
    // last byte of the next pointer. The strips and their tables are gone too.
    cut.resize(16 + 2 + 12 * 5 + 3);
    EXPECT_FALSE(carve(cut));
}

TEST_F(TIFFCarver, ValueCountBound) {
    // 400,000 strips all pointing at one block are read; one more and the tables have no values.
    for (const std::uint32_t strips : {400'000u, 400'001u}) {
        SCOPED_TRACE(strips);
        TiffBuilder b(false);
        const auto ifd0 = b.reserveIFD(4);
        const auto block = b.block(1000);
        // SHORT tables keep the file small: 400,000 values take 800,000 bytes each. The block lies
        // at 70, so its offset survives the narrowing in shorts(). With one value more, both
        // tables count as absent and the picture has no located data left.
        b.writeIFD(ifd0,
                   {b.shorts(256, {64}), b.shorts(257, {48}), b.shorts(273, std::vector<std::uint32_t>(strips, block)),
                    b.shorts(279, std::vector<std::uint32_t>(strips, 1000))});
        b.firstIFD(ifd0);
        EXPECT_EQ(carve(inMedia(b.bytes())).has_value(), strips == 400'000);
    }
}

TEST_F(TIFFCarver, DirectoryLoopsAreWalkedOnce) {
    for (const bool twoStep : {false, true}) {
        SCOPED_TRACE(twoStep ? "IFD0 -> IFD1 -> IFD0" : "IFD0 -> IFD0");
        TiffBuilder b(false);
        const auto ifd0 = b.reserveIFD(4);
        const auto ifd1 = b.reserveIFD(2);
        const auto strip = b.block(1000);
        b.writeIFD(ifd0, {b.shorts(256, {640}), b.shorts(257, {480}), b.longs(273, {strip}), b.longs(279, {1000})},
                   twoStep ? ifd1 : ifd0);
        // In the one-step case IFD0 points at itself and nothing refers to this directory. Its
        // dimensions are smaller than those of IFD0, so the detail text is the same whether or not
        // it is visited.
        b.writeIFD(ifd1, {b.shorts(256, {160}), b.shorts(257, {120})}, ifd0);
        b.firstIFD(ifd0);
        const auto found = carve(inMedia(b.bytes()));
        ASSERT_TRUE(found);
        EXPECT_EQ(found->size, b.end());
        EXPECT_EQ(found->detail, "640\u00D7480");
    }
}

TEST_F(TIFFCarver, RepeatedPointersToOneDirectoryCostOneParse) {
    // IFD0 points 16 times at SubIFD A; A points 80 more times at itself and, last, at an EXIF IFD B
    // that holds the file's last strip. Parsing A once per pointer would spend the 64-directory budget
    // before B is reached.
    TiffBuilder b(false);
    const auto ifd0 = b.reserveIFD(5);
    const auto a = b.reserveIFD(6);
    const auto exif = b.reserveIFD(2);
    const auto strip = b.block(1000);
    b.writeIFD(ifd0, {b.shorts(256, {640}), b.shorts(257, {480}), b.longs(273, {strip}), b.longs(279, {1000}),
                      b.longs(330, std::vector<std::uint32_t>(16, a))});
    // Five entries with 16 pointers each give the 80 references of A to itself, and IFD0 adds 16
    // more, 96 in all. The repeated tag 330 is accepted because ascending order matters only in
    // the first directory.
    std::vector<TiffBuilder::Entry> fromA(5, b.longs(330, std::vector<std::uint32_t>(16, a)));
    fromA.push_back(b.longs(34665, {exif}));
    b.writeIFD(a, fromA);
    // Appended after both pointer tables have been written, so that this strip is the furthest
    // data in the file. If B were not reached, the size would stop at the end of A's last pointer
    // table, at 1,574.
    const auto last = b.block(800);
    b.writeIFD(exif, {b.longs(273, {last}), b.longs(279, {800})});
    b.firstIFD(ifd0);
    const auto found = carve(inMedia(b.bytes()));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size, last + 800);
}

TEST_F(TIFFCarver, AtMostSixtyFourDirectoriesAreParsed) {
    // A main chain of 65 IFDs, IFD k with a strip of its own; each strip lies after the previous one,
    // so the file seen ends with the strip of the last IFD parsed.
    TiffBuilder b(true);
    std::vector<std::uint32_t> ifds;
    // The directories are reserved before any strip, so they all lie in front of the picture data
    // and cannot extend the file themselves. They take 65 × 54 bytes from 16 and end at 3,526.
    for (int k = 0; k < 65; ++k) ifds.push_back(b.reserveIFD(4));
    std::vector<std::uint32_t> stripEnds;
    for (int k = 0; k < 65; ++k) {
        const auto strip = b.block(100);
        stripEnds.push_back(strip + 100);
        const std::uint32_t next = k + 1 < 65 ? ifds[k + 1] : 0;
        b.writeIFD(ifds[k], {b.shorts(256, {64}), b.shorts(257, {48}), b.longs(273, {strip}), b.longs(279, {100})},
                   next);
    }
    b.firstIFD(ifds[0]);
    const auto found = carve(inMedia(b.bytes()));
    ASSERT_TRUE(found);
    // Index 63 is the 64th directory. Its strip ends at 9,926, while the file goes on to 10,026
    // with the strip of the one directory beyond the limit.
    EXPECT_EQ(found->size, stripEnds[63]);
}

TEST_F(TIFFCarver, SubDirectories) {
    // A strip found only through the given kind of link; it lies at the very end of the file.
    enum class Link { subIFD, exif, gps, seventeenthSubIFD, nextOfSubIFD, brokenExif };
    struct Case {
        const char* name;
        Link link;
        bool counted;
    };
    const std::vector<Case> cases = {
        {"SubIFDs", Link::subIFD, true},
        {"EXIF IFD", Link::exif, true},
        {"GPS IFD", Link::gps, true},
        {"17th SubIFD pointer is not followed", Link::seventeenthSubIFD, false},
        {"a SubIFD's next pointer is not followed", Link::nextOfSubIFD, false},
        {"EXIF pointer to garbage", Link::brokenExif, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TiffBuilder b(false);
        const auto ifd0 = b.reserveIFD(5);
        const auto strip = b.block(1000);
        // Reserved early so that its offset can be put into the links, and filled only further
        // down. Its own strip must come after the pointer tables and helper directories added by
        // the switch.
        const auto inner = b.reserveIFD(2);
        std::vector<TiffBuilder::Entry> entries = {b.shorts(256, {640}), b.shorts(257, {480}), b.longs(273, {strip}),
                                                   b.longs(279, {1000})};
        switch (c.link) {
            case Link::subIFD: entries.push_back(b.longs(330, {inner})); break;
            case Link::exif: entries.push_back(b.longs(34665, {inner})); break;
            case Link::gps: entries.push_back(b.longs(34853, {inner})); break;
            case Link::seventeenthSubIFD: {
                // These entries take up the first 16 pointer places without leading anywhere new,
                // because IFD0 is being walked already. Only the position of `inner` in the list
                // decides whether it is followed.
                std::vector<std::uint32_t> pointers(16, ifd0);  // already visited
                pointers.push_back(inner);
                entries.push_back(b.longs(330, pointers));  // the pointer table goes after `inner`
                break;
            }
            case Link::nextOfSubIFD: {
                // The SubIFD needs an entry of its own, since its purpose is to be a readable
                // directory whose next pointer leads to `inner`.
                const auto sub = b.reserveIFD(1);
                b.writeIFD(sub, {TiffBuilder::raw(700, BYTE, 1, 0)}, inner);
                entries.push_back(b.longs(330, {sub}));
                break;
            }
            // The strip is filled with 0xD7, so this pointer finds a count of 55,255 entries. They
            // would need 663,060 bytes, far more than the media holds, and the damage is in a
            // later directory, so the rest of the file still counts.
            case Link::brokenExif: entries.push_back(b.longs(34665, {strip})); break;  // count 0xD7D7
        }
        b.writeIFD(ifd0, entries);
        // Without the link, the walk sees everything up to here except an unparsed `inner` at the end.
        const std::int64_t seen = b.end() == inner + 2 + 12 * 2 + 4 ? inner : b.end();
        // Taken after `seen`, so the expected size without the link excludes this strip. Followed
        // links end the file at late + 500; the others stop before it.
        const auto late = b.block(500);
        b.writeIFD(inner, {b.longs(273, {late}), b.longs(279, {500})});
        b.firstIFD(ifd0);
        const auto found = carve(inMedia(b.bytes()));
        ASSERT_TRUE(found);
        EXPECT_EQ(found->size, c.counted ? late + 500 : seen);
    }
}

TEST_F(TIFFCarver, Panasonic) {
    // Sensor 100×70 in packed format: 8,000 bytes of raw data, padded to 16,384, from offset 2,048.
    struct Case {
        const char* name;
        std::uint32_t rawFormat;
        std::uint32_t rawOffset;  // 0: no tag 280
        std::size_t media;        // media size
        bool strip;
        std::optional<std::int64_t> size;  // none: rejected; 0: open-ended
    };
    const std::vector<Case> cases = {
        {"raw block inside the media", 34316, 2048, 40000, false, 2048 + 16384},
        {"raw block ends at the media end", 34316, 2048, 2048 + 16384, false, 2048 + 16384},
        {"raw block one byte past the media end", 34316, 2048, 2048 + 16384 - 1, false, 0},
        {"other raw format", 34826, 2048, 40000, false, 0},
        {"no raw offset, strip: the usual rules", 34316, 0, 40000, true, 1300},
        {"no raw offset, no strip: the usual rules", 34316, 0, 40000, false, std::nullopt},
        {"raw offset inside the header", 34316, 7, 40000, false, std::nullopt},
    };
    for (const bool big : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (big ? ", big-endian" : ", little-endian"));
            // The magic number 85 selects the raw rules under test. They compute a block size from
            // the sensor tags and the offset in tag 280, and fall back to the usual directory
            // rules when that offset is missing or lies below 8.
            TiffBuilder b(big, 85);
            const auto ifd0 = b.reserveIFD(11);
            // Tag 46 (an embedded preview) takes the directories' reach to byte 300.
            std::vector<TiffBuilder::Entry> entries = {
                b.shorts(2, {100}),          b.shorts(3, {70}),
                b.shorts(11, {c.rawFormat}), TiffBuilder::raw(46, UNDEFINED, 100, 200),
                b.shorts(256, {96}),         b.shorts(257, {72}),
                b.ascii(271, "Panasonic"),   b.ascii(272, "DC-G9")};
            // The strip at 300..1299 lies beyond the bytes the builder writes and falls into the
            // filler added below. That is enough, as the carver is expected to use its position
            // and not its content. Tags 273 and 279 go in before 280 to keep the order ascending.
            if (c.strip) entries.insert(entries.end(), {b.longs(273, {300}), b.longs(279, {1000})});
            if (c.rawOffset != 0) entries.push_back(b.longs(280, {c.rawOffset}));
            b.writeIFD(ifd0, entries);
            b.firstIFD(ifd0);
            b.padTo(300);
            auto media = b.bytes();
            // The filler sets the exact media end. The raw block runs from 2,048 to 18,432, so a
            // media of 18,431 bytes is one byte short and the result becomes open-ended instead of
            // being rejected.
            media.resize(c.media, 0x33);
            const auto found = carve(media);
            ASSERT_EQ(found.has_value(), c.size.has_value());
            if (!found) continue;
            EXPECT_EQ(found->size, *c.size);
            EXPECT_EQ(found->sizeEstimated, *c.size == 0);
            // The known prefix stays at what the directories reference, even when the raw block
            // gives an exact size. With the first row the size is 18,432 and the prefix 300.
            EXPECT_EQ(found->knownPrefix, c.strip ? 1300 : 300);
            EXPECT_EQ(found->ext, "rw2");
            const bool rawRules = c.rawOffset >= 8;
            // Width and height are each the larger of two tags: 100 from the sensor width against
            // 96, and 72 from the picture height against 70. When tag 280 is missing or unusable,
            // the sensor tags have no influence.
            const std::string dims = rawRules ? "100\u00D772" : "96\u00D772";
            EXPECT_EQ(found->detail, dims + " \u00B7 DC-G9" + (*c.size == 0 ? " \u00B7 estimated size" : ""));
        }
    }
}

TEST_F(TIFFCarver, PanasonicWithTinyDirectoriesIsRejected) {
    TiffBuilder b(false, 85);
    // The raw block would fit, ending at 18,432 in a media of 40,000 bytes. The file is still
    // rejected because its directory ends at 70, so the raw rules do not lift the demand for a
    // minimum of referenced data.
    b.firstIFD(b.ifd({b.shorts(2, {100}), b.shorts(3, {70}), b.shorts(11, {34316}), b.longs(280, {2048})}));
    auto media = b.bytes();
    media.resize(40000, 0x33);
    EXPECT_FALSE(carve(media));
}

TEST_F(TIFFCarver, PanasonicSensorTagsOnlyCountInTheFirstDirectory) {
    // IFD0 names no sensor size; a chained IFD does: the raw block size is unknown, open-ended.
    TiffBuilder b(false, 85);
    const auto ifd0 = b.reserveIFD(4);
    // The sensor width of 100 here exceeds the 96 in IFD0, so a carver that took it from any
    // directory would show 100 in the detail and could compute a size. The expected text proves
    // that both are left out.
    const auto ifd1 = b.ifd({b.shorts(2, {100}), b.shorts(3, {70}), b.shorts(11, {34316})});
    b.writeIFD(
        ifd0,
        {TiffBuilder::raw(46, UNDEFINED, 100, 200), b.shorts(256, {96}), b.shorts(257, {72}), b.longs(280, {2048})},
        ifd1);
    b.firstIFD(ifd0);
    b.padTo(300);
    auto media = b.bytes();
    media.resize(40000, 0x33);
    const auto found = carve(media);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size, 0);
    EXPECT_TRUE(found->sizeEstimated);
    EXPECT_EQ(found->detail, "96\u00D772 \u00B7 estimated size");
}

// A TIFF that ImageMagick makes from `source` with `options`; empty when the tool is missing or fails.
std::vector<std::uint8_t> imageMagickTiff(const std::string& source, const std::string& options) {
    const char* convert = "/usr/bin/convert";
    // An empty result stands for a missing tool as well as a failed run, and the caller decides
    // whether that skips or fails the test.
    if (!testing::toolInstalled(convert)) return {};
    const testing::TempDir dir("tiff-test");
    const auto path = dir / "picture.tif";
    // Source and options go to the shell unquoted so that it splits them into arguments and
    // honours the quotes inside the drawing commands. The output path is quoted to survive blanks.
    // Only fixed strings from the tests are passed in.
    const std::string command = std::string(convert) + " " + source + " " + options + " '" + path.string() +
                                "' 2>/dev/null";
    if (std::system(command.c_str()) != 0) return {};
    return testing::readFile(path);
}

// `file` at the second sector of a media with unrelated bytes after it.
std::vector<std::uint8_t> atSecondSector(const std::vector<std::uint8_t>& file) {
    std::vector<std::uint8_t> media(512, 0x77);
    // The position equals the current size of the vector, so this relies on testing::place()
    // growing it to hold the file.
    testing::place(media, 512, file);
    media.resize(media.size() + 3000, 0x77);
    return media;
}

TEST_F(TIFFCarver, ImageMagickFiles) {
    const std::vector<std::string> variants = {"", "-compress none", "-compress lzw", "-define tiff:endian=msb",
                                               "-compress zip -define tiff:endian=msb"};
    for (const auto& options : variants) {
        SCOPED_TRACE(options);
        const auto file = imageMagickTiff("-size 64x48 plasma:", options);
        // GTEST_SKIP returns from the test body, so the first variant that cannot be made ends the
        // whole test and not just this pass.
        if (file.empty()) GTEST_SKIP() << "ImageMagick is not available";
        const auto found = carve(atSecondSector(file), 512);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->size, static_cast<std::int64_t>(file.size()));
        EXPECT_FALSE(found->sizeEstimated);
        EXPECT_EQ(found->ext, "tif");
        EXPECT_EQ(found->detail, "64\u00D748");
    }
}

TEST_F(TIFFCarver, CompressedImageMagickPagesEndWithTheirData) {
    // Pictures of over a megapixel whose compressed strips or tiles take far less than a byte for
    // every eight pixels.
    struct Case {
        const char* source;
        const char* options;
        std::int64_t pixels;
        const char* detail;
    };
    const std::vector<Case> cases = {
        {"-size 1728x1100 xc:white -fill black -draw 'rectangle 100,100 900,140'", "-compress Group4", 1728 * 1100,
         "1728\u00D71100"},
        {"-size 1728x600 xc:white -fill black -draw 'rectangle 200,300 1500,310'",
         "-compress Group4 -define tiff:endian=msb", 1728 * 600, "1728\u00D7600"},
        {"-size 1280x1024 gradient:white-black", "-compress LZW", 1280 * 1024, "1280\u00D71024"},
        {"-size 1200x900 gradient:white-black", "-compress Zip -define tiff:endian=msb", 1200 * 900, "1200\u00D7900"},
        {"-size 1200x1000 gradient:", "-compress LZW -define tiff:tile-geometry=256x256", 1200 * 1000,
         "1200\u00D71000"},
    };
    if (!testing::toolInstalled("/usr/bin/convert")) GTEST_SKIP() << "ImageMagick is not installed";
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " " + c.options);
        const auto file = imageMagickTiff(c.source, c.options);
        // The tool is known to exist at this point, so an empty file means that the conversion
        // failed. That is an error here, unlike in the test above.
        ASSERT_FALSE(file.empty());
        // Guards the premise of the test: for 1728 × 1100 the file must be smaller than 237,600
        // bytes. A file above the limit would pass even if the rule for raw photos were wrongly
        // applied to plain TIFF images.
        ASSERT_LT(static_cast<std::int64_t>(file.size()), c.pixels / 8);
        const auto found = carve(atSecondSector(file), 512);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->size, static_cast<std::int64_t>(file.size()));
        EXPECT_FALSE(found->sizeEstimated);
        EXPECT_EQ(found->knownPrefix, found->size);
        EXPECT_EQ(found->ext, "tif");
        EXPECT_EQ(found->detail, c.detail);
    }
}

}  // namespace
}  // namespace tessora
