/*
 * Builds PNG byte streams in memory and checks what Carvers::png reports for them: where the
 * picture ends, its dimensions and label, and when it must be refused. Small helpers build up from
 * a CRC to a chunk to a whole file, which reaches the carver through a reader over those bytes.
 * Tests with very large chunks use a sparse reader holding just the headers. Expected sizes come
 * from the built bytes or from offset arithmetic, so the helpers must keep the exact chunk layout.
 * The final test repeats the checks on files these helpers did not make.
 */
#include "carvers/png.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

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

const Bytes kSignature = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// CRC-32 as PNG computes it (ISO 3309), over the chunk type and data.
std::uint32_t crc32(const Bytes& bytes) {
    // Built once, on the first call, and then shared by later calls.
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            // 0u - (c & 1u) is all ones when the low bit is set and zero otherwise, so the
            // polynomial is mixed in without a branch. For c = 1 the step gives 0xEDB88320.
            for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
            t[n] = c;
        }
        return t;
    }();
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::uint8_t b : bytes) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
    // The final inversion belongs to the algorithm; for the type IEND with no data the result is
    // 0xAE426082.
    return ~crc;
}

// Length, type, data, CRC.
Bytes chunk(std::string_view type, const Bytes& data = {}) {
    const Bytes covered = ByteBuilder().text(type).bytes(data).build();
    // The length field counts the data alone, while the CRC covers type and data. A chunk is
    // therefore 12 bytes longer than its data, and an empty one is exactly 12 bytes.
    return ByteBuilder().be32(static_cast<std::uint32_t>(data.size())).bytes(covered).be32(crc32(covered)).build();
}

// The data is 4 + 4 + 5 = 13 bytes, so the chunk takes 25. With the 8-byte signature, the next
// chunk starts at offset 33, a number several tests rely on.
Bytes ihdr(std::uint32_t width, std::uint32_t height) {
    ByteBuilder data;
    data.be32(width).be32(height);
    data.u8(8);  // bit depth
    data.u8(2);  // colour type: truecolour
    data.u8(0);  // compression
    data.u8(0);  // filter
    data.u8(0);  // interlace
    return chunk("IHDR", data.build());
}

// Signature, IHDR, the given chunks, IEND.
Bytes pngWith(const std::vector<Bytes>& chunks, std::uint32_t width = 640, std::uint32_t height = 480) {
    ByteBuilder b;
    b.bytes(kSignature).bytes(ihdr(width, height));
    for (const auto& c : chunks) b.bytes(c);
    return b.bytes(chunk("IEND")).build();
}

// With the default size this is 33 + 13 + 3012 + 12 = 3070 bytes; width and height change the
// contents but not the length.
Bytes simple(std::uint32_t width = 640, std::uint32_t height = 480) {
    return pngWith({chunk("sRGB", {0}), chunk("IDAT", Bytes(3000, 0x5A))}, width, height);
}

// The offset is where the picture should begin in the media, and an empty result means the carver
// refused it.
std::optional<CarvedFile> carve(const Bytes& media, std::int64_t offset = 0) {
    auto reader = testing::readerOver(media);
    return Carvers::png(*reader, offset);
}

class PNGCarver : public ::testing::Test {
protected:
    // The override outlasts a test, and one test switches to Italian, so English is set again
    // before each one.
    void SetUp() override { L10n::overrideLanguage(false); }
};

TEST_F(PNGCarver, ExactSizeTypeAndDimensions) {
    const Bytes file = simple(4032, 3024);
    Bytes media = file;
    media.resize(file.size() + 5000, 0xAB);  // unrelated bytes after the end
    const auto found = carve(media);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->offset, 0);
    EXPECT_EQ(found->size, static_cast<std::int64_t>(file.size()));
    EXPECT_EQ(found->ext, "png");
    EXPECT_EQ(found->typeLabel, "PNG image");
    EXPECT_EQ(found->detail, "4032\u00D73024");
    EXPECT_FALSE(found->sizeEstimated);
    EXPECT_FALSE(found->truncated);
    EXPECT_EQ(found->declaredFrames, 0);
    EXPECT_EQ(found->knownPrefix, 0);

    // The same bytes are carved again: the label follows the language, the dimensions do not.
    L10n::overrideLanguage(true);
    const auto italian = carve(media);
    ASSERT_TRUE(italian);
    EXPECT_EQ(italian->typeLabel, "Immagine PNG");
    EXPECT_EQ(italian->detail, "4032\u00D73024");
}

