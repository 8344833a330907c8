#include "carvers/jpeg_entropy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "support/fixture_tool.h"

namespace tessora {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Kind = Carvers::JPEGEntropyVerdict::Kind;

constexpr std::size_t kCluster = 4096;
// Random bytes hold a marker or an impossible code within a few hundred bytes; this is the slack allowed.
constexpr std::size_t kDetectionSlack = 2048;

struct Case {
    const char* arguments;
    const char* name;
};

// Photos of real writers: ImageMagick over libjpeg, baseline in the usual samplings and progressive.
const Case kCases[] = {
    {"-seed 3 -size 300x200 plasma: +noise Random", "baseline_420.jpg"},
    {"-seed 4 -size 333x217 plasma: +noise Gaussian -sampling-factor 1x1", "baseline_444_odd.jpg"},
    {"-seed 5 -size 250x190 plasma: -sampling-factor 2x1 -define jpeg:optimize-coding=true", "baseline_422_opt.jpg"},
    {"-seed 6 -size 200x160 plasma: +noise Random -colorspace Gray", "baseline_grey.jpg"},
    {"-seed 7 -size 333x217 plasma: +noise Random -interlace JPEG", "progressive_420.jpg"},
    {"-seed 8 -size 180x140 plasma: +noise Random -sampling-factor 1x1 -interlace JPEG", "progressive_444.jpg"},
    {"-seed 9 -size 230x150 plasma: +noise Random -colorspace Gray -interlace JPEG", "progressive_grey.jpg"},
};

// Where the first scan's entropy-coded data begins: after the SOS segment.
std::size_t firstScanData(const Bytes& file) {
    for (std::size_t i = 2; i + 3 < file.size(); ++i)
        if (file[i] == 0xFF && file[i + 1] == 0xDA) return i + 2 + ((file[i + 2] << 8) | file[i + 3]);
    return 0;
}

Bytes randomBytes(std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    Bytes bytes(count);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    return bytes;
}

class JPEGEntropy : public ::testing::Test {
protected:
    void SetUp() override {
        if (!convert_.installed()) GTEST_SKIP() << "ImageMagick is not installed";
    }
    testing::FixtureTool convert_{"/usr/bin/convert", "jpeg-entropy-test"};
};

TEST_F(JPEGEntropy, WholePhotosDecodeToTheirEnd) {
    testing::makeEach(convert_, std::span<const Case>(kCases), [](const Case&, const Bytes& file) {
        const auto verdict = Carvers::validateJPEGEntropy(file);
        EXPECT_EQ(verdict.kind, Kind::complete);
        EXPECT_EQ(verdict.offset, file.size());
        // Bytes after the end-of-image marker are not the photo's and change nothing.
        Bytes padded = file;
        padded.resize(file.size() + 1000, 0x5A);
        const auto paddedVerdict = Carvers::validateJPEGEntropy(padded);
        EXPECT_EQ(paddedVerdict.kind, Kind::complete);
        EXPECT_EQ(paddedVerdict.offset, file.size());
    });
}

TEST_F(JPEGEntropy, TruncatedPhotosEndWhereTheBytesDo) {
    testing::makeEach(convert_, std::span<const Case>(kCases), [](const Case&, const Bytes& file) {
        const std::size_t data = firstScanData(file);
        ASSERT_GT(data, 0u);
        ASSERT_GT(file.size(), data + 100);
        for (const std::size_t cut : {data + 1, data + (file.size() - data) / 3, file.size() - 3, file.size() - 1}) {
            SCOPED_TRACE(cut);
            const auto verdict = Carvers::validateJPEGEntropy(std::span(file).first(cut));
            EXPECT_EQ(verdict.kind, Kind::truncated);
            EXPECT_EQ(verdict.offset, cut);
        }
    });
}

TEST_F(JPEGEntropy, ForeignClusterFailsSoonAfterTheSplice) {
    const Bytes other = convert_.make("-seed 99 -size 400x300 plasma: +noise Random", "other.jpg");
    ASSERT_GT(other.size(), 3 * kCluster);
    testing::makeEach(convert_, std::span<const Case>(kCases), [&](const Case&, const Bytes& file) {
        const std::size_t data = firstScanData(file);
        const std::size_t boundary = (data / kCluster + 1) * kCluster;
        ASSERT_LT(boundary + kCluster, file.size()) << "the photo must have a whole cluster of scan data";
        struct Foreign {
            const char* what;
            Bytes bytes;
            bool failsSoon;  // another photo's scan data may decode a while under the wrong tables
        };
        const Foreign foreign[] = {
            {"random", randomBytes(kCluster, static_cast<unsigned>(file.size())), true},
            {"another photo's scan data", Bytes(other.begin() + 2 * kCluster, other.begin() + 3 * kCluster), false},
        };
        for (const Foreign& f : foreign) {
            SCOPED_TRACE(f.what);
            // Overwritten: the cluster at `boundary` belongs to another file.
            Bytes replaced = file;
            std::copy(f.bytes.begin(), f.bytes.end(), replaced.begin() + static_cast<std::ptrdiff_t>(boundary));
            // Inserted: the photo goes on after a cluster of foreign bytes.
            Bytes inserted = file;
            inserted.insert(inserted.begin() + static_cast<std::ptrdiff_t>(boundary), f.bytes.begin(), f.bytes.end());
            for (const Bytes* spliced : {&replaced, &inserted}) {
                const auto verdict = Carvers::validateJPEGEntropy(*spliced);
                EXPECT_EQ(verdict.kind, Kind::broken);
                EXPECT_GE(verdict.offset, boundary);
                if (f.failsSoon) {
                    EXPECT_LT(verdict.offset, boundary + kDetectionSlack);
                }
            }
        }
    });
}

TEST_F(JPEGEntropy, CheckpointAtABoundaryGoesOnAsTheWholeWalkWould) {
    testing::makeEach(convert_, std::span<const Case>(kCases), [](const Case&, const Bytes& file) {
        const std::size_t data = firstScanData(file);
        int checked = 0;
        for (std::size_t boundary = (data / kCluster + 1) * kCluster; boundary + 1024 < file.size();
             boundary += kCluster) {
            SCOPED_TRACE(boundary);
            const auto checkpoint = Carvers::JPEGEntropyCheckpoint::before(file, boundary);
            ASSERT_TRUE(checkpoint.has_value());
            const auto rest = std::span(file).subspan(boundary);
            const auto whole = checkpoint->resume(rest);
            EXPECT_EQ(whole.kind, Kind::complete);
            EXPECT_EQ(whole.offset, file.size());
            // The same checkpoint serves again: other bytes after the boundary, then a shorter rest.
            const Bytes noise = randomBytes(kCluster, static_cast<unsigned>(boundary));
            const auto foreign = checkpoint->resume(noise);
            EXPECT_EQ(foreign.kind, Kind::broken);
            EXPECT_GE(foreign.offset, boundary);
            EXPECT_LT(foreign.offset, boundary + kDetectionSlack);
            const auto cut = checkpoint->resume(rest.first(rest.size() / 2));
            EXPECT_EQ(cut.kind, Kind::truncated);
            EXPECT_EQ(cut.offset, boundary + rest.size() / 2);
            ++checked;
        }
        EXPECT_GE(checked, 1);
        // All boundaries at once, in no order: each checkpoint goes on to the image's end.
        std::vector<std::size_t> boundaries;
        for (std::size_t b = (data / 512 + 1) * 512; b + 1024 < file.size(); b += 512) boundaries.push_back(b);
        std::reverse(boundaries.begin(), boundaries.end());
        const auto checkpoints = Carvers::JPEGEntropyCheckpoint::atEach(file, boundaries);
        ASSERT_EQ(checkpoints.size(), boundaries.size());
        for (std::size_t i = 0; i < boundaries.size(); ++i) {
            SCOPED_TRACE(boundaries[i]);
            ASSERT_TRUE(checkpoints[i].has_value());
            const auto verdict = checkpoints[i]->resume(std::span(file).subspan(boundaries[i]));
            EXPECT_EQ(verdict.kind, Kind::complete);
            EXPECT_EQ(verdict.offset, file.size());
        }
    });
    // Bytes that break before the boundary give no checkpoint.
    const Bytes file = convert_.make("-seed 13 -size 300x200 plasma: +noise Random", "early.jpg");
    Bytes damaged = file;
    const std::size_t data = firstScanData(file);
    damaged[data + 10] = 0xFF;
    damaged[data + 11] = 0xD9;
    EXPECT_FALSE(Carvers::JPEGEntropyCheckpoint::before(damaged, (data / kCluster + 2) * kCluster).has_value());
}

// A photo in several pieces is followed piece by piece: each checkpoint is taken from the one before, over
// the bytes after it only, and goes on as the whole walk would.
TEST_F(JPEGEntropy, CheckpointsTakenAfterACheckpointGoOnAsTheWholeWalkWould) {
    testing::makeEach(convert_, std::span<const Case>(kCases), [](const Case&, const Bytes& file) {
        const std::size_t first = (firstScanData(file) / 512 + 1) * 512;
        ASSERT_LT(first + 1024, file.size());
        std::optional<Carvers::JPEGEntropyCheckpoint> checkpoint = Carvers::JPEGEntropyCheckpoint::before(file, first);
        ASSERT_TRUE(checkpoint.has_value());
        int chained = 0;
        // Each step goes one or two sectors on, so that boundaries fall inside MCUs and between scans alike.
        for (std::size_t step = 512; checkpoint->boundary() + 2 * step + 1024 < file.size(); step = 1536 - step + 512) {
            const std::size_t at = checkpoint->boundary();
            SCOPED_TRACE(at);
            const auto rest = std::span(file).subspan(at);
            // Two boundaries at once, the later first; the walk reads only up to the later one.
            const std::size_t boundaries[] = {at + 2 * step, at + step};
            const auto next = checkpoint->atEachAfter(rest, boundaries);
            ASSERT_EQ(next.size(), 2u);
            for (std::size_t i = 0; i < 2; ++i) {
                ASSERT_TRUE(next[i].has_value());
                EXPECT_EQ(next[i]->boundary(), boundaries[i]);
                const auto whole = next[i]->resume(std::span(file).subspan(boundaries[i]));
                EXPECT_EQ(whole.kind, Kind::complete);
                EXPECT_EQ(whole.offset, file.size());
                // Foreign bytes after the boundary: the verdict of the whole walk over the spliced bytes.
                const Bytes noise = randomBytes(kCluster, static_cast<unsigned>(boundaries[i]));
                Bytes spliced(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(boundaries[i]));
                spliced.insert(spliced.end(), noise.begin(), noise.end());
                const auto foreign = next[i]->resume(noise);
                const auto expected = Carvers::validateJPEGEntropy(spliced);
                EXPECT_EQ(foreign.kind, Kind::broken);
                EXPECT_EQ(foreign.kind, expected.kind);
                EXPECT_EQ(foreign.offset, expected.offset);
            }
            checkpoint = next[1];
            ++chained;
        }
        EXPECT_GE(chained, 2);
    });
}

// The walk kept at an MCU on its way gives the verdict of the walk from the start, and checkpoints taken
// after it are those taken from the start: they go on over foreign bytes exactly as those do.
TEST_F(JPEGEntropy, WalkKeptOnItsWayGivesTheCheckpointsOfTheWholeWalk) {
    testing::makeEach(convert_, std::span<const Case>(kCases), [](const Case&, const Bytes& file) {
        const std::size_t data = firstScanData(file);
        ASSERT_LT(data + 3 * kCluster, file.size());
        // Cut inside the scan data, spliced with noise, and whole.
        Bytes spliced(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(file.size() / 2));
        const Bytes noise = randomBytes(kCluster, 77);
        spliced.insert(spliced.end(), noise.begin(), noise.end());
        const Bytes cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(file.size() * 3 / 4));
        for (const Bytes* bytes : {&file, static_cast<const Bytes*>(&spliced), static_cast<const Bytes*>(&cut)}) {
            const auto expected = Carvers::validateJPEGEntropy(*bytes);
            for (const std::size_t lead : {data, data + 700, bytes->size() / 3, bytes->size() + 10}) {
                SCOPED_TRACE(lead);
                const auto kept = Carvers::JPEGEntropyCheckpoint::walkKeeping(*bytes, lead);
                EXPECT_EQ(kept.verdict.kind, expected.kind);
                EXPECT_EQ(kept.verdict.offset, expected.offset);
                EXPECT_EQ(kept.verdict.width, expected.width);
                EXPECT_EQ(kept.verdict.firstScan, expected.firstScan);
                EXPECT_EQ(kept.verdict.seamColumns, 0u);
                // Kept at the first MCU from the lead on, when the walk got there.
                EXPECT_EQ(kept.lead.has_value(), lead < expected.offset);
                if (!kept.lead) continue;
                EXPECT_GE(kept.lead->boundary(), lead);
                EXPECT_LT(kept.lead->boundary(), lead + 1024);
                std::vector<std::size_t> boundaries;
                for (std::size_t b = kept.lead->boundary() + 1; b < std::min(expected.offset, kept.lead->boundary() + 3000);
                     b += 337)
                    boundaries.push_back(b);
                const auto after = kept.lead->atEachAfter(std::span(*bytes).subspan(kept.lead->boundary()), boundaries);
                const auto fromStart = Carvers::JPEGEntropyCheckpoint::atEach(*bytes, boundaries);
                ASSERT_EQ(after.size(), fromStart.size());
                for (std::size_t i = 0; i < boundaries.size(); ++i) {
                    SCOPED_TRACE(boundaries[i]);
                    ASSERT_EQ(after[i].has_value(), fromStart[i].has_value());
                    if (!after[i]) continue;
                    EXPECT_EQ(after[i]->boundary(), fromStart[i]->boundary());
                    const Bytes foreign = randomBytes(kCluster, static_cast<unsigned>(boundaries[i]));
                    const auto a = after[i]->resume(foreign);
                    const auto b = fromStart[i]->resume(foreign);
                    EXPECT_EQ(a.kind, b.kind);
                    EXPECT_EQ(a.offset, b.offset);
                    EXPECT_EQ(a.seamColumns, b.seamColumns);
                    EXPECT_EQ(a.seamStepAfter, b.seamStepAfter);
                    const auto rest = std::span(*bytes).subspan(boundaries[i]);
                    const auto c = after[i]->resume(rest);
                    const auto d = fromStart[i]->resume(rest);
                    EXPECT_EQ(c.kind, d.kind);
                    EXPECT_EQ(c.offset, d.offset);
                    EXPECT_EQ(c.offset, expected.offset);
                }
            }
        }
    });
}

