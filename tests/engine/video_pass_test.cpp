#include "engine/video_pass.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/errors.h"
#include "core/l10n.h"
#include "engine/recovery_engine.h"
#include "support/byte_builder.h"
#include "support/fixture_tool.h"
#include "support/fragmented_video.h"
#include "support/memory_media.h"
#include "support/mp4_boxes.h"
#include "support/records.h"
#include "support/test_files.h"
#include "support/whole_scan.h"
#include "video/mp4_index.h"
#include "video/mp4_rebuilder.h"

namespace tessora {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace mp4 = testing::mp4;

/// Where the movie lies on the media: 2.56 MB, whose byte count shows the decimal separator.
constexpr std::int64_t kMovieAt = 5000 * 512;
constexpr std::string_view kSummary =
    "352\u00D7"
    "288 \u00B7 H.264 \u00B7 2 s";

/// The layout of a complete movie, from its top-level boxes, positions relative to its start.
MP4Layout layoutOf(const Bytes& movie) {
    MP4Layout layout;
    std::uint64_t pos = 0;
    while (pos + 8 <= movie.size()) {
        std::uint64_t size = readBE32(movie, pos);
        if (size == 1) size = readBE64(movie, pos + 8);
        if (size < 8 || size > movie.size() - pos) break;
        const auto type = asciiTag(movie, pos + 4);
        if (type == "moov" && !layout.moovOffset) {
            layout.moovOffset = std::int64_t(pos);
            layout.moovSize = std::int64_t(size);
        }
        if (type == "mdat" && !layout.mdatOffset) layout.mdatOffset = std::int64_t(pos);
        pos += size;
    }
    layout.contiguousEnd = std::int64_t(pos);
    return layout;
}

struct Progress {
    std::string status;
    double fraction = 0;
    friend bool operator==(const Progress&, const Progress&) = default;
};

class VideoPass : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        testing::FixtureTool ffmpeg("/usr/bin/ffmpeg -nostdin -y -loglevel error", "video-pass-test");
        if (!ffmpeg.installed()) return;
        // 2 s of H.264 with its index after the data, as cameras write it.
        movie_ = ffmpeg.make(
            "-f lavfi -i testsrc2=size=352x288:rate=25:duration=2 -c:v libx264 -preset ultrafast -pix_fmt yuv420p",
            "movie.mp4");
    }
    void SetUp() override {
        if (movie_.empty()) GTEST_SKIP() << "ffmpeg missing";
        L10n::overrideLanguage(false);
        media_ = std::make_unique<testing::MemoryFile>(kMovieAt + std::int64_t(movie_.size()) + 64 * 1024);
        media_->write(kMovieAt, movie_);
        reader_ = media_->reader();
        layout_ = layoutOf(movie_);
        ASSERT_TRUE(layout_.moovOffset && layout_.mdatOffset);
        ASSERT_GT(*layout_.moovOffset, *layout_.mdatOffset) << "the index should follow the data";
    }

    CarvedFile movieRecord(std::string detail = "note") const {
        CarvedFile file = testing::carvedFile(kMovieAt, std::int64_t(movie_.size()), "mp4", "MP4 video");
        file.detail = std::move(detail);
        return file;
    }

    /// Runs the pass over `files` with `layouts`, keeping what it reports.
    void run(std::vector<CarvedFile>& files, const MP4Layouts& layouts, const CancelFlag& cancel = CancelFlag()) {
        verifyVideos(
            VideoPassContext{*reader_, layouts}, files,
            [this](const std::string& status, double fraction) {
                progress_.push_back({status, fraction});
            },
            cancel);
    }

    static inline Bytes movie_;
    std::unique_ptr<testing::MemoryFile> media_;
    std::shared_ptr<BlockReader> reader_;
    MP4Layout layout_;
    std::vector<Progress> progress_;
};

