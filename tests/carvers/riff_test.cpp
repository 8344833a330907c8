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
    b.text(id).le32(static_cast<std::uint32_t>(body.size())).bytes(body);
    if (body.size() % 2 != 0) b.u8(0);
    return b.build();
}

/// A RIFF part: "RIFF", size of what follows the size field, form type, content.
Bytes riffPart(std::string_view form, const Bytes& content) {
    return ByteBuilder().text("RIFF").le32(static_cast<std::uint32_t>(4 + content.size())).text(form).bytes(content).build();
}

/// A LIST chunk of the given type holding `content`.
Bytes list(std::string_view type, const Bytes& content) {
    return ByteBuilder().text("LIST").le32(static_cast<std::uint32_t>(4 + content.size())).text(type).bytes(content).build();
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
    ByteBuilder fmt;
    fmt.le16(1).le16(1).le32(8000).le32(16000).le16(2).le16(16);  // PCM, mono, 8 kHz, 16 bit
    return riffPart("WAVE", ByteBuilder().bytes(chunk("fmt ", fmt.build())).bytes(chunk("data", Bytes(samples * 2, 0x40))).build());
}

Bytes webp(std::size_t payload) { return riffPart("WEBP", chunk("VP8L", Bytes(payload, 0x2F))); }

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

Bytes withTail(Bytes bytes, std::size_t tail = 600, std::uint8_t value = 0xAB) {
    bytes.resize(bytes.size() + tail, value);
    return bytes;
}

std::optional<CarvedFile> carve(const Bytes& media, std::int64_t offset = 0) {
    auto reader = testing::readerOver(media);
    return Carvers::riff(*reader, offset);
}

std::int64_t sizeOf(const Bytes& bytes) { return static_cast<std::int64_t>(bytes.size()); }

void setLE32(Bytes& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

class RIFFCarver : public ::testing::Test {
protected:
    void SetUp() override { L10n::overrideLanguage(false); }
    void TearDown() override { L10n::overrideLanguage(false); }
};

// ---------------------------------------------------------------------------------------------
// The three forms

TEST_F(RIFFCarver, AVISizeLabelDetailAndDeclaredFrames) {
    const Bytes file = avi(40'000, 250, 1280, 720);
    const auto found = carve(withTail(file));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->offset, 0);
    EXPECT_EQ(found->size, sizeOf(file));
    EXPECT_EQ(found->ext, "avi");
    EXPECT_EQ(found->typeLabel, "Video AVI");
    EXPECT_EQ(found->detail, "1280\u00D7720 \u00B7 25 fps \u00B7 10 s");
    EXPECT_EQ(found->declaredFrames, 250);
    EXPECT_FALSE(found->sizeEstimated);
    EXPECT_FALSE(found->truncated);
    EXPECT_EQ(found->knownPrefix, 0);
    EXPECT_FALSE(found->extents.has_value());

    L10n::overrideLanguage(true);
    const auto italian = carve(withTail(file));
    ASSERT_TRUE(italian);
    EXPECT_EQ(italian->typeLabel, "Video AVI");
    EXPECT_EQ(italian->detail, "1280\u00D7720 \u00B7 25 fps \u00B7 10 s");
}

TEST_F(RIFFCarver, WAVAndWebPTakeTheirSizeFromTheHeader) {
    struct Case {
        const char* name;
        Bytes file;
        const char* ext;
        const char* english;
        const char* italian;
    };
    const Case cases[] = {
        {"wav", wav(1000), "wav", "Audio WAV", "Audio WAV"},
        {"webp", webp(300), "webp", "WebP image", "Immagine WebP"},
    };
    for (const Case& c : cases) {
        for (const bool italian : {false, true}) {
            L10n::overrideLanguage(italian);
            const auto found = carve(withTail(c.file));
            ASSERT_TRUE(found) << c.name;
            EXPECT_EQ(found->size, sizeOf(c.file)) << c.name;
            EXPECT_EQ(found->ext, c.ext) << c.name;
            EXPECT_EQ(found->typeLabel, italian ? c.italian : c.english) << c.name;
            EXPECT_EQ(found->detail, "") << c.name;
            EXPECT_EQ(found->declaredFrames, 0) << c.name;
            EXPECT_FALSE(found->sizeEstimated) << c.name;
            EXPECT_FALSE(found->truncated) << c.name;
        }
    }
}

TEST_F(RIFFCarver, OddDeclaredSizeIsTakenAsIsWithoutItsPadByte) {
    // A WebP whose chunk payload is odd: riffSize is odd, the file ends at riffSize + 8.
    Bytes file = ByteBuilder().text("RIFF").le32(4 + 8 + 5).text("WEBP").text("VP8L").le32(5).fill(5, 0x11).build();
    const auto found = carve(withTail(file));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size, 4 + 8 + 5 + 8);
}