TEST_F(JPEGEntropy, DamagedStructureIsRejected) {
    const Bytes file = convert_.make("-seed 11 -size 120x90 plasma:", "small.jpg");
    const std::size_t data = firstScanData(file);
    ASSERT_GT(data, 0u);
    struct Damage {
        const char* what;
        std::size_t at;
        Bytes bytes;
        Kind kind;
    };
    const Damage cases[] = {
        {"not a start of image", 1, {0xD9}, Kind::broken},
        {"a restart marker inside the scan data", data + 40, {0xFF, 0xD0}, Kind::broken},
        {"an end of image inside the scan data", data + 40, {0xFF, 0xD9}, Kind::broken},
        {"a lossless frame", 0, {}, Kind::unsupported},
    };
    for (const Damage& d : cases) {
        SCOPED_TRACE(d.what);
        Bytes damaged = file;
        if (d.kind == Kind::unsupported) {
            const std::uint8_t baseline[] = {0xFF, 0xC0};
            const auto sof = std::search(damaged.begin(), damaged.end(), std::begin(baseline), std::end(baseline));
            ASSERT_NE(sof, damaged.end());
            *(sof + 1) = 0xC3;
        } else {
            std::copy(d.bytes.begin(), d.bytes.end(), damaged.begin() + static_cast<std::ptrdiff_t>(d.at));
        }
        const auto verdict = Carvers::validateJPEGEntropy(damaged);
        EXPECT_EQ(verdict.kind, d.kind);
        if (d.kind == Kind::broken) {
            EXPECT_LE(verdict.offset, d.at + 2);
        }
    }
    // The last scan of a progressive photo removed: the end-of-image marker comes before the image is whole.
    const Bytes progressive = convert_.make("-seed 12 -size 120x90 plasma: -interlace JPEG", "progressive.jpg");
    std::size_t lastScan = 0;
    for (std::size_t i = 2; i + 1 < progressive.size(); ++i)
        if (progressive[i] == 0xFF && progressive[i + 1] == 0xDA) lastScan = i;
    ASSERT_GT(lastScan, 0u);
    Bytes shortened(progressive.begin(), progressive.begin() + static_cast<std::ptrdiff_t>(lastScan));
    shortened.insert(shortened.end(), {0xFF, 0xD9});
    const auto verdict = Carvers::validateJPEGEntropy(shortened);
    EXPECT_EQ(verdict.kind, Kind::broken);
    EXPECT_EQ(verdict.offset, lastScan);
}