TEST_F(VideoPass, AVideoWithItsIndexGetsTheSummaryInFrontOfItsDetail) {
    struct Case {
        bool italian;
        std::string detail;
        std::string want;
        const char* progress;
    };
    const Case cases[] = {
        {false, "note", std::string(kSummary) + " \u00B7 note", "Checking videos: MP4 at 2.6 MB"},
        {false, "", std::string(kSummary), "Checking videos: MP4 at 2.6 MB"},
        {true, "nota", std::string(kSummary) + " \u00B7 nota", "Verifica dei video: MP4 a 2,6 MB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.progress);
        L10n::overrideLanguage(c.italian);
        progress_.clear();
        std::vector<CarvedFile> files = {movieRecord(c.detail)};
        run(files, {{kMovieAt, layout_}});
        EXPECT_EQ(files[0].detail, c.want);
        EXPECT_EQ(progress_, (std::vector<Progress>{{c.progress, 1.0}}));
        EXPECT_FALSE(files[0].extents);
        EXPECT_EQ(files[0].size, std::int64_t(movie_.size()));
    }
}

TEST_F(VideoPass, FilesWhoseIndexCannotBeReadStayAsTheyWere) {
    struct Case {
        const char* name;
        std::function<void(MP4Layout&)> change;
    };
    const Case cases[] = {
        {"index of 15 bytes", [](MP4Layout& l) { l.moovSize = 15; }},
        {"index over 256 MiB", [](MP4Layout& l) { l.moovSize = 256 * MiB + 1; }},
        {"index position at the data box", [](MP4Layout& l) { l.moovOffset = l.mdatOffset; }},
        {"index position past the media end", [](MP4Layout& l) { *l.moovOffset += 1LL << 40; }},
        {"no index, one needed",
         [](MP4Layout& l) {
             l.moovOffset.reset();
             l.moovSize = 0;
             l.needsMoov = true;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MP4Layout layout = layout_;
        c.change(layout);
        std::vector<CarvedFile> files = {movieRecord()};
        run(files, {{kMovieAt, layout}});
        EXPECT_EQ(files[0].detail, "note");
    }
}

TEST_F(VideoPass, OnlyVideosWithALayoutAreVisited) {
    CarvedFile audio = movieRecord();
    audio.ext = "mp3";
    CarvedFile unknown = movieRecord();
    unknown.offset = 0;
    std::vector<CarvedFile> files = {unknown, audio};
    run(files, {{kMovieAt, layout_}, {0, layout_}});
    EXPECT_EQ(files[0].detail, "note") << "a video at a position without its index";
    EXPECT_EQ(files[1].detail, "note") << "not a video";
    EXPECT_EQ(progress_, (std::vector<Progress>{{"Checking videos: MP4 at 0 bytes", 1.0}}));

    files = {movieRecord()};
    run(files, {{0, layout_}});
    EXPECT_EQ(files[0].detail, "note") << "a video without a layout";
}

TEST_F(VideoPass, CancellingStopsBeforeTheNextFileAndKeepsWhatWasDone) {
    std::vector<CarvedFile> files = {movieRecord(), movieRecord()};
    files[1].ext = "MOV";
    CancelFlag cancel;
    std::optional<RecoveryError> error;
    try {
        verifyVideos(
            VideoPassContext{*reader_, {{kMovieAt, layout_}}}, files,
            [&](const std::string&, double) { cancel.cancel(); }, cancel);
    } catch (const RecoveryError& e) {
        error = e;
    }
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->isCancelled());
    EXPECT_EQ(files[0].detail, std::string(kSummary) + " \u00B7 note");
    EXPECT_EQ(files[1].detail, "note");
}

TEST_F(VideoPass, TheScanRunsThePassAfterTheContentScan) {
    RecoveryEngine engine(reader_, nullptr);
    engine.setCarverOverride([this](CarverKind kind, std::int64_t offset) -> std::optional<CarvedFile> {
        if (kind != CarverKind::iso || offset != kMovieAt) return std::nullopt;
        return movieRecord();
    });
    engine.mp4Layouts[kMovieAt] = layout_;
    std::vector<std::string> statuses;
    const auto files =
        engine.scan([&](const std::string& status, double) { statuses.push_back(status); }, CancelFlag());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].detail, std::string(kSummary) + " \u00B7 note");
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), "Checking videos: MP4 at 2.6 MB"), statuses.end());

    std::vector<CarvedFile> again = files;
    CancelFlag cancelled;
    cancelled.cancel();
    try {
        engine.verifyVideos(again, nullptr, cancelled);
        ADD_FAILURE() << "the pass ran on after cancellation";
    } catch (const RecoveryError& e) {
        EXPECT_TRUE(e.isCancelled());
    }
}

// ---- Crafted media: the pass's work stays bounded ----

/// Adds the bytes of every read `reader` makes to `bytesRead`.
void countReads(BlockReader& reader, std::int64_t& bytesRead) {
    reader.setPositionalRead([&bytesRead](int fd, void* buffer, std::size_t count, std::int64_t offset) {
        const ssize_t got = ::pread(fd, buffer, count, offset);
        if (got > 0) bytesRead += got;
        return got;
    });
}

// An index before its data listing a million tiny frames, all in the file's first sector where its data
// is not (zeros), and near the end of a media of 256 MiB a decoy that reads as each of them: no
// continuation can be joined for them, and a search through the window for each would read for days.
// The rebuild gives up a bounded number of them and ends; the video says it is damaged, not rebuilt.
TEST(VideoPassOnCraftedMedia, FramesWhoseDataIsNowhereEndTheRebuildAsDamagedAfterFewReads) {
    L10n::overrideLanguage(false);
    constexpr std::int64_t kMediaBytes = 256 * MiB;
    constexpr std::int64_t kVideoAt = 1 * MiB;
    constexpr std::uint32_t kFrames = 1'000'000;
    constexpr std::uint32_t kFrameAt = 132;  // in the zeros of the "free" box
    constexpr std::uint32_t kFrameBytes = 10;
    const Bytes ftyp = mp4::box("ftyp", testing::ByteBuilder().text("isom").be32(512).text("isomavc1").build());
    const Bytes free = mp4::box("free", Bytes(400, 0));
    ASSERT_LE(kFrameAt + kFrameBytes, ftyp.size() + free.size());
    const Bytes tables = mp4::join({mp4::stsd(mp4::avc1(320, 240, 4)), mp4::stsz(kFrameBytes, kFrames),
                                    mp4::stsc({{1, 1}}), mp4::stco(std::vector<std::uint32_t>(kFrames, kFrameAt))});
    const Bytes moov = mp4::box("moov", mp4::trak(mp4::mdhd(25, kFrames), "vide", tables));
    const Bytes video = mp4::join({ftyp, free, moov, mp4::box("mdat", Bytes(16, 0x11))});
    const auto index = MP4Index::parse(moov);
    ASSERT_TRUE(index);
    ASSERT_EQ(index->samples.size(), kFrames);

    testing::MemoryFile media(kMediaBytes);
    media.write(kVideoAt, video);
    // One H.264 unit of the frames' size, where a search steps to from their place in sectors.
    const Bytes decoy = {0, 0, 0, 6, 0x41, 3, 3, 3, 3, 3};
    media.write((kMediaBytes - 64 * KiB) / kSectorSize * kSectorSize + (kVideoAt + kFrameAt) % kSectorSize, decoy);
    const auto reader = media.reader();
    std::int64_t bytesRead = 0;
    countReads(*reader, bytesRead);
    MP4Layout layout;
    layout.moovOffset = std::int64_t(ftyp.size() + free.size());
    layout.moovSize = std::int64_t(moov.size());
    layout.mdatOffset = *layout.moovOffset + layout.moovSize;
    layout.contiguousEnd = std::int64_t(video.size());
    std::vector<CarvedFile> files = {testing::carvedFile(kVideoAt, std::int64_t(video.size()), "mp4", "MP4 video")};
    std::vector<std::string> log;
    verifyVideos(
        VideoPassContext{
            *reader, {{kVideoAt, layout}}, nullptr, nullptr, [&log](const std::string& line) { log.push_back(line); }},
        files, nullptr, CancelFlag());

    const std::string given = std::to_string(MP4Rebuilder::kMaxGivenUp + 1);
    EXPECT_EQ(files[0].detail,
              index->summary + " \u00B7 invalid video data at " + given + " points: damaged or overwritten");
    EXPECT_FALSE(files[0].extents);
    EXPECT_TRUE(log.empty()) << "counted among the rebuilt videos: " << log.front();
    EXPECT_LT(bytesRead, kMediaBytes) << "more than a plain read of the media";
}

