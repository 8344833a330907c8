#include "carvers/matroska.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "carvers/dispatch.h"
#include "core/l10n.h"
#include "core/units.h"
#include "support/crw_builder.h"
#include "support/fixture_tool.h"
#include "support/memory_media.h"

namespace tessora {
namespace {

using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------------------------------------
// Fixtures: files written by FFmpeg once for the whole suite.

// Three seconds of a 640x480 test picture at 25 frames a second, with a tone.
constexpr const char* kPicture = "-f lavfi -i testsrc=size=640x480:rate=25 ";
constexpr const char* kTone = "-f lavfi -i sine=frequency=440:sample_rate=48000 ";

// Two seconds of a smaller picture alone, for the slower encoders.
constexpr const char* kSmallPicture = "-f lavfi -i testsrc=size=320x240:rate=25 -t 2 ";
constexpr const char* kTinyPicture = "-f lavfi -i testsrc=size=160x120:rate=10 -t 2 ";

struct Fixture {
    const char* name;
    const char* arguments;         ///< after the inputs
    bool piped;                    ///< written to FFmpeg's standard output, which it cannot seek back in
    const char* inputs = nullptr;  ///< instead of the picture and tone of three seconds
};

const Fixture kFixtures[] = {
    {"h264_aac.mkv", "-c:v libx264 -preset ultrafast -g 25 -c:a aac", false},
    {"h264_opus.mkv", "-c:v libx264 -preset ultrafast -g 25 -c:a libopus", false},
    {"vp9_opus.webm", "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -b:v 300k -c:a libopus", false},
    {"vp8_piped.webm", "-c:v libvpx -deadline good -cpu-used 16 -b:v 300k -c:a libopus -f webm", true},
    {"h264_live.mkv", "-c:v libx264 -preset ultrafast -g 25 -c:a aac -f matroska -live 1", true},
    {"opus.webm", "-vn -c:a libopus", false},
    {"aac.mka", "-vn -c:a aac", false},
    {"av1.webm", "-c:v libaom-av1 -cpu-used 8 -row-mt 1 -b:v 100k", false, kTinyPicture},
    {"hevc.mkv", "-c:v libx265 -preset ultrafast -x265-params log-level=none", false, kSmallPicture},
};

class Fixtures {
public:
    static Fixtures& get() {
        static Fixtures fixtures;
        return fixtures;
    }
    bool installed() const { return tool_.installed(); }
    /// The file `name` of kFixtures, made on first use.
    const Bytes& file(const std::string& name) {
        if (const auto found = files_.find(name); found != files_.end()) return found->second;
        for (const Fixture& f : kFixtures) {
            if (name != f.name) continue;
            const std::string inputs =
                (f.inputs != nullptr ? std::string(f.inputs) : std::string(kPicture) + kTone + "-t 3 ") + f.arguments;
            files_[name] = f.piped ? tool_.stream(inputs + " pipe:1", name) : tool_.make(inputs, name);
        }
        return files_[name];
    }

private:
    Fixtures() : tool_("/usr/bin/ffmpeg -nostdin -v error -y", "matroska-test") {}
    testing::FixtureTool tool_;
    std::map<std::string, Bytes> files_;
};

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

std::int64_t sizeOf(const Bytes& bytes) { return static_cast<std::int64_t>(bytes.size()); }

std::optional<CarvedFile> carve(const Bytes& media, std::int64_t offset = 0) {
    return Carvers::matroska(*testing::readerOver(media), offset);
}

/// Bytes that start no element of a Segment: a JPEG's start, then noise.
Bytes otherFile() {
    Bytes bytes = {0xFF, 0xD8, 0xFF, 0xE0};
    const Bytes noise = testing::sensorNoise(4096, 7);
    bytes.insert(bytes.end(), noise.begin(), noise.end());
    return bytes;
}

// A minimal reader of element headers for locating fields in the fixtures.
struct Header {
    std::size_t at = 0;
    std::uint32_t id = 0;
    std::size_t idLength = 0;
    std::size_t sizeLength = 0;
    std::uint64_t size = 0;
    std::size_t body() const { return at + idLength + sizeLength; }
};

Header headerAt(const Bytes& b, std::size_t at) {
    Header h;
    h.at = at;
    h.idLength = static_cast<std::size_t>(__builtin_clz(std::uint32_t(b[at]) << 24) + 1);
    for (std::size_t i = 0; i < h.idLength; ++i) h.id = (h.id << 8) | b[at + i];
    const std::uint8_t first = b[at + h.idLength];
    h.sizeLength = static_cast<std::size_t>(__builtin_clz(std::uint32_t(first) << 24) + 1);
    h.size = first & (0xFFu >> h.sizeLength);
    for (std::size_t i = 1; i < h.sizeLength; ++i) h.size = (h.size << 8) | b[at + h.idLength + i];
    return h;
}

/// The Segment's header, found after the EBML header.
Header segmentOf(const Bytes& file) {
    const Header ebml = headerAt(file, 0);
    return headerAt(file, ebml.body() + ebml.size);
}

/// The top-level children of the Segment, whose sizes must all be known.
std::vector<Header> childrenOf(const Bytes& file) {
    const Header segment = segmentOf(file);
    std::vector<Header> children;
    for (std::size_t at = segment.body(); at < file.size();) {
        children.push_back(headerAt(file, at));
        at = children.back().body() + children.back().size;
    }
    return children;
}

/// Sets the size field of the element at `h` to the unknown value of the same length.
void makeSizeUnknown(Bytes& file, const Header& h) {
    const std::size_t at = h.at + h.idLength;
    file[at] = static_cast<std::uint8_t>(0xFFu >> (h.sizeLength - 1));
    for (std::size_t i = 1; i < h.sizeLength; ++i) file[at + i] = 0xFF;
}

class MatroskaCarver : public ::testing::Test {
protected:
    void SetUp() override {
        L10n::overrideLanguage(false);
        if (!Fixtures::get().installed()) GTEST_SKIP() << "ffmpeg is not installed";
    }
    void TearDown() override { L10n::overrideLanguage(false); }
    const Bytes& file(const std::string& name) {
        const Bytes& bytes = Fixtures::get().file(name);
        EXPECT_GT(bytes.size(), 4'000u) << name;
        return bytes;
    }
};

// ---------------------------------------------------------------------------------------------
// Real files

// Each file, between a sector of other bytes and another file, comes out whole with its kind and the
// picture, codec and playing time its Info and Tracks give; files FFmpeg wrote to a pipe keep a Segment
// of unknown size and end exactly after their last Cluster, their playing time taken from its last block.
TEST_F(MatroskaCarver, FilesWrittenByFFmpeg) {
    struct Case {
        const char* name;
        const char* ext;
        const char* label;
        const char* detail;
        bool unknownSize;  ///< what the fixture's Segment states
    };
    const Case cases[] = {
        {"h264_aac.mkv", "mkv", "Video MKV", "640\u00D7480 \u00B7 H.264 \u00B7 3 s", false},
        {"h264_opus.mkv", "mkv", "Video MKV", "640\u00D7480 \u00B7 H.264 \u00B7 3 s", false},
        {"vp9_opus.webm", "webm", "Video WebM", "640\u00D7480 \u00B7 VP9 \u00B7 3 s", false},
        {"vp8_piped.webm", "webm", "Video WebM", "640\u00D7480 \u00B7 VP8 \u00B7 3 s", true},
        {"h264_live.mkv", "mkv", "Video MKV", "640\u00D7480 \u00B7 H.264 \u00B7 3 s", true},
        {"opus.webm", "weba", "Audio WebM", "Opus \u00B7 3 s", false},
        {"aac.mka", "mka", "Audio MKA", "AAC \u00B7 3 s", false},
        {"av1.webm", "webm", "Video WebM", "160\u00D7120 \u00B7 AV1 \u00B7 2 s", false},
        {"hevc.mkv", "mkv", "Video MKV", "320\u00D7240 \u00B7 HEVC \u00B7 2 s", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes& bytes = file(c.name);
        ASSERT_FALSE(HasFailure());
        const Bytes media = concat({Bytes(512, 0x20), bytes, otherFile()});
        ASSERT_EQ(dispatchSector(media.data() + 512), CarverKind::matroska);
        const auto found = carverFor(CarverKind::matroska)(*testing::readerOver(media), 512, nullptr);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->offset, 512);
        EXPECT_EQ(found->size, sizeOf(bytes));
        EXPECT_EQ(found->ext, c.ext);
        EXPECT_EQ(found->typeLabel, c.label);
        EXPECT_EQ(found->detail, c.detail);
        EXPECT_FALSE(found->sizeEstimated);
        EXPECT_FALSE(found->truncated);
        EXPECT_EQ(found->knownPrefix, 0);
        EXPECT_EQ(segmentOf(bytes).size == (std::uint64_t{1} << 56) - 1, c.unknownSize)
            << "the fixture's Segment size is not what the case is about";
    }
}

TEST_F(MatroskaCarver, ItalianLabelsAndRemarks) {
    L10n::overrideLanguage(true);
    Bytes cut = file("h264_aac.mkv");
    cut.resize(cut.size() / 2);
    const auto truncated = carve(cut);
    ASSERT_TRUE(truncated);
    EXPECT_EQ(truncated->detail, "640\u00D7480 \u00B7 H.264 \u00B7 3 s \u00B7 troncato");
}

// A Segment of unknown size ends where its own elements do, whatever follows: free space, stale bytes
// that begin with a Void's ID, the next recording, or the media's end.
TEST_F(MatroskaCarver, UnknownSizeSegmentEndsAfterItsLastElement) {
    const Bytes& piped = file("vp8_piped.webm");
    const Bytes& other = file("h264_live.mkv");
    struct Case {
        const char* name;
        Bytes after;
    };
    const Case cases[] = {
        {"zeros", Bytes(4096, 0)},
        {"another Matroska file", other},
        {"a Void's ID and a size, then noise", concat({{0xEC, 0x90}, testing::sensorNoise(4096, 3)})},
        {"a CRC-32 of the wrong size", concat({{0xBF, 0x86}, testing::sensorNoise(64, 4)})},
        {"the media's end", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto found = carve(concat({piped, c.after}));
        ASSERT_TRUE(found);
        EXPECT_EQ(found->size, sizeOf(piped));
        EXPECT_FALSE(found->sizeEstimated);
        EXPECT_FALSE(found->truncated);
    }
}

// Live writers may leave each Cluster's size unknown too: the walk goes through its blocks and ends the
// Cluster at the next one, and the file after the last.
TEST_F(MatroskaCarver, ClustersOfUnknownSize) {
    Bytes bytes = file("h264_live.mkv");
    int clusters = 0;
    for (const Header& child : childrenOf(bytes)) {
        if (child.id != 0x1F43B675) continue;
        makeSizeUnknown(bytes, child);
        ++clusters;
    }
    ASSERT_GE(clusters, 2);
    for (const Bytes& after : {otherFile(), Bytes(2048, 0), file("vp8_piped.webm")}) {
        const auto found = carve(concat({bytes, after}));
        ASSERT_TRUE(found);
        EXPECT_EQ(found->size, sizeOf(bytes));
        EXPECT_EQ(found->detail, "640\u00D7480 \u00B7 H.264 \u00B7 3 s");
    }
    // A block whose track is none of the file's ends the last Cluster before it.
    const Bytes stray = {0xA3, 0x84, 0x85, 0x00, 0x00, 0x80};  // SimpleBlock of track 5, 4 bytes
    const auto found = carve(concat({bytes, stray, otherFile()}));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size, sizeOf(bytes));
}

// A Segment of unknown size whose Clusters go on past the walk's limit is left open: the scan ends it
// where the next file begins, and resumes after what the walk saw.
TEST_F(MatroskaCarver, OpenEndedPastTheWalksLimit) {
    const Bytes& live = file("h264_live.mkv");
    const std::vector<Header> children = childrenOf(live);
    const auto cluster =
        std::find_if(children.begin(), children.end(), [](const Header& h) { return h.id == 0x1F43B675; });
    ASSERT_NE(cluster, children.end());
    constexpr std::int64_t kClusterBytes = 5 * GiB;
    // A Cluster header with an eight-byte size.
    const auto clusterHeader = [] {
        Bytes h = {0x1F, 0x43, 0xB6, 0x75, 0x01};
        for (int shift = 48; shift >= 0; shift -= 8) h.push_back(static_cast<std::uint8_t>(kClusterBytes >> shift));
        return h;
    }();
    Bytes start(live.begin(), live.begin() + static_cast<std::ptrdiff_t>(cluster->at));
    start.insert(start.end(), clusterHeader.begin(), clusterHeader.end());
    const std::int64_t second = sizeOf(start) + kClusterBytes;
    const std::int64_t end = second + sizeOf(clusterHeader) + kClusterBytes;
    const auto reader = testing::sparseReaderOver(end + GiB, {{0, start}, {second, clusterHeader}});
    for (const bool italian : {false, true}) {
        L10n::overrideLanguage(italian);
        const auto found = Carvers::matroska(*reader, 0);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->size, 0);
        EXPECT_TRUE(found->sizeEstimated);
        EXPECT_EQ(found->knownPrefix, end);
        EXPECT_EQ(found->detail, italian ? "640\u00D7480 \u00B7 H.264 \u00B7 dimensione stimata (file non finalizzato)"
                                         : "640\u00D7480 \u00B7 H.264 \u00B7 estimated size (file not finalized)");
    }
}

// A recording cut inside its last Cluster (a recorder stopped, a newer file written over the rest): the
// Cluster's blocks stop before its stated end, so the file is left open from the start of its last whole
// block on, for the scan to end where the newer file begins.
TEST_F(MatroskaCarver, CutInsideItsLastCluster) {
    const Bytes& live = file("h264_live.mkv");
    const std::vector<Header> children = childrenOf(live);
    const Header last = children.back();
    ASSERT_EQ(last.id, 0x1F43B675u);
    const std::size_t cut = last.body() + last.size / 2;
    const Bytes head(live.begin(), live.begin() + static_cast<std::ptrdiff_t>(cut));
    // What follows goes on past the Cluster's stated end (else the media's end cuts the file short).
    for (const Bytes& after : {concat({otherFile(), testing::sensorNoise(last.size, 5)}), Bytes(last.size, 0)}) {
        const auto found = carve(concat({head, after}));
        ASSERT_TRUE(found);
        EXPECT_EQ(found->size, 0);
        EXPECT_TRUE(found->sizeEstimated);
        EXPECT_FALSE(found->truncated);
        EXPECT_GT(found->knownPrefix, static_cast<std::int64_t>(last.at));
        EXPECT_LE(found->knownPrefix, static_cast<std::int64_t>(cut));
        EXPECT_EQ(found->detail, "640\u00D7480 \u00B7 H.264 \u00B7 3 s \u00B7 estimated size (file not finalized)");
    }
    // Cut where a Cluster ends, the file is whole up to there.
    const Bytes whole(live.begin(), live.begin() + static_cast<std::ptrdiff_t>(last.at));
    const auto found = carve(concat({whole, otherFile()}));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size, sizeOf(whole));
    EXPECT_FALSE(found->sizeEstimated);
}

// A file the media's end cuts short is truncated there, whether its Segment states its size or not.
TEST_F(MatroskaCarver, CutByTheMediasEnd) {
    for (const char* name : {"h264_aac.mkv", "vp8_piped.webm"}) {
        SCOPED_TRACE(name);
        Bytes cut = file(name);
        cut.resize(cut.size() * 2 / 3);
        const auto found = carve(cut);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->size, sizeOf(cut));
        EXPECT_TRUE(found->truncated);
        EXPECT_NE(found->detail.find("truncated"), std::string::npos) << found->detail;
    }
}

