#include "video/mp4_rebuilder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/units.h"
#include "support/fixture_tool.h"
#include "support/memory_media.h"

namespace tessora {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Codec = MP4Sample::Codec;
using Segment = MP4Rebuilder::Segment;
using Segments = std::vector<Segment>;

// ---------------------------------------------------------------------------------------------
// Frames built in the test

/// `count` payload bytes that never hold 00 00 0x (x <= 2) nor FF, as emulation prevention guarantees
/// for real NAL payloads (and no FF D8 FF can appear inside a built Motion-JPEG frame).
Bytes payload(std::size_t count, std::uint32_t seed) {
    Bytes bytes(count);
    std::uint32_t state = seed * 2654435761u + 1;
    for (auto& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = std::uint8_t(3 + (state >> 24) % 250);
    }
    return bytes;
}

/// Pseudo-random bytes, zeros included.
Bytes noise(std::size_t count, std::uint32_t seed) {
    Bytes bytes(count);
    std::uint32_t state = seed;
    for (auto& byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = std::uint8_t(state >> 23);
    }
    return bytes;
}

void append(Bytes& to, const Bytes& bytes) { to.insert(to.end(), bytes.begin(), bytes.end()); }

/// The big-endian length field of `size` bytes.
Bytes lengthField(int size, std::uint64_t value) {
    Bytes bytes;
    for (int i = size - 1; i >= 0; --i) bytes.push_back(std::uint8_t(value >> (8 * i)));
    return bytes;
}

/// One length-prefixed NAL unit: its header bytes, then `payloadBytes` payload bytes.
Bytes nal(int lengthSize, const Bytes& header, std::size_t payloadBytes, std::uint32_t seed = 1) {
    Bytes bytes = lengthField(lengthSize, header.size() + payloadBytes);
    append(bytes, header);
    append(bytes, payload(payloadBytes, seed));
    return bytes;
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) append(all, part);
    return all;
}

struct SyntheticVideo {
    Bytes bytes;                                  // the file
    std::vector<MP4Sample> samples;               // its sample table
    std::vector<std::vector<std::int64_t>> nals;  // where each sample's NAL units start
};

/// A file of frames behind `leadBytes` bytes that stand for the file's header and index.
class VideoBuilder {
public:
    VideoBuilder(Codec codec, std::uint8_t lengthSize, std::size_t leadBytes = 1000)
        : codec_(codec), lengthSize_(lengthSize) {
        video_.bytes = payload(leadBytes, 99);
    }

    /// A frame of NAL units with these payload sizes (Motion JPEG: one frame of the first size).
    VideoBuilder& frame(const std::vector<std::size_t>& payloads) {
        const auto offset = std::int64_t(video_.bytes.size());
        std::vector<std::int64_t> starts;
        const auto seed = std::uint32_t(video_.samples.size() + 7);
        if (codec_ == Codec::jpeg) {
            append(video_.bytes, {0xFF, 0xD8, 0xFF, 0xE0});
            append(video_.bytes, payload(payloads.front(), seed));
            append(video_.bytes, {0xFF, 0xD9});
        } else {
            for (std::size_t k = 0; k < payloads.size(); ++k) {
                starts.push_back(std::int64_t(video_.bytes.size()));
                const bool first = k == 0;
                const Bytes header = codec_ == Codec::avc ? Bytes{std::uint8_t(first ? 0x65 : 0x41)}
                                                          : Bytes{std::uint8_t(first ? 0x26 : 0x02), 0x01};
                append(video_.bytes, nal(lengthSize_, header, payloads[k], seed * 31 + std::uint32_t(k)));
            }
        }
        const auto size = std::int32_t(std::int64_t(video_.bytes.size()) - offset);
        video_.samples.push_back({offset, size, codec_, codec_ == Codec::jpeg ? std::uint8_t(0) : lengthSize_});
        video_.nals.push_back(starts);
        return *this;
    }

    /// `count` frames of two or three NAL units of varied sizes.
    VideoBuilder& frames(int count) {
        for (int i = 0; i < count; ++i) {
            const auto n = std::size_t(video_.samples.size());
            std::vector<std::size_t> sizes{40 + n * 7 % 60, 300 + n * 131 % 1700};
            if (n % 2 == 1) sizes.push_back(100 + n * 53 % 400);
            frame(sizes);
        }
        return *this;
    }

    /// Bytes that belong to no video frame (sound, boxes).
    VideoBuilder& other(std::size_t count) {
        append(video_.bytes, payload(count, 5));
        return *this;
    }

    /// A frame of exactly these bytes.
    VideoBuilder& frameOf(const Bytes& bytes) {
        const auto offset = std::int64_t(video_.bytes.size());
        append(video_.bytes, bytes);
        video_.samples.push_back({offset, std::int32_t(bytes.size()), codec_, lengthSize_});
        video_.nals.emplace_back();
        return *this;
    }

    SyntheticVideo build() const { return video_; }

private:
    Codec codec_;
    std::uint8_t lengthSize_;
    SyntheticVideo video_;
};

// ---------------------------------------------------------------------------------------------
// Media: a file stored in pieces with other bytes between them

struct Piece {
    std::int64_t from;  ///< where the piece starts in the file
    Bytes before;       ///< the foreign bytes that lie in front of it on the media
};

struct Media {
    Bytes bytes;
    Segments truth;  ///< where the pieces really lie
};

/// The file at `start`, cut at the pieces' starts, foreign bytes before every piece but the first,
/// and `tail` zero bytes after the end.
Media lay(const Bytes& file, std::int64_t start, const std::vector<Piece>& pieces, std::int64_t tail = 64 * KiB) {
    Media media;
    media.bytes.assign(std::size_t(start), 0);
    media.truth.push_back({0, 0});
    std::int64_t from = 0;
    std::int64_t delta = 0;
    for (const Piece& piece : pieces) {
        append(media.bytes, Bytes(file.begin() + from, file.begin() + piece.from));
        append(media.bytes, piece.before);
        delta += std::int64_t(piece.before.size());
        media.truth.push_back({piece.from, delta});
        from = piece.from;
    }
    append(media.bytes, Bytes(file.begin() + from, file.end()));
    media.bytes.resize(media.bytes.size() + std::size_t(tail), 0);
    return media;
}

Bytes reassemble(const Bytes& media, const std::vector<Extent>& extents) {
    Bytes file;
    for (const Extent& extent : extents) {
        if (extent.offset < 0 || extent.offset + extent.length > std::int64_t(media.size())) {
            ADD_FAILURE() << "extent outside the media at " << extent.offset;
            return {};
        }
        file.insert(file.end(), media.begin() + extent.offset, media.begin() + extent.offset + extent.length);
    }
    return file;
}