// ---- Videos stored in pieces, and recordings whose index lies apart from their data ----

using testing::ClusterImage;
using testing::VideoCodec;
using testing::VideoFixtureMaker;

constexpr std::string_view kMoovMissing = "index (moov) missing: may not play";

using testing::bytesOf;
using testing::scanAll;
using testing::Scanned;

/// What a whole scan makes of `video` alone at the start of a media; none when it finds nothing there.
std::optional<CarvedFile> scannedAlone(const Bytes& video) {
    ClusterImage image;
    const std::int64_t at = image.add(video);
    const Scanned scanned = scanAll(image.reader());
    const CarvedFile* found = scanned.at(at);
    return found ? std::optional<CarvedFile>(*found) : std::nullopt;
}

/// The index of a video made whole in `video`; none without its "moov" box.
std::optional<MP4Index> indexOf(const Bytes& video) {
    const auto moov = testing::findBox(video, "moov");
    if (!moov) return std::nullopt;
    return MP4Index::parse(std::span(video).subspan(std::size_t(moov->first), std::size_t(moov->second)));
}

/// What ffmpeg says while decoding `video` in full: nothing for a sound file.
std::string decodeErrors(const Bytes& video, const std::string& ext) {
    const testing::TempDir dir("video-pass-decode");
    const auto path = dir / ("video." + ext);
    {
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(path.c_str(), "wb"), &std::fclose);
        EXPECT_TRUE(out && std::fwrite(video.data(), 1, video.size(), out.get()) == video.size());
    }
    const auto errors = dir / "errors.txt";
    const std::string command = "/usr/bin/ffmpeg -nostdin -v error -i " + testing::shellQuoted(path.string()) +
                                " -f null - 2> " + testing::shellQuoted(errors.string());
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    const Bytes text = testing::readFile(errors);
    return std::string(text.begin(), text.end());
}

/// The extents a file laid out as `pieces` must get.
std::vector<Extent> extentsOf(const testing::ScatteredFile& file) { return file.pieces; }

class VideoRepair : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (maker_.missingTool()) return;
        // Videos are made when a test first asks for them: each test runs in a process of its own.
        clip_ = maker_.clip("clip.mp4");
        for (int seed = 1; seed <= 4; ++seed)
            photos_.push_back(maker_.photo(seed, "photo" + std::to_string(seed) + ".jpg"));
    }
    void SetUp() override {
        if (const auto missing = maker_.missingTool()) GTEST_SKIP() << *missing << " missing";
        L10n::overrideLanguage(false);
    }

    static const Bytes& indexFirst(VideoCodec codec) { return made(codec, true); }
    static const Bytes& indexLast(VideoCodec codec) { return made(codec, false); }
    static const Bytes& made(VideoCodec codec, bool first) {
        Bytes& video = videos_[{codec, first}];
        if (video.empty()) {
            const std::string name = std::string(first ? "first" : "last") + std::to_string(static_cast<int>(codec)) +
                                     (codec == VideoCodec::mjpeg ? ".mov" : ".mp4");
            video = maker_.video(codec, first, name);
        }
        return video;
    }

    /// A recording whose index was written `gapBytes` (and a few photos) after its data, its data cut at a
    /// cluster boundary in the middle: [ftyp .. part of the data] first, then the photos, then [the rest of
    /// the data, the index]. `original` is the recording as it was written.
    struct Detached {
        Bytes original;
        testing::ScatteredFile layout;
        std::int64_t dataEnd = 0;
    };
    static Detached detach(ClusterImage& image, Bytes original, std::int64_t gapBytes) {
        const auto mdat = testing::findBox(original, "mdat");
        EXPECT_TRUE(mdat);
        return detach(image, std::move(original), gapBytes, mdat->first + mdat->second / 2);
    }
    /// The same, cut at the cluster boundary at or before `within`.
    static Detached detach(ClusterImage& image, Bytes original, std::int64_t gapBytes, std::int64_t within) {
        const auto mdat = testing::findBox(original, "mdat");
        EXPECT_TRUE(mdat && testing::findBox(original, "moov") &&
                    testing::findBox(original, "moov")->first > mdat->first)
            << "the index should follow the data";
        Detached d;
        d.dataEnd = mdat->first + mdat->second;
        const std::int64_t cut = within / testing::kCardCluster * testing::kCardCluster;
        const auto pieces = testing::cutAt(original, {cut});
        d.layout.pieces.push_back({image.add(pieces[0]), std::int64_t(pieces[0].size())});
        for (int i = 0; i < 3; ++i) d.layout.others.push_back(image.add(photos_[std::size_t(i)]));
        image.skip(gapBytes);
        d.layout.pieces.push_back({image.add(pieces[1]), std::int64_t(pieces[1].size())});
        d.original = std::move(original);
        return d;
    }

    static inline VideoFixtureMaker maker_;
    static inline std::map<std::pair<VideoCodec, bool>, Bytes> videos_;
    static inline Bytes clip_;
    static inline std::vector<Bytes> photos_;
};