// Headers that only look like the start of a Matroska file, each one field of a real file broken.
TEST_F(MatroskaCarver, RejectsBrokenHeaders) {
    const Bytes& real = file("h264_aac.mkv");
    const Header ebml = headerAt(real, 0);
    const Header segment = segmentOf(real);
    const std::size_t docType = std::string(real.begin(), real.begin() + 64).find("matroska");
    ASSERT_NE(docType, std::string::npos);
    struct Case {
        const char* name;
        std::size_t at;
        std::vector<std::uint8_t> bytes;
    };
    const Case cases[] = {
        {"another DocType", docType, {'m', 'a', 't', 'r', 'o', 's', 'k', 'x'}},
        {"no Segment after the EBML header", segment.at, {0x18, 0x53, 0x80, 0x68}},
        {"an EBML header of unknown size", ebml.idLength, {0xFF}},
        {"a first Segment child that is no element", segment.body(), {0x00, 0x00, 0x00, 0x00}},
        {"a first Segment child of another level", segment.body(), {0xA3, 0x80, 0x80, 0x80}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes broken = real;
        std::copy(c.bytes.begin(), c.bytes.end(), broken.begin() + static_cast<std::ptrdiff_t>(c.at));
        EXPECT_FALSE(carve(broken));
    }
    // The EBML header's signature in front of noise.
    EXPECT_FALSE(carve(concat({{0x1A, 0x45, 0xDF, 0xA3}, testing::sensorNoise(4096, 9)})));
    EXPECT_FALSE(carve(Bytes{0x1A, 0x45, 0xDF, 0xA3}));
}

}  // namespace
}  // namespace tessora