/// The open-ended rebuild the video pass asks for when the index comes first.
std::optional<MP4Rebuilder::Outcome> rebuildOpen(MP4Rebuilder& rebuilder, BlockReader& reader, std::int64_t start,
                                                 std::int64_t fileSize) {
    return rebuilder.rebuild(fileSize, 0, true, std::min(reader.size() - start, 4 * GiB), 0);
}

/// The open-ended rebuild of a file of `fileSize` bytes with `samples` whose first byte lies at `start` of
/// `media`, with the extents it gives and the file read back through them (empty without an outcome).
struct OpenRebuild {
    std::optional<MP4Rebuilder::Outcome> outcome;
    std::vector<Extent> extents;
    Bytes reassembled;
};

OpenRebuild rebuildLaidOut(const Bytes& media, std::int64_t start, const std::vector<MP4Sample>& samples,
                           std::int64_t fileSize) {
    const auto reader = testing::readerOver(media);
    CancelFlag cancel;
    MP4Rebuilder rebuilder(*reader, start, samples, cancel);
    OpenRebuild result{rebuildOpen(rebuilder, *reader, start, fileSize), {}, {}};
    if (result.outcome) {
        result.extents = rebuilder.extents(result.outcome->segments, fileSize);
        result.reassembled = reassemble(media, result.extents);
    }
    return result;
}

/// The position in (low, high] with the most trailing zero bits, the first of them on a tie.
std::int64_t mostAligned(std::int64_t low, std::int64_t high) {
    std::int64_t best = low + 1;
    for (std::int64_t p = low + 1; p <= high; ++p) {
        if (__builtin_ctzll(std::uint64_t(p)) > __builtin_ctzll(std::uint64_t(best))) best = p;
    }
    return best;
}

std::string describe(const Segments& segments) {
    std::string text;
    for (const Segment& s : segments)
        text += "(" + std::to_string(s.fileOffset) + ", " + std::to_string(s.delta) + ") ";
    return text;
}

// ---------------------------------------------------------------------------------------------
// checkSample

constexpr std::int64_t kStart = 4096;
constexpr std::int64_t kSampleAt = 1000;

struct CheckCase {
    const char* name;
    Codec codec;
    std::uint8_t lengthSize;
    Bytes data;                          // the sample's bytes as they lie on the media
    std::int64_t sizeChange = 0;         // the sample's size is data.size() plus this
    std::optional<std::int64_t> resume;  // walk from here (relative to the sample) instead of its start
    bool valid;
    std::optional<std::int64_t> lastGood;  // relative to the sample; none: 0
    bool noneValid;
    std::int64_t stop;  // relative to the sample
};

const Bytes kAVC2 = join({nal(4, {0x67}, 10), nal(4, {0x65}, 30)});  // NAL units at 0 and 15

const CheckCase kCheckCases[] = {
    {"two H.264 units fill the sample", Codec::avc, 4, kAVC2, 0, {}, true, 15, false, 50},
    {"forbidden bit in the second unit",
     Codec::avc,
     4,
     join({nal(4, {0x67}, 10), nal(4, {0xE5}, 30)}),
     0,
     {},
     false,
     0,
     false,
     15},
    {"H.264 type 0", Codec::avc, 4, nal(4, {0x00}, 30), 0, {}, false, {}, true, 0},
    {"H.264 type 24", Codec::avc, 4, nal(4, {0x18}, 30), 0, {}, false, {}, true, 0},
    {"H.264 type 23", Codec::avc, 4, nal(4, {0x17}, 30), 0, {}, true, 0, false, 35},
    {"first unit of length 0", Codec::avc, 4, join({lengthField(4, 0), nal(4, {0x65}, 30)}), 0, {}, false, {}, true, 0},
    {"unit crossing the sample's end", Codec::avc, 4, kAVC2, -5, {}, false, 0, false, 15},
    {"only the start of a length left",
     Codec::avc,
     4,
     join({nal(4, {0x65}, 30), Bytes{0, 0, 0, 9}}),
     0,
     {},
     false,
     0,
     false,
     35},
    {"one-byte lengths", Codec::avc, 1, join({nal(1, {0x67}, 10), nal(1, {0x65}, 200)}), 0, {}, true, 12, false, 214},
    {"two-byte lengths", Codec::avc, 2, join({nal(2, {0x67}, 10), nal(2, {0x65}, 900)}), 0, {}, true, 13, false, 916},
    {"three-byte lengths",
     Codec::avc,
     3,
     join({nal(3, {0x67}, 10), nal(3, {0x65}, 70000)}),
     0,
     {},
     true,
     14,
     false,
     70018},
    {"length size 0", Codec::avc, 0, kAVC2, 0, {}, false, {}, true, 0},
    {"resumed at the second unit", Codec::avc, 4, kAVC2, 0, 15, true, 15, false, 50},
    {"resumed inside a unit", Codec::avc, 4, kAVC2, 0, 14, false, {}, true, 14},
    {"resumed at the end", Codec::avc, 4, kAVC2, 0, 50, true, {}, true, 50},
    {"HEVC parameter set and slice",
     Codec::hevc,
     4,
     join({nal(4, {0x40, 0x01}, 20), nal(4, {0x26, 0x01}, 40)}),
     0,
     {},
     true,
     26,
     false,
     72},
    {"HEVC type 40, temporal id 0", Codec::hevc, 4, nal(4, {0x50, 0x01}, 20), 0, {}, true, 0, false, 26},
    {"HEVC reserved type 41, then Dolby Vision's unspecified 62",
     Codec::hevc,
     4,
     join({nal(4, {0x52, 0x01}, 20), nal(4, {0x7C, 0x01}, 40)}),
     0,
     {},
     true,
     26,
     false,
     72},
    {"HEVC temporal id field 0",
     Codec::hevc,
     4,
     join({nal(4, {0x40, 0x01}, 20), nal(4, {0x26, 0x00}, 40)}),
     0,
     {},
     false,
     0,
     false,
     26},
    {"HEVC forbidden bit", Codec::hevc, 4, nal(4, {0xA6, 0x01}, 20), 0, {}, false, {}, true, 0},
    {"HEVC unit shorter than its header",
     Codec::hevc,
     4,
     join({lengthField(4, 1), Bytes{0x26, 0x01}}),
     0,
     {},
     false,
     {},
     true,
     0},
    {"JPEG start", Codec::jpeg, 0, {0xFF, 0xD8, 0xFF, 0xE1, 1, 2, 3}, 0, {}, true, 0, false, 0},
    {"no JPEG start", Codec::jpeg, 0, {0xFF, 0xD8, 0x00, 0xE1, 1, 2, 3}, 0, {}, false, {}, true, 0},
};