TEST_F(VideoRepair, AnIndexFirstVideoInPiecesIsWrittenFromThemAndItsGapsAreRescanned) {
    struct Case {
        VideoCodec codec;
        int pieces;
        bool italian;
        std::string rebuilt, logLine;
    };
    const Case cases[] = {
        {VideoCodec::h264, 3, false, "rebuilt from 3 fragments", "Fragmented videos rebuilt: 1."},
        {VideoCodec::hevc, 4, false, "rebuilt from 4 fragments", "Fragmented videos rebuilt: 1."},
        {VideoCodec::mjpeg, 2, true, "ricostruito da 2 frammenti", "Video frammentati ricostruiti: 1."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::VideoFixtureMaker::summary(c.codec));
        L10n::overrideLanguage(c.italian);
        const Bytes& video = indexFirst(c.codec);
        ClusterImage image;
        image.skip(testing::kCardCluster);
        // A photo and a small video in the first gap, a photo in each further one.
        const testing::ScatteredFile stored =
            testing::scatter(image, video, testing::clusterCuts(std::int64_t(video.size()), c.pieces),
                             {{photos_[0], clip_}, {photos_[1]}, {photos_[2]}});
        ASSERT_EQ(stored.pieces.size(), std::size_t(c.pieces));
        const auto reader = image.reader();
        const Scanned scanned = scanAll(reader);

        const CarvedFile* found = scanned.at(stored.pieces[0].offset);
        ASSERT_NE(found, nullptr);
        ASSERT_TRUE(found->extents);
        EXPECT_EQ(*found->extents, extentsOf(stored));
        EXPECT_EQ(found->size, std::int64_t(video.size()));
        EXPECT_EQ(found->detail, VideoFixtureMaker::summary(c.codec) + " \u00B7 " + c.rebuilt);
        EXPECT_TRUE(bytesOf(*reader, *found) == video) << "the video's bytes differ from the original";
        EXPECT_TRUE(scanned.logged(c.logLine));

        // The files in the gaps, hidden from the whole scan by the video's size, are found; the small
        // video among them is checked in turn.
        ASSERT_EQ(stored.others.size(), std::size_t(c.pieces));
        for (std::size_t k = 0; k < stored.others.size(); ++k) {
            const CarvedFile* other = scanned.at(stored.others[k]);
            ASSERT_NE(other, nullptr) << "file " << k << " in the gaps";
            if (k == 1) {
                EXPECT_EQ(other->ext, "mp4");
                EXPECT_EQ(other->size, std::int64_t(clip_.size()));
                EXPECT_EQ(other->detail, VideoFixtureMaker::clipSummary());
            } else {
                EXPECT_EQ(other->ext, "jpg");
                EXPECT_TRUE(bytesOf(*reader, *other) == photos_[k == 0 ? 0 : k - 1]);
            }
        }
    }
}

// Dolby Vision HEVC (iPhone HDR video) carries units of the unspecified type 62 in every sample: the
// first unit of each sample of an ffmpeg HEVC video is made one. Whole, the video passes its checks;
// in pieces, it is rebuilt from them.
TEST_F(VideoRepair, HEVCUnitsOfUnspecifiedTypesAreVideoData) {
    Bytes video = indexFirst(VideoCodec::hevc);
    const auto index = indexOf(video);
    ASSERT_TRUE(index);
    for (const MP4Sample& sample : index->samples) {
        ASSERT_EQ(sample.lengthSize, 4);
        std::uint8_t& header = video[std::size_t(sample.offset) + 4];
        header = static_cast<std::uint8_t>((header & 0x81) | (62 << 1));
    }
    {
        SCOPED_TRACE("whole");
        const auto found = scannedAlone(video);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->detail, VideoFixtureMaker::summary(VideoCodec::hevc));
    }
    {
        SCOPED_TRACE("in pieces");
        ClusterImage image;
        image.skip(testing::kCardCluster);
        const testing::ScatteredFile stored = testing::scatter(
            image, video, testing::clusterCuts(std::int64_t(video.size()), 3), {{photos_[0]}, {photos_[1]}});
        const auto reader = image.reader();
        const Scanned scanned = scanAll(reader);
        const CarvedFile* found = scanned.at(stored.pieces[0].offset);
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->detail, VideoFixtureMaker::summary(VideoCodec::hevc) + " \u00B7 rebuilt from 3 fragments");
        EXPECT_TRUE(bytesOf(*reader, *found) == video);
    }
}