TEST_F(RIFFCarver, DeepInTheMediaPastTheFirstWindow) {
    Bytes media(5 * 1024 * 1024, 0x5A);
    const Bytes file = avi(20'000, 100, 640, 480, 8);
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
    const Case cases[] = {
        {40'000, 250, 1280, 720, "1280\u00D7720 \u00B7 25 fps \u00B7 10 s"},
        {0, 250, 1280, 720, "1280\u00D7720"},                         // no frame rate, so no duration either
        {33'367, 10, 640, 480, "640\u00D7480 \u00B7 30 fps"},         // 0.33 s: too short to mention
        {40'000, 25, 640, 480, "640\u00D7480 \u00B7 25 fps \u00B7 1 s"},  // exactly one second
        {40'000, 24, 640, 480, "640\u00D7480 \u00B7 25 fps"},         // 0.96 s
        {33'366, 1800, 1920, 1080, "1920\u00D71080 \u00B7 30 fps \u00B7 60 s"},
        {1'000'000, 3, 19'999, 19'999, "19999\u00D719999 \u00B7 1 fps \u00B7 3 s"},
        {40'000, 250, 20'000, 720, "25 fps \u00B7 10 s"},               // width out of range
        {40'000, 250, 1280, 20'000, "25 fps \u00B7 10 s"},              // height out of range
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
// Headers never finalised

TEST_F(RIFFCarver, UnfinalizedHeaderGivesAnOpenEndedEstimate) {
    for (const char* form : {"AVI ", "WAVE", "WEBP"}) {
        // 0xFFFFFFFF is what a writer that cannot seek back (a pipe) leaves.
        for (const std::uint32_t riffSize : {0u, 4u, 11u, 0xFFFF'FFFFu}) {
            const bool isAVI = form == std::string_view("AVI ");
            Bytes file = isAVI ? avi(40'000, 250, 1280, 720) : wav(100);
            std::copy(form, form + 4, file.begin() + 8);
            setLE32(file, 4, riffSize);
            const auto found = carve(withTail(file));
            ASSERT_TRUE(found) << form << riffSize;
            EXPECT_EQ(found->size, 0) << form << riffSize;
            EXPECT_TRUE(found->sizeEstimated) << form << riffSize;
            EXPECT_FALSE(found->truncated) << form << riffSize;
            // An AVI's chunks are followed up to the last one, its 56-byte index here.
            EXPECT_EQ(found->knownPrefix, isAVI ? sizeOf(file) - 56 : 0) << form << riffSize;
            EXPECT_EQ(found->detail, "estimated size (file not finalized)") << form << riffSize;
            // The header is not read: the counter's verdict must not compare against its frames.
            EXPECT_EQ(found->declaredFrames, 0) << form << riffSize;
        }
    }

    Bytes file = wav(100);
    setLE32(file, 4, 0);
    L10n::overrideLanguage(true);
    EXPECT_EQ(carve(withTail(file))->detail, "dimensione stimata (file non finalizzato)");
}

// An AVI written to a pipe or cut off by the camera: every size is a placeholder (0xFFFFFFFF or 0).
Bytes unfinalizedAVIHead(std::uint32_t placeholder) {
    return ByteBuilder()
        .text("RIFF").le32(placeholder).text("AVI ")
        .bytes(list("hdrl", avih(40'000, 0, 320, 240)))
        .text("LIST").le32(placeholder).text("movi")
        .build();
}

TEST_F(RIFFCarver, UnfinalizedAVIKnownPrefixEndsBeforeItsLastChunk) {
    const Bytes head = unfinalizedAVIHead(0xFFFF'FFFFu);
    const Bytes frame = chunk("00dc", Bytes(1000, 0x11));
    const Bytes oddFrame = chunk("00dc", Bytes(333, 0x12));  // and its pad byte
    const Bytes audio = chunk("01wb", Bytes(200, 0x13));
    const std::int64_t headerEnd = sizeOf(head);
    const std::int64_t hdrlAt = 12;
    struct Case {
        const char* name;
        Bytes body;        // what follows the head
        std::int64_t last; // start of the last chunk, from the start of the body
    };
    const Bytes threeFrames = concat({frame, oddFrame, frame});
    const std::int64_t thirdAt = sizeOf(frame) + sizeOf(oddFrame);
    const Case cases[] = {
        {"frames, then zeros", concat({threeFrames, Bytes(2048, 0)}), thirdAt},
        {"frames, then another RIFF file", concat({threeFrames, wav(100)}), thirdAt},
        {"frames, then a photo", concat({threeFrames, Bytes{0xFF, 0xD8, 0xFF, 0xE0}, Bytes(600, 0x20)}), thirdAt},
        {"frames, then an upper-case id", concat({threeFrames, chunk("00DC", Bytes(10, 1)), Bytes(64, 0)}), thirdAt},
        {"audio, padding, index chunks and rec lists",
         concat({frame, audio, chunk("JUNK", Bytes(12, 0)), chunk("ix00", Bytes(24, 0)), list("rec ", frame),
                 chunk("idx1", Bytes(32, 0)), Bytes(100, 0)}),
         sizeOf(frame) + sizeOf(audio) + 20 + 32 + 12 + sizeOf(frame)},
        {"an AVIX part", concat({frame, ByteBuilder().text("RIFF").le32(0xFFFF'FFFFu).text("AVIX").build(),
                                 ByteBuilder().text("LIST").le32(0xFFFF'FFFFu).text("movi").build(), frame, frame,
                                 Bytes(64, 0)}),
         sizeOf(frame) + 24 + sizeOf(frame)},
        {"a RIFF part of another form", concat({frame, riffPart("AVI ", frame)}), 0},
        {"a chunk running past the media end", concat({frame, ByteBuilder().text("00dc").le32(5000).fill(100, 7).build()}),
         sizeOf(frame)},
        {"a header cut by the media end", concat({frame, frame, ByteBuilder().text("00d").build()}), sizeOf(frame)},
        {"nothing after the movi list", Bytes(600, 0), -12},
    };
    for (const Case& c : cases) {
        const auto found = carve(concat({head, c.body}));
        ASSERT_TRUE(found) << c.name;
        EXPECT_EQ(found->size, 0) << c.name;
        EXPECT_EQ(found->knownPrefix, headerEnd + c.last) << c.name;
    }

    // A camera that never came back to its header leaves zeros, also in the first list's size.
    EXPECT_EQ(carve(concat({unfinalizedAVIHead(0), threeFrames, Bytes(700, 0)}))->knownPrefix, headerEnd + thirdAt);
    Bytes emptyHeaderList = unfinalizedAVIHead(0);
    setLE32(emptyHeaderList, 16, 0);
    EXPECT_EQ(carve(concat({emptyHeaderList, threeFrames}))->knownPrefix, hdrlAt);
    // The walk begins right after the RIFF header.
    EXPECT_EQ(carve(concat({ByteBuilder().text("RIFF").le32(0).text("AVI ").build(), Bytes(600, 0xEE)}))->knownPrefix, 0);
}

TEST_F(RIFFCarver, ADeclaredSizeJustBelowTheStreamingPlaceholderIsTruncation) {
    Bytes file = wav(100);
    setLE32(file, 4, 0xFFFF'FFFEu);
    const Bytes media = withTail(file);
    const auto found = carve(media);
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->truncated);
    EXPECT_FALSE(found->sizeEstimated);
    EXPECT_EQ(found->size, sizeOf(media));
}

TEST_F(RIFFCarver, SmallestFinalizedSizeIsTaken) {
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
        EXPECT_EQ(found->detail, "1280\u00D7720 \u00B7 25 fps \u00B7 10 s") << c.name;
    }

    // A media that ends right after the last part.
    EXPECT_EQ(carve(whole)->size, sizeOf(whole));
}

TEST_F(RIFFCarver, AVIXPartsFollowOddSizesThroughTheirPadByte) {
    // First part of odd size: its pad byte sits before the extension.
    Bytes first = ByteBuilder().text("RIFF").le32(4 + 8 + 3).text("AVI ").text("JUNK").le32(3).fill(3, 1).build();
    Bytes oddExtension = ByteBuilder().text("RIFF").le32(4 + 8 + 1).text("AVIX").text("JUNK").le32(1).u8(2).build();
    const Bytes last = avix(1, 0x30);
    const Bytes media = concat({first, Bytes(1, 0), oddExtension, Bytes(1, 0), last, Bytes(64, 0xAB)});
    const auto found = carve(media);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size, sizeOf(first) + 1 + sizeOf(oddExtension) + 1 + sizeOf(last));
}

TEST_F(RIFFCarver, LongChainsAreFollowedToTheEnd) {
    Bytes media = avi(40'000, 250, 1280, 720);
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
    deep.resize(1024 + 500);
    Bytes aviCut = avi(40'000, 250, 1280, 720, 20);
    aviCut.resize(aviCut.size() - 100);
    const Bytes first = avi(40'000, 250, 1280, 720);
    const Bytes picture = webp(300);
    Bytes chainCut = concat({first, avix(5, 0x20)});
    chainCut.resize(chainCut.size() - 7);

    const Case cases[] = {
        {"wav, English", Bytes(file.begin(), file.end() - 1), 0, "truncated", false},
        {"wav, Italian", Bytes(file.begin(), file.end() - 1), 0, "troncato", true},
        {"wav at an offset", deep, 1024, "truncated", false},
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
        EXPECT_EQ(found->size, sizeOf(c.media) - c.offset) << c.name;
        EXPECT_EQ(found->detail, c.detail) << c.name;
    }
}

TEST_F(RIFFCarver, FileEndingExactlyAtTheMediaEndIsWhole) {
    const Bytes file = wav(4000);
    const auto found = carve(file);
    ASSERT_TRUE(found);
    EXPECT_FALSE(found->truncated);
    EXPECT_EQ(found->size, sizeOf(file));
    EXPECT_EQ(found->detail, "");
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
    /// Runs `command`; the bytes of `name` in the temp dir, or empty when the tool failed.
    Bytes make(const std::string& command, const std::string& name) {
        const fs::path path = dir_ / name;
        const std::string full = command + " '" + path.string() + "' > /dev/null 2>&1";
        if (std::system(full.c_str()) != 0 || !fs::exists(path)) return {};
        return testing::readFile(path);
    }

    /// What ffmpeg writes to a pipe with `command`: a header it could not go back and finalise.
    Bytes stream(const std::string& command, const std::string& name) {
        const fs::path path = dir_ / name;
        const std::string full = command + " pipe:1 2> /dev/null > '" + path.string() + "'";
        if (std::system(full.c_str()) != 0) return {};
        return testing::readFile(path);
    }

    /// Places `file` one sector into a media with unrelated bytes on both sides and carves it there.
    static std::optional<CarvedFile> carveInMedia(const Bytes& file) {
        Bytes media(512, 0x13);
        media.insert(media.end(), file.begin(), file.end());
        media.resize(media.size() + 4096, 0xEE);
        return carve(media, 512);
    }

    const testing::TempDir dir_{"riff-test"};
};

TEST_F(RealRIFFFiles, FFmpegAVI) {
    if (!fs::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    const Bytes file =
        make("/usr/bin/ffmpeg -nostdin -y -f lavfi -i testsrc=size=320x240:rate=25 -t 2 -c:v mjpeg", "clip.avi");
    ASSERT_FALSE(file.empty()) << "ffmpeg could not make an AVI";
    const auto found = carveInMedia(file);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size, sizeOf(file));
    EXPECT_EQ(found->ext, "avi");
    EXPECT_EQ(found->detail, "320\u00D7240 \u00B7 25 fps \u00B7 2 s");
    EXPECT_EQ(found->declaredFrames, 50);
    EXPECT_FALSE(found->truncated);
}

TEST_F(RealRIFFFiles, FFmpegWAV) {
    if (!fs::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    const Bytes file = make("/usr/bin/ffmpeg -nostdin -y -f lavfi -i sine -t 1", "tone.wav");
    ASSERT_FALSE(file.empty()) << "ffmpeg could not make a WAV";
    const auto found = carveInMedia(file);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size, sizeOf(file));
    EXPECT_EQ(found->ext, "wav");
    EXPECT_EQ(found->detail, "");
}

TEST_F(RealRIFFFiles, FFmpegStreamedToAPipeIsOpenEnded) {
    if (!fs::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    struct Case {
        const char* name;
        const char* command;
        const char* ext;
    };
    const Case cases[] = {
        {"tone.wav", "/usr/bin/ffmpeg -nostdin -y -f lavfi -i sine -t 1 -f wav", "wav"},
        {"clip.avi", "/usr/bin/ffmpeg -nostdin -y -f lavfi -i testsrc=size=320x240:rate=25 -t 1 -c:v mjpeg -f avi", "avi"},
    };
    for (const Case& c : cases) {
        const Bytes file = stream(c.command, c.name);
        ASSERT_GT(file.size(), 1000u) << c.name;
        ASSERT_EQ(readLE32(file, 4), 0xFFFF'FFFFu) << c.name;  // the placeholder, not a size
        const auto found = carveInMedia(file);
        ASSERT_TRUE(found) << c.name;
        EXPECT_EQ(found->ext, c.ext) << c.name;
        EXPECT_EQ(found->size, 0) << c.name;
        EXPECT_TRUE(found->sizeEstimated) << c.name;
        EXPECT_FALSE(found->truncated) << c.name;
        EXPECT_EQ(found->declaredFrames, 0) << c.name;
        EXPECT_EQ(found->detail, "estimated size (file not finalized)") << c.name;
    }
}

TEST_F(RealRIFFFiles, ImageMagickWebP) {
    if (!fs::exists("/usr/bin/convert")) GTEST_SKIP() << "ImageMagick is not installed";
    const Bytes file = make("/usr/bin/convert -size 64x48 plasma:", "plasma.webp");
    if (file.empty()) GTEST_SKIP() << "this ImageMagick cannot write WebP";
    const auto found = carveInMedia(file);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size, sizeOf(file));
    EXPECT_EQ(found->ext, "webp");
    EXPECT_EQ(found->typeLabel, "WebP image");
}

// ---------------------------------------------------------------------------------------------
// Inputs that once broke the carver

TEST_F(RIFFCarver, MalformedInputsStayInsideTheMedia) {
    const auto inputs = testing::recordedMalformedInputs("riff");
    if (inputs.empty()) GTEST_SKIP() << "no recorded malformed inputs";
    for (const auto& [path, bytes] : inputs) {
        for (const std::int64_t offset : {std::int64_t{0}, std::int64_t{512}}) {
            const auto found = carve(bytes, offset);
            if (!found) continue;
            EXPECT_EQ(found->offset, offset) << path;
            EXPECT_GE(found->size, 0) << path;
            EXPECT_LE(found->size, sizeOf(bytes) - offset) << path;
            EXPECT_EQ(found->size == 0, found->sizeEstimated) << path;
            EXPECT_GE(found->knownPrefix, 0) << path;
            EXPECT_LE(found->knownPrefix, sizeOf(bytes) - offset) << path;
        }
    }
}

}  // namespace
}  // namespace tessora
