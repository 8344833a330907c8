/*
 * Checks how a CarvedFile is turned into readable bytes, and how the first video frame is found in
 * AVI bytes, all on data held in memory. FileBytes::of lists the pieces of the media that make up
 * a file, and read joins them for the range asked; the tests compare that with vectors joined by
 * hand. For AVI, the helpers avi, listOf and chunksOf nest into each other to build the chunk tree
 * that firstAVIFrame searches.
 */
#include "previews/file_bytes.h"

#include <gtest/gtest.h>

#include <numeric>

#include "previews/avi_frame.h"
#include "support/memory_media.h"

namespace tessora {
namespace {

/// `length` bytes counting up from `seed`, so that any misplaced byte shows.
std::vector<std::uint8_t> pattern(std::size_t length, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(length);
    // The counter is one byte wide and wraps from 255 to 0, so a long pattern repeats every 256
    // bytes.
    std::iota(bytes.begin(), bytes.end(), seed);
    return bytes;
}

// Without extents the optional stays empty, which means one contiguous run; an empty vector is a
// different case, a file with no bytes.
CarvedFile fileAt(std::int64_t offset, std::int64_t size, std::optional<std::vector<Extent>> extents = {}) {
    CarvedFile file;
    file.offset = offset;
    file.size = size;
    file.ext = "jpg";
    file.extents = std::move(extents);
    return file;
}

TEST(FileBytesTest, PiecesAndSizeFollowTheFile) {
    const auto reader = testing::MemoryFile(200 * MiB).reader();
    struct Case {
        const char* what;
        CarvedFile file;
        std::vector<Extent> pieces;
        std::int64_t size;
    };
    // With extents the size is their sum, 512 + 300 = 812, and the file's own 1000 is ignored. A
    // size of 0 or less means open-ended: up to 64 MiB from the offset, cut at the media's end, so
    // an offset 1000 bytes before the end gives 1000.
    const Case cases[] = {
        {"contiguous", fileAt(4096, 1000), {{4096, 1000}}, 1000},
        {"fragmented",
         fileAt(4096, 1000, std::vector<Extent>{{4096, 512}, {65536, 300}}),
         {{4096, 512}, {65536, 300}},
         812},
        {"empty extent list", fileAt(4096, 1000, std::vector<Extent>{}), {}, 0},
        {"open-ended, far from the end", fileAt(512, 0), {{512, 64 * MiB}}, 64 * MiB},
        {"open-ended, near the end", fileAt(200 * MiB - 1000, 0), {{200 * MiB - 1000, 1000}}, 1000},
        {"negative size", fileAt(200 * MiB - 10, -5), {{200 * MiB - 10, 10}}, 10},
    };
    for (const Case& c : cases) {
        const FileBytes bytes = FileBytes::of(c.file, reader);
        EXPECT_EQ(bytes.pieces, c.pieces) << c.what;
        EXPECT_EQ(bytes.size, c.size) << c.what;
    }
}

// Three pieces out of order on the media with other bytes between them: reads join them in file order.
TEST(FileBytesTest, ReadsJoinThePiecesInFileOrder) {
    const auto first = pattern(700, 1), second = pattern(300, 101), third = pattern(500, 201);
    std::vector<std::uint8_t> media(16384, 0xEE);
    testing::place(media, 9000, first);
    testing::place(media, 1000, second);
    testing::place(media, 5003, third);
    const auto reader = testing::readerOver(media);
    const FileBytes bytes =
        FileBytes::of(fileAt(9000, 1, std::vector<Extent>{{9000, 700}, {1000, 300}, {5003, 500}}), reader);
    std::vector<std::uint8_t> logical = first;
    logical.insert(logical.end(), second.begin(), second.end());
    logical.insert(logical.end(), third.begin(), third.end());
    ASSERT_EQ(bytes.size, 1500);

    struct Case {
        std::int64_t start, count;
        std::int64_t wantFrom, wantLength;  // expected slice of `logical`
    };
    // In file order the pieces cover 0 to 699, 700 to 999 and 1000 to 1499. Reading 400 bytes from
    // 650 thus takes 50 from the first, all 300 of the second and 50 from the third.
    const Case cases[] = {
        {0, 1500, 0, 1500},    // everything
        {0, 5000, 0, 1500},    // never past the size
        {650, 400, 650, 400},  // the whole middle piece and parts of both neighbours
        {700, 300, 700, 300},  // exactly one piece
        {999, 2, 999, 2},      // across a boundary
        {1499, 10, 1499, 1},   // the last byte
        {1500, 1, 0, 0},       // at the size
        {-1, 10, 0, 0},        // before the start
        {10, 0, 0, 0},         // nothing asked
        {10, -3, 0, 0},
    };
    for (const Case& c : cases) {
        const std::vector<std::uint8_t> want(logical.begin() + c.wantFrom, logical.begin() + c.wantFrom + c.wantLength);
        EXPECT_EQ(bytes.read(c.start, c.count), want) << "read(" << c.start << ", " << c.count << ")";
    }
}

// A piece that runs past the media's end gives what the media has, and the read stops there: the
// pieces after it are not joined on behind a gap.
TEST(FileBytesTest, AShortReadEndsTheRead) {
    std::vector<std::uint8_t> media(8192, 0);
    testing::place(media, 0, pattern(100, 1));
    // The second extent claims 100 bytes from 8182, but the media ends after 10 of them.
    testing::place(media, 8192 - 10, pattern(10, 50));
    // Readable bytes for the third extent: if the read went on after the gap, they would turn up
    // in the result, which has to be 110 bytes long.
    testing::place(media, 4096, pattern(100, 200));
    const FileBytes bytes = FileBytes::of(fileAt(0, 1, std::vector<Extent>{{0, 100}, {8192 - 10, 100}, {4096, 100}}),
                                          testing::readerOver(media));
    std::vector<std::uint8_t> want = pattern(100, 1);
    const auto tail = pattern(10, 50);
    want.insert(want.end(), tail.begin(), tail.end());
    EXPECT_EQ(bytes.read(0, 300), want);
}

/// An AVI file made of the chunks given after its header.
std::vector<std::uint8_t> avi(const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& chunks,
                              const char* form = "AVI ") {
    std::vector<std::uint8_t> body;
    auto tag = [&body](const std::string& t) { body.insert(body.end(), t.begin(), t.begin() + 4); };
    auto le32 = [&body](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) body.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    tag("RIFF");
    // The RIFF size stays 0, so these tests also require that firstAVIFrame finds frames without
    // relying on it.
    le32(0);
    tag(form);
    for (const auto& [id, data] : chunks) {
        tag(id);
        le32(static_cast<std::uint32_t>(data.size()));
        body.insert(body.end(), data.begin(), data.end());
        // RIFF pads odd chunks to an even length without counting the pad byte in the size. The
        // 301-byte frame gets one, and the expected frame leaves it out.
        if (data.size() % 2) body.push_back(0);
    }
    return body;
}

// Builds the content of a LIST chunk, its four-letter type and then the inner chunks; the LIST id
// and the size are added by avi.
std::vector<std::uint8_t> listOf(const char* type, const std::vector<std::uint8_t>& inner) {
    std::vector<std::uint8_t> data(type, type + 4);
    data.insert(data.end(), inner.begin(), inner.end());
    return data;
}

/// Chunks as they appear inside a list: the raw chunk bytes without the RIFF header.
std::vector<std::uint8_t> chunksOf(const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& chunks) {
    auto whole = avi(chunks);
    return {whole.begin() + 12, whole.end()};
}

TEST(AVIFrameTest, TheFirstLargeEnoughFrameWholeInTheBytes) {
    const auto small = pattern(200, 1), frame = pattern(301, 7), other = pattern(900, 3);
    // The 900-byte 00dc chunk is large enough to be a frame, but it sits in the header list, where
    // it must not be taken.
    const auto header = listOf("hdrl", chunksOf({{"avih", pattern(56, 0)}, {"00dc", other}}));
    struct Case {
        const char* what;
        std::vector<std::uint8_t> file;
        std::optional<std::vector<std::uint8_t>> want;
    };
    const auto movi = [&](const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& chunks) {
        return avi({{"LIST", header}, {"JUNK", pattern(40, 0)}, {"LIST", listOf("movi", chunksOf(chunks))}});
    };
    const auto full = movi({{"01wb", other}, {"00dc", small}, {"00db", frame}});
    // The frame is the last chunk, so this removes its pad byte and its last nine bytes.
    std::vector<std::uint8_t> cut(full.begin(), full.end() - 10);
    // At 64 bytes the data ends inside the avih chunk, whose content runs from 32 to 87.
    const Case cases[] = {
        {"200-byte frame skipped, audio skipped, frames inside other lists skipped", full, frame},
        {"in a rec list", movi({{"LIST", listOf("rec ", chunksOf({{"00dc", frame}}))}}), frame},
        {"frame cut by the end of the bytes", cut, std::nullopt},
        {"no frames", movi({{"01wb", other}}), std::nullopt},
        {"a WAVE file", avi({{"data", frame}}, "WAVE"), std::nullopt},
        {"64 bytes only", std::vector<std::uint8_t>(full.begin(), full.begin() + 64), std::nullopt},
    };
    for (const Case& c : cases) {
        const auto got = firstAVIFrame(c.file);
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.what;
        if (got) {
            EXPECT_EQ(std::vector<std::uint8_t>(got->begin(), got->end()), *c.want) << c.what;
        }
    }
}

}  // namespace
}  // namespace tessora