// A camera that reserves room for its index at the start ('free' after the moov, as ffmpeg's
// -moov_size does) leaves the first piece of a fragmented file holding nothing but that index: the
// media data is found where the index's sample offsets say, in the next piece, sound included.
TEST_F(VideoRepair, AnIndexInReservedSpaceIsFollowedToItsDataInTheNextPiece) {
    testing::FixtureTool ffmpeg("/usr/bin/ffmpeg -nostdin -y -loglevel error", "video-pass-test");
    const Bytes video = ffmpeg.make(
        "-f lavfi -i testsrc2=size=320x240:rate=25:duration=2 -f lavfi -i "
        "sine=frequency=440:duration=2 -c:v libx264 -preset ultrafast -pix_fmt yuv420p "
        "-c:a aac -moov_size 100000",
        "reserved.mp4");
    ASSERT_FALSE(video.empty());
    const auto mdat = testing::findBox(video, "mdat");
    ASSERT_TRUE(mdat);
    const std::int64_t cut = 2 * testing::kCardCluster;
    ASSERT_LT(cut, mdat->first) << "the first piece must end inside the reserved space";

    ClusterImage image;
    image.skip(testing::kCardCluster);
    const testing::ScatteredFile stored = testing::scatter(image, video, {cut}, {{photos_[0], photos_[1]}});
    const auto reader = image.reader();
    const Scanned scanned = scanAll(reader);
    const CarvedFile* found = scanned.at(stored.pieces[0].offset);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->size, std::int64_t(video.size()));
    ASSERT_TRUE(found->extents);
    EXPECT_EQ(*found->extents, extentsOf(stored));
    EXPECT_EQ(found->detail, VideoFixtureMaker::summary(VideoCodec::h264) + " \u00B7 rebuilt from 2 fragments");
    EXPECT_TRUE(bytesOf(*reader, *found) == video) << "the video's bytes differ from the original";
    for (std::size_t k = 0; k < stored.others.size(); ++k) {
        const CarvedFile* other = scanned.at(stored.others[k]);
        ASSERT_NE(other, nullptr) << "photo " << k << " in the gap";
        EXPECT_TRUE(bytesOf(*reader, *other) == photos_[k]);
    }
}

// M4A sound (voice memos, music) keeps the same index as a video: its duration is read from it.
TEST_F(VideoRepair, M4ASoundGetsItsDurationFromItsIndex) {
    testing::FixtureTool ffmpeg("/usr/bin/ffmpeg -nostdin -y -loglevel error", "video-pass-test");
    const Bytes sound = ffmpeg.make("-f lavfi -i sine=frequency=440:duration=3 -c:a aac", "memo.m4a");
    ASSERT_FALSE(sound.empty());
    ClusterImage image;
    const std::int64_t at = image.add(sound);
    const Scanned scanned = scanAll(image.reader());
    const CarvedFile* found = scanned.at(at);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->ext, "m4a");
    EXPECT_EQ(found->size, std::int64_t(sound.size()));
    EXPECT_EQ(found->detail, "3 s");
}

TEST_F(VideoRepair, ARecordingIsPairedWithItsIndexWrittenApart) {
    // Behind the index the camera wrote a "free" box, which belongs to the file.
    Bytes original = indexLast(VideoCodec::h264);
    const Bytes freeBox = {0, 0, 0, 16, 'f', 'r', 'e', 'e', 1, 2, 3, 4, 5, 6, 7, 8};
    original.insert(original.end(), freeBox.begin(), freeBox.end());
    ClusterImage image;
    image.skip(testing::kCardCluster);
    const Detached stored = detach(image, original, 3 * MiB);
    const auto reader = image.reader();
    const Scanned scanned = scanAll(reader);

    const CarvedFile* found = scanned.at(stored.layout.pieces[0].offset);
    ASSERT_NE(found, nullptr);
    ASSERT_TRUE(found->extents);
    EXPECT_EQ(*found->extents, stored.layout.pieces);
    EXPECT_EQ(found->size, std::int64_t(original.size())) << "data, index and the free box behind it";
    EXPECT_EQ(found->detail, VideoFixtureMaker::summary(VideoCodec::h264) + " \u00B7 rebuilt from 2 fragments");
    EXPECT_TRUE(scanned.logged("Fragmented videos rebuilt: 1."));
    const Bytes bytes = bytesOf(*reader, *found);
    EXPECT_TRUE(bytes == original) << "the video's bytes differ from the original";
    EXPECT_EQ(decodeErrors(bytes, "mp4"), "");
    // The photos between data and index are found by the whole scan, which walks data without an index.
    for (const std::int64_t at : stored.layout.others) {
        const CarvedFile* photo = scanned.at(at);
        ASSERT_NE(photo, nullptr) << at;
        EXPECT_EQ(photo->ext, "jpg");
    }
}