TEST_F(PNGCarver, DimensionsAreTakenAsUnsigned) {
    // Read as signed, this width would come out as -1. The zero height shows that a zero dimension
    // is not refused.
    const auto found = carve(simple(0xFFFFFFFFu, 0));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->detail, "4294967295\u00D70");
}

TEST_F(PNGCarver, EndsAtTheFirstIENDAndIgnoresCRCs) {
    // The text holds the letters IEND inside chunk data, so a plain byte search would stop too
    // early; stepping by chunk length passes over them.
    Bytes first = pngWith({chunk("tEXt", ByteBuilder().text("Comment").u8(0).text("IEND inside text").build()),
                           chunk("IDAT", Bytes(100, 0x11))});
    // The last 12 bytes are IEND and the 4 before them the IDAT CRC, so this flips a data byte and
    // the stored CRC stops matching.
    first[first.size() - 20] ^= 0xFF;  // break the CRC of the IDAT chunk
    first[first.size() - 1] ^= 0xFF;   // and of IEND
    ByteBuilder media;
    media.bytes(first).bytes(simple());  // a second picture right behind
    const auto found = carve(media.build());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size, static_cast<std::int64_t>(first.size()));
}

TEST_F(PNGCarver, IENDMustEndWithinTheMedia) {
    const Bytes file = simple();
    const auto exact = carve(file);
    ASSERT_TRUE(exact);  // IEND's CRC ends at the last byte of the media
    EXPECT_EQ(exact->size, static_cast<std::int64_t>(file.size()));
    // Only the last CRC byte is missing here, and the IEND type is still readable, yet the file is
    // refused rather than reported as truncated.
    EXPECT_FALSE(carve(Bytes(file.begin(), file.end() - 1)).has_value());
}

