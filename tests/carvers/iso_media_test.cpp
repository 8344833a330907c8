/*
 * Builds small box files byte by byte in memory and checks how isoMedia() and carveISO() walk
 * their chain of boxes: where the file ends, which extension, label and note it gets, and where
 * its index and media data lie. The expected sizes are plain sums of the box sizes, so every
 * filler length in a case matters. Later tests cover the bookkeeping of layouts across several
 * files and the probe that recognises an index by its first bytes alone. The carver tests share
 * one process-wide language setting, which must be chosen before carving because labels and notes
 * are part of the result.
 */
#include "carvers/iso_media.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/l10n.h"
#include "support/byte_builder.h"
#include "support/fixture_tool.h"
#include "support/iso_files.h"
#include "support/memory_media.h"
#include "support/test_files.h"

namespace tessora::Carvers {
namespace {

namespace fs = std::filesystem;
using testing::ByteBuilder;
using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------------------------------------
// Boxes built in the test

/// A box: 32-bit size of the whole box, type, then `bodyBytes` bytes of 0x5A.
Bytes box(std::string_view type, std::size_t bodyBytes) {
    // The size field counts its own 8-byte header, so box("moov", 92) is 100 bytes long and
    // box("free", 0) is a valid box of 8 bytes.
    return ByteBuilder().be32(static_cast<std::uint32_t>(8 + bodyBytes)).text(type).fill(bodyBytes, 0x5A).build();
}

/// A box header alone with the given 32-bit size field.
Bytes header(std::uint32_t size, std::string_view type) { return ByteBuilder().be32(size).text(type).build(); }

/// A box with a 64-bit size (size field 1), of `total` bytes in all.
Bytes largeBox(std::string_view type, std::uint64_t total) {
    ByteBuilder b;
    b.be32(1).text(type).be32(static_cast<std::uint32_t>(total >> 32)).be32(static_cast<std::uint32_t>(total));
    // The header takes 16 bytes: marker 1, type and the 64-bit size. A body follows only for
    // totals between 16 bytes and 1 MiB, so the deliberately impossible sizes 15 and
    // 0x7FFFFFFFFFFFFFFF yield a bare header instead of a wrapped or gigantic fill.
    if (total > 16 && total < (1u << 20)) b.fill(static_cast<std::size_t>(total - 16), 0x5A);
    return b.build();
}

/// An "ftyp" box of `size` bytes: major brand, minor version, compatible brands "isom" to fill it.
Bytes ftyp(std::string_view brand = "isom", std::uint32_t size = 20) {
    ByteBuilder b;
    // These four fields already take 16 bytes, so `size` must be at least 16: with less, the
    // subtraction in the fill below would wrap around. That is why the 12-byte case in the
    // rejection test is put together by hand.
    b.be32(size).text("ftyp").text(brand).be32(0x200);
    while (b.build().size() + 4 <= size) b.text("isom");
    // Pads sizes that are not a multiple of 4 with zeros. For 22, one "isom" brings the box to 20
    // bytes, a second would overshoot, and 2 zero bytes complete it; for 20 or 24 nothing is left
    // to fill.
    b.fill(size - b.build().size(), 0);
    return b.build();
}

// Parts are laid end to end without padding, so the offset of a part is the sum of the sizes
// before it.
Bytes join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Read as a box header, these bytes give a type of unprintable characters, so the walk stops where
// the garbage begins. Cases append it to show that bytes after the last box are not counted in the
// size.
Bytes garbage(std::size_t count) { return Bytes(count, 0xEE); }

// Carves from a reader over the whole buffer; `offset` is where the file is supposed to start
// inside it.
std::optional<ISOMedia> carve(const Bytes& media, std::int64_t offset = 0) {
    const auto reader = testing::readerOver(media);
    return isoMedia(*reader, offset);
}

// The English wording, compared character by character. It holds only while the language override
// is false, so the Italian test spells out its own text.
constexpr const char* kMissing = "index (moov) missing: may not play";

// The language override is global and outlives a test. It is set to English before each test and
// put back afterwards, so a test that switches to Italian, or returns early from a failed
// assertion while doing so, cannot change the texts another test sees.
class ISOCarver : public ::testing::Test {
protected:
    void SetUp() override { L10n::overrideLanguage(false); }
    void TearDown() override { L10n::overrideLanguage(false); }
};

TEST_F(ISOCarver, BoxChainsEndWhereTheirBoxesSay) {
    struct Case {
        const char* name;
        Bytes media;
        std::int64_t size;
        std::string detail;
        // An open-ended "mdat" gives no end to report: the size is then 0 with this flag set,
        // while contiguousEnd stays at 20, the end of the last box that was walked. A cut-off
        // "mdat" is different: its size is known to reach the media end, here 20 + 8 + 2020 =
        // 2048, and it counts as truncated, not estimated.
        bool estimated;
        bool truncated;
        // Written in the order index offset, index size, media data offset, end of the walked
        // boxes, needsMoov. The last is expected true only where a complete "mdat" was walked and
        // no index was reached; an open-ended or cut-off "mdat" leaves it false although the index
        // is missing there too.
        MP4Layout layout;
    };
    const Bytes moov = box("moov", 92);   // 100 bytes
    const Bytes mdat = box("mdat", 992);  // 1,000 bytes
    // Offsets add up from the parts. For "index last", ftyp takes 20 bytes and the free box 8, so
    // mdat starts at 28, moov at 1028, and the file ends at 1128. For "unknown type before the
    // index", the 38-byte "abc1" box moves mdat to 58 and moov to 1058; the "xyz " box after 1158
    // is left out because index and media data have both been seen by then.
    const Case cases[] = {
        {"index first", join({ftyp(), moov, mdat, Bytes(512, 0)}), 1120, "", false, false, {20, 100, 120, 1120, false}},
        {"index last",
         join({ftyp(), box("free", 0), mdat, moov, garbage(64)}),
         1128,
         "",
         false,
         false,
         {1028, 100, 28, 1128, false}},
        {"a second index is walked, the first one kept",
         join({ftyp(), moov, mdat, box("moov", 8), garbage(64)}),
         1136,
         "",
         false,
         false,
         {20, 100, 120, 1136, false}},
        {"open-ended media data",
         join({ftyp(), header(0, "mdat"), garbage(3000)}),
         0,
         std::string("estimated size (file not finalized) \u00B7 ") + kMissing,
         true,
         false,
         {std::nullopt, 0, std::nullopt, 20, false}},  // only a walked "mdat" counts
        {"media data past the media end",
         join({ftyp(), header(100'000, "mdat"), garbage(2020)}),
         2048,
         std::string("truncated \u00B7 ") + kMissing,
         false,
         true,
         {std::nullopt, 0, std::nullopt, 2048, false}},
        {"index written elsewhere",
         join({ftyp(), mdat, garbage(700)}),
         1020,
         kMissing,
         false,
         false,
         {std::nullopt, 0, 20, 1020, true}},
        {"64-bit sizes",
         join({ftyp(), largeBox("mdat", 5000), largeBox("moov", 40), garbage(16)}),
         5060,
         "",
         false,
         false,
         {5020, 40, 20, 5060, false}},
        // Unknown but plausible types are walked over until both halves of the movie were seen.
        {"unknown type before the index",
         join({ftyp(), box("abc1", 30), mdat, moov, box("xyz ", 30)}),
         1158,
         "",
         false,
         false,
         {1058, 100, 58, 1158, false}},
        {"unknown type with a stray character",
         join({ftyp(), mdat, box("ab-d", 30), moov}),
         1020,
         kMissing,
         false,
         false,
         {std::nullopt, 0, 20, 1020, true}},
        {"box sizes 2 to 7 end the walk",
         join({ftyp(), mdat, header(7, "moov"), garbage(100)}),
         1020,
         kMissing,
         false,
         false,
         {std::nullopt, 0, 20, 1020, true}},
        {"size 0 ends the walk for other boxes",
         join({ftyp(), mdat, header(0, "free"), moov}),
         1020,
         kMissing,
         false,
         false,
         {std::nullopt, 0, 20, 1020, true}},
        {"only media data may run past the end",
         join({ftyp(), mdat, header(50'000, "free"), garbage(100)}),
         1020,
         kMissing,
         false,
         false,
         {std::nullopt, 0, 20, 1020, true}},
        {"64-bit size below a header",
         join({ftyp(), moov, mdat, largeBox("free", 15), garbage(100)}),
         1120,
         "",
         false,
         false,
         {20, 100, 120, 1120, false}},
        {"64-bit size out of the signed range",
         join({ftyp(), moov, mdat, largeBox("free", 0x7FFF'FFFF'FFFF'FFFF)}),
         1120,
         "",
         false,
         false,
         {20, 100, 120, 1120, false}},
        {"64-bit size cut short by the media end",
         join({ftyp(), moov, mdat, Bytes{0, 0, 0, 1, 'f', 'r', 'e', 'e', 0}}),
         1120,
         "",
         false,
         false,
         {20, 100, 120, 1120, false}},
        // Every file of the family starts with its one file type box: another one is the next file,
        // even where this one's boxes end exactly on a sector and the next file starts there.
        {"the next file's ftyp ends the file",
         join({ftyp(), moov, mdat, ftyp(), moov, mdat}),
         1120,
         "",
         false,
         false,
         {20, 100, 120, 1120, false}},
        {"the next file's ftyp ends media data without an index",
         join({ftyp(), mdat, ftyp(), moov, mdat}),
         1020,
         "index (moov) missing: may not play",
         false,
         false,
         {std::nullopt, 0, 20, 1020, true}},
        {"largest ftyp",
         join({ftyp("mp42", 4096), mdat, moov}),
         5196,
         "",
         false,
         false,
         {5096, 100, 4096, 5196, false}},
    };
    // The case name goes into every failure message below. A failed ASSERT leaves the whole test,
    // so the cases after it do not run.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto found = carve(c.media);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->file.offset, 0);
        EXPECT_EQ(found->file.size, c.size);
        EXPECT_EQ(found->file.ext, "mp4");
        EXPECT_EQ(found->file.detail, c.detail);
        EXPECT_EQ(found->file.sizeEstimated, c.estimated);
        EXPECT_EQ(found->file.truncated, c.truncated);
        EXPECT_EQ(found->file.knownPrefix, 0);
        // Must come before the comparisons, which dereference the layout. All cases use brands
        // that carry one.
        ASSERT_TRUE(found->layout);
        EXPECT_EQ(found->layout->moovOffset, c.layout.moovOffset);
        EXPECT_EQ(found->layout->moovSize, c.layout.moovSize);
        EXPECT_EQ(found->layout->mdatOffset, c.layout.mdatOffset);
        EXPECT_EQ(found->layout->contiguousEnd, c.layout.contiguousEnd);
        EXPECT_EQ(found->layout->needsMoov, c.layout.needsMoov);
    }
}

TEST_F(ISOCarver, AMediaDataSizeOneBitOffBeforeItsIndexIsTakenWhereTheIndexBegins) {
    // ftyp (20 bytes), mdat of 3,000 bytes, then its movie box: a flipped bit in the mdat size would put
    // its end past the media or onto bytes that are no box, and hide the index and all behind it.
    const Bytes index = join({header(8 + 8 + 100, "moov"), box("mvhd", 100)});
    // The parts are 20, 3000 and 116 bytes long, so the undamaged movie is 3136 bytes and its
    // index starts at 3020. The moov header states 116 because it wraps the 108-byte "mvhd" box.
    const Bytes movie = join({ftyp(), box("mdat", 2992), index});
    const auto whole = static_cast<std::int64_t>(movie.size());
    // Rewrites only the big-endian size field of "mdat", which sits at bytes 20 to 23 right behind
    // the 20-byte ftyp. The data and the index stay intact, so the index can still be found at its
    // true place. `after` stands for whatever follows the movie on the media.
    const auto damaged = [&](std::uint32_t size, const Bytes& after) {
        Bytes bytes = join({movie, after});
        bytes[20] = std::uint8_t(size >> 24);
        bytes[21] = std::uint8_t(size >> 16);
        bytes[22] = std::uint8_t(size >> 8);
        bytes[23] = std::uint8_t(size);
        return bytes;
    };
    struct Case {
        const char* name;
        Bytes media;
        std::int64_t size;
        bool truncated;
        bool needsMoov;
    };
    // 3000 has bit 3 set and bits 12, 13 and 30 clear, so each case really changes the size. With
    // bit 12 set it reads 7096, and the box would end at 7116, in the garbage behind the movie;
    // with bit 3 cleared it reads 2992 and ends at 3012, 8 bytes short of the index. With bits 12
    // and 13 set it reads 15288, beyond the 3236 bytes of that media, and the result stays
    // truncated. Without any index the wrong size cannot be told from a right one, so 7116 is
    // kept.
    const Case cases[] = {
        {"a high bit: past the media", damaged(3000 | (1u << 30), garbage(4000)), whole, false, false},
        {"a middle bit: onto another file's bytes", damaged(3000 | (1u << 12), garbage(8000)), whole, false, false},
        {"a cleared bit: inside its own data", damaged(3000 & ~(1u << 3), garbage(100)), whole, false, false},
        {"two bits: not taken", damaged(3000 | (1u << 12) | (1u << 13), garbage(100)), 20 + 2'000'000, true, false},
        {"no index behind it: not taken", join({ftyp(), header(3000 | (1u << 12), "mdat"), garbage(9000)}),
         20 + 3000 + 4096, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto found = carve(c.media);
        ASSERT_TRUE(found.has_value());
        // Only the two-bit case needs the minimum: its size is just a number larger than the
        // media, so the expected end becomes the media end at 3236.
        EXPECT_EQ(found->file.size, std::min<std::int64_t>(c.size, static_cast<std::int64_t>(c.media.size())));
        EXPECT_EQ(found->file.truncated, c.truncated);
        ASSERT_TRUE(found->layout.has_value());
        EXPECT_EQ(found->layout->needsMoov, c.needsMoov);
        // An index offset is expected only where the damaged size was corrected. The truncated
        // case has none even though needsMoov is false, so the two fields have to be checked
        // separately.
        EXPECT_EQ(found->layout->moovOffset.has_value(), !c.needsMoov && !c.truncated);
    }
}

TEST_F(ISOCarver, WhatIsNotAFileIsRejected) {
    const Bytes mdat = box("mdat", 992);
    const Bytes whole = ftyp();
    // One byte less than the smallest ftyp that is accepted, which is 16 bytes.
    const Bytes shortFtyp(whole.begin(), whole.begin() + 15);
    // Each entry breaks one rule, and most keep a valid "mdat" behind the fault so that the
    // missing media data is not the reason for the rejection. A plausible ftyp is not enough: an
    // "mdat" or a complete "moov" must be reached, which free and skip boxes do not replace, and
    // an invalid type in front of "mdat" hides it.
    const struct {
        const char* name;
        Bytes media;
    } cases[] = {
        {"ftyp size 22 (not a multiple of 4)", join({ftyp("isom", 22), mdat})},
        {"ftyp size 12", join({header(12, "ftyp"), Bytes{'i', 's', 'o', 'm'}, mdat})},
        {"ftyp size 4100", join({ftyp("isom", 4100), mdat})},
        {"ftyp size 8192", join({ftyp("isom", 8192), mdat})},
        {"unprintable major brand", join({ftyp(std::string_view("is\x01m", 4)), mdat})},
        {"no ftyp", join({box("moov", 92), mdat})},
        {"ftyp alone", ftyp()},
        {"shorter than a header", shortFtyp},
        {"an invalid box after ftyp", join({ftyp(), garbage(600)})},
        {"a free box and nothing else known", join({ftyp(), box("free", 40), box("skip", 8), garbage(600)})},
        {"an invalid box before the media data", join({ftyp(), box("ab-d", 30), mdat})},
        {"an index running past the media end", join({ftyp(), header(5000, "moov"), garbage(600)})},
    };
    for (const auto& c : cases) EXPECT_FALSE(carve(c.media)) << c.name;
    // A sector start far beyond the media, and one whose header the media cuts short.
    const Bytes good = join({ftyp(), box("moov", 92), mdat});
    // The media is only 1120 bytes long, so this offset lies outside it. The same bytes are
    // accepted at offset 0 on the next line, which leaves the offset as the only cause.
    EXPECT_FALSE(carve(good, 4096));
    EXPECT_TRUE(carve(good, 0));
}

TEST_F(ISOCarver, FtypSizesFromSixteenToFourKiBInStepsOfFour) {
    // Both ends of the accepted range are included, 16 with no compatible brand at all and 4096;
    // the rejection test holds the sizes just outside, 12 and 4100.
    for (const std::uint32_t size : {16u, 20u, 24u, 256u, 4092u, 4096u}) {
        const auto found = carve(join({ftyp("isom", size), box("mdat", 92), box("moov", 92), garbage(20)}));
        ASSERT_TRUE(found) << size;
        // The two boxes behind ftyp are 100 bytes each, hence 200, and the 20 garbage bytes must
        // not be added. As "mdat" follows directly, its offset equals the ftyp size.
        EXPECT_EQ(found->file.size, size + 200) << size;
        EXPECT_EQ(found->layout->mdatOffset, size) << size;
    }
}

TEST_F(ISOCarver, MajorBrandGivesExtensionAndLabel) {
    struct Case {
        const char* brand;
        const char* ext;
        const char* english;
        const char* italian;
        bool layout;  // videos and M4A sound only
    };
    // The last two rows pin the fallback: "m4a " differs from "M4A " only in case and "qt 1" from
    // "qt  " in one character, and both come out as plain mp4. The 3GP rows carry a digit and a
    // letter after "3gp" and "3g2" and still share one extension.
    const Case cases[] = {
        {"qt  ", "mov", "Video MOV", "Video MOV", true},
        {"heic", "heic", "HEIC photo", "Foto HEIC", false},
        {"heix", "heic", "HEIC photo", "Foto HEIC", false},
        {"hevc", "heic", "HEIC photo", "Foto HEIC", false},
        {"mif1", "heic", "HEIC photo", "Foto HEIC", false},
        {"msf1", "heic", "HEIC photo", "Foto HEIC", false},
        {"avif", "avif", "AVIF image", "Immagine AVIF", false},
        {"M4A ", "m4a", "Audio M4A", "Audio M4A", true},
        {"M4V ", "m4v", "Video M4V", "Video M4V", true},
        {"crx ", "cr3", "Canon RAW photo", "Foto RAW Canon", false},
        {"3gp5", "3gp", "Video 3GP", "Video 3GP", true},
        {"3g2a", "3gp", "Video 3GP", "Video 3GP", true},
        {"isom", "mp4", "Video MP4", "Video MP4", true},
        {"MSNV", "mp4", "Video MP4", "Video MP4", true},
        {"mp42", "mp4", "Video MP4", "Video MP4", true},
        {"m4a ", "mp4", "Video MP4", "Video MP4", true},  // brands are compared exactly
        {"qt 1", "mp4", "Video MP4", "Video MP4", true},
    };
    for (const bool italian : {false, true}) {
        // The label is fixed when the file is carved, so the language has to be set before the
        // carve() calls of the pass.
        L10n::overrideLanguage(italian);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.brand) + (italian ? ", Italian" : ", English"));
            // Compatible brands are not looked at: "isom" follows every major brand here.
            const auto found = carve(join({ftyp(c.brand, 24), box("mdat", 100), box("moov", 100), garbage(20)}));
            ASSERT_TRUE(found);
            EXPECT_EQ(found->file.ext, c.ext);
            EXPECT_EQ(found->file.typeLabel, italian ? c.italian : c.english);
            EXPECT_EQ(found->layout.has_value(), c.layout);
            // 24 bytes of ftyp plus two boxes of 108 bytes. The size does not depend on the brand,
            // even for the types that get no layout.
            EXPECT_EQ(found->file.size, 24 + 216);
        }
    }
}

TEST_F(ISOCarver, StillImagesAndAudioNeedNoIndex) {
    // HEIF and AVIF keep their picture in "meta" and "mdat"; a CR3 has "moov" and "uuid" boxes.
    const auto heic = carve(join({ftyp("heic", 24), box("meta", 300), box("mdat", 2000), garbage(50)}));
    ASSERT_TRUE(heic);
    // Each box adds 8 header bytes to its body, so 300 and 2000 become 308 and 2008, 2340 bytes in
    // all. The missing "moov" earns no note here, unlike in the M4A case below.
    EXPECT_EQ(heic->file.size, 24 + 308 + 2008);
    EXPECT_EQ(heic->file.detail, "");
    EXPECT_FALSE(heic->layout);

    // The "uuid" box lies between index and media data and has to be walked over; stopping at it
    // would lose the 9008 bytes of "mdat" behind it.
    const auto cr3 = carve(join({ftyp("crx ", 24), box("moov", 500), box("uuid", 700), box("mdat", 9000), garbage(9)}));
    ASSERT_TRUE(cr3);
    EXPECT_EQ(cr3->file.ext, "cr3");
    EXPECT_EQ(cr3->file.typeLabel, "Canon RAW photo");
    EXPECT_EQ(cr3->file.size, 24 + 508 + 708 + 9008);
    EXPECT_EQ(cr3->file.detail, "");

    // M4A sound without its index keeps the note, and a layout: its index may be found apart.
    const auto m4a = carve(join({ftyp("M4A ", 24), box("mdat", 2000), garbage(50)}));
    ASSERT_TRUE(m4a);
    EXPECT_EQ(m4a->file.detail, kMissing);
    ASSERT_TRUE(m4a->layout);
    EXPECT_TRUE(m4a->layout->needsMoov);
}

TEST_F(ISOCarver, ItalianNotes) {
    L10n::overrideLanguage(true);
    const auto open = carve(join({ftyp(), header(0, "mdat"), garbage(100)}));
    ASSERT_TRUE(open);
    // The note about the size comes first and the one about the index second, joined by a middle
    // dot. The order is the same in both languages.
    EXPECT_EQ(
        open->file.detail,
        "dimensione stimata (file non finalizzato) \u00B7 indice (moov) assente: potrebbe non essere riproducibile");
    const auto cut = carve(join({ftyp(), header(100'000, "mdat"), garbage(100)}));
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->file.detail, "troncato \u00B7 indice (moov) assente: potrebbe non essere riproducibile");
}

TEST_F(ISOCarver, TheWalkStopsAfterOneHundredThousandBoxes) {
    // ftyp, then media data and tiny free boxes up to the bound: the index right behind it is never reached.
    const auto media = [](int freeBoxes) {
        ByteBuilder b;
        // The empty "mdat" makes the chain count as a file even when the index is out of reach. It
        // also takes one place in the count of boxes, while ftyp takes none.
        b.bytes(ftyp()).bytes(box("mdat", 0));
        for (int i = 0; i < freeBoxes; ++i) b.bytes(box("free", 0));
        b.bytes(box("moov", 0)).fill(16, 0xEE);
        return b.build();
    };
    // One "mdat", 99,998 free boxes and the "moov" make exactly 100,000 boxes of 8 bytes, so the
    // file ends at 20 + 800,000 = 800,020.
    const auto within = carve(media(99'998));  // the index is the 100,000th box
    ASSERT_TRUE(within);
    EXPECT_EQ(within->file.size, 20 + 8 * 100'000);
    EXPECT_FALSE(within->layout->needsMoov);

    // One more free box pushes the "moov" to place 100,001. The walk has then used up its count on
    // "mdat" and the free boxes, so the size is again 800,020, but the index goes unseen and is
    // reported as missing.
    const auto beyond = carve(media(99'999));
    ASSERT_TRUE(beyond);
    EXPECT_EQ(beyond->file.size, 20 + 8 * 100'000);
    EXPECT_TRUE(beyond->layout->needsMoov);
    EXPECT_EQ(beyond->file.detail, kMissing);
}

TEST_F(ISOCarver, CarvedAtAnySectorOfTheMedia) {
    Bytes media(4096, 0x11);
    // An empty "wide" box stands between ftyp and the media data, so the walk has to pass it. The
    // file is 20 + 8 + 3008 + 208 = 3244 bytes long.
    const Bytes file = join({ftyp("qt  ", 20), box("wide", 0), box("mdat", 3000), box("moov", 200)});
    media.insert(media.end(), file.begin(), file.end());
    media.resize(media.size() + 1000, 0xEE);
    const auto reader = testing::readerOver(media);
    const auto found = carveISO(*reader, 4096);
    ASSERT_TRUE(found);
    // The offset is the position on the media, not one relative to the file. Reading at 0 finds
    // only the 0x11 filler and gives nothing.
    EXPECT_EQ(found->offset, 4096);
    EXPECT_EQ(found->size, static_cast<std::int64_t>(file.size()));
    EXPECT_EQ(found->ext, "mov");
    EXPECT_FALSE(carveISO(*reader, 0));
}

TEST_F(ISOCarver, FilesMadeByRealTools) {
    testing::ISOFileMaker maker;
    // Without the external tools the test is skipped, not failed, and the files built by hand
    // above remain the coverage.
    if (const auto missing = maker.missingTool()) GTEST_SKIP() << *missing << " is not installed";
    for (const testing::ISOFile& f : maker.makeAll()) {
        SCOPED_TRACE(f.name);
        ASSERT_GT(f.bytes.size(), 100u);
        // Each file is placed at byte 512, with foreign bytes on both sides, so that a correct
        // size can only come from its boxes and not from the media end.
        Bytes media(512, 0x13);
        media.insert(media.end(), f.bytes.begin(), f.bytes.end());
        media.resize(media.size() + 4096, 0xEE);
        const auto found = carve(media, 512);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->file.size, static_cast<std::int64_t>(f.bytes.size()));
        EXPECT_EQ(found->file.ext, f.ext);
        EXPECT_EQ(found->file.detail, "");
        EXPECT_FALSE(found->file.truncated || found->file.sizeEstimated);
        ASSERT_EQ(found->layout.has_value(), f.video);
        // Files that are not videos have no layout, so the checks below would dereference an empty
        // value.
        if (!f.video) continue;
        ASSERT_TRUE(found->layout->moovOffset && found->layout->mdatOffset);
        // The tools write the index either before or after the media data, and comparing the two
        // offsets tells which order was found.
        EXPECT_EQ(*found->layout->moovOffset < *found->layout->mdatOffset, f.indexFirst);
        EXPECT_FALSE(found->layout->needsMoov);
    }
}

// ---------------------------------------------------------------------------------------------
// Layouts and detached-index phases

TEST(ISOLayouts, EachPhaseIsRecordedOnceInTheOrderFound) {
    MP4Layouts layouts;
    std::vector<int> phases;
    const MP4Layout needs{std::nullopt, 0, 20, 1300, true};     // ends at 1300: phase 276
    const MP4Layout complete{20, 100, 120, 1300, false};        // no phase
    const MP4Layout other{std::nullopt, 0, 28, 8 * 512, true};  // phase 0
    recordLayout(layouts, phases, 0, needs);
    recordLayout(layouts, phases, 4096, complete);
    recordLayout(layouts, phases, 8192, needs);  // the same phase again
    recordLayout(layouts, phases, 16384, other);
    EXPECT_EQ(phases, (std::vector<int>{276, 0}));
    // The layouts are keyed by file offset, so all four calls leave an entry although only two
    // phases exist.
    EXPECT_EQ(layouts.size(), 4u);
    EXPECT_EQ(layouts.at(4096), complete);

    // The entry at 4096 changes from complete to needing an index, but its phase 276 is already
    // listed, so the list stays as it was.
    recordLayout(layouts, phases, 4096, needs);  // a later walk replaces the entry
    EXPECT_EQ(layouts.at(4096), needs);
    EXPECT_EQ(phases, (std::vector<int>{276, 0}));
}

// ---------------------------------------------------------------------------------------------
// Detached index probe

// Box size, type, then the first child's size and type.
Bytes probeBox(std::uint32_t size, const char* type, const char* child) {
    // Only 16 bytes are built, however large `size` claims the box to be. The probe has to decide
    // from this head alone, without the body being there to check.
    return ByteBuilder().be32(size).text(type).be32(108).text(child).build();
}

TEST(DetachedMoov, SizeAndFirstChildDecide) {
    struct Case {
        std::uint32_t size;
        const char* type;
        const char* child;
        bool want;
    };
    // Both size limits are inclusive and tested one step apart: 32 passes and 31 fails, 268435456
    // (256 MiB) passes and 268435457 fails. The other rows vary one type at a time, so each
    // refusal has a single cause.
    const Case cases[] = {
        {5000, "moov", "mvhd", true},      {5000, "moov", "trak", true},
        {5000, "moov", "udta", true},      {5000, "moov", "meta", true},
        {5000, "moov", "iods", true},      {5000, "moov", "free", false},  // not a movie box's first child
        {5000, "mdat", "mvhd", false},     {5000, "MOOV", "mvhd", false},  // types are case-sensitive
        {32, "moov", "mvhd", true},        {31, "moov", "mvhd", false},    // smallest believable box
        {268435456, "moov", "mvhd", true}, {268435457, "moov", "mvhd", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.size << " " << c.type << " " << c.child);
        EXPECT_EQ(looksLikeDetachedMoov(probeBox(c.size, c.type, c.child)), c.want);
    }
}

TEST(DetachedMoov, ShortHeadIsRefused) {
    const auto whole = probeBox(5000, "moov", "mvhd");
    EXPECT_TRUE(looksLikeDetachedMoov(whole));
    // The span is cut one byte below the required length while its size and box type stay valid,
    // so length alone causes the refusal. An empty span must be refused in the same way, without
    // being read.
    EXPECT_FALSE(looksLikeDetachedMoov(ByteSpan(whole).first(kMoovProbeBytes - 1)));
    EXPECT_FALSE(looksLikeDetachedMoov({}));
}

}  // namespace
}  // namespace tessora::Carvers