// Frames of the recording overwritten before it was joined with its index: the file is written, but
// it says where it is damaged instead of calling itself rebuilt.
TEST_F(VideoRepair, ARecordingJoinedWithItsIndexIsCheckedWhole) {
    Bytes original = indexLast(VideoCodec::h264);
    const auto index = indexOf(original);
    ASSERT_TRUE(index);
    const MP4Sample& sample = index->samples[index->samples.size() / 4];
    std::fill_n(original.begin() + sample.offset, 16, std::uint8_t(0xEE));
    ClusterImage image;
    image.skip(testing::kCardCluster);
    const Detached stored = detach(image, original, 3 * MiB);
    const Scanned scanned = scanAll(image.reader());
    const CarvedFile* found = scanned.at(stored.layout.pieces[0].offset);
    ASSERT_NE(found, nullptr);
    ASSERT_TRUE(found->extents);
    EXPECT_EQ(*found->extents, stored.layout.pieces);
    EXPECT_EQ(found->detail, VideoFixtureMaker::summary(VideoCodec::h264) + " \u00B7 invalid video data at 1 points");
    EXPECT_FALSE(scanned.logged("Fragmented videos rebuilt: 1."));
}

TEST_F(VideoRepair, AnIndexIsTakenOnlyWhenItsFramesEndNearTheDataEnd) {
    // Bytes added to the end of the data, after the last frame: an index whose frames end more than
    // 4 MiB before the data's end describes another recording.
    struct Case {
        std::int64_t padding;
        bool paired;
    };
    for (const Case c : {Case{4 * MiB - 64 * KiB, true}, Case{4 * MiB + 64 * KiB, false}}) {
        SCOPED_TRACE(c.padding);
        Bytes original = indexLast(VideoCodec::hevc);
        const auto mdat = testing::findBox(original, "mdat");
        ASSERT_TRUE(mdat);
        const std::int64_t mdatEnd = mdat->first + mdat->second;
        original.insert(original.begin() + mdatEnd, std::size_t(c.padding), 0x11);
        const std::uint32_t grown = std::uint32_t(mdat->second + c.padding);
        for (int k = 0; k < 4; ++k) original[std::size_t(mdat->first + k)] = std::uint8_t(grown >> (24 - 8 * k));

        ClusterImage image;
        // Cut among the frames, not in the bytes added behind them.
        const Detached stored = detach(image, original, 1 * MiB, mdat->first + mdat->second / 2);
        const auto reader = image.reader();
        const Scanned scanned = scanAll(reader);
        const CarvedFile* found = scanned.at(stored.layout.pieces[0].offset);
        ASSERT_NE(found, nullptr);
        if (c.paired) {
            ASSERT_TRUE(found->extents);
            EXPECT_EQ(*found->extents, stored.layout.pieces);
            EXPECT_EQ(found->detail, VideoFixtureMaker::summary(VideoCodec::hevc) + " \u00B7 rebuilt from 2 fragments");
            EXPECT_TRUE(bytesOf(*reader, *found) == original);
        } else {
            EXPECT_FALSE(found->extents);
            EXPECT_EQ(found->size, stored.dataEnd);
            EXPECT_EQ(found->detail, kMoovMissing);
            EXPECT_FALSE(scanned.logged("Fragmented videos rebuilt: 1."));
        }
    }
}

TEST_F(VideoRepair, OfTwoRecordingsThatFitOneIndexTheFirstGetsIt) {
    // A copy of the recording's data alone (an interrupted copy), then the recording itself.
    const Bytes& original = indexLast(VideoCodec::h264);
    const auto moov = testing::findBox(original, "moov");
    ASSERT_TRUE(moov);
    ClusterImage image;
    const std::int64_t copyAt = image.add(std::span(original).first(std::size_t(moov->first)));
    const Detached stored = detach(image, original, 2 * MiB);
    const auto reader = image.reader();
    const Scanned scanned = scanAll(reader);

    const CarvedFile* copy = scanned.at(copyAt);
    const CarvedFile* recording = scanned.at(stored.layout.pieces[0].offset);
    ASSERT_TRUE(copy && recording);
    ASSERT_TRUE(copy->extents);
    EXPECT_EQ(copy->size, std::int64_t(original.size()));
    EXPECT_EQ(copy->detail, VideoFixtureMaker::summary(VideoCodec::h264) + " \u00B7 rebuilt from 2 fragments");
    EXPECT_TRUE(bytesOf(*reader, *copy) == original);
    EXPECT_FALSE(recording->extents);
    EXPECT_EQ(recording->detail, kMoovMissing);
    EXPECT_TRUE(scanned.logged("Fragmented videos rebuilt: 1."));
}

