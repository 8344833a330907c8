#include "engine/avi_reassembly.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "core/bytes.h"
#include "core/cancel_flag.h"
#include "core/file_kinds.h"
#include "core/l10n.h"
#include "engine/recovery_engine.h"
#include "support/fixture_tool.h"
#include "support/memory_media.h"
#include "support/pieces_media.h"
#include "support/test_files.h"

namespace tessora {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::fileAt;
using testing::piecesOf;

constexpr std::int64_t kSmallCluster = 512;

// ---------------------------------------------------------------------------------------------------------
// AVIs built here: a header list, the frame list of alternating video and sound chunks of random bytes,
// and the legacy index.

void putTag(Bytes& out, const char* tag) { out.insert(out.end(), tag, tag + 4); }
void putLE32(Bytes& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

struct BuiltAVI {
    Bytes bytes;
    std::vector<std::size_t> chunks;  // where each chunk of the frame list begins
};

BuiltAVI buildAVI(int frames, std::uint32_t videoBytes, std::uint32_t soundBytes, bool index = true) {
    std::mt19937 random(5);
    BuiltAVI built;
    Bytes& out = built.bytes;
    putTag(out, "RIFF");
    putLE32(out, 0);  // set below
    putTag(out, "AVI ");
    putTag(out, "LIST");
    putLE32(out, 4 + 8 + 56);
    putTag(out, "hdrl");
    putTag(out, "avih");
    putLE32(out, 56);
    out.resize(out.size() + 56, 0);
    putTag(out, "LIST");
    const std::size_t moviSize = out.size();
    putLE32(out, 0);
    const std::size_t movi = out.size();
    putTag(out, "movi");
    struct Entry {
        const char* id;
        std::uint32_t offset, size;
    };
    std::vector<Entry> entries;
    for (int f = 0; f < frames; ++f) {
        for (const auto& [id, size] : {std::pair{"00dc", videoBytes + f % 3}, std::pair{"01wb", soundBytes}}) {
            built.chunks.push_back(out.size());
            entries.push_back({id, static_cast<std::uint32_t>(out.size() - movi), size});
            putTag(out, id);
            putLE32(out, size);
            for (std::uint32_t i = 0; i < size; ++i) out.push_back(static_cast<std::uint8_t>(random()));
            if (size & 1) out.push_back(0);
        }
    }
    const std::uint32_t moviLength = static_cast<std::uint32_t>(out.size() - movi);
    for (int i = 0; i < 4; ++i) out[moviSize + i] = static_cast<std::uint8_t>(moviLength >> (8 * i));
    if (index) {
        putTag(out, "idx1");
        putLE32(out, static_cast<std::uint32_t>(entries.size() * 16));
        for (const Entry& entry : entries) {
            putTag(out, entry.id);
            putLE32(out, 0x10);
            putLE32(out, entry.offset);
            putLE32(out, entry.size);
        }
    }
    const std::uint32_t riffSize = static_cast<std::uint32_t>(out.size() - 8);
    for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>(riffSize >> (8 * i));
    return built;
}

struct Layout {
    Bytes media;
    std::vector<Extent> pieces;
};

// The file cut at `splits` (cluster boundaries of the file), with `gapClusters` clusters of random bytes or
// zeros before each next piece and some after the last.
Layout inPieces(const Bytes& file, const std::vector<std::size_t>& splits, std::size_t gapClusters, bool zeros) {
    std::mt19937 random(9);
    Layout layout;
    std::size_t from = 0;
    std::vector<std::size_t> ends = splits;
    ends.push_back(file.size());
    for (const std::size_t to : ends) {
        if (from > 0)
            for (std::size_t i = 0; i < gapClusters * kSmallCluster; ++i)
                layout.media.push_back(zeros ? 0 : static_cast<std::uint8_t>(random()));
        layout.pieces.push_back({static_cast<std::int64_t>(layout.media.size()), static_cast<std::int64_t>(to - from)});
        layout.media.insert(layout.media.end(), file.begin() + static_cast<std::ptrdiff_t>(from),
                            file.begin() + static_cast<std::ptrdiff_t>(to));
        from = to;
    }
    while (layout.media.size() % kSmallCluster != 0) layout.media.push_back(static_cast<std::uint8_t>(random()));
    for (std::size_t i = 0; i < 4 * kSmallCluster; ++i) layout.media.push_back(static_cast<std::uint8_t>(random()));
    return layout;
}

std::size_t boundaryAfter(std::size_t at) { return (at / kSmallCluster + 1) * kSmallCluster; }

AVIPieces piecesOn(const Bytes& media, const OwnedRanges& owned = {}) {
    auto reader = testing::readerOver(media);
    const ClusterGrid grid{kSmallCluster, 0, 0, static_cast<std::int64_t>(media.size())};
    return findAVIPieces(*reader, 0, grid, owned, CancelFlag());
}

TEST(AVIPieces, TheWalkGoesOnWithTheChunkTheIndexExpects) {
    // Chunks smaller than a cluster: one boundary only lies between the last header in place and the first
    // one lost.
    const BuiltAVI small = buildAVI(40, 300, 120);
    const BuiltAVI unindexed = buildAVI(40, 300, 120, false);
    struct Case {
        const char* name;
        const BuiltAVI& built;
        std::vector<std::size_t> splits;
        std::size_t gap;
        bool zeros;
    };
    // A chunk header that a cluster boundary cuts: frame sizes tried until one lies so.
    std::optional<BuiltAVI> cutHeaders;
    std::size_t cutHeader = 0;
    for (std::uint32_t video = 301; video < 400 && !cutHeaders; video += 2) {
        BuiltAVI built = buildAVI(40, video, 120);
        for (const std::size_t at : built.chunks) {
            if (at > 2 * kSmallCluster && at % kSmallCluster > kSmallCluster - 8) {
                cutHeader = at;
                cutHeaders = std::move(built);
                break;
            }
        }
    }
    ASSERT_TRUE(cutHeaders.has_value());
    const Case cases[] = {
        {"a seam inside a header", *cutHeaders, {boundaryAfter(cutHeader)}, 2, true},
        {"random bytes between", small, {boundaryAfter(small.bytes.size() / 2)}, 3, false},
        {"zeros between", small, {boundaryAfter(small.bytes.size() / 2)}, 2, true},
        {"a break in the header list", small, {kSmallCluster}, 1, false},
        {"a break before the index", small, {small.chunks.back() / kSmallCluster * kSmallCluster}, 2, false},
        {"a break inside the index", small, {boundaryAfter(small.chunks.back())}, 2, false},
        {"three pieces",
         small,
         {boundaryAfter(small.bytes.size() / 4), boundaryAfter(small.bytes.size() / 2)},
         4,
         false},
        {"no index", unindexed, {boundaryAfter(unindexed.bytes.size() / 2)}, 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Layout layout = inPieces(c.built.bytes, c.splits, c.gap, c.zeros);
        const AVIPieces found = piecesOn(layout.media);
        ASSERT_EQ(found.verdict, AVIPieces::Verdict::rebuilt);
        EXPECT_EQ(found.pieces, layout.pieces);
        EXPECT_EQ(found.unverifiedSeams, 0);
    }
    EXPECT_EQ(piecesOn(small.bytes).verdict, AVIPieces::Verdict::whole);
}

TEST(AVIPieces, ARestThatIsGoneOrHeldEndsTheVideoAtItsBreak) {
    const BuiltAVI small = buildAVI(40, 300, 120);
    const std::size_t split = boundaryAfter(small.bytes.size() / 2);
    // The rest overwritten by random bytes.
    Layout gone = inPieces(small.bytes, {split}, 3, false);
    std::mt19937 random(4);
    for (std::int64_t i = gone.pieces[1].offset; i < static_cast<std::int64_t>(gone.media.size()); ++i)
        gone.media[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(random());
    const AVIPieces cut = piecesOn(gone.media);
    ASSERT_EQ(cut.verdict, AVIPieces::Verdict::cut);
    EXPECT_EQ(cut.pieces, (std::vector<Extent>{{0, static_cast<std::int64_t>(split)}}));

    // The rest lies where another file's clusters are: it is not taken from it.
    const Layout held = inPieces(small.bytes, {split}, 3, false);
    OwnedRanges owned;
    owned.add({held.pieces[1].offset, kSmallCluster});
    EXPECT_EQ(piecesOn(held.media, owned).verdict, AVIPieces::Verdict::cut);

    // Frames of several clusters that are no MJPEG: the boundary just before the broken header is taken,
    // and the seam is said to be unverified.
    const BuiltAVI large = buildAVI(20, 3000, 200);
    const std::size_t inside = boundaryAfter(large.chunks[8] + 8);
    ASSERT_LT(inside + 2 * kSmallCluster, large.chunks[9]);
    const AVIPieces unverified = piecesOn(inPieces(large.bytes, {inside}, 2, false).media);
    ASSERT_EQ(unverified.verdict, AVIPieces::Verdict::rebuilt);
    EXPECT_EQ(unverified.unverifiedSeams, 1);

    // A header written over in place, the index still where it is stated: no piece is missing, and the
    // video is not cut.
    Bytes overwritten = small.bytes;
    std::fill(overwritten.begin() + static_cast<std::ptrdiff_t>(small.chunks[30]),
              overwritten.begin() + static_cast<std::ptrdiff_t>(small.chunks[30] + 8), 0xEE);
    EXPECT_EQ(piecesOn(overwritten).verdict, AVIPieces::Verdict::unknown);

    // The media ends inside the file: it is cut there, not in pieces.
    const Bytes shortMedia(small.bytes.begin(), small.bytes.begin() + 5000);
    const AVIPieces ended = piecesOn(shortMedia);
    ASSERT_EQ(ended.verdict, AVIPieces::Verdict::cut);
    EXPECT_EQ(ended.pieces, (std::vector<Extent>{{0, 5000}}));

    // A recording never finalised states no end to walk to.
    Bytes open = small.bytes;
    std::fill(open.begin() + 4, open.begin() + 8, 0);
    EXPECT_EQ(piecesOn(open).verdict, AVIPieces::Verdict::unknown);
}

TEST(AVIReassembly, PiecesGivenAreOwnedAndTheRestOfAnotherFileIsNotTaken) {
    L10n::overrideLanguage(false);
    const BuiltAVI small = buildAVI(40, 300, 120);
    const Layout layout = inPieces(small.bytes, {boundaryAfter(small.bytes.size() / 2)}, 3, false);
    auto reader = testing::readerOver(layout.media);
    const std::vector<VolumeHint> volumes;
    const auto carved = [&] {
        return std::vector<CarvedFile>{
            fileOfKind(0, static_cast<std::int64_t>(small.bytes.size()), "avi", "320\u00D7240")};
    };
    // On a raw image the usual grids are tried, 512 bytes among them.
    {
        OwnedRanges owned;
        CancelFlag cancel;
        const ReassemblyContext context{*reader, volumes, owned, cancel};
        std::vector<CarvedFile> files = carved();
        // As the pass starts: every file holds its carve.
        owned.addFile(files[0]);
        EXPECT_EQ(reassembleAVIs(context, files, {}), 1);
        ASSERT_TRUE(files[0].extents.has_value());
        EXPECT_EQ(*files[0].extents, layout.pieces);
        EXPECT_EQ(files[0].detail, "320\u00D7240 \u00B7 " + reassembledRemark(2));
        for (const Extent& piece : layout.pieces) EXPECT_TRUE(owned.holds(piece.offset));
        EXPECT_FALSE(owned.holds(layout.pieces[0].offset + layout.pieces[0].length));
    }
    // The rest's first cluster held by another file: the video ends at its break.
    {
        OwnedRanges owned;
        CancelFlag cancel;
        owned.add({layout.pieces[1].offset, 100});
        const ReassemblyContext context{*reader, volumes, owned, cancel};
        std::vector<CarvedFile> files = carved();
        owned.addFile(files[0]);
        EXPECT_EQ(reassembleAVIs(context, files, {}), 0);
        EXPECT_FALSE(files[0].extents.has_value());
        EXPECT_TRUE(files[0].truncated);
        EXPECT_EQ(files[0].size, layout.pieces[0].length);
    }
    // A cancelled pass changes nothing.
    {
        OwnedRanges owned;
        CancelFlag cancel;
        cancel.cancel();
        const ReassemblyContext context{*reader, volumes, owned, cancel};
        std::vector<CarvedFile> files = carved();
        EXPECT_EQ(reassembleAVIs(context, files, {}), 0);
        EXPECT_FALSE(files[0].extents.has_value());
        EXPECT_FALSE(files[0].truncated);
        EXPECT_EQ(files[0].size, static_cast<std::int64_t>(small.bytes.size()));
    }
}

// ---------------------------------------------------------------------------------------------------------
// AVIs written by ffmpeg.

constexpr std::size_t kCluster = 4096;

struct Videos {
    Bytes mjpeg;  // MJPEG video and PCM sound
    Bytes mpeg4;  // MPEG-4 video and MP3 sound
    Bytes other;  // a shorter MJPEG one
    Bytes photo;
};

bool makeVideos(Videos& videos) {
    for (const char* tool : {"/usr/bin/ffmpeg", "/usr/bin/convert"})
        if (!testing::toolInstalled(tool)) return false;
    testing::FixtureTool ffmpeg("/usr/bin/ffmpeg -nostdin -v error -y", "avi-reassembly");
    const std::string source = "-f lavfi -i testsrc=size=640x480:rate=25:duration=3 -f lavfi -i sine=duration=3 ";
    videos.mjpeg = ffmpeg.make(source + "-c:v mjpeg -q:v 5 -c:a pcm_s16le", "mjpeg.avi");
    videos.mpeg4 = ffmpeg.make(source + "-vf noise=alls=6:allf=t -c:v mpeg4 -q:v 2 -c:a libmp3lame", "mpeg4.avi");
    videos.other = ffmpeg.make(
        "-f lavfi -i testsrc2=size=320x240:rate=25:duration=2 -f lavfi -i sine=frequency=600:duration=2 "
        "-c:v mjpeg -c:a pcm_s16le",
        "other.avi");
    testing::FixtureTool convert("/usr/bin/convert", "avi-reassembly-photo");
    videos.photo = convert.make("-seed 8 -size 160x120 plasma: +noise Random", "photo.jpg");
    EXPECT_GT(videos.mjpeg.size(), 1'000'000u);
    EXPECT_GT(videos.mpeg4.size(), 500'000u);
    return !::testing::Test::HasFailure();
}

std::size_t middle(const Bytes& file) { return file.size() / 2 / kCluster * kCluster; }

// Whether `file` holds `want`, or says that a seam of it is unverified.
void expectWholeOrUnverified(const Bytes& media, const CarvedFile& file, const Bytes& want) {
    if (piecesOf(media, file) == want) return;
    EXPECT_NE(file.detail.find("seam not verified"), std::string::npos) << file.detail;
}

TEST(AVIReassembly, VideosInTwoPiecesOnARawImageComeBackWhole) {
    L10n::overrideLanguage(false);
    Videos videos;
    if (!makeVideos(videos)) GTEST_SKIP() << "ffmpeg or ImageMagick is missing";

    testing::PiecesMedia media(12, kCluster);
    media.noise(3);
    const std::size_t mjpeg = media.append(videos.mjpeg, 0, middle(videos.mjpeg));
    media.noise(5);
    media.append(videos.mjpeg, middle(videos.mjpeg), videos.mjpeg.size());
    media.align();
    const std::size_t mpeg4 = media.append(videos.mpeg4, 0, middle(videos.mpeg4));
    const std::size_t photo = media.append(videos.photo);
    media.align();
    media.zeros(1);
    media.append(videos.mpeg4, middle(videos.mpeg4), videos.mpeg4.size());
    media.align();
    // A video whose rest is gone, then another one whole.
    const std::size_t cut = media.append(videos.mjpeg, 0, middle(videos.mjpeg));
    media.noise(3);
    const std::size_t other = media.append(videos.other);
    media.align();
    media.noise(2);

    RecoveryEngine engine(testing::readerOver(media.bytes), nullptr);
    const std::vector<CarvedFile> found = engine.scan(nullptr, CancelFlag());
    const CarvedFile* first = fileAt(found, static_cast<std::int64_t>(mjpeg));
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(first->extents.has_value()) << first->detail;
    EXPECT_EQ(first->extents->size(), 2u);
    // MJPEG frames pin the seam.
    EXPECT_TRUE(piecesOf(media.bytes, *first) == videos.mjpeg) << first->detail;
    EXPECT_NE(first->detail.find(reassembledRemark(2)), std::string::npos) << first->detail;
    EXPECT_EQ(first->detail.find("seam not verified"), std::string::npos) << first->detail;

    const CarvedFile* second = fileAt(found, static_cast<std::int64_t>(mpeg4));
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(second->extents.has_value()) << second->detail;
    EXPECT_NE(second->detail.find(reassembledRemark(2)), std::string::npos) << second->detail;
    expectWholeOrUnverified(media.bytes, *second, videos.mpeg4);

    const CarvedFile* between = fileAt(found, static_cast<std::int64_t>(photo));
    ASSERT_NE(between, nullptr);
    EXPECT_TRUE(piecesOf(media.bytes, *between) == videos.photo);

    const CarvedFile* cutFile = fileAt(found, static_cast<std::int64_t>(cut));
    ASSERT_NE(cutFile, nullptr);
    EXPECT_TRUE(cutFile->truncated) << cutFile->detail;
    EXPECT_FALSE(cutFile->extents.has_value());
    EXPECT_LE(cutFile->size, static_cast<std::int64_t>(middle(videos.mjpeg)));
    const CarvedFile* after = fileAt(found, static_cast<std::int64_t>(other));
    ASSERT_NE(after, nullptr);
    EXPECT_TRUE(piecesOf(media.bytes, *after) == videos.other);
}

// Every cluster boundary of a real video taken as the seam, with random bytes or zeros between: the
// pieces found hold the video, or a seam is said to be unverified; never foreign bytes passed off as whole.
TEST(AVIReassembly, EverySeamOfARealVideoIsFoundOrSaidToBeUnverified) {
    Videos videos;
    if (!makeVideos(videos)) GTEST_SKIP() << "ffmpeg or ImageMagick is missing";
    std::mt19937 random(3);
    // Every boundary of the MJPEG video, every fourth of the larger MPEG-4 one.
    for (const auto& [name, video, zeros, stride] : {std::tuple{"mjpeg", &videos.mjpeg, false, std::size_t{1}},
                                                     std::tuple{"mpeg4", &videos.mpeg4, true, std::size_t{4}}}) {
        SCOPED_TRACE(name);
        int whole = 0;
        int seams = 0;
        for (std::size_t split = kCluster; split + kCluster < video->size(); split += stride * kCluster) {
            Bytes media(video->begin(), video->begin() + static_cast<std::ptrdiff_t>(split));
            for (std::size_t i = 0; i < 2 * kCluster; ++i)
                media.push_back(zeros ? 0 : static_cast<std::uint8_t>(random()));
            media.insert(media.end(), video->begin() + static_cast<std::ptrdiff_t>(split), video->end());
            media.resize(media.size() + 2 * kCluster, 0x33);
            auto reader = testing::readerOver(media);
            const ClusterGrid grid{static_cast<std::int64_t>(kCluster), 0, 0, static_cast<std::int64_t>(media.size())};
            const AVIPieces found = findAVIPieces(*reader, 0, grid, OwnedRanges(), CancelFlag());
            ++seams;
            ASSERT_EQ(found.verdict, AVIPieces::Verdict::rebuilt) << "seam at " << split;
            Bytes joined;
            for (const Extent& piece : found.pieces)
                joined.insert(joined.end(), media.begin() + piece.offset, media.begin() + piece.offset + piece.length);
            if (joined == *video)
                ++whole;
            else
                EXPECT_GT(found.unverifiedSeams, 0) << "seam at " << split;
        }
        // MJPEG frames pin nearly every seam, zeros between MPEG-4 frames too.
        EXPECT_GE(whole, seams - 2);
    }
}

TEST(AVIReassembly, VideosInPiecesOnAWipedFAT32CardAreWrittenWhole) {
    L10n::overrideLanguage(false);
    Videos videos;
    testing::FixtureTool mkfs("/usr/sbin/mkfs.fat", "avi-fat32");
    if (!mkfs.installed() || !makeVideos(videos)) GTEST_SKIP() << "a tool is missing";

    testing::FAT32Card card(mkfs, 48 * MiB);
    ASSERT_EQ(card.clusterBytes, 4096);
    // The MJPEG video in three pieces with a photo and random clusters between, the MPEG-4 one in two.
    const Bytes& mjpeg = videos.mjpeg;
    const std::size_t third = mjpeg.size() / 3 / kCluster * kCluster;
    std::int64_t n = 5;
    const std::int64_t mjpegAt = card.cluster(n);
    n += card.put(n, mjpeg, 0, third);
    card.noise(n, 3, 31);
    n += 3;
    n += card.put(n, mjpeg, third, 2 * third);
    const std::int64_t photoAt = card.cluster(n);
    n += card.put(n, videos.photo, 0, videos.photo.size());
    card.noise(n, 1, 32);
    n += 1;
    n += card.put(n, mjpeg, 2 * third, mjpeg.size());
    const std::int64_t mpeg4At = card.cluster(n);
    n += card.put(n, videos.mpeg4, 0, middle(videos.mpeg4));
    card.noise(n, 6, 33);
    n += 6;
    n += card.put(n, videos.mpeg4, middle(videos.mpeg4), videos.mpeg4.size());
    card.wipe();

    RecoveryEngine engine(testing::readerOver(card.bytes), nullptr);
    const std::vector<CarvedFile> found = engine.scan(nullptr, CancelFlag());
    ASSERT_NE(fileAt(found, photoAt), nullptr);
    const CarvedFile* video = fileAt(found, mjpegAt);
    ASSERT_NE(video, nullptr);
    EXPECT_NE(video->detail.find(reassembledRemark(3)), std::string::npos) << video->detail;
    const CarvedFile* second = fileAt(found, mpeg4At);
    ASSERT_NE(second, nullptr);
    expectWholeOrUnverified(card.bytes, *second, videos.mpeg4);

    // The writer writes the pieces in order and counts every frame across the seams.
    testing::TempDir out("avi-fat32-out");
    const std::vector<CarvedFile> written = engine.recover({*video}, out.path().string(), nullptr, CancelFlag());
    ASSERT_EQ(written.size(), 1u);
    EXPECT_TRUE(testing::readFile(out / written[0].outputName) == mjpeg);
    EXPECT_NE(written[0].detail.find("75 frames verified"), std::string::npos) << written[0].detail;
}

}  // namespace
}  // namespace tessora
