#include "carvers/riff.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/l10n.h"
#include "support/byte_builder.h"
#include "support/fixture_tool.h"
#include "support/memory_media.h"
#include "support/test_files.h"

namespace tessora {
namespace {

namespace fs = std::filesystem;
using testing::ByteBuilder;
using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------------------------------------
// Fixtures

/// A chunk: identifier, little-endian size, body, and the pad byte that keeps chunks at even offsets.
Bytes chunk(std::string_view id, const Bytes& body) {
    ByteBuilder b;
    // The size field holds the body length without the pad byte: a body of 333 bytes declares 333
    // but takes 8 + 333 + 1 = 342 bytes. Code that steps from chunk to chunk has to add the pad
    // itself.
    b.text(id).le32(static_cast<std::uint32_t>(body.size())).bytes(body);
    if (body.size() % 2 != 0) b.u8(0);
    return b.build();
}

/// A RIFF part: "RIFF", size of what follows the size field, form type, content.
Bytes riffPart(std::string_view form, const Bytes& content) {
    // The declared size leaves out the identifier and the size field, so a part is always 8 bytes
    // longer than it declares.
    return ByteBuilder()
        .text("RIFF")
        .le32(static_cast<std::uint32_t>(4 + content.size()))
        .text(form)
        .bytes(content)
        .build();
}

/// A LIST chunk of the given type holding `content`.
Bytes list(std::string_view type, const Bytes& content) {
    return ByteBuilder()
        .text("LIST")
        .le32(static_cast<std::uint32_t>(4 + content.size()))
        .text(type)
        .bytes(content)
        .build();
}

/// The main AVI header (avih): 56 bytes of fields.
Bytes avih(std::uint32_t microsecondsPerFrame, std::uint32_t totalFrames, std::uint32_t width, std::uint32_t height) {
    ByteBuilder b;
    b.le32(microsecondsPerFrame)  // dwMicroSecPerFrame (file offset 32)
        .le32(0)                  // dwMaxBytesPerSec
        .le32(0)                  // dwPaddingGranularity
        .le32(0x10)               // dwFlags: has index
        .le32(totalFrames)        // dwTotalFrames (file offset 48)
        .le32(0)                  // dwInitialFrames
        .le32(1)                  // dwStreams
        .le32(0)                  // dwSuggestedBufferSize
        .le32(width)              // dwWidth (file offset 64)
        .le32(height)             // dwHeight (file offset 68)
        .fill(16, 0);             // dwReserved[4]
    return chunk("avih", b.build());
}

/// An AVI: header list with the main header, a movi list of `frames` small video chunks, an index.
Bytes avi(std::uint32_t microsecondsPerFrame, std::uint32_t totalFrames, std::uint32_t width, std::uint32_t height,
          int frames = 3) {
    // With 3 frames the file is 312 bytes: 12 for the RIFF header, 88 for hdrl, 12 + 3 * 48 for
    // movi and 8 + 48 for idx1. The frame bodies have an even length, so no pad bytes enter this
    // sum.
    Bytes movi;
    for (int i = 0; i < frames; ++i) {
        const Bytes frame = chunk("00dc", Bytes(40, std::uint8_t(i + 1)));
        movi.insert(movi.end(), frame.begin(), frame.end());
    }
    ByteBuilder content;
    content.bytes(list("hdrl", avih(microsecondsPerFrame, totalFrames, width, height)))
        .bytes(list("movi", movi))
        .bytes(chunk("idx1", Bytes(16 * static_cast<std::size_t>(frames), 0)));
    return riffPart("AVI ", content.build());
}

Bytes wav(std::size_t samples) {
    // The file takes 44 + 2 * samples bytes and plays 16000 bytes a second. 1000 samples last
    // 0.125 s, too short for a duration in the description, while 4000 last exactly half a second
    // and show as "1 s".
    ByteBuilder fmt;
    fmt.le16(1).le16(1).le32(8000).le32(16000).le16(2).le16(16);  // PCM, mono, 8 kHz, 16 bit
    return riffPart(
        "WAVE", ByteBuilder().bytes(chunk("fmt ", fmt.build())).bytes(chunk("data", Bytes(samples * 2, 0x40))).build());
}

// The 0x2F filler opens with the lossless signature, but the version bits that follow read 0x2F >>
// 5 = 1 instead of 0. These files therefore give no picture size, and tests that use them expect
// an empty description.
Bytes webp(std::size_t payload) { return riffPart("WEBP", chunk("VP8L", Bytes(payload, 0x2F))); }

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

Bytes withTail(Bytes bytes, std::size_t tail = 600, std::uint8_t value = 0xAB) {
    // The tail makes the media longer than the file, so a carver that took the media end for the
    // file end would report a wrong size. Its default bytes spell neither a chunk nor a RIFF
    // header.
    bytes.resize(bytes.size() + tail, value);
    return bytes;
}

std::optional<CarvedFile> carve(const Bytes& media, std::int64_t offset = 0) {
    auto reader = testing::readerOver(media);
    return Carvers::riff(*reader, offset);
}

std::int64_t sizeOf(const Bytes& bytes) { return static_cast<std::int64_t>(bytes.size()); }

void setLE32(Bytes& bytes, std::size_t at, std::uint32_t value) {
    // Writes the low byte first, over four bytes that must already exist. Tests use it at 4 for
    // the RIFF size and at 16 for the size of the first list, leaving the rest of the file as
    // built.
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The language override outlives a test. It is reset before each test for the English texts
// expected here, and again afterwards so that an Italian case does not leak into other tests of
// the same program.
class RIFFCarver : public ::testing::Test {
protected:
    void SetUp() override { L10n::overrideLanguage(false); }
    void TearDown() override { L10n::overrideLanguage(false); }
};

// ---------------------------------------------------------------------------------------------
// The three forms

TEST_F(RIFFCarver, EachFormTakesItsSizeFromTheHeaderInBothLanguages) {
    struct Case {
        const char* name;
        Bytes file;
        const char* ext;
        const char* english;
        const char* italian;
        const char* detail;
        std::int64_t declaredFrames;
    };
    // For the AVI, 1,000,000 / 40,000 gives 25 fps and 250 frames of 40,000 microseconds last 10
    // s. Only this form declares a frame count; the other two must report 0.
    const Case cases[] = {
        {"avi", avi(40'000, 250, 1280, 720), "avi", "Video AVI", "Video AVI", "1280\u00D7720 \u00B7 25 fps \u00B7 10 s",
         250},
        {"wav", wav(1000), "wav", "Audio WAV", "Audio WAV", "", 0},
        {"webp", webp(300), "webp", "WebP image", "Immagine WebP", "", 0},
    };
    for (const Case& c : cases) {
        for (const bool italian : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (italian ? ", Italian" : ", English"));
            L10n::overrideLanguage(italian);
            const auto found = carve(withTail(c.file));
            ASSERT_TRUE(found);
            EXPECT_EQ(found->offset, 0);
            EXPECT_EQ(found->size, sizeOf(c.file));
            EXPECT_EQ(found->ext, c.ext);
            EXPECT_EQ(found->typeLabel, italian ? c.italian : c.english);
            EXPECT_EQ(found->detail, c.detail);
            EXPECT_EQ(found->declaredFrames, c.declaredFrames);
            EXPECT_FALSE(found->sizeEstimated);
            EXPECT_FALSE(found->truncated);
            EXPECT_EQ(found->knownPrefix, 0);
            EXPECT_FALSE(found->extents.has_value());
        }
    }
}

TEST_F(RIFFCarver, OddDeclaredSizeIsTakenAsIsWithoutItsPadByte) {
    // A WebP whose chunk payload is odd: riffSize is odd, the file ends at riffSize + 8.
    Bytes file = ByteBuilder().text("RIFF").le32(4 + 8 + 5).text("WEBP").text("VP8L").le32(5).fill(5, 0x11).build();
    // The chunk is written by hand because chunk() would add a pad byte and riffPart() would count
    // it, declaring 18 instead of 17. The expected end is 17 + 8 = 25, one byte before where a pad
    // byte would lie.
    const auto found = carve(withTail(file));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size, 4 + 8 + 5 + 8);
}

TEST_F(RIFFCarver, DeepInTheMediaPastTheFirstWindow) {
    Bytes media(5 * 1024 * 1024, 0x5A);
    const Bytes file = avi(20'000, 100, 640, 480, 8);
    // The file starts 1536 bytes past 4 MiB. The list, the main header and the size must all be
    // read relative to this offset; 100 frames of 20,000 microseconds then give 50 fps and 2 s.
    const std::int64_t at = 4 * 1024 * 1024 + 3 * 512;
    testing::place(media, at, file);
    const auto found = carve(media, at);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->offset, at);
    EXPECT_EQ(found->size, sizeOf(file));
    EXPECT_EQ(found->detail, "640\u00D7480 \u00B7 50 fps \u00B7 2 s");
}

// ---------------------------------------------------------------------------------------------
// The AVI description

TEST_F(RIFFCarver, AVIDetailFromTheMainHeader) {
    struct Case {
        std::uint32_t microseconds, frames, width, height;
        const char* detail;
    };
    // Picture size, frame rate and duration are judged separately, so a bad width or height drops
    // the size and keeps the rest. Both sides must lie between 1 and 19,999. The rate is rounded:
    // 1,000,000 / 33,367 is 29.97 and shows as 30. A duration appears from one full second on and
    // stays in seconds even at 60. The last product, 1.6 * 10^19, fits 64 bits only when unsigned.
    const Case cases[] = {
        {40'000, 250, 1280, 720, "1280\u00D7720 \u00B7 25 fps \u00B7 10 s"},
        {0, 250, 1280, 720, "1280\u00D7720"},                             // no frame rate, so no duration either
        {33'367, 10, 640, 480, "640\u00D7480 \u00B7 30 fps"},             // 0.33 s: too short to mention
        {40'000, 25, 640, 480, "640\u00D7480 \u00B7 25 fps \u00B7 1 s"},  // exactly one second
        {40'000, 24, 640, 480, "640\u00D7480 \u00B7 25 fps"},             // 0.96 s
        {33'366, 1800, 1920, 1080, "1920\u00D71080 \u00B7 30 fps \u00B7 60 s"},
        {1'000'000, 3, 19'999, 19'999, "19999\u00D719999 \u00B7 1 fps \u00B7 3 s"},
        {40'000, 250, 20'000, 720, "25 fps \u00B7 10 s"},   // width out of range
        {40'000, 250, 1280, 20'000, "25 fps \u00B7 10 s"},  // height out of range
        {40'000, 250, 0, 720, "25 fps \u00B7 10 s"},
        {40'000, 250, 1280, 0, "25 fps \u00B7 10 s"},
        {0, 0, 0, 0, ""},
        // The duration comes from the 64-bit product: 32-bit arithmetic would wrap it.
        {4'000'000'000u, 4'000'000'000u, 2, 2, "2\u00D72 \u00B7 0 fps \u00B7 16000000000000 s"},
    };
    for (const Case& c : cases) {
        const auto found = carve(withTail(avi(c.microseconds, c.frames, c.width, c.height)));
        ASSERT_TRUE(found) << c.detail;
        EXPECT_EQ(found->detail, c.detail);
        // The frame count is reported as it stands in the header, even when the frame rate is 0
        // and no duration can be shown. 4,000,000,000 must come back positive, which a signed
        // 32-bit field could not hold.
        EXPECT_EQ(found->declaredFrames, static_cast<std::int64_t>(c.frames)) << c.detail;
    }
}

TEST_F(RIFFCarver, AVIWithoutItsMainHeaderHasNoDetail) {
    const Bytes good = avi(40'000, 250, 1280, 720);
    struct Case {
        const char* name;
        std::size_t at;
        const char* replacement;
    };
    // The identifiers lie at fixed places: the first chunk at 12, its list type at 20 and the
    // first chunk inside the list at 24. Swapping four bytes for four leaves the sizes intact, so
    // the file is still found at full length and only the description and the frame count are
    // lost.
    const Case cases[] = {
        {"no LIST at 12", 12, "JUNK"},
        {"list is not hdrl", 20, "INFO"},
        {"first chunk is not avih", 24, "strh"},
    };
    for (const Case& c : cases) {
        Bytes file = good;
        std::copy(c.replacement, c.replacement + 4, file.begin() + static_cast<std::ptrdiff_t>(c.at));
        const auto found = carve(withTail(file));
        ASSERT_TRUE(found) << c.name;
        EXPECT_EQ(found->size, sizeOf(file)) << c.name;
        EXPECT_EQ(found->detail, "") << c.name;
        EXPECT_EQ(found->declaredFrames, 0) << c.name;
    }

    // The header fields reach byte 71: a media that ends before them gives no description, and a
    // media that just holds them does.
    Bytes head(good.begin(), good.begin() + 72);
    setLE32(head, 4, 100);  // declares more than the media holds
    // 71 bytes lack the last byte of the height, which occupies bytes 68 to 71. The description is
    // then dropped as a whole, although the frame rate and the width would still be readable.
    const auto cut = carve(Bytes(head.begin(), head.begin() + 71));
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->detail, "truncated");
    EXPECT_EQ(cut->declaredFrames, 0);
    const auto whole = carve(head);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->detail, "1280\u00D7720 \u00B7 25 fps \u00B7 10 s \u00B7 truncated");
    EXPECT_EQ(whole->declaredFrames, 250);
}

// ---------------------------------------------------------------------------------------------
// WebP and WAV descriptions

TEST_F(RIFFCarver, WebPCanvasSizeFromItsFirstChunk) {
    // Lossy: frame tag (bit 0 clear for a key frame), start code 9D 01 2A, 14-bit width and height
    // whose top two bits are a scaling hint.
    auto vp8 = [](std::uint8_t tag, std::uint8_t code, std::uint16_t width, std::uint16_t height) {
        // The payload starts at byte 20 of the file, so the start code lies at 23 and the two
        // sizes at 26 and 28. A header that can be read therefore needs the first 30 bytes.
        return riffPart("WEBP", chunk("VP8 ", ByteBuilder()
                                                  .u8(tag)
                                                  .u8(0)
                                                  .u8(0)
                                                  .u8(code)
                                                  .u8(0x01)
                                                  .u8(0x2A)
                                                  .le16(width)
                                                  .le16(height)
                                                  .fill(40, 0x33)
                                                  .build()));
    };
    // Lossless: signature 2F, then width - 1 and height - 1 in 14 bits each, alpha bit, 3-bit version.
    auto vp8l = [](std::uint8_t signature, std::uint32_t width, std::uint32_t height, std::uint32_t version) {
        // The width takes bits 0 to 13, the height bits 14 to 27, and the version starts at bit
        // 29. For 65 x 47 the word is 64 + 46 * 16384 = 753728. The largest side, 16384, is stored
        // as 16383, which fills its 14 bits without touching the neighbouring field.
        const std::uint32_t bits = (width - 1) | ((height - 1) << 14) | (version << 29);
        return riffPart("WEBP", chunk("VP8L", ByteBuilder().u8(signature).le32(bits).fill(40, 0x44).build()));
    };
    // Extended: flags, 3 reserved bytes, 24-bit canvas width - 1 and height - 1, then the image chunks.
    auto vp8x = [](std::uint32_t size, std::uint32_t width, std::uint32_t height) {
        ByteBuilder body;
        body.u8(0x10).fill(3, 0);
        // Each side is stored minus one, low byte first: 300 becomes 299 = 0x12B and is written as
        // 2B 01 00. The largest side, 16,777,216, becomes FF FF FF.
        for (const std::uint32_t v : {width - 1, height - 1})
            body.u8(std::uint8_t(v)).u8(std::uint8_t(v >> 8)).u8(std::uint8_t(v >> 16));
        // The size is a parameter of its own so that a case can declare 8 while the 10 bytes of
        // the body are still present. The carver must go by the declared size and not read the
        // canvas from bytes outside the chunk.
        Bytes head = ByteBuilder().text("VP8X").le32(size).bytes(body.build()).build();
        return riffPart("WEBP", concat({head, chunk("ALPH", Bytes(20, 1))}));
    };
    struct Case {
        const char* name;
        Bytes file;
        const char* detail;
    };
    // In the scaling case the width field is 0xFFFF, and only its low 14 bits, 16383, are the
    // width; 0x4001 likewise gives a height of 1. An unreadable picture header empties the
    // description but never rejects the file, and the size still comes from the RIFF header.
    const Case cases[] = {
        {"lossy", vp8(0x50, 0x9D, 640, 480), "640\u00D7480"},
        {"lossy, scaling bits set", vp8(0x50, 0x9D, 0xC000 | 16383, 0x4000 | 1), "16383\u00D71"},
        {"lossy inter frame", vp8(0x51, 0x9D, 640, 480), ""},
        {"lossy without start code", vp8(0x50, 0x9C, 640, 480), ""},
        {"lossy of width 0", vp8(0x50, 0x9D, 0, 480), ""},
        {"lossless", vp8l(0x2F, 65, 47, 0), "65\u00D747"},
        {"lossless, largest", vp8l(0x2F, 16384, 16384, 0), "16384\u00D716384"},
        {"lossless without signature", vp8l(0x2E, 65, 47, 0), ""},
        {"lossless of version 1", vp8l(0x2F, 65, 47, 1), ""},
        {"extended", vp8x(10, 300, 200), "300\u00D7200"},
        {"extended, 24-bit sizes", vp8x(10, 16'777'216, 70'000), "16777216\u00D770000"},
        {"extended header too short", vp8x(8, 300, 200), ""},
        {"another first chunk", riffPart("WEBP", chunk("ALPH", Bytes(40, 0x2F))), ""},
    };
    for (const Case& c : cases) {
        const auto found = carve(withTail(c.file));
        ASSERT_TRUE(found) << c.name;
        EXPECT_EQ(found->size, sizeOf(c.file)) << c.name;
        EXPECT_EQ(found->detail, c.detail) << c.name;
    }

    // The header is read from the media even when the file runs past its end.
    const Bytes picture = vp8(0x50, 0x9D, 640, 480);
    // 40 bytes hold the sizes, which end at byte 29, so the description survives the cut. The
    // 29-byte media below misses just the high byte of the height and shows only the truncation
    // note.
    const auto cut = carve(Bytes(picture.begin(), picture.begin() + 40));
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->detail, "640\u00D7480 \u00B7 truncated");
    EXPECT_EQ(carve(Bytes(picture.begin(), picture.begin() + 29))->detail, "truncated");
}

/// A WAV with a "fmt " chunk of the given byte rate and a data chunk declaring `dataSize` bytes, of
/// which `present` are there; `before` goes between the two.
Bytes wavWith(std::uint32_t byteRate, std::uint32_t dataSize, std::size_t present, const Bytes& before = {}) {
    ByteBuilder fmt;
    fmt.le16(1).le16(2).le32(44'100).le32(byteRate).le16(4).le16(16);  // PCM, stereo, 44.1 kHz, 16 bit
    // dataSize goes into the data header unchecked, while riffPart() counts the bytes that are
    // really there. The two can so disagree, which the overstated and the cut file below rely on.
    const Bytes data = ByteBuilder().text("data").le32(dataSize).fill(present, 0x40).build();
    return riffPart("WAVE", concat({chunk("fmt ", fmt.build()), before, data}));
}

TEST_F(RIFFCarver, WAVDurationFromItsDataAndByteRate) {
    const Bytes info = list("INFO", chunk("INAM", Bytes(9, 'n')));  // odd body: a pad byte follows
    // Ten bytes end in the middle of the byte rate, which takes bytes 8 to 11 of the fmt body.
    const Bytes emptyFmt = riffPart(
        "WAVE", concat({chunk("fmt ", Bytes(10, 0)), ByteBuilder().text("data").le32(4000).fill(4000, 1).build()}));
    // Read without regard to order, this file would give 4000 / 2000 = 2 s. The expected empty
    // description fixes the rule that fmt has to come before data.
    const Bytes dataFirst = riffPart(
        "WAVE", concat({ByteBuilder().text("data").le32(4000).fill(4000, 1).build(),
                        chunk("fmt ", ByteBuilder().le16(1).le16(1).le32(8000).le32(2000).le16(2).le16(16).build())}));
    struct Case {
        const char* name;
        Bytes file;
        const char* detail;
    };
    // The duration is data size over byte rate, rounded to the nearest second: 187.4 gives 187,
    // shown as 3 min 7 s, 0.5 gives 1 and 0.499 gives 0, which is left out. A fact chunk with
    // samples takes precedence, so 90 s wins over the 5 s of the data. One with 0 samples or fewer
    // than 4 bytes is passed over. The 3-byte one also has a pad byte, which must be stepped over
    // to find the data chunk.
    const Case cases[] = {
        {"42 seconds", wavWith(1000, 42'000, 42'000), "42 s"},
        {"a minute", wavWith(1000, 60'000, 60'000), "1 min 0 s"},
        {"187.4 seconds", wavWith(1000, 187'400, 187'400), "3 min 7 s"},
        {"half a second", wavWith(1000, 500, 500), "1 s"},
        {"less than half a second", wavWith(1000, 499, 499), ""},
        {"information list before the data", wavWith(1000, 5'000, 5'000, info), "5 s"},
        {"byte rate 0", wavWith(0, 5'000, 5'000), ""},
        {"fmt chunk too short", emptyFmt, ""},
        {"data before fmt", dataFirst, ""},
        {"no data chunk", riffPart("WAVE", chunk("fmt ", Bytes(16, 1))), ""},
        // Compressed audio: the sample count of the fact chunk over the sample rate of 44,100 Hz.
        {"fact chunk", wavWith(1000, 5'000, 5'000, chunk("fact", ByteBuilder().le32(44'100 * 90).build())),
         "1 min 30 s"},
        {"fact chunk, byte rate 0", wavWith(0, 5'000, 5'000, chunk("fact", ByteBuilder().le32(22'050).build())), "1 s"},
        {"fact chunk of 0 samples", wavWith(1000, 5'000, 5'000, chunk("fact", ByteBuilder().le32(0).build())), "5 s"},
        {"fact chunk too short", wavWith(1000, 5'000, 5'000, chunk("fact", Bytes(3, 9))), "5 s"},
    };
    for (const Case& c : cases) {
        const auto found = carve(withTail(c.file));
        ASSERT_TRUE(found) << c.name;
        EXPECT_EQ(found->ext, "wav") << c.name;
        EXPECT_EQ(found->detail, c.detail) << c.name;
    }

    // A data size past the RIFF size counts only the audio the RIFF size holds.
    Bytes overstated = wavWith(1000, 90'000, 7'000);
    // The RIFF size of 7036 ends the file at byte 7044 and the audio starts at 44, leaving 7000
    // bytes or 7 s. Neither the declared 90,000 nor the 600 bytes of tail may count.
    const auto found = carve(withTail(overstated));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size, sizeOf(overstated));
    EXPECT_EQ(found->detail, "7 s");

    // A file cut by the media end keeps the duration its header declares.
    Bytes hour = wavWith(176'400, 635'040'000, 100);  // an hour of CD audio
    // riffPart() counted only the 100 bytes present, and the duration would be limited to them as
    // in the case above. With the RIFF size raised to cover the data, 635,040,000 / 176,400 gives
    // 3600 s.
    setLE32(hour, 4, 4 + 24 + 8 + 635'040'000);
    const auto cut = carve(hour);
    ASSERT_TRUE(cut);
    EXPECT_TRUE(cut->truncated);
    EXPECT_EQ(cut->detail, "60 min 0 s \u00B7 truncated");
}

// ---------------------------------------------------------------------------------------------
// Headers never finalised

TEST_F(RIFFCarver, UnfinalizedHeaderGivesAnOpenEndedEstimate) {
    for (const char* form : {"AVI ", "WAVE", "WEBP"}) {
        // 0xFFFFFFFF is what a writer that cannot seek back (a pipe) leaves.
        for (const std::uint32_t riffSize : {0u, 4u, 11u, 0xFFFF'FFFFu}) {
            SCOPED_TRACE(std::string(form) + std::to_string(riffSize));
            const bool isAVI = form == std::string_view("AVI ");
            // The WEBP round reuses the WAV body under another form. Its first chunk is "fmt ", so
            // there is no canvas size to show and the description is the estimate note alone, as
            // for WAV.
            Bytes file = isAVI ? avi(40'000, 250, 1280, 720) : wav(100);
            std::copy(form, form + 4, file.begin() + 8);
            setLE32(file, 4, riffSize);
            const auto found = carve(withTail(file));
            ASSERT_TRUE(found);
            EXPECT_EQ(found->size, 0);
            EXPECT_TRUE(found->sizeEstimated);
            EXPECT_FALSE(found->truncated);
            // An AVI's chunks are followed up to the last one, its 56-byte index here.
            EXPECT_EQ(found->knownPrefix, isAVI ? sizeOf(file) - 56 : 0);
            // An intact AVI header still gives the picture size and frame rate, but its frame count
            // and duration are the placeholders of a recording that was never closed.
            EXPECT_EQ(found->detail, isAVI ? "1280\u00D7720 \u00B7 25 fps \u00B7 estimated size (file not finalized)"
                                           : "estimated size (file not finalized)");
            // The counter's verdict must not compare against the header's frame count.
            EXPECT_EQ(found->declaredFrames, 0);
        }
    }

    Bytes headless = avi(40'000, 250, 1280, 720);
    // With the RIFF size at 0 and the first list renamed, neither the size nor the picture data
    // can be read from the header. The file is still accepted, and the note stands alone without a
    // separator.
    setLE32(headless, 4, 0);
    std::copy_n("JUNK", 4, headless.begin() + 12);
    EXPECT_EQ(carve(withTail(headless))->detail, "estimated size (file not finalized)");

    // A WebP's first chunk gives its canvas size whatever its RIFF size says.
    const Bytes picture =
        riffPart("WEBP", chunk("VP8X", ByteBuilder().u8(0x10).fill(3, 0).bytes({0x2B, 0x01, 0, 0xC7, 0, 0}).build()));
    Bytes unsized = withTail(picture);
    // The size is overwritten after the tail is added, so only the RIFF header is a placeholder
    // and the VP8X chunk stays readable. Its fields 0x12B and 0xC7 are 299 and 199, hence 300 x
    // 200.
    setLE32(unsized, 4, 0xFFFF'FFFFu);
    EXPECT_EQ(carve(unsized)->detail, "300\u00D7200 \u00B7 estimated size (file not finalized)");

    Bytes file = wav(100);
    setLE32(file, 4, 0);
    L10n::overrideLanguage(true);
    EXPECT_EQ(carve(withTail(file))->detail, "dimensione stimata (file non finalizzato)");
}

// An AVI written to a pipe or cut off by the camera: every size is a placeholder (0xFFFFFFFF or 0).
Bytes unfinalizedAVIHead(std::uint32_t placeholder) {
    // The head is 112 bytes long: 12 for RIFF, 88 for the hdrl list and 12 for the movi list
    // header. hdrl keeps its true size, so a walk can step over it, while movi has no usable size
    // and has to be entered.
    return ByteBuilder()
        .text("RIFF")
        .le32(placeholder)
        .text("AVI ")
        .bytes(list("hdrl", avih(40'000, 0, 320, 240)))
        .text("LIST")
        .le32(placeholder)
        .text("movi")
        .build();
}

TEST_F(RIFFCarver, UnfinalizedAVIKnownPrefixEndsBeforeItsLastChunk) {
    // The known prefix is the start of the last chunk recognised, not its end. The frames take
    // 1008 and 342 bytes, so after three of them the third starts at 112 + 1350 = 1462.
    const Bytes head = unfinalizedAVIHead(0xFFFF'FFFFu);
    const Bytes frame = chunk("00dc", Bytes(1000, 0x11));
    const Bytes oddFrame = chunk("00dc", Bytes(333, 0x12));  // and its pad byte
    const Bytes audio = chunk("01wb", Bytes(200, 0x13));
    const std::int64_t headerEnd = sizeOf(head);
    const std::int64_t hdrlAt = 12;
    struct Case {
        const char* name;
        Bytes body;         // what follows the head
        std::int64_t last;  // start of the last chunk, from the start of the body
    };
    const Bytes threeFrames = concat({frame, oddFrame, frame});
    const std::int64_t thirdAt = sizeOf(frame) + sizeOf(oddFrame);
    // Zeros, a photo, an upper-case identifier or a RIFF part of another form end the walk. An
    // AVIX part is entered through its 12-byte RIFF and 12-byte movi headers, whose sizes are
    // placeholders; that is the 24 in the sum. A chunk whose body runs past the media end still
    // counts as the last one, but a 3-byte piece of a header does not. With nothing recognised
    // after movi, the movi list itself is last, 12 bytes before the end of the head.
    const Case cases[] = {
        {"frames, then zeros", concat({threeFrames, Bytes(2048, 0)}), thirdAt},
        {"frames, then another RIFF file", concat({threeFrames, wav(100)}), thirdAt},
        {"frames, then a photo", concat({threeFrames, Bytes{0xFF, 0xD8, 0xFF, 0xE0}, Bytes(600, 0x20)}), thirdAt},
        {"frames, then an upper-case id", concat({threeFrames, chunk("00DC", Bytes(10, 1)), Bytes(64, 0)}), thirdAt},
        {"audio, padding, index chunks and rec lists",
         concat({frame, audio, chunk("JUNK", Bytes(12, 0)), chunk("ix00", Bytes(24, 0)), list("rec ", frame),
                 chunk("idx1", Bytes(32, 0)), Bytes(100, 0)}),
         sizeOf(frame) + sizeOf(audio) + 20 + 32 + 12 + sizeOf(frame)},
        {"an AVIX part",
         concat({frame, ByteBuilder().text("RIFF").le32(0xFFFF'FFFFu).text("AVIX").build(),
                 ByteBuilder().text("LIST").le32(0xFFFF'FFFFu).text("movi").build(), frame, frame, Bytes(64, 0)}),
         sizeOf(frame) + 24 + sizeOf(frame)},
        {"a RIFF part of another form", concat({frame, riffPart("AVI ", frame)}), 0},
        {"a chunk running past the media end",
         concat({frame, ByteBuilder().text("00dc").le32(5000).fill(100, 7).build()}), sizeOf(frame)},
        {"a header cut by the media end", concat({frame, frame, ByteBuilder().text("00d").build()}), sizeOf(frame)},
        {"nothing after the movi list", Bytes(600, 0), -12},
    };
    for (const Case& c : cases) {
        const auto found = carve(concat({head, c.body}));
        // The size stays 0 throughout, because a walk that ends at the last known chunk gives a
        // lower bound and not an end.
        ASSERT_TRUE(found) << c.name;
        EXPECT_EQ(found->size, 0) << c.name;
        EXPECT_EQ(found->knownPrefix, headerEnd + c.last) << c.name;
    }

    // A camera that never came back to its header leaves zeros, also in the first list's size.
    EXPECT_EQ(carve(concat({unfinalizedAVIHead(0), threeFrames, Bytes(700, 0)}))->knownPrefix, headerEnd + thirdAt);
    Bytes emptyHeaderList = unfinalizedAVIHead(0);
    // With a zero size in hdrl as well, the walk gets no further than that list. The prefix ends
    // at 12 even though real frames follow.
    setLE32(emptyHeaderList, 16, 0);
    EXPECT_EQ(carve(concat({emptyHeaderList, threeFrames}))->knownPrefix, hdrlAt);
    // The walk begins right after the RIFF header.
    EXPECT_EQ(carve(concat({ByteBuilder().text("RIFF").le32(0).text("AVI ").build(), Bytes(600, 0xEE)}))->knownPrefix,
              0);
}

TEST_F(RIFFCarver, ADeclaredSizeJustBelowTheStreamingPlaceholderIsTruncation) {
    // Declared, not a placeholder: the file is not open-ended. Its chunks run to the media's end.
    Bytes file = wav(100);
    setLE32(file, 4, 0xFFFF'FFFEu);
    setLE32(file, 40, 0xFFFF'FFFEu - 36);  // the data chunk's size, as the header's
    const Bytes media = withTail(file);
    const auto found = carve(media);
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->truncated);
    EXPECT_FALSE(found->sizeEstimated);
    EXPECT_EQ(found->size, sizeOf(media));
}

TEST_F(RIFFCarver, ADeclaredSizePastTheLastChunkEndsWhereTheChunksDo) {
    // One flipped bit in the RIFF size: the part's chunks end before it, where another file or free space
    // begins; the file ends there, whole, and hides nothing behind it.
    const Bytes photo = ByteBuilder().bytes({0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10}).text("JFIF").fill(500, 0x33).build();
    const Bytes movie = ByteBuilder().be32(24).text("ftypisom").fill(500, 0x44).build();
    const Bytes animation =
        riffPart("WEBP", concat({chunk("VP8X", Bytes(10, 0)), chunk("ANIM", Bytes(6, 0)),
                                 chunk("ANMF", Bytes(300, 0x13)), chunk("ANMF", Bytes(301, 0x14))}));
    struct Case {
        const char* name;
        Bytes file;
        std::uint32_t flip;
        Bytes after;
        const char* detail;
    };
    const Case cases[] = {
        {"wav, then a photo", wav(4000), 1u << 20, photo, "1 s"},
        {"wav, then free space", wav(4000), 1u << 13, Bytes(4096, 0), "1 s"},
        {"wav, past the media's end", wav(4000), 1u << 31, Bytes(64, 0), "1 s"},
        {"avi, then a movie", avi(40'000, 250, 1280, 720), 1u << 16, movie, "1280\u00D7720 \u00B7 25 fps \u00B7 10 s"},
        {"avi, then a wav", avi(40'000, 250, 1280, 720), 1u << 24, wav(30), "1280\u00D7720 \u00B7 25 fps \u00B7 10 s"},
        {"webp, then a photo", webp(300), 1u << 12, photo, ""},
        {"animated webp, then zeros", animation, 1u << 14, Bytes(600, 0), "1\u00D71"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes damaged = c.file;
        setLE32(damaged, 4, readLE32(damaged, 4) ^ c.flip);
        ASSERT_GT(readLE32(damaged, 4), readLE32(c.file, 4));
        const auto found = carve(concat({damaged, c.after, Bytes(64 * 1024, 0x5A)}));
        ASSERT_TRUE(found);
        EXPECT_EQ(found->size, sizeOf(c.file));
        EXPECT_FALSE(found->truncated);
        EXPECT_EQ(found->detail, c.detail);
    }
}

TEST_F(RIFFCarver, ADeclaredSizeIsKeptWhenTheChunksDoNotShowItWrong) {
    // The walk of the chunks shortens a part only when it met the form's data and then bytes that are no
    // chunk before the declared end.
    const Bytes fmtOnly = riffPart("WAVE", chunk("fmt ", Bytes(16, 1)));
    const Bytes textAfter = ByteBuilder().text("Plain text follows the file").fill(200, 'x').build();
    struct Case {
        const char* name;
        Bytes file;
        std::uint32_t declared;  // the RIFF size written into the header
        Bytes after;
    };
    const Case cases[] = {
        {"no data chunk before the end of the chunks", fmtOnly, 4000, Bytes(5000, 0)},
        {"a data chunk that runs past the declared end", wav(4000), 1000, Bytes(9000, 0x11)},
        {"chunk-like bytes whose size runs past the declared end", wav(100), 20'000, textAfter},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes damaged = c.file;
        setLE32(damaged, 4, c.declared);
        const Bytes media = concat({damaged, c.after, Bytes(64 * 1024, 0x5A)});
        const auto found = carve(media);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->size, std::int64_t(c.declared) + 8);
    }
}

TEST_F(RIFFCarver, SmallestFinalizedSizeIsTaken) {
    // 12 is the form plus one chunk header with an empty body, and 11 is already treated as never
    // finalised in the test above. The file then ends at 12 + 8 = 20.
    Bytes file = ByteBuilder().text("RIFF").le32(12).text("WAVE").text("data").le32(0).build();
    const auto found = carve(withTail(file));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size, 20);
    EXPECT_FALSE(found->sizeEstimated);
    EXPECT_EQ(found->detail, "");
}

// ---------------------------------------------------------------------------------------------
// OpenDML extension parts

Bytes avix(std::size_t frames, std::uint8_t value) {
    // A part takes 24 + 38 * frames bytes, which is always even, so parts can be joined without
    // pad bytes between them. The fill value has no effect on the layout.
    Bytes movi;
    for (std::size_t i = 0; i < frames; ++i) {
        const Bytes frame = chunk("00dc", Bytes(30, value));
        movi.insert(movi.end(), frame.begin(), frame.end());
    }
    return riffPart("AVIX", list("movi", movi));
}

TEST_F(RIFFCarver, SizeCoversTheAVIXParts) {
    const Bytes first = avi(40'000, 250, 1280, 720);
    const Bytes whole = concat({first, avix(4, 0x21), avix(7, 0x22)});

    struct Case {
        const char* name;
        Bytes after;
    };
    // The chain goes on only where a complete 12-byte RIFF header of form AVIX starts exactly at
    // the end of the previous part. The last case supplies 11 of those bytes, which has to end the
    // chain quietly and not mark the file as truncated.
    const Case cases[] = {
        {"unrelated bytes", Bytes(600, 0xAB)},
        {"a WAV right after", wav(50)},
        {"RIFF of another form", riffPart("AVI ", Bytes(8, 0))},
        {"AVIX one byte late", concat({Bytes(1, 0), avix(2, 0x23)})},
        {"a short read at the media end", ByteBuilder().text("RIFF").le32(100).text("AVI").build()},
    };
    for (const Case& c : cases) {
        const auto found = carve(concat({whole, c.after}));
        ASSERT_TRUE(found) << c.name;
        EXPECT_EQ(found->size, sizeOf(whole)) << c.name;
        EXPECT_FALSE(found->truncated) << c.name;
        // The description still comes from the main header of the first part alone; frames in the
        // AVIX parts add nothing to the 10 s.
        EXPECT_EQ(found->detail, "1280\u00D7720 \u00B7 25 fps \u00B7 10 s") << c.name;
    }

    // A media that ends right after the last part.
    EXPECT_EQ(carve(whole)->size, sizeOf(whole));
}

TEST_F(RIFFCarver, AVIXPartsBehindAFirstPartWithADamagedSizeAreFollowed) {
    Bytes first = avi(40'000, 250, 1280, 720);
    const Bytes chain = concat({first, avix(4, 0x21), avix(7, 0x22)});
    setLE32(first, 4, readLE32(first, 4) ^ (1u << 27));
    const auto found = carve(concat({first, avix(4, 0x21), avix(7, 0x22), Bytes(600, 0xAB)}));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size, sizeOf(chain));
    EXPECT_FALSE(found->truncated);
}

TEST_F(RIFFCarver, AVIXPartsFollowOddSizesThroughTheirPadByte) {
    // First part of odd size: its pad byte sits before the extension.
    Bytes first = ByteBuilder().text("RIFF").le32(4 + 8 + 3).text("AVI ").text("JUNK").le32(3).fill(3, 1).build();
    Bytes oddExtension = ByteBuilder().text("RIFF").le32(4 + 8 + 1).text("AVIX").text("JUNK").le32(1).u8(2).build();
    const Bytes last = avix(1, 0x30);
    // The first part ends at 23, so the next one is looked for at 24. That one ends at 45 and the
    // last starts at 46, giving 108 bytes. Pad bytes between parts belong to the file, whereas one
    // after the final part would not be counted, as the odd-size WebP shows.
    const Bytes media = concat({first, Bytes(1, 0), oddExtension, Bytes(1, 0), last, Bytes(64, 0xAB)});
    const auto found = carve(media);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size, sizeOf(first) + 1 + sizeOf(oddExtension) + 1 + sizeOf(last));
}

TEST_F(RIFFCarver, LongChainsAreFollowedToTheEnd) {
    Bytes media = avi(40'000, 250, 1280, 720);
    // 2000 parts of 62 bytes follow the 312 bytes of the first, 124,312 in all. A limit on the
    // number of parts below that would cut the file short. The cast lets the fill value wrap at
    // 256, which does no harm since the contents are not compared.
    for (int i = 0; i < 2000; ++i) {
        const Bytes part = avix(1, static_cast<std::uint8_t>(i));
        media.insert(media.end(), part.begin(), part.end());
    }
    const auto size = sizeOf(media);
    media.resize(media.size() + 100, 0);
    const auto found = carve(media);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size, size);
}

TEST_F(RIFFCarver, OnlyAVIFollowsTheExtensionChain) {
    // Both files have an even size, so the AVIX part lies exactly where an AVI would pick it up.
    // The form of the first part must decide whether the chain is followed.
    for (const Bytes& file : {wav(100), webp(100)}) {
        const auto found = carve(concat({file, avix(3, 0x44), Bytes(64, 0)}));
        ASSERT_TRUE(found);
        EXPECT_EQ(found->size, sizeOf(file));
    }
}

// ---------------------------------------------------------------------------------------------
// Truncation

TEST_F(RIFFCarver, DeclaredSizePastTheMediaEndIsTruncated) {
    const Bytes file = wav(4000);
    struct Case {
        const char* name;
        Bytes media;
        std::int64_t offset;
        const char* detail;
        bool italian;
    };
    Bytes deep(2048, 0x77);
    testing::place(deep, 1024, Bytes(file.begin(), file.begin() + 500));
    // The media is trimmed to the 500 bytes copied, so it ends inside the file. The expected size
    // is then 1524 - 1024 = 500.
    deep.resize(1024 + 500);
    Bytes aviCut = avi(40'000, 250, 1280, 720, 20);
    // The index of this file takes its last 328 bytes, so the cut of 100 falls there, and the main
    // header and the frames stay complete.
    aviCut.resize(aviCut.size() - 100);
    const Bytes first = avi(40'000, 250, 1280, 720);
    const Bytes picture = webp(300);
    Bytes chainCut = concat({first, avix(5, 0x20)});
    // The first part is whole and only the AVIX part behind it loses 7 bytes. Truncation anywhere
    // along the chain has to mark the file, with its size running to the media end.
    chainCut.resize(chainCut.size() - 7);

    const Case cases[] = {
        // Half a second of audio, as the header declares it, rounds to 1 s.
        {"wav, English", Bytes(file.begin(), file.end() - 1), 0, "1 s \u00B7 truncated", false},
        {"wav, Italian", Bytes(file.begin(), file.end() - 1), 0, "1 s \u00B7 troncato", true},
        {"wav at an offset", deep, 1024, "1 s \u00B7 truncated", false},
        {"webp", Bytes(picture.begin(), picture.begin() + 100), 0, "truncated", false},
        {"avi keeps its description", aviCut, 0, "1280\u00D7720 \u00B7 25 fps \u00B7 10 s \u00B7 truncated", false},
        {"avi, Italian", aviCut, 0, "1280\u00D7720 \u00B7 25 fps \u00B7 10 s \u00B7 troncato", true},
        {"last AVIX part cut", chainCut, 0, "1280\u00D7720 \u00B7 25 fps \u00B7 10 s \u00B7 truncated", false},
    };
    for (const Case& c : cases) {
        L10n::overrideLanguage(c.italian);
        const auto found = carve(c.media, c.offset);
        ASSERT_TRUE(found) << c.name;
        EXPECT_TRUE(found->truncated) << c.name;
        EXPECT_FALSE(found->sizeEstimated) << c.name;
        // A truncated file runs from its offset to the media end, so the offset has to be taken
        // off the media length.
        EXPECT_EQ(found->size, sizeOf(c.media) - c.offset) << c.name;
        EXPECT_EQ(found->detail, c.detail) << c.name;
    }
}

TEST_F(RIFFCarver, FileEndingExactlyAtTheMediaEndIsWhole) {
    const Bytes file = wav(4000);
    // No tail is added here: the declared end equals the media length, and a comparison that
    // treats equality as overrun would report truncation.
    const auto found = carve(file);
    ASSERT_TRUE(found);
    EXPECT_FALSE(found->truncated);
    EXPECT_EQ(found->size, sizeOf(file));
    EXPECT_EQ(found->detail, "1 s");
}

// ---------------------------------------------------------------------------------------------
// Rejections

TEST_F(RIFFCarver, Rejections) {
    const Bytes good = withTail(wav(100));
    struct Case {
        const char* name;
        Bytes media;
        std::int64_t offset;
    };
    // The form is passed as a list of byte values because one case has a NUL in it, where a C
    // string would end. It must hold four bytes, or part of the old form would stay in place.
    auto withForm = [&](std::initializer_list<std::uint8_t> form) {
        Bytes b = good;
        std::copy(form.begin(), form.end(), b.begin() + 8);
        return b;
    };
    auto withSignature = [&](const char* signature) {
        Bytes b = good;
        std::copy(signature, signature + 4, b.begin());
        return b;
    };
    // Each media starts from a valid WAV and changes one thing, so a rejection can be traced to
    // it. The first case and the offset 11 bytes before the end both leave one byte less than the
    // 12 that identifier, size and form need. The offsets past the media and before its start must
    // give no result either.
    const Case cases[] = {
        {"fewer than 12 bytes", Bytes(good.begin(), good.begin() + 11), 0},
        {"form AVI with a NUL", withForm({'A', 'V', 'I', 0}), 0},
        {"form with a control byte", withForm({'W', 'A', 'V', 0x07}), 0},
        {"form with a high byte", withForm({'W', 'E', 'B', 0xD0}), 0},
        {"unknown printable form", withForm({'W', 'A', 'V', 'X'}), 0},
        {"lower-case form", withForm({'a', 'v', 'i', ' '}), 0},
        {"RIFF-like form of another family", withForm({'C', 'D', 'X', 'A'}), 0},
        {"big-endian RIFX", withSignature("RIFX"), 0},
        {"not RIFF at all", withSignature("JUNK"), 0},
        {"offset past the media", good, sizeOf(good) + 512},
        {"offset inside the last 11 bytes", good, sizeOf(good) - 11},
        {"negative offset", good, -512},
    };
    for (const Case& c : cases) EXPECT_FALSE(carve(c.media, c.offset).has_value()) << c.name;
}

// ---------------------------------------------------------------------------------------------
// Files made by real tools

class RealRIFFFiles : public RIFFCarver {
protected:
    /// Places `file` one sector into a media with unrelated bytes on both sides and carves it there.
    static std::optional<CarvedFile> carveInMedia(const Bytes& file) {
        // Being static, this can be called from the capture-free lambdas below. The bytes after
        // the file hold no RIFF header, so an AVI chain stops at the true end.
        Bytes media(512, 0x13);
        media.insert(media.end(), file.begin(), file.end());
        media.resize(media.size() + 4096, 0xEE);
        return carve(media, 512);
    }

    // -nostdin keeps ffmpeg from reading the input of the test run, and -y lets it overwrite an
    // existing file without asking.
    testing::FixtureTool ffmpeg_{"/usr/bin/ffmpeg -nostdin -y", "riff-test"};
    testing::FixtureTool convert_{"/usr/bin/convert", "riff-test"};
};

TEST_F(RealRIFFFiles, FFmpegAVIAndWAV) {
    if (!ffmpeg_.installed()) GTEST_SKIP() << "ffmpeg is not installed";
    struct Case {
        const char* name;
        const char* arguments;
        const char* detail;
        std::int64_t declaredFrames;
    };
    // The lengths are chosen around the rounding and the minute: 59.4 s shows as 59 s and 75 s as
    // 1 min 15 s. The clip of 2 s at 25 fps declares 50 frames.
    const Case cases[] = {
        {"clip.avi", "-f lavfi -i testsrc=size=320x240:rate=25 -t 2 -c:v mjpeg",
         "320\u00D7240 \u00B7 25 fps \u00B7 2 s", 50},
        {"tone.wav", "-f lavfi -i sine -t 1", "1 s", 0},
        {"stereo.wav", "-f lavfi -i sine -ac 2 -ar 48000 -t 59.4", "59 s", 0},
        {"long.wav", "-f lavfi -i sine -ar 8000 -t 75 -metadata title=Long", "1 min 15 s", 0},  // LIST INFO first
        {"float.wav", "-f lavfi -i sine -c:a pcm_f32le -t 3", "3 s", 0},
        // Compressed: ffmpeg writes a nominal byte rate (16,000 here, 11,062 in truth) or none at all.
        {"adpcm.wav", "-f lavfi -i sine -ar 22050 -c:a adpcm_ima_wav -t 4", "4 s", 0},
        {"mp3.wav", "-f lavfi -i sine -ar 22050 -c:a libmp3lame -t 3", "3 s", 0},
    };
    // The name of each case also gives the expected extension, so it must end in the form being
    // tested. ASSERT_TRUE returns from the lambda only, which here keeps found from being
    // dereferenced when it is empty.
    testing::makeEach(ffmpeg_, std::span<const Case>(cases), [](const Case& c, const Bytes& file) {
        const auto found = carveInMedia(file);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->size, sizeOf(file));
        EXPECT_EQ(found->ext, fs::path(c.name).extension().string().substr(1));
        EXPECT_EQ(found->detail, c.detail);
        EXPECT_EQ(found->declaredFrames, c.declaredFrames);
        EXPECT_FALSE(found->truncated);
    });
}

TEST_F(RealRIFFFiles, FFmpegStreamedToAPipeIsOpenEnded) {
    if (!ffmpeg_.installed()) GTEST_SKIP() << "ffmpeg is not installed";
    struct Case {
        const char* name;
        const char* arguments;  // ffmpeg writing to a pipe: a header it cannot go back and finalise
        const char* ext;
        const char* detail;
    };
    const Case cases[] = {
        // The data size is a placeholder too: no duration.
        {"tone.wav", "-f lavfi -i sine -t 1 -f wav pipe:1", "wav", "estimated size (file not finalized)"},
        // The main header is written before the frames and holds the picture size and rate.
        {"clip.avi", "-f lavfi -i testsrc=size=320x240:rate=25 -t 1 -c:v mjpeg -f avi pipe:1", "avi",
         "320\u00D7240 \u00B7 25 fps \u00B7 estimated size (file not finalized)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes file = ffmpeg_.stream(c.arguments, c.name);
        // The checks on the file come before the carver's: the output must not be nearly empty,
        // and its RIFF size must really be the placeholder. Otherwise the expectations below would
        // be testing a finalised file.
        ASSERT_GT(file.size(), 1000u);
        ASSERT_EQ(readLE32(file, 4), 0xFFFF'FFFFu);  // the placeholder, not a size
        const auto found = carveInMedia(file);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->ext, c.ext);
        EXPECT_EQ(found->size, 0);
        EXPECT_TRUE(found->sizeEstimated);
        EXPECT_FALSE(found->truncated);
        EXPECT_EQ(found->declaredFrames, 0);
        EXPECT_EQ(found->detail, c.detail);
    }
}

TEST_F(RealRIFFFiles, ImageMagickWebP) {
    if (!convert_.installed()) GTEST_SKIP() << "ImageMagick is not installed";
    // The shell returns the status of grep, the last command in the pipe, which is 0 only if a
    // WEBP line has a w as the second letter of its mode column. An ImageMagick that can merely
    // read WebP skips the test instead of failing it.
    if (std::system("/usr/bin/convert -list format | grep -Eq '^ *WEBP\\*? +WEBP +.w'") != 0)
        GTEST_SKIP() << "this ImageMagick cannot write WebP";
    struct Case {
        const char* name;
        const char* arguments;
        const char* chunk;  // the first chunk, which holds the canvas size
        const char* detail;
    };
    const Case cases[] = {
        {"lossy.webp", "-size 64x48 plasma:", "VP8 ", "64\u00D748"},
        {"lossless.webp", "-size 65x47 plasma: -define webp:lossless=true", "VP8L", "65\u00D747"},
        {"alpha.webp", "-size 300x200 xc:none -fill '#f008' -draw 'circle 100,100 150,150'", "VP8X", "300\u00D7200"},
    };
    testing::makeEach(convert_, std::span<const Case>(cases), [](const Case& c, const Bytes& file) {
        // The arguments are meant to yield one file for each kind of first chunk. If the encoder
        // chose another kind, the case would no longer test the header it stands for, so it stops
        // here.
        ASSERT_EQ(std::string(file.begin() + 12, file.begin() + 16), c.chunk);
        const auto found = carveInMedia(file);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->size, sizeOf(file));
        EXPECT_EQ(found->ext, "webp");
        EXPECT_EQ(found->typeLabel, "WebP image");
        EXPECT_EQ(found->detail, c.detail);
    });
}

// ---------------------------------------------------------------------------------------------
// Inputs that once broke the carver

}  // namespace
}  // namespace tessora