TEST(MP4RebuilderCheckSample, WalksTheFramingOfEachCodec) {
    constexpr std::int64_t delta = 1536;
    for (const CheckCase& c : kCheckCases) {
        SCOPED_TRACE(c.name);
        Bytes media(std::size_t(kStart + kSampleAt + delta), 0x33);
        append(media, c.data);
        media.resize(media.size() + 512, 0);
        const auto reader = testing::readerOver(media);
        CancelFlag cancel;
        const MP4Sample sample{kSampleAt, std::int32_t(std::int64_t(c.data.size()) + c.sizeChange), c.codec,
                               c.lengthSize};
        MP4Rebuilder rebuilder(*reader, kStart, {sample}, cancel);
        const auto r = rebuilder.checkSample(0, delta, kSampleAt + c.resume.value_or(0), !c.resume.has_value());
        EXPECT_EQ(r.valid, c.valid);
        EXPECT_EQ(r.lastGoodNAL, c.lastGood ? kSampleAt + *c.lastGood : 0);
        EXPECT_EQ(r.noneValid, c.noneValid);
        EXPECT_EQ(r.stop, kSampleAt + c.stop);
        // Under another delta the sample's place holds other bytes.
        if (!c.resume) {
            EXPECT_FALSE(rebuilder.checkSample(0, delta - 512, 0, true).valid);
        }
    }
}