// A card strewn with 2,000 detached index headers among ten recordings whose own index is gone and whose
// frames after the first eighth were overwritten: headers over zeros, boxes claiming 64 MiB that hold a
// track header and then other bytes, and copies of the recordings' index, which fit their data but do not
// rebuild it. Each header is read once, not for every video that might take it, and the pass reads a few
// times the media in all; the recording whose own index lies before them is still joined with it.
TEST_F(VideoRepair, AStormOfDetachedIndexHeadersCostsABoundedRead) {
    const Bytes original = indexLast(VideoCodec::h264);
    const auto moov = testing::findBox(original, "moov");
    ASSERT_TRUE(moov);
    const auto index = indexOf(original);
    ASSERT_TRUE(index);
    ClusterImage image;
    image.skip(testing::kCardCluster);
    const Detached stored = detach(image, original, 1 * MiB);

    // The recordings' data without their index, their frames after the first eighth overwritten.
    Bytes data(original.begin(), original.begin() + moov->first);
    for (std::size_t k = index->samples.size() / 8; k < index->samples.size(); ++k)
        std::fill_n(data.begin() + index->samples[k].offset, index->samples[k].size, std::uint8_t(0));
    // The headers lie where an index written right after such data would start within its sector.
    const Bytes lead(std::size_t(moov->first % kSectorSize), 0);
    constexpr std::uint32_t kClaim = 64 * MiB;
    const Bytes overZeros =
        testing::ByteBuilder().be32(kClaim).text("moov").be32(108).text("mvhd").fill(100, 0).build();
    const Bytes trackThenOther =
        testing::ByteBuilder().be32(kClaim).text("moov").be32(8).text("trak").be32(kClaim - 16).text("free").build();
    const Bytes indexCopy(original.begin() + moov->first, original.begin() + moov->first + moov->second);
    constexpr int kRecordings = 10;
    constexpr int kHeadersEach = 200;
    std::vector<std::int64_t> recordings;
    for (int r = 0; r < kRecordings; ++r) {
        recordings.push_back(image.add(data));
        for (int h = 0; h < kHeadersEach; ++h) {
            const Bytes& header = h % 3 == 0 ? overZeros : h % 3 == 1 ? trackThenOther : indexCopy;
            image.add(mp4::join({lead, header}));
        }
    }
    const std::int64_t mediaBytes = 256 * MiB;
    ASSERT_LT(image.size() + kClaim, mediaBytes);
    const auto reader = image.reader(mediaBytes - image.size());

    RecoveryEngine engine(reader, nullptr);
    std::vector<CarvedFile> files;
    engine.scanContent(reader->size(), files, nullptr, CancelFlag());
    ASSERT_GE(engine.orphanMoovs.size(), std::size_t(kRecordings * kHeadersEach));
    std::int64_t bytesRead = 0;
    countReads(*reader, bytesRead);
    engine.verifyVideos(files, nullptr, CancelFlag());

    EXPECT_LT(bytesRead, 5 * mediaBytes) << "the pairing reads at most four times the media";
    const auto at = [&files](std::int64_t offset) {
        const auto found =
            std::find_if(files.begin(), files.end(), [offset](const CarvedFile& f) { return f.offset == offset; });
        return found == files.end() ? nullptr : &*found;
    };
    const CarvedFile* joined = at(stored.layout.pieces[0].offset);
    ASSERT_NE(joined, nullptr);
    ASSERT_TRUE(joined->extents);
    EXPECT_EQ(*joined->extents, stored.layout.pieces);
    EXPECT_EQ(joined->detail, VideoFixtureMaker::summary(VideoCodec::h264) + " \u00B7 rebuilt from 2 fragments");
    EXPECT_TRUE(bytesOf(*reader, *joined) == original);
    for (const std::int64_t r : recordings) {
        const CarvedFile* recording = at(r);
        ASSERT_NE(recording, nullptr) << r;
        EXPECT_FALSE(recording->extents) << r;
        EXPECT_EQ(recording->detail, kMoovMissing) << r;
    }
}

TEST_F(VideoRepair, OverwrittenFramesOfAVideoWithItsIndexLastAreReported) {
    struct Case {
        VideoCodec codec;
        std::vector<int> overwritten;  // which of the 12 spot checks meet other data
        bool italian;
        std::string note;
    };
    const Case cases[] = {
        {VideoCodec::h264, {3, 8}, false, " \u00B7 invalid video data in 2 of 12 checks: damaged or overwritten"},
        {VideoCodec::mjpeg,
         {11},
         true,
         " \u00B7 dati video non validi in 1 controlli su 12: danneggiato o sovrascritto"},
        {VideoCodec::hevc, {}, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(VideoFixtureMaker::summary(c.codec));
        L10n::overrideLanguage(c.italian);
        Bytes video = indexLast(c.codec);
        const auto index = indexOf(video);
        ASSERT_TRUE(index);
        const std::size_t n = index->samples.size();
        ASSERT_GE(n, 12u);
        for (const int check : c.overwritten) {
            // Another file's bytes over the frame's first bytes.
            const MP4Sample& sample = index->samples[(n - 1) * std::size_t(check) / 11];
            std::fill_n(video.begin() + sample.offset, 16, std::uint8_t(0xEE));
        }
        const auto found = scannedAlone(video);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->detail, VideoFixtureMaker::summary(c.codec) + c.note);
        EXPECT_FALSE(found->extents);
    }
}

// A photo written over a video's clusters lay inside the video's carved range, which the content
// scan leaves to the video: the frames it overwrote send the scan back there, and the photo comes
// back whole, the video with its remark.
TEST_F(VideoRepair, APhotoWrittenOverAVideosFramesIsFoundThere) {
    Bytes video = indexLast(VideoCodec::h264);
    const auto index = indexOf(video);
    ASSERT_TRUE(index);
    const std::size_t n = index->samples.size();
    ASSERT_GE(n, 12u);
    // The 4 KiB cluster holding the start of a frame that a spot check reads, overwritten from its start.
    const MP4Sample& checked = index->samples[(n - 1) * 3 / 11];
    const std::int64_t cluster = checked.offset / 4096 * 4096;
    const Bytes& photo = photos_[0];
    ASSERT_GT(std::int64_t(photo.size()), checked.offset - cluster + 16) << "the photo must reach the frame";
    ASSERT_LT(cluster + std::int64_t(photo.size()), testing::findBox(video, "moov")->first);
    std::copy(photo.begin(), photo.end(), video.begin() + cluster);

    ClusterImage image;
    const std::int64_t at = image.add(video);
    const Scanned scanned = scanAll(image.reader());
    const CarvedFile* found = scanned.at(at);
    ASSERT_NE(found, nullptr);
    EXPECT_NE(found->detail.find("invalid video data in"), std::string::npos) << found->detail;
    const CarvedFile* overwriter = scanned.at(at + cluster);
    ASSERT_NE(overwriter, nullptr) << "the photo inside the video was not found";
    EXPECT_EQ(overwriter->ext, "jpg");
    EXPECT_TRUE(bytesOf(*image.reader(), *overwriter) == photo);
}