TEST_F(PNGCarver, Rejections) {
    struct Case {
        const char* name;
        Bytes bytes;
    };
    // Takes its own copy, so the good picture stays intact for the next case. Bytes are
    // overwritten in place and never added, so the patch must fit inside the buffer.
    auto patched = [](Bytes b, std::size_t at, std::initializer_list<std::uint8_t> with) {
        std::copy(with.begin(), with.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
        return b;
    };
    const Bytes good = simple();
    // Layout: signature 0..7, IHDR 8..32 (length, type, 13 data bytes, CRC), sRGB chunk from 33.
    const std::size_t firstChunk = 33;
    const Case cases[] = {
        {"signature byte", patched(good, 4, {0x0A})},
        {"IHDR length 12", patched(good, 8, {0, 0, 0, 12})},
        {"IHDR type in lower case", patched(good, 12, {'i'})},
        {"first chunk named IHDR missing", patched(good, 12, {'I', 'D', 'A', 'T'})},
        {"chunk type with a digit", patched(good, firstChunk + 4, {'I', 'D', 'A', '1'})},
        {"chunk type with a space", patched(good, firstChunk + 4, {'s', 'R', 'G', ' '})},
        {"chunk type not ASCII", patched(good, firstChunk + 4, {0xC3, 'R', 'G', 'B'})},
        {"chunk length with the top bit", patched(good, firstChunk, {0x80, 0, 0, 1})},
        {"chunk running past the media", patched(good, firstChunk, {0x7F, 0, 0, 0})},
        {"no IEND", Bytes(good.begin(), good.end() - 12)},
        {"shorter than the IHDR", Bytes(good.begin(), good.begin() + 32)},
    };
    for (const Case& c : cases) {
        Bytes media = c.bytes;
        // The padding puts readable bytes behind the picture, so the media does not end right
        // where the case does.
        media.resize(media.size() + 1024, 0);
        EXPECT_FALSE(carve(media).has_value()) << c.name;
    }
}

TEST_F(PNGCarver, DeepInTheMediaAcrossWindowBoundaries) {
    // Small chunks run across a 4 MiB window boundary; a large chunk makes the walk jump past a
    // window; more small chunks follow.
    std::vector<Bytes> chunks;
    // 600 chunks of 8204 bytes make 4,922,400 bytes, more than the 4,194,304 of one window.
    for (int i = 0; i < 600; ++i) chunks.push_back(chunk("IDAT", Bytes(8192, static_cast<std::uint8_t>(i))));
    chunks.push_back(chunk("IDAT", Bytes(5 * 1024 * 1024, 0x77)));
    for (int i = 0; i < 50; ++i) chunks.push_back(chunk("tEXt", Bytes(1000, 'x')));
    const Bytes file = pngWith(chunks);
    // The second start moves the window boundary to other chunks and shows that the size is
    // counted from the picture, not from the media start.
    for (const std::int64_t at : {std::int64_t{0}, std::int64_t{3 * 1024 * 1024 + 512}}) {
        Bytes media(static_cast<std::size_t>(at), 0x55);
        testing::place(media, at, file);
        media.resize(media.size() + 4096, 0);
        const auto found = carve(media, at);
        ASSERT_TRUE(found) << at;
        EXPECT_EQ(found->offset, at);
        EXPECT_EQ(found->size, static_cast<std::int64_t>(file.size())) << at;
    }
}

TEST_F(PNGCarver, ChunkCounterBoundsTheWalk) {
    // IHDR and the empty chunks count; IEND does not.
    for (const auto& [before, accepted] : {std::pair{kPNGMaxChunks - 1, true}, std::pair{kPNGMaxChunks, false}}) {
        ByteBuilder b;
        b.bytes(kSignature).bytes(ihdr(8, 8));
        const Bytes empty = chunk("tEXt");
        // Starts at 1 because IHDR already counts as one chunk: a limit of 10 would mean IHDR plus
        // 8 empty chunks accepted, and IHDR plus 9 refused.
        for (std::int64_t i = 1; i < before; ++i) b.bytes(empty);
        b.bytes(chunk("IEND"));
        const auto found = carve(b.build());
        EXPECT_EQ(found.has_value(), accepted) << before;
        if (found) {
            EXPECT_EQ(found->size, static_cast<std::int64_t>(b.size()));
        }
    }
}

TEST_F(PNGCarver, IENDMustStartWithinTheScanLimit) {
    // One IDAT chunk of nearly 1 GiB, then IEND. Its header is examined when its 12 bytes end by the
    // limit counted from the file's start.
    const std::int64_t at = 512;
    for (const auto& [iendEnd, accepted] : {std::pair{kPNGScanLimit, true}, std::pair{kPNGScanLimit + 1, false}}) {
        // Takes off IEND, the IDAT length, type and CRC, and the 33 bytes before IDAT, so that
        // IEND ends exactly at iendEnd.
        const std::int64_t idatData = iendEnd - 12 - 12 - 33;
        Bytes head = ByteBuilder()
                         .bytes(kSignature)
                         .bytes(ihdr(100, 100))
                         .be32(static_cast<std::uint32_t>(idatData))
                         .text("IDAT")
                         .build();
        // The media goes on 4096 bytes past IEND, so its end cannot be what refuses the second
        // case. The IDAT data and CRC are left unwritten.
        auto reader = testing::sparseReaderOver(at + iendEnd + 4096, {{at, head}, {at + iendEnd - 12, chunk("IEND")}});
        const auto found = Carvers::png(*reader, at);
        EXPECT_EQ(found.has_value(), accepted) << iendEnd;
        if (found) {
            EXPECT_EQ(found->size, iendEnd);
        }
    }
}

// Counts the bytes the reader asks the media for.
struct ReadCounter {
    // The counters are shared with the callback, which keeps them alive even if this object is
    // destroyed before the reader.
    std::shared_ptr<std::int64_t> bytes = std::make_shared<std::int64_t>(0);
    std::shared_ptr<std::int64_t> calls = std::make_shared<std::int64_t>(0);
    void attach(BlockReader& reader) const {
        reader.setPositionalRead(
            [bytes = bytes, calls = calls](int fd, void* buffer, std::size_t count, std::int64_t at) {
                *bytes += static_cast<std::int64_t>(count);
                ++*calls;
                return ::pread(fd, buffer, count, at);
            });
    }
};

TEST_F(PNGCarver, ChunkWalkStaysInTheWindowAndSkipsLargeChunksCheaply) {
    // 8,000 small chunks over about 8 MiB: the walk refills the window about twice, not once per chunk.
    {
        std::vector<Bytes> chunks(8000, chunk("IDAT", Bytes(1000, 0x42)));
        const Bytes file = pngWith(chunks);
        auto reader = testing::readerOver(file);
        ReadCounter counter;
        // Must come before carving, or the reads would go uncounted.
        counter.attach(*reader);
        const auto found = Carvers::png(*reader, 0);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->size, static_cast<std::int64_t>(file.size()));
        // The file is 8,096,045 bytes, which fits in two 4 MiB windows; a read for each chunk
        // would make thousands of calls.
        EXPECT_LE(*counter.calls, 5);
    }
    // 40 chunks of 5 MiB each: only the headers are fetched, not a 4 MiB window behind each one.
    {
        constexpr std::int64_t kChunks = 40;
        constexpr std::int64_t kData = 5 * 1024 * 1024;
        std::vector<std::pair<std::int64_t, Bytes>> pieces;
        pieces.emplace_back(0, ByteBuilder().bytes(kSignature).bytes(ihdr(9000, 9000)).build());
        std::int64_t at = 33;
        // Steps by data plus 12, so after the loop the position is where IEND belongs: 33 + 40 *
        // 5,242,892 = 209,715,713.
        for (std::int64_t i = 0; i < kChunks; ++i, at += kData + 12)
            pieces.emplace_back(at, ByteBuilder().be32(kData).text("IDAT").build());
        pieces.emplace_back(at, chunk("IEND"));
        auto reader = testing::sparseReaderOver(at + 12, pieces);
        ReadCounter counter;
        counter.attach(*reader);
        const auto found = Carvers::png(*reader, 0);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->size, at + 12);
        // Allows one full window plus 4096 bytes per chunk, 4,358,144 in all; a full window for
        // each chunk would need about 168 million.
        EXPECT_LE(*counter.bytes, BlockReader::kWindowCapacity + kChunks * 4096);
    }
}