TEST(MP4RebuilderCheckSample, AtMost20000UnitsAndNothingPastTheMediaEnd) {
    // Units of one header byte each: 20,000 of them fill a sample, one more is too many.
    for (const int units : {20'000, 20'001}) {
        SCOPED_TRACE(units);
        Bytes frame;
        for (int i = 0; i < units; ++i) append(frame, {0x01, 0x41});
        Bytes media(std::size_t(kStart + kSampleAt), 0);
        append(media, frame);
        const auto reader = testing::readerOver(media);
        CancelFlag cancel;
        MP4Rebuilder rebuilder(*reader, kStart, {{kSampleAt, std::int32_t(frame.size()), Codec::avc, 1}}, cancel);
        const auto r = rebuilder.checkSample(0, 0, 0, true);
        EXPECT_EQ(r.valid, units == 20'000);
        EXPECT_FALSE(r.noneValid);
        // Either way the walk ends after the 20,000th unit.
        EXPECT_EQ(r.lastGoodNAL, kSampleAt + 2 * 19'999);
        EXPECT_EQ(r.stop, kSampleAt + 2 * 20'000);
    }

    // A sample whose second unit lies beyond the media's end.
    const Bytes frame = kAVC2;
    Bytes media(std::size_t(kStart + kSampleAt), 0);
    append(media, Bytes(frame.begin(), frame.begin() + 17));
    const auto reader = testing::readerOver(media);
    CancelFlag cancel;
    MP4Rebuilder rebuilder(*reader, kStart, {{kSampleAt, std::int32_t(frame.size()), Codec::avc, 4}}, cancel);
    const auto r = rebuilder.checkSample(0, 0, 0, true);
    EXPECT_FALSE(r.valid);
    EXPECT_EQ(r.stop, kSampleAt + 15);
    EXPECT_EQ(r.lastGoodNAL, kSampleAt);
}

// ---------------------------------------------------------------------------------------------
// spotCheck

TEST(MP4RebuilderSpotCheck, ChecksSamplesSpreadOverTheFile) {
    const SyntheticVideo video = VideoBuilder(Codec::avc, 4).frames(100).build();
    struct Case {
        const char* name;
        int count;
        std::vector<int> overwritten;
        int checks;
        int bad;
    };
    // With 100 samples and 12 checks the samples 0, 9, 18, ..., 90, 99 are checked.
    const Case cases[] = {
        {"none overwritten", 12, {}, 12, 0},
        {"one checked, one between the checks", 12, {9, 50}, 12, 1},
        {"the first and the last", 12, {0, 99}, 12, 2},
        {"a single check looks at the first", 1, {0}, 1, 1},
        {"more checks than samples", 500, {9, 50}, 100, 2},
        {"no checks", 0, {9}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes file = video.bytes;
        for (const int i : c.overwritten) std::fill_n(file.begin() + video.samples[std::size_t(i)].offset, 8, 0);
        const auto reader = testing::readerOver(lay(file, kStart, {}).bytes);
        CancelFlag cancel;
        MP4Rebuilder rebuilder(*reader, kStart, video.samples, cancel);
        const auto result = rebuilder.spotCheck(c.count);
        EXPECT_EQ(result.checks, c.checks);
        EXPECT_EQ(result.bad, c.bad);
    }

    const auto reader = testing::readerOver(video.bytes);
    CancelFlag cancel;
    MP4Rebuilder empty(*reader, 0, {}, cancel);
    const auto none = empty.spotCheck(12);
    EXPECT_EQ(none.checks, 0);
    EXPECT_EQ(none.bad, 0);
}

// ---------------------------------------------------------------------------------------------
// rebuild, open-ended

TEST(MP4RebuilderRebuild, FollowsTheFragmentsOfAnIndexFirstFile) {
    const SyntheticVideo video = VideoBuilder(Codec::avc, 4).frames(200).build();
    ASSERT_GT(video.bytes.size(), 5 * 32 * KiB);
    struct Case {
        const char* name;
        std::vector<Piece> pieces;
    };
    const Case cases[] = {
        {"contiguous", {}},
        {"two pieces, zeros between", {{3 * 32 * KiB, Bytes(64 * KiB, 0)}}},
        {"three pieces", {{2 * 32 * KiB, Bytes(32 * KiB, 0)}, {5 * 32 * KiB, Bytes(96 * KiB, 0)}}},
        {"a cut at a 4 KiB boundary", {{37 * 4 * KiB, Bytes(12 * KiB, 0)}}},
        {"another file between, ending in zeros",
         {{4 * 32 * KiB, join({Bytes{0xFF, 0xD8, 0xFF, 0xE0}, noise(20000, 3), Bytes(32768 - 20004, 0)})}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Media media = lay(video.bytes, kStart, c.pieces);
        const auto [outcome, extents, reassembled] =
            rebuildLaidOut(media.bytes, kStart, video.samples, std::int64_t(video.bytes.size()));
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->segments, media.truth) << describe(outcome->segments);
        EXPECT_EQ(outcome->damaged, 0);
        EXPECT_FALSE(outcome->stoppedAt);
        EXPECT_TRUE(reassembled == video.bytes);
    }
}

TEST(MP4RebuilderRebuild, PutsTheBoundaryOnTheMostAlignedPositionBetweenGoodAndBadData) {
    // The frames from sample k on lie 65,536 bytes further; the cut lies between two frames, off any
    // sector boundary, where nothing tells it apart from the other positions after the last good unit.
    // Sample 99 is one unit of 1,505 bytes, so samples 0..99 and 100..199 are such a split.
    const SyntheticVideo video = VideoBuilder(Codec::avc, 4).frames(99).frame({1500}).frames(100).build();
    const auto sectorBetween = [](std::int64_t low, std::int64_t high) { return high / 512 * 512 > low; };
    std::size_t roomy = 0;   // a sector boundary lies after the last unit of the frame before the cut
    std::size_t narrow = 0;  // none does: the boundary cannot be placed for the first frame beyond the cut
    for (std::size_t k = 100; k + 1 < video.samples.size() && (roomy == 0 || narrow == 0); ++k) {
        if (video.samples[k].offset % 512 == 0) continue;
        const bool room = sectorBetween(video.nals[k - 1].back(), video.samples[k].offset);
        if (room && roomy == 0) roomy = k;
        if (!room && narrow == 0 && sectorBetween(video.samples[k].offset - 3, video.samples[k + 1].offset)) {
            narrow = k;
        }
    }
    ASSERT_EQ(roomy, 100u);
    ASSERT_NE(narrow, 0u);
    struct Case {
        const char* name;
        std::size_t k;
        std::int64_t boundary;  // where the second segment starts
        int damaged;
    };
    const Case cases[] = {
        {"between the last good unit and the first bad one", roomy,
         mostAligned(video.nals[roomy - 1].back(), video.samples[roomy].offset), 0},
        // The foreign zeros that precede the continuation mark the data before the cut as old.
        {"no sector there: the next frame holds it", narrow,
         mostAligned(video.samples[narrow].offset - 3, video.samples[narrow + 1].offset), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::int64_t cut = video.samples[c.k].offset;
        const Media media = lay(video.bytes, kStart, {{cut, Bytes(65536, 0)}});
        const auto [outcome, extents, reassembled] =
            rebuildLaidOut(media.bytes, kStart, video.samples, std::int64_t(video.bytes.size()));
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->segments, (Segments{{0, 0}, {c.boundary, 65536}})) << describe(outcome->segments);
        EXPECT_EQ(outcome->damaged, c.damaged);
        EXPECT_FALSE(outcome->stoppedAt);
    }
}

TEST(MP4RebuilderRebuild, FindsTheBoundaryWhenThePatternSpansTwoPiecesOfTheScan) {
    // One unit of 3 MiB cut at 1 MiB; the data after the cut holds 00 00 01 with its zeros at the end
    // of the first 1 MiB piece of the scan and its 01 at the start of the second, and later another
    // 00 00 01 beyond 2 MiB. Only the first one narrows the boundary down to the cut.
    VideoBuilder builder(Codec::avc, 4, 4096);
    builder.frame({3 * std::size_t(MiB)}).frames(8);
    const SyntheticVideo video = builder.build();
    const std::int64_t payloadStart = video.nals[0][0] + 4;  // the scan starts after the length
    const std::int64_t cut = 1 * MiB;
    const std::int64_t gap = 2 * MiB;
    Bytes foreign(std::size_t(gap), 0xAA);
    const std::int64_t straddle = payloadStart + 1 * MiB - 2 - cut;  // zeros, zeros | 01
    foreign[std::size_t(straddle)] = 0;
    foreign[std::size_t(straddle + 1)] = 0;
    foreign[std::size_t(straddle + 2)] = 1;
    const std::int64_t later = 2 * MiB + 100 - cut;
    foreign[std::size_t(later)] = 0;
    foreign[std::size_t(later + 1)] = 0;
    foreign[std::size_t(later + 2)] = 1;
    std::fill_n(foreign.end() - 3, 3, 0);  // the foreign file's last bytes
    const Media media = lay(video.bytes, kStart, {{cut, foreign}});
    const auto [outcome, extents, reassembled] =
        rebuildLaidOut(media.bytes, kStart, video.samples, std::int64_t(video.bytes.size()));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->segments, media.truth) << describe(outcome->segments);
}

TEST(MP4RebuilderRebuild, SkipsThreeUnrecoverableSamplesAndStopsAtTheFourth) {
    const SyntheticVideo video = VideoBuilder(Codec::avc, 4).frames(60).build();
    const auto n = video.samples.size();
    const auto secondUnit = [&](std::size_t i) { return video.nals[i][1]; };
    struct Case {
        const char* name;
        std::vector<std::pair<std::int64_t, std::int64_t>> overwritten;  // [from, to) set to zero
        int damaged;
        std::optional<std::int64_t> stoppedAt;
    };
    const auto end = std::int64_t(video.bytes.size());
    ASSERT_LE(secondUnit(n - 2) / kSectorSize * kSectorSize, video.nals[n - 2][0])
        << "the fourth's units share a sector";
    const Case cases[] = {
        {"the last three samples", {{secondUnit(n - 3), end}}, 3, std::nullopt},
        {"the last four samples", {{secondUnit(n - 4), end}}, 4, video.samples[n - 1].offset},
        {"six samples: the fourth ends the rebuild", {{secondUnit(n - 6), end}}, 4, video.samples[n - 3].offset},
        // No sector boundary lies between the fourth's first unit and its second: no continuation could
        // be joined there, so none is looked for; it is given up, and the fifth ends the rebuild.
        {"the fourth keeps its first unit",
         {{secondUnit(n - 5), video.samples[n - 2].offset}, {secondUnit(n - 2), end}},
         5,
         video.samples[n - 1].offset},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes file = video.bytes;
        for (const auto& [from, to] : c.overwritten) std::fill(file.begin() + from, file.begin() + to, 0);
        const auto [outcome, extents, reassembled] =
            rebuildLaidOut(lay(file, kStart, {}).bytes, kStart, video.samples, end);
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->segments, (Segments{{0, 0}}));
        EXPECT_EQ(outcome->damaged, c.damaged);
        EXPECT_EQ(outcome->stoppedAt, c.stoppedAt);
    }
}

TEST(MP4RebuilderRebuild, BelievesAMotionJPEGShiftOnlyWhenTheNextFramesFollowIt) {
    // Frames of 3,006 bytes from offset 512: frame 10 holds the cut at 32 KiB, frame 21 the one at 64 KiB.
    const auto build = [](int frames) {
        VideoBuilder builder(Codec::jpeg, 0, 512);
        for (int i = 0; i < frames; ++i) builder.frame({3000});
        return builder.build();
    };
    struct Case {
        const char* name;
        int frames;
        std::int64_t cut;
        std::optional<std::int64_t> decoy;  // a lone FF D8 FF this far after the first frame beyond the cut
    };
    const Case cases[] = {
        {"a lone frame start in the gap", 30, 32 * KiB, 10 * 512},
        {"no frame start in the gap", 30, 32 * KiB, std::nullopt},
        {"the last frame needs no followers", 22 + 1, 64 * KiB, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SyntheticVideo video = build(c.frames);
        const auto beyond = std::find_if(video.samples.begin(), video.samples.end(),
                                         [&](const MP4Sample& s) { return s.offset >= c.cut; });
        ASSERT_NE(beyond, video.samples.end());
        Bytes gap(64 * KiB, 0);
        if (c.decoy) {
            const std::int64_t at = beyond->offset + *c.decoy - c.cut;
            ASSERT_LT(at + 3, std::int64_t(gap.size()));
            std::copy_n(Bytes{0xFF, 0xD8, 0xFF}.begin(), 3, gap.begin() + at);
        }
        const Media media = lay(video.bytes, kStart, {{c.cut, gap}});
        const auto [outcome, extents, reassembled] =
            rebuildLaidOut(media.bytes, kStart, video.samples, std::int64_t(video.bytes.size()));
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->segments, media.truth) << describe(outcome->segments);
        EXPECT_EQ(outcome->damaged, 0);
    }
}

/// One JPEG picture as a camera's Motion-JPEG frame holds it: start of image, header segments, a start
/// of scan, `entropyBytes` of entropy-coded data (every FF stuffed with 00, a restart marker now and
/// then) and the end of image.
Bytes jpegPicture(std::size_t entropyBytes, std::uint32_t seed) {
    Bytes bytes{0xFF, 0xD8};
    append(bytes, {0xFF, 0xE0, 0x00, 0x10, 'A', 'V', 'I', '1', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});  // APP0
    append(bytes, {0xFF, 0xDB, 0x00, 0x43, 0x00});                                              // quantisation
    append(bytes, payload(64, seed));
    append(bytes, {0xFF, 0xC0, 0x00, 0x11, 0x08, 0x01, 0xE0, 0x02, 0x80, 0x03, 0x01, 0x21, 0x00, 0x02, 0x11, 0x01, 0x03,
                   0x11, 0x01});  // frame header, 640x480
    append(bytes, {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00, 0x02, 0x11, 0x03, 0x11, 0x00, 0x3F, 0x00});
    const Bytes entropy = noise(entropyBytes, seed);
    for (std::size_t i = 0; i < entropy.size(); ++i) {
        bytes.push_back(entropy[i]);
        if (entropy[i] == 0xFF) bytes.push_back(0x00);
        if (i % 4096 == 4095) append(bytes, {0xFF, std::uint8_t(0xD0 + i / 4096 % 8)});
    }
    append(bytes, {0xFF, 0xD9});
    return bytes;
}

TEST(MP4RebuilderRebuild, PutsAMotionJPEGBoundaryWhereTheScanDataStopsBeingValid) {
    // Frames of about 100 KiB, larger than the 32 KiB clusters the video was stored in, so that several
    // aligned positions lie in the frame that holds the cut. Foreign data of 32 KiB between the pieces:
    // pseudo-random bytes, in which FF is followed by bytes that scan data cannot hold.
    struct Case {
        const char* name;
        std::function<Bytes(std::uint32_t)> frame;
    };
    const Case cases[] = {
        {"one picture per frame", [](std::uint32_t i) { return jpegPicture(100000 + i * 37, i); }},
        {"two fields per frame",
         [](std::uint32_t i) {
             return join({jpegPicture(50000 + i * 37, i), jpegPicture(50000, i + 1000)});
         }},
        {"frames padded after their end",
         [](std::uint32_t i) {
             return join({jpegPicture(100000, i), Bytes(300, 0)});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VideoBuilder builder(Codec::jpeg, 0, 2000);
        for (std::uint32_t i = 0; i < 8; ++i) builder.frameOf(c.frame(i));
        const SyntheticVideo video = builder.build();
        for (std::int64_t cut = 32 * KiB; cut < video.samples.back().offset; cut += 32 * KiB) {
            SCOPED_TRACE(cut);
            const Media media = lay(video.bytes, kStart, {{cut, noise(32 * KiB, std::uint32_t(cut))}});
            const auto [outcome, extents, reassembled] =
                rebuildLaidOut(media.bytes, kStart, video.samples, std::int64_t(video.bytes.size()));
            ASSERT_TRUE(outcome);
            EXPECT_EQ(outcome->segments, media.truth) << describe(outcome->segments);
            EXPECT_EQ(outcome->damaged, 0);
        }
    }
}

TEST(MP4RebuilderRebuild, ClosedModeCutsTheLastMotionJPEGFrameWhereItWas) {
    // The index lies 64 KiB after the data; the last frame's second half lies just before it.
    VideoBuilder builder(Codec::jpeg, 0, 2000);
    for (std::uint32_t i = 0; i < 4; ++i) builder.frameOf(jpegPicture(100000 + i * 37, i));
    const SyntheticVideo video = builder.build();
    const auto dataEnd = std::int64_t(video.bytes.size());
    const Bytes file = join({video.bytes, payload(3000, 77)});
    const std::int64_t lastFrame = video.samples.back().offset;
    for (std::int64_t cut = (lastFrame / (32 * KiB) + 1) * (32 * KiB); cut < dataEnd; cut += 32 * KiB) {
        SCOPED_TRACE(cut);
        const Media media = lay(file, kStart, {{cut, noise(64 * KiB, std::uint32_t(cut))}});
        const auto reader = testing::readerOver(media.bytes);
        CancelFlag cancel;
        MP4Rebuilder rebuilder(*reader, kStart, video.samples, cancel);
        const auto outcome = rebuilder.rebuild(dataEnd, 64 * KiB, false, 64 * KiB, 0);
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->segments, media.truth) << describe(outcome->segments);
    }
}

TEST(MP4RebuilderRebuild, ABoundaryThatCannotBePlacedCostsAFrameWithoutEndingTheRebuild) {
    // Motion-JPEG frames of 100 bytes from 513 on; from the second frame on they lie 4,096 bytes
    // further. Between the first frame's start and the next frames' starts no sector boundary lies
    // until the seventh frame, so five frames are given up before the boundary goes on 1,024 - more
    // than the four damaged frames that end a rebuild when no continuation is found.
    VideoBuilder builder(Codec::jpeg, 0, 513);
    for (int i = 0; i < 20; ++i) builder.frame({94});
    const SyntheticVideo video = builder.build();
    ASSERT_EQ(video.samples[1].offset, 613);
    const Media media = lay(video.bytes, kStart, {{613, Bytes(4096, 0)}});
    const auto [outcome, extents, reassembled] =
        rebuildLaidOut(media.bytes, kStart, video.samples, std::int64_t(video.bytes.size()));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->segments, (Segments{{0, 0}, {1024, 4096}})) << describe(outcome->segments);
    EXPECT_EQ(outcome->damaged, 5);
    EXPECT_FALSE(outcome->stoppedAt);
}

/// A reader over `media` that adds the bytes of every read it makes to `bytesRead`.
std::shared_ptr<BlockReader> countingReader(testing::MemoryFile& media, std::int64_t& bytesRead) {
    const auto reader = media.reader();
    reader->setPositionalRead([&bytesRead](int fd, void* buffer, std::size_t count, std::int64_t offset) {
        const ssize_t got = ::pread(fd, buffer, count, offset);
        if (got > 0) bytesRead += got;
        return got;
    });
    return reader;
}

// An index of a million tiny samples whose data is nowhere on a media of 256 MiB: all at one place in
// the file's first sector, and near the media's end a decoy that reads as every one of them. No sector
// boundary lies between the file's start and their bad data, so no continuation could be joined for
// them; searching the window for each (256 MiB a time) would read for days. The file gives up a bounded
// number of them and ends as damaged, having read less than the media once.
TEST(MP4RebuilderRebuild, SamplesWhoseDataIsNowhereEndTheRebuildAsDamagedAfterFewReads) {
    constexpr std::int64_t kMediaBytes = 256 * MiB;
    constexpr std::size_t kSamples = 1'000'000;
    constexpr std::int64_t kAt = 100;  // where every sample says it lies in the file
    struct Case {
        const char* name;
        Codec codec;
        std::uint8_t lengthSize;
        Bytes frame;
    };
    const Case cases[] = {
        {"H.264", Codec::avc, 4, nal(4, {0x41}, 5)},
        {"Motion JPEG", Codec::jpeg, 0, {0xFF, 0xD8, 0xFF, 0xE0, 1, 2, 3, 4, 0xFF, 0xD9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::MemoryFile media(kMediaBytes);
        // Where a search steps to in sectors from the samples' place.
        const std::int64_t decoy = (kMediaBytes - 64 * KiB) / kSectorSize * kSectorSize + (kStart + kAt) % kSectorSize;
        media.write(decoy, c.frame);
        std::int64_t bytesRead = 0;
        const auto reader = countingReader(media, bytesRead);
        const auto size = std::int32_t(c.frame.size());
        const std::vector<MP4Sample> samples(kSamples, MP4Sample{kAt, size, c.codec, c.lengthSize});
        CancelFlag cancel;
        MP4Rebuilder rebuilder(*reader, kStart, samples, cancel);
        ASSERT_TRUE(rebuilder.checkSample(0, decoy - kStart - kAt, 0, true).valid) << "the decoy reads as a sample";
        bytesRead = 0;

        const auto outcome = rebuildOpen(rebuilder, *reader, kStart, kAt + size);
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->segments, (Segments{{0, 0}})) << describe(outcome->segments);
        EXPECT_EQ(outcome->stoppedAt, kAt);
        EXPECT_EQ(outcome->damaged, MP4Rebuilder::kMaxGivenUp + 1);
        EXPECT_EQ(outcome->losses, (MP4Rebuilder::Losses{0, MP4Rebuilder::kMaxGivenUp + 1}));
        EXPECT_LT(bytesRead, kMediaBytes);
        EXPECT_LE(rebuilder.bytesRead(), bytesRead);
    }
}

// The limits on what a rebuild gives up hold for the whole file: a rebuild handed what the rebuilds of
// its earlier movie fragments lost searches no more once they have searched in vain often enough (the
// samples that need a search are lost, and the fourth ends the rebuild), and ends at the first sample it
// gives up once they gave up as many as a file may.
TEST(MP4RebuilderRebuild, TheLimitsOnLossesHoldForTheWholeFile) {
    const SyntheticVideo video = VideoBuilder(Codec::avc, 4).frames(200).build();
    const auto end = std::int64_t(video.bytes.size());
    constexpr std::int64_t kCut = 3 * 32 * KiB;
    constexpr std::int64_t kGap = 8 * MiB;
    // The unit that does not read where the cut leaves the gap's zeros: its length or header lies past it.
    std::size_t atCut = 0;
    while (video.nals[atCut].back() + 5 <= kCut) ++atCut;
    // The last three samples lost from the third-last one's second unit: that one is searched for only
    // when a sector boundary lies between its two units.
    const std::vector<std::int64_t>& thirdLast = video.nals[video.samples.size() - 3];
    const std::int64_t lastThree = thirdLast[1];
    const int searchedFirst = lastThree / kSectorSize * kSectorSize > thirdLast[0] ? 1 : 0;
    using Losses = MP4Rebuilder::Losses;
    struct Case {
        const char* name;
        std::optional<std::int64_t> overwrittenFrom;  // to the end, with zeros
        Losses before;
        Segments segments;
        std::optional<std::int64_t> stoppedAt;
        Losses losses;
        bool searched;  // whether the gap was searched through
    };
    const Segments joined = {{0, 0}, {kCut, kGap}};
    const Case cases[] = {
        {"nothing lost before", {}, {}, joined, {}, {}, true},
        {"searches used up",
         {},
         {MP4Rebuilder::kMaxVainSearches, 0},
         {{0, 0}},
         video.samples[atCut + 3].offset,
         {MP4Rebuilder::kMaxVainSearches, 4},
         false},
        {"three samples lost, nothing before", lastThree, {}, joined, {}, {2 + searchedFirst, 3}, true},
        {"three samples lost after as many as a file may lose",
         lastThree,
         {0, MP4Rebuilder::kMaxGivenUp},
         joined,
         lastThree,
         {searchedFirst, MP4Rebuilder::kMaxGivenUp + 1},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes file = video.bytes;
        if (c.overwrittenFrom) std::fill(file.begin() + *c.overwrittenFrom, file.end(), 0);
        const Media laid = lay(file, kStart, {{kCut, Bytes(std::size_t(kGap), 0)}});
        const auto reader = testing::readerOver(laid.bytes);
        CancelFlag cancel;
        MP4Rebuilder rebuilder(*reader, kStart, video.samples, cancel);
        const auto outcome = rebuilder.rebuild(end, 0, true, reader->size() - kStart, 0, 0, c.before);
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->segments, c.segments) << describe(outcome->segments);
        EXPECT_EQ(outcome->stoppedAt, c.stoppedAt);
        EXPECT_EQ(outcome->losses, c.losses);
        EXPECT_EQ(rebuilder.bytesRead() >= kGap, c.searched) << rebuilder.bytesRead();
    }
}

TEST(MP4RebuilderRebuild, StopsWhenCancelled) {
    const SyntheticVideo video = VideoBuilder(Codec::avc, 4).frames(20).build();
    struct Case {
        const char* name;
        bool cancelFirst;  // else: while the last frame's continuation is searched for
    };
    for (const Case c : {Case{"before the first step", true}, Case{"during the search", false}}) {
        SCOPED_TRACE(c.name);
        // The last frame is overwritten and 64 MiB of zeros follow: its search is the last thing to do.
        Bytes file = video.bytes;
        std::fill(file.begin() + video.samples.back().offset, file.end(), 0);
        testing::MemoryFile media(kStart + std::int64_t(file.size()) + 64 * MiB);
        media.write(kStart, file);
        const auto reader = media.reader();
        CancelFlag cancel;
        if (c.cancelFirst) cancel.cancel();
        const std::int64_t searchFrom = kStart + std::int64_t(file.size()) + 1 * MiB;
        reader->setPositionalRead([&](int fd, void* buffer, std::size_t count, std::int64_t offset) {
            if (offset >= searchFrom) cancel.cancel();
            return ::pread(fd, buffer, count, offset);
        });
        MP4Rebuilder rebuilder(*reader, kStart, video.samples, cancel);
        try {
            const auto outcome = rebuildOpen(rebuilder, *reader, kStart, std::int64_t(file.size()));
            ADD_FAILURE() << "the rebuild ran on; damaged " << (outcome ? outcome->damaged : -1);
        } catch (const RecoveryError& error) {
            EXPECT_TRUE(error.isCancelled());
        }
    }
}

// ---------------------------------------------------------------------------------------------
// rebuild, closed: the data ends where its index was found

TEST(MP4RebuilderRebuild, ClosedModeEndsTheDataAtTheIndex) {
    // Frames, then 1,000 bytes of sound; the index follows the data.
    VideoBuilder builder(Codec::avc, 4);
    builder.frames(120).other(1000);
    const SyntheticVideo video = builder.build();
    const auto dataEnd = std::int64_t(video.bytes.size());
    const Bytes index = payload(3000, 77);
    const Bytes file = join({video.bytes, index});
    const std::int64_t lastFrameEnd = video.samples.back().offset + video.samples.back().size;
    const std::int64_t afterFrames = (lastFrameEnd + 4095) / 4096 * 4096;
    ASSERT_LE(afterFrames, dataEnd);

    struct Case {
        const char* name;
        std::int64_t cut;
        std::int64_t gap;
    };
    const Case cases[] = {
        {"frames continue at the index's distance", 3 * 32 * KiB, 96 * KiB},
        {"frames end at delta 0, the rest 1 MiB further", afterFrames, 1 * MiB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Media media = lay(file, kStart, {{c.cut, Bytes(std::size_t(c.gap), 0)}});
        const auto reader = testing::readerOver(media.bytes);
        CancelFlag cancel;
        MP4Rebuilder rebuilder(*reader, kStart, video.samples, cancel);
        const auto outcome = rebuilder.rebuild(dataEnd, c.gap, false, c.gap, 0);
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->segments, media.truth) << describe(outcome->segments);
        EXPECT_EQ(outcome->damaged, 0);
        EXPECT_TRUE(reassemble(media.bytes, rebuilder.extents(outcome->segments, std::int64_t(file.size()))) == file);
    }
}

// A camera whose allocator went round the card: the data's last piece and the index after it lie before
// the file's start. The closed rebuild takes the index's shift for it, though it is behind the others.
TEST(MP4RebuilderRebuild, ClosedModeFindsTheLastPieceBeforeTheStart) {
    VideoBuilder builder(Codec::avc, 4);
    builder.frames(120).other(1000);
    const SyntheticVideo video = builder.build();
    const auto dataEnd = std::int64_t(video.bytes.size());
    const Bytes file = join({video.bytes, payload(3000, 77)});
    const std::int64_t cut = 3 * 32 * KiB;
    const std::int64_t start = 1 * MiB;    // the file's first piece
    const std::int64_t tailAt = 64 * KiB;  // its last piece, with the index
    Bytes media(std::size_t(start + cut + 64 * KiB), 0);
    std::copy(file.begin(), file.begin() + cut, media.begin() + start);
    std::copy(file.begin() + cut, file.end(), media.begin() + tailAt);
    const auto reader = testing::readerOver(media);
    CancelFlag cancel;
    MP4Rebuilder rebuilder(*reader, start, video.samples, cancel);
    const std::int64_t gap = tailAt + (dataEnd - cut) - (start + dataEnd);
    const auto outcome = rebuilder.rebuild(dataEnd, gap, false, 0, 0);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->segments, (Segments{{0, 0}, {cut, gap}})) << describe(outcome->segments);
    EXPECT_EQ(outcome->damaged, 0);
    EXPECT_TRUE(reassemble(media, rebuilder.extents(outcome->segments, std::int64_t(file.size()))) == file);
}

TEST(MP4RebuilderRebuild, ClosedModeFailsWhenTheGapCannotBeMet) {
    // The last unit starts 10 bytes after a sector boundary and ends 100 bytes later.
    VideoBuilder builder(Codec::avc, 4, 1000);
    builder.frames(30);
    const auto padded = (builder.build().bytes.size() + 511) / 512 * 512 + 10;
    builder.other(padded - builder.build().bytes.size()).frame({95});
    const SyntheticVideo video = builder.build();
    ASSERT_EQ(video.nals.back().back() % 512, 10);
    const auto dataEnd = std::int64_t(video.bytes.size());
    const auto reader = testing::readerOver(lay(video.bytes, kStart, {}, 1 * MiB).bytes);
    CancelFlag cancel;
    MP4Rebuilder rebuilder(*reader, kStart, video.samples, cancel);
    // No sector boundary between the last good unit and the data's end for the last piece.
    EXPECT_FALSE(rebuilder.rebuild(dataEnd, 65536, false, 65536, 0));
    // Frames found beyond the index: the shift overshoots it.
    EXPECT_FALSE(rebuilder.rebuild(dataEnd, -512, false, 65536, 0));
    // Frames that really end there.
    const auto whole = rebuilder.rebuild(dataEnd, 0, false, 0, 0);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->segments, (Segments{{0, 0}}));
}

// ---------------------------------------------------------------------------------------------
// extents

TEST(MP4RebuilderExtents, MediaPiecesOfTheSegments) {
    const auto reader = testing::readerOver(Bytes(512, 0));
    CancelFlag cancel;
    const MP4Rebuilder rebuilder(*reader, 10000, {}, cancel);
    struct Case {
        const char* name;
        Segments segments;
        std::int64_t total;
        std::vector<Extent> extents;
    };
    const Case cases[] = {
        {"one segment", {{0, 0}}, 5000, {{10000, 5000}}},
        {"three segments",
         {{0, 0}, {4096, 512}, {8192, 70000}},
         9000,
         {{10000, 4096}, {10000 + 4096 + 512, 4096}, {10000 + 8192 + 70000, 808}}},
        {"an empty segment in the middle", {{0, 0}, {4096, 512}, {4096, 1024}}, 6000, {{10000, 4096}, {15120, 1904}}},
        {"a last segment beyond the size", {{0, 0}, {8192, 512}}, 8192, {{10000, 8192}}},
        {"an empty file", {{0, 0}}, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rebuilder.extents(c.segments, c.total), c.extents);
    }
}

// ---------------------------------------------------------------------------------------------
// Files made by ffmpeg, stored in three pieces with photos between them

class MP4RebuilderRealFiles : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ffmpeg_.installed() || !convert_.installed()) GTEST_SKIP() << "ffmpeg or ImageMagick is missing";
    }

    /// A photo made by ImageMagick, followed by zeros up to the next 32 KiB cluster.
    Bytes photoInClusters(const std::string& size, const std::string& name) {
        Bytes photo = convert_.make("-size " + size + " -seed 7 plasma:fractal -quality 85", name);
        photo.resize((photo.size() / (32 * KiB) + 1) * (32 * KiB), 0);
        return photo;
    }

    testing::FixtureTool ffmpeg_{"/usr/bin/ffmpeg -nostdin -y -loglevel error", "rebuilder-test"};
    testing::FixtureTool convert_{"/usr/bin/convert", "rebuilder-test"};
};

