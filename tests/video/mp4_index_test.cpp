/*
 * Checks how a movie box is turned into a one-line summary, a list of samples in file order and
 * the end of the media data. The first part builds boxes byte by byte: sample tables go into a
 * track, tracks go into a movie box, and the parsed result is compared with numbers worked out by
 * hand. Several builders take a count or size apart from the data it describes, so a test can make
 * a table contradict itself. The second part has ffmpeg write real movies, cuts the movie box out
 * of the file and compares the parsed offsets and sizes with the packets ffprobe lists. Those
 * tests are skipped where either program is missing.
 */
#include "video/mp4_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "support/byte_builder.h"
#include "support/fixture_tool.h"

namespace tessora {
namespace {

using testing::ByteBuilder;
using Bytes = std::vector<std::uint8_t>;
using Codec = MP4Sample::Codec;

// ---------------------------------------------------------------------------------------------
// Boxes (ISO/IEC 14496-12), all fields big-endian

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

/// A box with a 32-bit size.
Bytes box(std::string_view type, const Bytes& payload) {
    // The size counts the 8 header bytes too, so an empty payload gives a box of size 8. The cast
    // keeps 32 bits, which is enough for payloads below 4 GiB less the header.
    return ByteBuilder().be32(std::uint32_t(8 + payload.size())).text(type).bytes(payload).build();
}

/// A box with the size field 1 and the size in the 64-bit field after the type.
Bytes largeBox(std::string_view type, const Bytes& payload) {
    // The header is 16 bytes here: the 32-bit size field holding 1, the type, then the 64-bit size
    // written as its high and low halves.
    const std::uint64_t size = 16 + payload.size();
    return ByteBuilder()
        .be32(1)
        .text(type)
        .be32(std::uint32_t(size >> 32))
        .be32(std::uint32_t(size))
        .bytes(payload)
        .build();
}

/// `box` with its size field set to 0: it runs to the end of its parent.
Bytes runningToTheEnd(Bytes box) {
    // The size field is the first four bytes of a box. The box is taken by value, so the caller's
    // own copy keeps its size. Use it on the last child of a parent, as siblings placed after it
    // would be read as part of it.
    std::fill_n(box.begin(), 4, 0);
    return box;
}

/// Media header, version 0 (32-bit duration) or 1 (64-bit times and duration).
Bytes mdhd(std::uint32_t timescale, std::uint64_t duration, int version = 0) {
    ByteBuilder b;
    // The version byte decides how wide the fields after it are, so it has to agree with the
    // branch taken below.
    b.u8(std::uint8_t(version)).fill(3, 0);  // version, flags
    if (version == 1) {
        b.fill(16, 0)  // creation and modification times
            .be32(timescale)
            .be32(std::uint32_t(duration >> 32))
            .be32(std::uint32_t(duration));
    } else {
        // Version 0 has two 32-bit times (8 bytes) and a 32-bit duration. A larger duration loses
        // its high half in the cast, so tests with such values pass version 1.
        b.fill(8, 0).be32(timescale).be32(std::uint32_t(duration));
    }
    // The language is three letters of five bits, each counted from 1 for "a": u = 21, n = 14, d =
    // 4 give 21 * 1024 + 14 * 32 + 4 = 0x55C4.
    b.be16(0x55C4).be16(0);  // language "und", quality
    return box("mdhd", b.build());
}

// Handler box, which tells what kind of media a track carries. `handler` must be four characters,
// as it is written without padding and the fields after it would shift otherwise.
Bytes hdlr(std::string_view handler) {
    return box("hdlr", ByteBuilder()
                           .fill(4, 0)     // version, flags
                           .fill(4, 0)     // pre-defined
                           .text(handler)  // handler type
                           .fill(12, 0)    // reserved
                           .u8(0)          // empty name
                           .build());
}

/// A visual sample entry of `codec`, its configuration boxes after the 86 fixed bytes.
Bytes visualEntry(std::string_view codec, std::uint16_t width, std::uint16_t height, const Bytes& boxes = {}) {
    // The fields written before `boxes` add up to 78 bytes; with the 8 of the box header that
    // makes the 86 fixed bytes. Width therefore starts at entry byte 8 + 6 + 2 + 16 = 32. A field
    // added or dropped here would move the dimensions and the configuration boxes.
    return box(codec, ByteBuilder()
                          .fill(6, 0)    // reserved
                          .be16(1)       // data reference index
                          .fill(16, 0)   // pre-defined, reserved
                          .be16(width)   // entry byte 32
                          .be16(height)  // entry byte 34
                          .be32(0x00480000)
                          .be32(0x00480000)  // 72 dpi
                          .be32(0)           // reserved
                          .be16(1)           // frames per sample
                          .fill(32, 0)       // compressor name
                          .be16(0x18)        // depth
                          .be16(0xFFFF)      // pre-defined
                          .bytes(boxes)
                          .build());
}

// A sound entry with 2 channels of 16 bits and no configuration box. The rate is 16.16 fixed
// point, so 48000 goes into the upper half; the unsigned literal matters, since 48000 << 16 is
// above the largest signed 32-bit value.
Bytes audioEntry() {
    return box("mp4a",
               ByteBuilder().fill(6, 0).be16(1).fill(8, 0).be16(2).be16(16).fill(4, 0).be32(48000u << 16).build());
}

// Sample description table: version and flags, an entry count of 1, then that one entry.
Bytes stsd(const Bytes& entry) { return box("stsd", ByteBuilder().fill(4, 0).be32(1).bytes(entry).build()); }

/// AVC configuration with no parameter sets: the NAL length size lies in the low bits of byte 4.
Bytes avcC(int lengthSize) {
    // The field stores the length size less one, under six bits that are set: 4 gives 0xFF and 2
    // gives 0xFD. In 0xE0 the low five bits count the sequence parameter sets, and the last byte
    // counts the picture parameter sets; both are zero.
    return box(
        "avcC",
        ByteBuilder().u8(1).u8(0x64).u8(0).u8(0x28).u8(std::uint8_t(0xFC | (lengthSize - 1))).u8(0xE0).u8(0).build());
}

/// HEVC configuration of `bytes` payload bytes; the NAL length size lies in the low bits of byte 21.
Bytes hvcC(int lengthSize, std::size_t bytes = 23) {
    Bytes payload(bytes, 0);
    payload[0] = 1;
    // With 21 bytes or fewer there is no byte 21 to write. Leaving it out is what the test of a
    // configuration that is too short relies on. At least one byte is needed for the version set
    // above.
    if (bytes > 21) payload[21] = std::uint8_t(0xFC | (lengthSize - 1));
    return box("hvcC", payload);
}

// Sample size table. A `uniform` size other than zero holds for each sample and needs no list;
// with zero the sizes follow one by one. `count` is not derived from `sizes`, so a test can claim
// more samples than it lists.
Bytes stsz(std::uint32_t uniform, std::uint32_t count, const std::vector<std::uint32_t>& sizes = {}) {
    ByteBuilder b;
    b.fill(4, 0).be32(uniform).be32(count);
    for (std::uint32_t size : sizes) b.be32(size);
    return box("stsz", b.build());
}

// Chunk offset table with 32-bit file offsets. Its count is taken from the list, so the two agree.
Bytes stco(const std::vector<std::uint32_t>& offsets) {
    ByteBuilder b;
    b.fill(4, 0).be32(std::uint32_t(offsets.size()));
    for (std::uint32_t offset : offsets) b.be32(offset);
    return box("stco", b.build());
}

// The chunk offset table with 64-bit offsets, each written high half first, for media data beyond
// 4 GiB.
Bytes co64(const std::vector<std::uint64_t>& offsets) {
    ByteBuilder b;
    b.fill(4, 0).be32(std::uint32_t(offsets.size()));
    for (std::uint64_t offset : offsets) b.be32(std::uint32_t(offset >> 32)).be32(std::uint32_t(offset));
    return box("co64", b.build());
}

/// Sample-to-chunk runs: (first chunk, samples per chunk), description index 1.
Bytes stsc(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& runs) {
    // Chunks are numbered from 1, and a run holds until the first chunk of the next one. {{1, 30},
    // {5, 10}} thus means 30 samples in each of chunks 1 to 4 and 10 in each chunk from 5 on.
    ByteBuilder b;
    b.fill(4, 0).be32(std::uint32_t(runs.size()));
    for (const auto& [first, perChunk] : runs) b.be32(first).be32(perChunk).be32(1);
    return box("stsc", b.build());
}

/// A track: trak > mdia > (mdhd, hdlr, minf > stbl > `tables`).
Bytes trak(const Bytes& header, std::string_view handler, const Bytes& tables) {
    // The header comes before the handler and the tables, so damage among the tables leaves the
    // track's duration and kind readable.
    return box("trak", box("mdia", join({header, hdlr(handler), box("minf", box("stbl", tables))})));
}

Bytes moov(std::initializer_list<Bytes> children) { return box("moov", join(children)); }

/// An H.264 video track of three samples (100, 200, 300 bytes) in one chunk at 1000.
Bytes videoTables() {
    // The samples follow each other without gaps: they start at 1000, 1100 and 1300, and the last
    // ends at 1600. Many expected values below rest on these numbers.
    return join(
        {stsd(visualEntry("avc1", 1920, 1080, avcC(4))), stsz(0, 3, {100, 200, 300}), stsc({{1, 3}}), stco({1000})});
}

std::optional<MP4Index> parse(const Bytes& bytes) { return MP4Index::parse(bytes); }

/// The index of a movie holding one video track with `tables`.
MP4Index indexOfVideo(const Bytes& tables) {
    // 75 units at 25 per second make 3 seconds, which is where the "3 s" in the expected summaries
    // comes from.
    const auto index = parse(moov({trak(mdhd(25, 75), "vide", tables)}));
    // ASSERT_TRUE returns without a value and so cannot be used in a function that returns one.
    // The failure is recorded here, and an empty index is handed back so that the caller's checks
    // still run.
    EXPECT_TRUE(index.has_value());
    return index.value_or(MP4Index{});
}

std::vector<std::int64_t> offsetsOf(const std::vector<MP4Sample>& samples) {
    std::vector<std::int64_t> offsets;
    for (const MP4Sample& s : samples) offsets.push_back(s.offset);
    return offsets;
}

// ---------------------------------------------------------------------------------------------
// Sample tables

TEST(MP4Index, SummaryFromTheFirstVideoTrackAndOnlyVideoSamples) {
    // An audio track first (125.4 s, chunk at 500), then two video tracks whose chunks interleave.
    const Bytes audio = trak(mdhd(1000, 125'400), "soun",
                             join({stsd(audioEntry()), stsz(0, 2, {40, 40}), stsc({{1, 2}}), stco({500})}));
    // 900,000 units at 90,000 per second are 10 seconds, as are the 6,000 at 600 of the next
    // track. The sound track is the longest and gives the duration in the summary.
    const Bytes h264 = trak(mdhd(90'000, 900'000), "vide", videoTables());
    // The chunk at 1050 starts inside the first H.264 sample (1000 to 1099). The data could not
    // lie like this in a real movie, but it shows whether samples of both tracks are merged by
    // offset and not listed track after track.
    const Bytes hevc =
        trak(mdhd(600, 6000), "vide",
             join({stsd(visualEntry("hvc1", 640, 480, hvcC(2))), stsz(0, 1, {10}), stsc({{1, 1}}), stco({1050})}));
    const auto index = parse(moov({audio, h264, hevc}));
    ASSERT_TRUE(index);
    // Size and codec come from the H.264 track although a sound track stands before it and an HEVC
    // track after it. The duration is the sound track's 125.4 seconds, rounded to 125.
    EXPECT_EQ(index->summary,
              "1920\u00D7"
              "1080 \u00B7 H.264 \u00B7 2 min 5 s");
    // The sound samples at 500 and 540 are missing from this list. Each entry keeps the codec and
    // the NAL length size of its own track.
    const std::vector<MP4Sample> want = {
        {1000, 100, Codec::avc, 4}, {1050, 10, Codec::hevc, 2}, {1100, 200, Codec::avc, 4}, {1300, 300, Codec::avc, 4}};
    EXPECT_EQ(index->samples, want);
}

// Each case takes away or spoils one thing that a track needs before its samples can be placed.
// The movie still parses; the track just adds no samples.
TEST(MP4Index, TracksWithoutTheTablesTheyNeedGiveNoSamples) {
    struct Case {
        const char* name;
        Bytes tables;
        std::string handler = "vide";
    };
    const Bytes entry = stsd(visualEntry("avc1", 320, 240, avcC(4)));
    // The last case has 70 payload bytes, so an entry of 78 bytes with its header, 8 short of the
    // fixed part. The HEVC case stops at 21 payload bytes, one short of holding the length size at
    // byte 21.
    const Case cases[] = {
        {"complete (control)", videoTables()},
        {"stsz lists fewer sizes than it counts",
         join({entry, stsz(0, 4, {100, 200, 300}), stsc({{1, 4}}), stco({1000})})},
        {"no stsz", join({entry, stsc({{1, 3}}), stco({1000})})},
        {"no stsc", join({entry, stsz(0, 3, {100, 200, 300}), stco({1000})})},
        {"no chunk offsets", join({entry, stsz(0, 3, {100, 200, 300}), stsc({{1, 3}})})},
        {"H.264 without avcC",
         join({stsd(visualEntry("avc1", 320, 240)), stsz(0, 1, {100}), stsc({{1, 1}}), stco({1000})})},
        {"hvcC shorter than 22 bytes",
         join({stsd(visualEntry("hvc1", 320, 240, hvcC(4, 21))), stsz(0, 1, {100}), stsc({{1, 1}}), stco({1000})})},
        {"a codec that is not expanded",
         join({stsd(visualEntry("mp4v", 320, 240)), stsz(0, 1, {100}), stsc({{1, 1}}), stco({1000})})},
        {"not a video handler", videoTables(), "soun"},
        {"visual entry shorter than 86 bytes",
         join({stsd(box("avc1", Bytes(70, 0))), stsz(0, 1, {100}), stsc({{1, 1}}), stco({1000})})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto index = parse(moov({trak(mdhd(25, 75), c.handler, c.tables)}));
        ASSERT_TRUE(index);
        // The case is told apart by its address: the element at index 0 must have samples and the
        // rest must not. The control therefore has to stay first, and the loop has to take its
        // cases by reference.
        EXPECT_EQ(index->samples.empty(), &c != &cases[0]);
    }
}

// Several entry types share a codec name and a way of reading the configuration box. Each case has
// one sample of 100 bytes at 1000, so the codec, the length size and the summary are what differ.
TEST(MP4Index, CodecsAndTheirLengthSizes) {
    struct Case {
        const char* name;
        Bytes entry;
        Codec codec;
        int lengthSize;
        const char* summary;
    };
    // A length size of 0 marks samples without NAL lengths. The 22-byte HEVC configuration is the
    // shortest that still holds byte 21. When one dimension is zero, the whole size is left out of
    // the summary and not just that number.
    const Case cases[] = {
        {"avc3, 2-byte lengths", visualEntry("avc3", 320, 240, avcC(2)), Codec::avc, 2,
         "320\u00D7"
         "240 \u00B7 H.264 \u00B7 3 s"},
        {"hev1 with a 22-byte hvcC", visualEntry("hev1", 320, 240, hvcC(1, 22)), Codec::hevc, 1,
         "320\u00D7"
         "240 \u00B7 HEVC \u00B7 3 s"},
        {"dvh1", visualEntry("dvh1", 320, 240, hvcC(4)), Codec::hevc, 4,
         "320\u00D7"
         "240 \u00B7 HEVC \u00B7 3 s"},
        // Motion JPEG frames carry no NAL lengths and need no configuration box.
        {"jpeg", visualEntry("jpeg", 640, 480), Codec::jpeg, 0,
         "640\u00D7"
         "480 \u00B7 MJPEG \u00B7 3 s"},
        {"mjpa", visualEntry("mjpa", 640, 480), Codec::jpeg, 0,
         "640\u00D7"
         "480 \u00B7 MJPEG \u00B7 3 s"},
        // The frames are whole JPEG pictures whatever configuration box a damaged entry holds.
        {"jpeg with a stray avcC", visualEntry("jpeg", 640, 480, avcC(4)), Codec::jpeg, 0,
         "640\u00D7"
         "480 \u00B7 MJPEG \u00B7 3 s"},
        {"zero dimensions", visualEntry("mjpg", 0, 480), Codec::jpeg, 0, "MJPEG \u00B7 3 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MP4Index index = indexOfVideo(join({stsd(c.entry), stsz(0, 1, {100}), stsc({{1, 1}}), stco({1000})}));
        EXPECT_EQ(index.summary, c.summary);
        const std::vector<MP4Sample> want = {{1000, 100, c.codec, std::uint8_t(c.lengthSize)}};
        EXPECT_EQ(index.samples, want);
    }
    // A codec outside the table is named by its type, trimmed, and not expanded.
    const MP4Index raw =
        indexOfVideo(join({stsd(visualEntry("raw ", 8, 8)), stsz(0, 1, {100}), stsc({{1, 1}}), stco({1000})}));
    // The type is padded to four characters with a space, which must not show up before the
    // separator.
    EXPECT_EQ(raw.summary,
              "8\u00D7"
              "8 \u00B7 raw \u00B7 3 s");
    EXPECT_TRUE(raw.samples.empty());
}

// The end is the largest offset plus size over the samples of the tracks, whatever their kind. One
// track that cannot be counted to its end makes the result 0, even when the others are complete.
TEST(MP4Index, DataEndIsWhereTheLastSampleOfAnyTrackEnds) {
    // Video samples of 100, 200 and 300 bytes in one chunk at 1000 (they end at 1600).
    const Bytes video = trak(mdhd(25, 75), "vide", videoTables());
    const auto track = [](std::string_view handler, const Bytes& tables) {
        return trak(mdhd(1000, 3000), handler, tables);
    };
    // One sample per chunk: 50 bytes at 1600 end at 1650, and 60 bytes at 1650 end at 1710. This
    // is how sound lies between frames in a real movie.
    const Bytes sound =
        track("soun", join({stsd(audioEntry()), stsz(0, 2, {50, 60}), stsc({{1, 1}}), stco({1600, 1650})}));
    struct Case {
        const char* name;
        Bytes movie;
        std::int64_t dataEnd;
    };
    // The timecode track ends at 5000 + 4. In the unordered case the highest chunk comes first, so
    // 900 + 10 wins over the last listed 600 + 10. Two chunks of one sample cannot hold the three
    // samples counted, and movie fragments may place data that these tables do not describe; both
    // give 0. A track that counts zero samples is complete and changes nothing.
    const Case cases[] = {
        {"one video track", moov({video}), 1600},
        {"sound after the frames, a chunk each", moov({video, sound}), 1710},
        {"a timecode track's sample last",
         moov({video, track("tmcd", join({stsz(4, 1), stsc({{1, 1}}), stco({5000})}))}), 5004},
        {"chunks out of order", moov({track("meta", join({stsz(10, 3), stsc({{1, 1}}), stco({900, 300, 600})}))}), 910},
        {"a track without samples", moov({video, track("text", join({stsz(0, 0), stsc({}), stco({})}))}), 1600},
        {"QuickTime sound counted in units of one",
         moov({video, track("soun", join({stsz(1, 4000), stsc({{1, 4000}}), stco({1600})}))}), 0},
        {"chunks that hold fewer samples than counted",
         moov({track("vide", join({stsz(0, 3, {10, 10, 10}), stsc({{1, 1}}), stco({100, 200})}))}), 0},
        {"a size table shorter than its count",
         moov({track("vide", join({stsz(0, 3, {10}), stsc({{1, 3}}), stco({100})}))}), 0},
        {"movie fragments", moov({video, box("mvex", box("trex", Bytes(24, 0)))}), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto index = parse(c.movie);
        ASSERT_TRUE(index.has_value());
        EXPECT_EQ(index->dataEnd, c.dataEnd);
    }
}

// Two samples of 50 (0x32) bytes per chunk, so the second lies 0x32 after the chunk's start:
// 0x2'0000'0010 becomes 0x2'0000'0042. Offsets cut to 32 bits or with swapped halves would not
// match.
TEST(MP4Index, Chunk64BitOffsets) {
    const MP4Index index = indexOfVideo(join({stsd(visualEntry("avc1", 320, 240, avcC(4))), stsz(50, 4), stsc({{1, 2}}),
                                              co64({0x1'0000'0000, 0x2'0000'0010})}));
    EXPECT_EQ(offsetsOf(index.samples),
              (std::vector<std::int64_t>{0x1'0000'0000, 0x1'0000'0032, 0x2'0000'0010, 0x2'0000'0042}));
    for (const MP4Sample& s : index.samples) EXPECT_EQ(s.size, 50);
}

TEST(MP4Index, SampleToChunkRunsApplyUntilTheNextRun) {
    // Chunks 1..4 hold 30 samples each, chunks 5 and 6 hold 10: 140 samples of 10 bytes.
    const std::vector<std::uint32_t> chunks = {10'000, 20'000, 30'000, 40'000, 50'000, 60'000};
    // 4 * 30 + 2 * 10 = 140 fills the six chunks exactly; with 135 the last chunk gets 5.
    for (const std::uint32_t count : {140u, 135u}) {
        SCOPED_TRACE(count);
        const MP4Index index = indexOfVideo(join(
            {stsd(visualEntry("avc1", 320, 240, avcC(4))), stsz(10, count), stsc({{1, 30}, {5, 10}}), stco(chunks)}));
        std::map<std::int64_t, int> perChunk;
        for (const MP4Sample& s : index.samples) {
            // Rounding down to a multiple of 10,000 gives the chunk back, because a chunk spans at
            // most 30 * 10 = 300 bytes: 50'040 belongs to the chunk at 50'000.
            const std::int64_t chunk = s.offset / 10'000 * 10'000;
            // The map creates a missing entry as 0, so the first sample seen in a chunk must lie
            // at its very start. The n-th one after it must lie 10 * n bytes further, which also
            // fails if the samples are not in file order.
            EXPECT_EQ(s.offset, chunk + 10 * perChunk[chunk]) << "samples follow each other inside their chunk";
            ++perChunk[chunk];
        }
        // The count in stsz ends the expansion in the middle of the last chunk.
        const std::map<std::int64_t, int> want = {{10'000, 30}, {20'000, 30}, {30'000, 30},
                                                  {40'000, 30}, {50'000, 10}, {60'000, count == 140 ? 10 : 5}};
        EXPECT_EQ(perChunk, want);
    }
    // A run of zero samples skips its chunks.
    const MP4Index skipping = indexOfVideo(join({stsd(visualEntry("avc1", 320, 240, avcC(4))), stsz(10, 3),
                                                 stsc({{1, 1}, {2, 0}, {3, 2}}), stco({100, 200, 300})}));
    // Chunk 1 holds the sample at 100, chunk 2 none, and chunk 3 the ones at 300 and 310. The
    // sample count of 3 is not used up by the empty chunk.
    EXPECT_EQ(offsetsOf(skipping.samples), (std::vector<std::int64_t>{100, 300, 310}));
}

// Samples of 4 bytes or less, of 1 GiB or more, or at file offset 0 are left out. Their size still
// counts towards the place of the next sample in the chunk.
TEST(MP4Index, SamplesOutsideTheSizeBoundsAreSkippedButTakeTheirRoom) {
    struct Case {
        const char* name;
        std::vector<std::uint32_t> sizes;
        std::uint32_t chunk;
        std::vector<MP4Sample> want;
    };
    // In the first case the third sample starts at 1000 + 100 + 4 = 1104. In the third, 8 +
    // 1'073'741'824 gives the 7-byte sample its place; a size of exactly 1 GiB is dropped, while
    // one byte less is kept. At offset 0 the first sample goes and the second stays at 100.
    const Case cases[] = {
        {"4 bytes", {100, 4, 200}, 1000, {{1000, 100, Codec::avc, 4}, {1104, 200, Codec::avc, 4}}},
        {"5 bytes", {5, 6}, 1000, {{1000, 5, Codec::avc, 4}, {1005, 6, Codec::avc, 4}}},
        {"over 1 GiB",
         {1'073'741'824, 7, 1'073'741'823},
         8,
         {{1'073'741'832, 7, Codec::avc, 4}, {1'073'741'839, 1'073'741'823, Codec::avc, 4}}},
        {"chunk at offset 0", {100, 200}, 0, {{100, 200, Codec::avc, 4}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same number is used as the sample count and as the samples per chunk, which puts the
        // whole list into a single chunk.
        const auto count = std::uint32_t(c.sizes.size());
        const MP4Index index = indexOfVideo(join({stsd(visualEntry("avc1", 320, 240, avcC(4))), stsz(0, count, c.sizes),
                                                  stsc({{1, count}}), stco({c.chunk})}));
        EXPECT_EQ(index.samples, c.want);
    }
}

// The limit holds for the movie as a whole and not for each track. Without it, a table of a few
// bytes would ask for billions of entries in memory.
TEST(MP4Index, ATableClaimingBillionsOfSamplesIsCutOff) {
    // A few bytes claim 2^32 - 1 samples of 100 bytes in one chunk, in each of two tracks.
    const Bytes tables = join(
        {stsd(visualEntry("avc1", 320, 240, avcC(4))), stsz(100, 0xFFFF'FFFF), stsc({{1, 0xFFFF'FFFF}}), stco({1000})});
    const auto index = parse(moov({trak(mdhd(25, 75), "vide", tables), trak(mdhd(25, 75), "vide", tables)}));
    ASSERT_TRUE(index);
    // This has to be an ASSERT: front() and back() below are undefined on an empty vector.
    ASSERT_EQ(std::int64_t(index->samples.size()), kMaxIndexSamples);
    EXPECT_EQ(index->samples.front().offset, 1000);
    // One track must have supplied the whole allowance for the last offset to be this high.
    // Samples shared out between the two equal tracks would end sooner, as their offsets coincide.
    EXPECT_EQ(index->samples.back().offset, 1000 + 100 * (kMaxIndexSamples - 1));
}

// The duration comes from the track headers alone: these sound tracks have empty tables and still
// count. The second track lasts half a second, so it never decides the summary.
TEST(MP4Index, DurationIsTheLongestTrackRoundedHalfAwayFromZero) {
    struct Case {
        std::uint32_t timescale;
        std::uint64_t duration;
        int version;
        const char* summary;
    };
    // The limit of one second applies before rounding: 999 ms shows nothing although it would
    // round to 1. Rounding comes before the split into minutes, so 59.5 s becomes "1 min 0 s" and
    // not "60 s". The 30-hour case counts 5,184,000,000 units, more than 32 bits hold. The last
    // case shows a cap: 16666666666666666 * 60 + 40 is exactly 10^18 seconds, less than the header
    // claims.
    const Case cases[] = {
        {1000, 600, 0, ""},  // below a second: no duration
        {1000, 999, 0, ""},
        {1000, 1000, 0, "1 s"},
        {1000, 1499, 0, "1 s"},
        {1000, 1500, 0, "2 s"},
        {1000, 59'400, 0, "59 s"},
        {1000, 59'500, 0, "1 min 0 s"},
        {1000, 125'400, 0, "2 min 5 s"},
        {0, 125'400, 0, ""},                                 // no timescale: not counted
        {48'000, 48'000ULL * 3600 * 30, 1, "1800 min 0 s"},  // 64-bit duration of a version 1 header
        {1, 0xFFFF'FFFF'FFFF'FFFF, 1, "16666666666666666 min 40 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.summary);
        const auto index = parse(
            moov({trak(mdhd(c.timescale, c.duration, c.version), "soun", {}), trak(mdhd(1000, 500), "soun", {})}));
        ASSERT_TRUE(index);
        EXPECT_EQ(index->summary, c.summary);
    }
}

// Three ways of writing a size for the same movie, which must all give the same index.
TEST(MP4Index, LargeSizesAndSizeZeroBoxes) {
    const std::vector<MP4Sample> want = {
        {1000, 100, Codec::avc, 4}, {1100, 200, Codec::avc, 4}, {1300, 300, Codec::avc, 4}};
    const Bytes entry = stsd(visualEntry("avc1", 1920, 1080, avcC(4)));
    const Bytes sizes = stsz(0, 3, {100, 200, 300});
    struct Case {
        const char* name;
        Bytes moov;
    };
    // In the first case the containers from the movie down to the sample tables have 16-byte
    // headers, and the media header is version 1 as well. In the other two, the box of size 0 is
    // the last thing in its parent or in the bytes, so running to the end adds nothing foreign to
    // it.
    const Case cases[] = {
        {"64-bit sizes at every level",
         largeBox("moov",
                  largeBox("trak", largeBox("mdia", join({mdhd(25, 75, 1), hdlr("vide"),
                                                          largeBox("minf", largeBox("stbl", videoTables()))}))))},
        {"the last table runs to the end of its parent",
         moov({trak(mdhd(25, 75), "vide", join({entry, sizes, stsc({{1, 3}}), runningToTheEnd(stco({1000}))}))})},
        {"the movie box runs to the end of the bytes",
         runningToTheEnd(moov({trak(mdhd(25, 75), "vide", videoTables())}))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto index = parse(c.moov);
        ASSERT_TRUE(index);
        EXPECT_EQ(index->summary,
                  "1920\u00D7"
                  "1080 \u00B7 H.264 \u00B7 3 s");
        EXPECT_EQ(index->samples, want);
    }
}

TEST(MP4Index, ADamagedBoxEndsTheWalkOfItsParent) {
    // The damaged child stands between the sample sizes and the chunk offsets: what came before it is kept,
    // the chunk offsets after it are never read, so the track has no samples.
    const Bytes before =
        join({stsd(visualEntry("avc1", 1920, 1080, avcC(4))), stsz(0, 3, {100, 200, 300}), stsc({{1, 3}})});
    const Bytes after = stco({1000});
    struct Case {
        const char* name;
        Bytes child;
    };
    // The two 64-bit cases test both ends of the range. A size of 12 is less than the 16 bytes the
    // header itself takes. High half 1 and low half 16 make 4,294,967,312; a reader that dropped
    // the high half would see a fitting 16 and carry on. The last case has a correct size, so the
    // zero byte in its type is the sole reason to stop.
    const Case cases[] = {
        {"a free box (control)", box("free", Bytes(8, 0))},
        {"larger than its parent", ByteBuilder().be32(4096).text("free").fill(8, 0).build()},
        {"size 4: would never advance", ByteBuilder().be32(4).text("free").fill(8, 0).build()},
        {"size 0: swallows the rest of its parent", ByteBuilder().be32(0).text("free").fill(8, 0).build()},
        {"64-bit size below its header", ByteBuilder().be32(1).text("free").be32(0).be32(12).build()},
        {"64-bit size beyond its parent", ByteBuilder().be32(1).text("free").be32(1).be32(16).build()},
        {"unprintable type", ByteBuilder().be32(16).text("fr").u8(0).text("e").fill(8, 0).build()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MP4Index index = indexOfVideo(join({before, c.child, after}));
        // The summary needs the track header and the sample description, which stand before the
        // damaged child, so it is the same in each case.
        EXPECT_EQ(index.summary,
                  "1920\u00D7"
                  "1080 \u00B7 H.264 \u00B7 3 s");
        EXPECT_EQ(index.samples.size(), &c == &cases[0] ? 3u : 0u);
        // Only the control and the box that runs to its parent's end leave the index whole.
        EXPECT_EQ(index.whole, &c == &cases[0] || &c == &cases[3]);
    }
    // At the top level, a broken box hides the tracks after it.
    const auto index = parse(moov({trak(mdhd(1000, 4000), "soun", {}), ByteBuilder().be32(4).text("junk").build(),
                                   trak(mdhd(25, 75), "vide", videoTables())}));
    ASSERT_TRUE(index);
    // The sound track before the break gives 4000 / 1000 = 4 seconds. The video track after it
    // would have added its size and codec.
    EXPECT_EQ(index->summary, "4 s");
    EXPECT_TRUE(index->samples.empty());
}

// With 99,999 boxes in front, the track is child number 100,000 and is still read; with 100,000 in
// front it is one too far. The limit bounds the work that a box full of tiny children can cause.
TEST(MP4Index, AWalkVisitsAtMost100000Children) {
    for (const int before : {99'999, 100'000}) {
        SCOPED_TRACE(before);
        Bytes children;
        for (int i = 0; i < before; ++i) {
            const Bytes skip = box("skip", {});
            children.insert(children.end(), skip.begin(), skip.end());
        }
        const Bytes video = trak(mdhd(25, 75), "vide", videoTables());
        children.insert(children.end(), video.begin(), video.end());
        const auto index = parse(box("moov", children));
        ASSERT_TRUE(index);
        EXPECT_EQ(index->samples.size(), before < 100'000 ? 3u : 0u);
    }
}

// 7 payload bytes make a box of 15, one too few. The type is compared with case, so "MOOV" is
// refused. An empty free box inside a movie box makes exactly 16 bytes, which parses to an index
// with nothing in it.
TEST(MP4Index, OnlyAMovieBoxOfAtLeast16BytesParses) {
    EXPECT_FALSE(parse(box("moov", Bytes(7, 0))));
    EXPECT_FALSE(parse(box("moof", videoTables())));
    EXPECT_FALSE(parse(box("MOOV", videoTables())));
    EXPECT_FALSE(parse({}));
    const auto empty = parse(moov({box("free", {})}));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->summary, "");
    EXPECT_TRUE(empty->samples.empty());
}

// ---------------------------------------------------------------------------------------------
// Movies made by ffmpeg

/// The first top-level box of `type` in `file`, header included; empty when there is none.
Bytes topLevelBox(const Bytes& file, std::string_view type) {
    std::uint64_t pos = 0;
    // At least 8 bytes must remain for a size and a type; a shorter rest at the end of the file
    // ends the search.
    while (pos + 8 <= file.size()) {
        std::uint64_t size = readBE32(file, pos);
        if (size == 1) size = readBE64(file, pos + 8);
        // Size 0 means that the box runs to the end of the file, so it is replaced by what remains
        // before the range check below.
        if (size == 0) size = file.size() - pos;
        // A size below 8 would stall the walk or step into the header. The upper bound is compared
        // with the remaining bytes because pos + size could wrap around for a huge 64-bit size.
        if (size < 8 || size > file.size() - pos) return {};
        if (asciiTag(file, pos + 4) == std::string(type)) return Bytes(file.begin() + pos, file.begin() + pos + size);
        pos += size;
    }
    return {};
}

/// Where the first top-level box of `type` ends in `file`; 0 when there is none.
std::int64_t topLevelBoxEnd(const Bytes& file, std::string_view type) {
    const Bytes found = topLevelBox(file, type);
    if (found.empty()) return 0;
    // topLevelBox returns a copy without its position, so the position is found again by searching
    // the file for the same bytes.
    const auto at = std::search(file.begin(), file.end(), found.begin(), found.end());
    return std::int64_t(at - file.begin()) + std::int64_t(found.size());
}

// One block of ffprobe's output. Values stay text, and the tests convert those they compare as
// numbers.
struct ProbeSection {
    std::string name;  // STREAM, PACKET ...
    std::map<std::string, std::string> fields;
};

/// The sections of ffprobe's default output: "[NAME]", key=value lines, "[/NAME]".
std::vector<ProbeSection> probeSections(const Bytes& output) {
    std::vector<ProbeSection> sections;
    std::istringstream lines(std::string(output.begin(), output.end()));
    for (std::string line; std::getline(lines, line);) {
        const auto equals = line.find('=');
        // The length is tested first, which keeps front() and line[1] valid on empty and very
        // short lines. "[PACKET]" has 8 characters, so the 6 from position 1 are the name. A
        // closing "[/PACKET]" fails this test, has no "=" and is passed over.
        if (line.size() > 2 && line.front() == '[' && line[1] != '/') {
            sections.push_back({line.substr(1, line.size() - 2), {}});
        } else if (equals != std::string::npos && !sections.empty()) {
            // The split is at the first "=", so a value may contain more of them. Lines ahead of
            // the first section are ignored, as there is nothing to attach them to.
            sections.back().fields[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }
    return sections;
}

// Makes movies with ffmpeg and describes them with ffprobe, so the parser is measured against a
// second reader and not against the builders above.
class MP4IndexOfRealMovies : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so a machine without the tools reports
        // a skipped test and not a failure.
        if (!ffmpeg_.installed() || !ffprobe_.installed()) GTEST_SKIP() << "ffmpeg or ffprobe missing";
    }
    // -nostdin keeps ffmpeg from reading the terminal, -y lets it overwrite an existing file
    // without asking, and the log level limits its messages to errors.
    testing::FixtureTool ffmpeg_{"/usr/bin/ffmpeg -nostdin -y -loglevel error", "mp4-index-test"};
    testing::FixtureTool ffprobe_{"/usr/bin/ffprobe -v error", "mp4-index-probe"};
};

TEST_F(MP4IndexOfRealMovies, SummaryAndSamplesMatchFFprobe) {
    struct Case {
        const char* name;
        const char* arguments;
        const char* codec;
    };
    // 25 frames a second for 2 seconds. The sound is given a second more, and -shortest ends the
    // movie near the shorter input.
    const char* const picture = "-f lavfi -i testsrc2=size=352x288:rate=25:duration=2 ";
    const char* const sound = "-f lavfi -i sine=frequency=440:duration=3 ";
    // The cases vary what changes the index: +faststart moves it ahead of the media data, -bf 2
    // asks for B-frames, and -tag:v sets the type of the sample entry. The names also serve as
    // file names and must differ.
    const Case cases[] = {
        {"x264-faststart.mp4", "-c:v libx264 -preset ultrafast -g 12 -pix_fmt yuv420p -c:a aac -movflags +faststart",
         "H.264"},
        {"x264-index-last.mp4", "-c:v libx264 -preset ultrafast -bf 2 -pix_fmt yuv420p -c:a aac", "H.264"},
        {"x265.mp4", "-c:v libx265 -preset ultrafast -x265-params log-level=none -tag:v hvc1 -an", "HEVC"},
        {"x265-hev1.mov", "-c:v libx265 -preset ultrafast -x265-params log-level=none -an", "HEVC"},
        {"mjpeg.mov", "-c:v mjpeg -q:v 5 -an", "MJPEG"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes file = ffmpeg_.make(std::string(picture) + sound + c.arguments + " -shortest", c.name);
        ASSERT_FALSE(file.empty());
        const Bytes moovBox = topLevelBox(file, "moov");
        ASSERT_FALSE(moovBox.empty());
        const auto index = MP4Index::parse(moovBox);
        ASSERT_TRUE(index);
        EXPECT_TRUE(index->whole);
        // The same box whose last third is another file's bytes, as when it lies across two pieces.
        Bytes cut = moovBox;
        // The first two thirds stay as they were, including the movie box's own header. Parsing
        // therefore still gives an index, and the loss has to show in `whole`.
        std::fill(cut.begin() + std::ptrdiff_t(cut.size() * 2 / 3), cut.end(), std::uint8_t(0xEE));
        const auto damaged = MP4Index::parse(cut);
        ASSERT_TRUE(damaged);
        EXPECT_FALSE(damaged->whole);
        // The samples of every track reach the end of the media data box; a damaged index tells nothing.
        EXPECT_EQ(index->dataEnd, topLevelBoxEnd(file, "mdat"));
        EXPECT_EQ(damaged->dataEnd, 0);

        const std::string path = (ffmpeg_.folder() / c.name).string();
        const auto sections = probeSections(ffprobe_.stream(
            "-show_entries stream=index,codec_type,width,height,duration,nb_frames:packet=stream_index,pos,size " +
                testing::shellQuoted(path),
            std::string(c.name) + ".probe"));
        // The longest stream is taken whatever its kind, the same rule the index follows for its
        // tracks.
        double longest = 0;
        std::map<std::string, std::string> video;
        for (const auto& [name, stream] : sections) {
            if (name != "STREAM") continue;
            longest = std::max(longest, std::stod(stream.at("duration")));
            // The first video stream is kept; an empty map means that none has been seen yet.
            if (stream.at("codec_type") == "video" && video.empty()) video = stream;
        }
        ASSERT_FALSE(video.empty());
        // std::round rounds halves away from zero, as the summary does. These movies last a few
        // seconds, so the minutes part is never needed in the expected text.
        const auto seconds = static_cast<long>(std::round(longest));
        EXPECT_EQ(index->summary, video.at("width") + "\u00D7" + video.at("height") + " \u00B7 " + c.codec +
                                      " \u00B7 " + std::to_string(seconds) + " s");
        EXPECT_EQ(index->samples.size(), std::stoul(video.at("nb_frames")));

        // Every packet of the video stream, in file order, is one sample.
        std::vector<std::map<std::string, std::string>> packets;
        for (const auto& [name, packet] : sections)
            if (name == "PACKET" && packet.at("stream_index") == video.at("index")) packets.push_back(packet);
        // The loop below indexes both lists by the same number, so a difference in length has to
        // end the test here.
        ASSERT_EQ(packets.size(), index->samples.size());
        // Positions are compared as numbers; as text, "1000" would sort before "999". The index
        // lists its samples by file offset, so the packets have to be put in that order too.
        std::sort(packets.begin(), packets.end(),
                  [](const auto& a, const auto& b) { return std::stoll(a.at("pos")) < std::stoll(b.at("pos")); });
        for (std::size_t i = 0; i < packets.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(index->samples[i].offset, std::stoll(packets[i].at("pos")));
            EXPECT_EQ(index->samples[i].size, std::stoi(packets[i].at("size")));
            EXPECT_EQ(index->samples[i].lengthSize, std::string(c.codec) == "MJPEG" ? 0 : 4);
        }
    }
}

// The sound between the frames: compressed frames one by one, uncompressed sound a chunk at a time
// (ffprobe hands a chunk over in packets of at most 4,096 bytes).
TEST_F(MP4IndexOfRealMovies, SoundFramesAndChunksMatchFFprobe) {
    struct Case {
        const char* name;
        const char* arguments;
        MP4Sample::Codec codec;
        // Bytes that one instant of sound takes over its channels, which an index entry for
        // uncompressed sound carries in `lengthSize`: 2 channels of 2 bytes are 4, one channel of
        // 3 bytes is 3. Compressed sound has 0.
        int instantBytes;
    };
    const char* const picture = "-f lavfi -i testsrc2=size=352x288:rate=25:duration=2 ";
    const char* const sound = "-f lavfi -i sine=frequency=440:duration=2:sample_rate=48000 ";
    const Case cases[] = {
        {"aac-faststart.mp4", "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -ac 2 -movflags +faststart",
         MP4Sample::Codec::sound, 0},
        {"aac-index-last.mp4", "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -ac 1",
         MP4Sample::Codec::sound, 0},
        {"pcm-stereo.mov", "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a pcm_s16le -ac 2",
         MP4Sample::Codec::pcm, 4},
        {"pcm-24-mono.mov", "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a pcm_s24be -ac 1",
         MP4Sample::Codec::pcm, 3},
        {"memo.m4a", "-vn -c:a aac", MP4Sample::Codec::sound, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes file = ffmpeg_.make(std::string(picture) + sound + c.arguments + " -shortest", c.name);
        ASSERT_FALSE(file.empty());
        const auto index = MP4Index::parse(topLevelBox(file, "moov"));
        ASSERT_TRUE(index);
        const std::string path = (ffmpeg_.folder() / c.name).string();
        const auto sections = probeSections(ffprobe_.stream(
            "-show_entries stream=index,codec_type:packet=stream_index,pos,size " + testing::shellQuoted(path),
            std::string(c.name) + ".probe"));
        // The stream number is looked up because it is not the same in each movie: the one made
        // with -vn has no picture stream ahead of its sound.
        std::string audio;
        for (const auto& [name, stream] : sections)
            if (name == "STREAM" && stream.at("codec_type") == "audio") audio = stream.at("index");
        ASSERT_FALSE(audio.empty());
        std::vector<std::pair<std::int64_t, std::int64_t>> packets;  // offset, size
        for (const auto& [name, packet] : sections)
            if (name == "PACKET" && packet.at("stream_index") == audio)
                packets.emplace_back(std::stoll(packet.at("pos")), std::stoll(packet.at("size")));
        // Pairs sort by offset first, which is the order the sound entries are expected in.
        std::sort(packets.begin(), packets.end());
        ASSERT_FALSE(packets.empty());
        // Without this check an index that found no sound would pass the loop below, which would
        // have nothing to test.
        ASSERT_FALSE(index->sound.empty());
        for (const MP4Sample& entry : index->sound) {
            EXPECT_EQ(entry.codec, c.codec);
            EXPECT_EQ(entry.lengthSize, c.instantBytes);
        }
        // For compressed sound one entry stands for one packet, so the lists must match item by
        // item.
        if (c.codec == MP4Sample::Codec::sound) {
            ASSERT_EQ(index->sound.size(), packets.size());
            for (std::size_t i = 0; i < packets.size(); ++i) {
                SCOPED_TRACE(i);
                EXPECT_EQ(index->sound[i].offset, packets[i].first);
                EXPECT_EQ(index->sound[i].size, packets[i].second);
            }
            continue;
        }
        // Every packet lies in one chunk, and the chunks hold nothing else.
        std::int64_t packetBytes = 0;
        std::int64_t chunkBytes = 0;
        for (const auto& [offset, size] : packets) {
            packetBytes += size;
            // A chunk of 8,192 bytes at 1000, for example, arrives as packets at 1000 and 5096 of
            // 4,096 bytes each; the second ends at 9192, exactly where the chunk does, and so
            // still lies inside.
            const bool inside = std::any_of(index->sound.begin(), index->sound.end(), [&](const MP4Sample& chunk) {
                return chunk.offset <= offset && offset + size <= chunk.offset + chunk.size;
            });
            EXPECT_TRUE(inside) << "packet at " << offset;
        }
        for (const MP4Sample& chunk : index->sound) chunkBytes += chunk.size;
        // The test above would also accept chunks that are too large. Equal totals rule that out.
        EXPECT_EQ(chunkBytes, packetBytes);
    }
}

// Movie fragments as action cameras and screen recorders write them: each fragment places its samples,
// by the fragment's own start or by file offsets, numbered one after the other.
TEST_F(MP4IndexOfRealMovies, FragmentsPlaceTheirSamplesAsFFprobeReadsThem) {
    // A keyframe every 25 frames at 25 frames a second means one each second, and frag_keyframe
    // starts a fragment at each of them. The streams are numbered in the order of the inputs:
    // picture 0, sound 1.
    const char* const streams =
        "-f lavfi -i testsrc2=size=352x288:rate=25:duration=3 -f lavfi -i sine=frequency=440:duration=3 "
        "-c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p -c:a aac -shortest -movflags ";
    for (const char* flags : {"frag_keyframe+empty_moov+default_base_moof", "frag_keyframe"}) {
        SCOPED_TRACE(flags);
        // The first 20 characters give "frag_keyframe+empty_" and "frag_keyframe", so the two
        // movies get different names. substr accepts a count beyond the end of the shorter one.
        const std::string name = std::string(flags).substr(0, 20) + ".mp4";
        const Bytes file = ffmpeg_.make(std::string(streams) + flags, name);
        ASSERT_FALSE(file.empty());
        const auto index = MP4Index::parse(topLevelBox(file, "moov"));
        ASSERT_TRUE(index);
        EXPECT_TRUE(index->fragmented);
        // The size is asserted because the lines below index into the list, in stream order.
        ASSERT_EQ(index->tracks.size(), 2u);
        EXPECT_EQ(index->tracks[0].codec, MP4Sample::Codec::avc);
        EXPECT_EQ(index->tracks[0].lengthSize, 4);
        EXPECT_EQ(index->tracks[1].codec, MP4Sample::Codec::sound);

        // Collecting starts with what the index itself places. With empty_moov that should be
        // nothing; without it, the first stretch of the movie is here and the fragments add the
        // rest.
        std::vector<MP4Sample> video = index->samples;
        std::vector<MP4Sample> sound = index->sound;
        double seconds = index->seconds;
        std::uint32_t sequence = 0;
        for (std::uint64_t pos = 0; pos + 8 <= file.size();) {
            const std::uint64_t size = readBE32(file, pos);
            // This walk reads 32-bit sizes alone. A size of 0 or 1, which has a special meaning,
            // ends the test here; a 0 would otherwise keep the loop in place for good.
            ASSERT_GE(size, 8u);
            if (asciiTag(file, pos + 4) == "moof") {
                // The parser sees just the fragment header's bytes, so it is told where they stand
                // in the file to give file offsets. The index supplies what the fragment refers
                // back to, such as the codec of each track.
                const auto fragment = MP4Fragment::parse(std::span(file).subspan(pos, size), std::int64_t(pos), *index);
                ASSERT_TRUE(fragment) << "fragment at " << pos;
                // Fragments must be numbered from 1 without gaps, so the expected number is raised
                // once for each fragment header met.
                EXPECT_EQ(fragment->sequence, ++sequence);
                video.insert(video.end(), fragment->samples.begin(), fragment->samples.end());
                sound.insert(sound.end(), fragment->sound.begin(), fragment->sound.end());
                seconds += fragment->videoSeconds;
                // Damage inside the fragment header: not parsed.
                Bytes cut(file.begin() + std::ptrdiff_t(pos), file.begin() + std::ptrdiff_t(pos + size));
                // The second half is overwritten. Unlike a damaged movie box, which still gives a
                // partial index, a damaged fragment header must give no result at all.
                std::fill(cut.begin() + std::ptrdiff_t(size / 2), cut.end(), std::uint8_t(0xEE));
                EXPECT_FALSE(MP4Fragment::parse(cut, std::int64_t(pos), *index));
            }
            pos += size;
        }
        EXPECT_GE(sequence, 2u);  // three seconds: the first in the index itself without empty_moov
        // The tolerance of 0.1 seconds is two and a half frames of 0.04 seconds each.
        EXPECT_NEAR(seconds, 3.0, 0.1);

        const std::string path = (ffmpeg_.folder() / name).string();
        const auto sections = probeSections(ffprobe_.stream(
            "-show_entries packet=stream_index,pos,size " + testing::shellQuoted(path), name + ".probe"));
        // The lists are passed by pointer, which avoids copying the samples into the pairs.
        for (const auto& [stream, samples] :
             {std::pair{std::string("0"), &video}, std::pair{std::string("1"), &sound}}) {
            SCOPED_TRACE("stream " + stream);
            std::vector<std::pair<std::int64_t, std::int64_t>> packets;
            for (const auto& [section, packet] : sections)
                if (section == "PACKET" && packet.at("stream_index") == stream)
                    packets.emplace_back(std::stoll(packet.at("pos")), std::stoll(packet.at("size")));
            std::sort(packets.begin(), packets.end());
            std::vector<std::pair<std::int64_t, std::int64_t>> placed;
            for (const MP4Sample& sample : *samples) placed.emplace_back(sample.offset, sample.size);
            // Both sides are sorted by offset and compared whole, so a missing, extra or misplaced
            // sample fails the test wherever it lies.
            std::sort(placed.begin(), placed.end());
            EXPECT_EQ(placed, packets);
        }
    }
}

}  // namespace
}  // namespace tessora