TEST_F(PNGCarver, PicturesWrittenByImageMagick) {
    testing::FixtureTool convert("/usr/bin/convert", "png-test");
    if (!convert.installed()) GTEST_SKIP() << "ImageMagick is not installed";
    struct Case {
        const char* arguments;
        const char* name;
        const char* detail;
    };
    const Case cases[] = {
        {"-size 64x48 plasma:", "plasma.png", "64\u00D748"},
        {"-size 300x7 gradient:red-blue -interlace PNG", "interlaced.png", "300\u00D77"},
        {"-size 20x30 xc:none -set comment hello", "alpha.png", "20\u00D730"},
        // Small IDAT chunks, so the walk goes over many of them.
        {"-size 400x400 plasma: -define png:compression-level=0", "large.png", "400\u00D7400"},
    };
    // A failed ASSERT_TRUE leaves just this callback, not the enclosing test function.
    testing::makeEach(convert, std::span<const Case>(cases), [](const Case& c, const Bytes& file) {
        Bytes media(1024, 0x20);
        testing::place(media, 1024, file);
        media.resize(media.size() + 3000, 0xEE);
        const auto found = carve(media, 1024);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->size, static_cast<std::int64_t>(file.size()));
        EXPECT_EQ(found->detail, c.detail);
    });
}

}  // namespace
}  // namespace tessora