/// The "moov" box among the file's top-level boxes.
std::optional<MP4Index> indexOf(const Bytes& file) {
    std::size_t at = 0;
    while (at + 8 <= file.size()) {
        const std::uint64_t size = std::uint64_t(file[at]) << 24 | std::uint64_t(file[at + 1]) << 16 |
                                   std::uint64_t(file[at + 2]) << 8 | file[at + 3];
        if (size < 8 || at + size > file.size()) return std::nullopt;
        if (std::string(file.begin() + std::ptrdiff_t(at) + 4, file.begin() + std::ptrdiff_t(at) + 8) == "moov") {
            return MP4Index::parse(ByteSpan(file.data() + at, std::size_t(size)));
        }
        at += std::size_t(size);
    }
    return std::nullopt;
}

TEST_F(MP4RebuilderRealFiles, RebuildsTheirPiecesByteForByte) {
    struct Case {
        const char* name;
        const char* arguments;
        Codec codec;
    };
    // Noise makes the frames large enough for several clusters.
    const std::string source = "-f lavfi -i testsrc=size=320x240:rate=25,noise=alls=20:allf=t -t 1 -pix_fmt yuv420p ";
    const Case cases[] = {
        {"h264.mp4", "-c:v libx264 -b:v 2M -movflags +faststart", Codec::avc},
        {"hevc.mp4", "-c:v libx265 -x265-params log-level=none -b:v 2M -tag:v hvc1 -movflags +faststart", Codec::hevc},
        {"mjpeg.mov", "-c:v mjpeg -q:v 5", Codec::jpeg},
    };
    const Bytes first = photoInClusters("200x150", "first.jpg");
    const Bytes second = photoInClusters("640x480", "second.jpg");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes file = ffmpeg_.make(source + c.arguments, c.name);
        const auto index = indexOf(file);
        ASSERT_TRUE(index);
        ASSERT_FALSE(index->samples.empty());
        EXPECT_EQ(index->samples.front().codec, c.codec);
        const MP4Sample& last = index->samples.back();
        // Cuts at cluster boundaries inside the frames.
        const std::int64_t cut1 = (index->samples.front().offset / (64 * KiB) + 2) * (64 * KiB);
        const std::int64_t cut2 = cut1 + 64 * KiB;
        ASSERT_LT(cut2, last.offset) << "the file is too small";
        const std::int64_t start = 5 * 32 * KiB;
        const Media media = lay(file, start, {{cut1, first}, {cut2, second}});
        const auto [outcome, extents, reassembled] =
            rebuildLaidOut(media.bytes, start, index->samples, std::int64_t(file.size()));
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->segments, media.truth) << describe(outcome->segments);
        EXPECT_EQ(outcome->damaged, 0);
        EXPECT_FALSE(outcome->stoppedAt);
        EXPECT_EQ(extents.size(), 3u);
        EXPECT_TRUE(reassembled == file);
    }
}