// FFmpeg's MJPEG encoder ends each slice with a restart marker, so its photos carry a restart interval.
TEST(JPEGEntropyRestarts, RestartMarkersKeepTheirSequence) {
    testing::FixtureTool ffmpeg("/usr/bin/ffmpeg -loglevel error -y", "jpeg-entropy-restart-test");
    if (!ffmpeg.installed()) GTEST_SKIP() << "FFmpeg is not installed";
    const Case cases[] = {
        {"-f lavfi -i testsrc=size=320x240 -frames:v 1 -slices 4 -pix_fmt yuvj420p", "slices_420.jpg"},
        {"-f lavfi -i testsrc=size=352x288 -frames:v 1 -slices 9 -pix_fmt yuvj444p", "slices_444.jpg"},
    };
    testing::makeEach(ffmpeg, std::span<const Case>(cases), [](const Case&, const Bytes& file) {
        const std::uint8_t dri[] = {0xFF, 0xDD};
        ASSERT_NE(std::search(file.begin(), file.end(), std::begin(dri), std::end(dri)), file.end());
        const auto whole = Carvers::validateJPEGEntropy(file);
        EXPECT_EQ(whole.kind, Kind::complete);
        EXPECT_EQ(whole.offset, file.size());
        // Each restart marker renumbered in turn: the walk stops at that marker.
        const std::size_t data = firstScanData(file);
        int renumbered = 0;
        for (std::size_t i = data; i + 1 < file.size(); ++i) {
            if (file[i] != 0xFF || file[i + 1] < 0xD0 || file[i + 1] > 0xD7) continue;
            SCOPED_TRACE(i);
            Bytes damaged = file;
            damaged[i + 1] = static_cast<std::uint8_t>(0xD0 + (file[i + 1] - 0xD0 + 1) % 8);
            const auto verdict = Carvers::validateJPEGEntropy(damaged);
            EXPECT_EQ(verdict.kind, Kind::broken);
            EXPECT_EQ(verdict.offset, i + 1);
            ++renumbered;
        }
        EXPECT_GE(renumbered, 3);
    });
}

}  // namespace
}  // namespace tessora