// An index whose tail is another file's bytes (it lay across two pieces) parses its video track, but
// the video is neither checked nor rebuilt on its word, and says so.
TEST_F(VideoRepair, AnIndexWhoseTailIsForeignIsNotTrusted) {
    for (const bool first : {false, true}) {
        SCOPED_TRACE(first ? "index first" : "index last");
        Bytes video = first ? indexFirst(VideoCodec::h264) : indexLast(VideoCodec::h264);
        const auto moov = testing::findBox(video, "moov");
        ASSERT_TRUE(moov);
        const auto tail = video.begin() + std::ptrdiff_t(moov->first + moov->second / 2);
        std::fill(tail, video.begin() + std::ptrdiff_t(moov->first + moov->second), std::uint8_t(0xEE));
        const auto found = scannedAlone(video);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->detail,
                  VideoFixtureMaker::summary(VideoCodec::h264) + " \u00B7 index (moov) incomplete: may not play");
        EXPECT_FALSE(found->extents);
    }
}

// The frames in the middle of an index-first video were overwritten, its last frame is whole: the
// check of the whole result reports them, in one piece and in three.
TEST_F(VideoRepair, DamageInTheMiddleOfAnIndexFirstVideoIsReported) {
    Bytes video = indexFirst(VideoCodec::h264);
    const auto index = indexOf(video);
    ASSERT_TRUE(index);
    const std::size_t n = index->samples.size();
    for (const std::size_t k : {n / 3, n / 3 + 1, n / 2}) {
        const MP4Sample& sample = index->samples[k];
        std::fill_n(video.begin() + sample.offset, 16, std::uint8_t(0xEE));
    }
    const std::string note = " \u00B7 invalid video data at 2 points: damaged or overwritten";
    {
        SCOPED_TRACE("one piece");
        const auto found = scannedAlone(video);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->detail, VideoFixtureMaker::summary(VideoCodec::h264) + note);
    }
    {
        SCOPED_TRACE("three pieces");
        ClusterImage image;
        image.skip(testing::kCardCluster);
        const testing::ScatteredFile stored = testing::scatter(
            image, video, testing::clusterCuts(std::int64_t(video.size()), 3), {{photos_[0]}, {photos_[1]}});
        const Scanned scanned = scanAll(image.reader());
        const CarvedFile* found = scanned.at(stored.pieces[0].offset);
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->detail.find("rebuilt"), std::string::npos) << found->detail;
        EXPECT_NE(found->detail.find("invalid video data at"), std::string::npos) << found->detail;
    }
}

TEST_F(VideoRepair, FramesOfAnIndexFirstVideoThatContinueNowhereAreCountedAsDamaged) {
    // The last two frames were overwritten by another file's bytes: no continuation exists for them.
    struct Case {
        bool italian;
        std::string note;
    };
    for (const Case& c : {Case{false, " \u00B7 invalid video data at 2 points: damaged or overwritten"},
                          Case{true, " \u00B7 dati video non validi in 2 punti: danneggiato o sovrascritto"}}) {
        SCOPED_TRACE(c.note);
        L10n::overrideLanguage(c.italian);
        Bytes video = indexFirst(VideoCodec::h264);
        const auto index = indexOf(video);
        ASSERT_TRUE(index && index->samples.size() >= 2);
        for (std::size_t k = index->samples.size() - 2; k < index->samples.size(); ++k) {
            const MP4Sample& sample = index->samples[k];
            std::fill_n(video.begin() + sample.offset, sample.size, std::uint8_t(0xEE));
        }
        const auto found = scannedAlone(video);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->detail, VideoFixtureMaker::summary(VideoCodec::h264) + c.note);
        EXPECT_FALSE(found->extents);
    }
}

TEST_F(VideoRepair, CancellingWhileAVideoIsFollowedStopsThePass) {
    const Bytes& video = indexFirst(VideoCodec::h264);
    ClusterImage image;
    const testing::ScatteredFile stored =
        testing::scatter(image, video, testing::clusterCuts(std::int64_t(video.size()), 3), {{photos_[0]}});
    const auto reader = image.reader();
    RecoveryEngine engine(reader, nullptr);
    std::vector<CarvedFile> files;
    engine.scanContent(reader->size(), files, nullptr, CancelFlag());
    ASSERT_EQ(files.size(), 1u) << "the video's size hides the photos";

    // The only video: cancelled after the pass reported it, the pass stops inside its work on it.
    CancelFlag cancel;
    try {
        engine.verifyVideos(
            files, [&](const std::string&, double) { cancel.cancel(); }, cancel);
        ADD_FAILURE() << "the pass ran on after cancellation";
    } catch (const RecoveryError& e) {
        EXPECT_TRUE(e.isCancelled());
    }
    EXPECT_FALSE(files[0].extents);
    EXPECT_EQ(files.size(), 1u);
}

}  // namespace
}  // namespace tessora