TEST_F(MP4RebuilderRealFiles, MotionJPEGFramesLargerThanAClusterAreCutWhereTheyWere) {
    // VGA frames of about 60 KiB: every cluster boundary inside the frames in turn is where the first
    // piece ends, with a photo between the pieces.
    const Bytes file = ffmpeg_.make(
        "-f lavfi -i testsrc=size=640x480:rate=25,noise=alls=20:allf=t -t 0.6 -c:v mjpeg -q:v 2", "vga.mov");
    const auto index = indexOf(file);
    ASSERT_TRUE(index);
    ASSERT_FALSE(index->samples.empty());
    ASSERT_GT(index->samples.front().size, 40 * KiB);
    const Bytes photo = photoInClusters("200x150", "between.jpg");
    ASSERT_GT(index->samples.back().offset, 10 * 32 * KiB);
    const std::int64_t start = 32 * KiB;
    for (std::int64_t cut = 32 * KiB; cut < index->samples.back().offset; cut += 32 * KiB) {
        if (cut <= index->samples.front().offset) continue;
        SCOPED_TRACE(cut);
        const Media media = lay(file, start, {{cut, photo}});
        const auto [outcome, extents, reassembled] =
            rebuildLaidOut(media.bytes, start, index->samples, std::int64_t(file.size()));
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->segments, media.truth) << describe(outcome->segments);
        EXPECT_TRUE(reassembled == file);
    }
}

}  // namespace
}  // namespace tessora
