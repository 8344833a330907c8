// Recordings with sound as cameras and phones write them (H.264 or HEVC with AAC, H.264 with PCM in a
// MOV), stored in pieces on cards of 4 KiB clusters with photos between the pieces: every one comes back
// byte for byte, or says where it is damaged; none is called rebuilt with other bytes in it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/l10n.h"
#include "support/fragmented_video.h"
#include "support/whole_scan.h"
#include "video/mp4_index.h"

namespace tessora {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::ClusterImage;
using testing::Recording;
using testing::VideoFixtureMaker;

constexpr std::int64_t kCluster = 4096;

/// The index of `video` (made whole).
MP4Index indexOf(const Bytes& video) {
    const auto moov = testing::findBox(video, "moov");
    EXPECT_TRUE(moov);
    if (!moov) return {};
    auto index = MP4Index::parse(std::span(video).subspan(std::size_t(moov->first), std::size_t(moov->second)));
    EXPECT_TRUE(index);
    return index.value_or(MP4Index{});
}

/// Whether logical [from, to) touches a video frame of `index`.
bool touchesFrame(const MP4Index& index, std::int64_t from, std::int64_t to) {
    return std::any_of(index.samples.begin(), index.samples.end(),
                       [&](const MP4Sample& s) { return s.offset < to && from < s.offset + s.size; });
}

/// Cluster boundaries lying in the sound between two video frames, `count` of them spread over the file.
std::vector<std::int64_t> cutsInSound(const MP4Index& index, int count) {
    std::vector<std::int64_t> inSound;
    for (const MP4Sample& entry : index.sound) {
        const std::int64_t cut = (entry.offset + entry.size - 1) / kCluster * kCluster;
        // Strictly inside the sound entry, and the cluster before and after it start with sound too.
        if (cut > entry.offset && !touchesFrame(index, cut - 1, cut + 1) && (inSound.empty() || inSound.back() != cut))
            inSound.push_back(cut);
    }
    std::vector<std::int64_t> cuts;
    for (int i = 1; i <= count && !inSound.empty(); ++i) {
        const std::int64_t cut = inSound[inSound.size() * std::size_t(i) / std::size_t(count + 1)];
        if (cuts.empty() || cut > cuts.back()) cuts.push_back(cut);
    }
    return cuts;
}

class VideosWithSound : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (maker_.missingTool()) return;
        for (int seed = 1; seed <= 3; ++seed)
            photos_.push_back(maker_.photo(seed, "photo" + std::to_string(seed) + ".jpg"));
    }
    void SetUp() override {
        if (const auto missing = maker_.missingTool()) GTEST_SKIP() << *missing << " missing";
        L10n::overrideLanguage(false);
    }

    static const Bytes& made(Recording kind, bool indexFirst) {
        Bytes& video = recordings_[{kind, indexFirst}];
        if (video.empty()) video = maker_.recording(kind, indexFirst);
        return video;
    }

    /// `video` stored at `cuts` on a card of 4 KiB clusters, a photo's middle clusters between each two
    /// pieces, so that no slack lies before the next piece (and a whole photo before them when `photos`);
    /// the scan's verdict on it.
    struct Stored {
        testing::ScatteredFile layout;
        std::shared_ptr<BlockReader> reader;
        testing::Scanned scanned;
        const CarvedFile* video = nullptr;
    };
    static Stored store(const Bytes& video, const std::vector<std::int64_t>& cuts, bool photos = false) {
        Stored stored;
        ClusterImage image(kCluster);
        image.skip(kCluster);
        std::vector<std::vector<Bytes>> gaps;
        for (std::size_t i = 0; i < 3; ++i) {
            const Bytes fill = testing::wholeClustersOf(photos_[(i + 1) % 3], kCluster);
            if (photos)
                gaps.push_back({photos_[i], fill});
            else
                gaps.push_back({fill});
        }
        stored.layout = testing::scatter(image, video, cuts, gaps);
        stored.reader = image.reader();
        stored.scanned = testing::scanAll(stored.reader);
        stored.video = stored.scanned.at(stored.layout.pieces[0].offset);
        return stored;
    }

    static inline VideoFixtureMaker maker_;
    static inline std::map<std::pair<Recording, bool>, Bytes> recordings_;
    static inline std::vector<Bytes> photos_;
};

constexpr Recording kAll[] = {Recording::h264AAC, Recording::hevcAAC, Recording::h264PCM};

std::string nameOf(Recording kind) {
    return VideoFixtureMaker::summary(kind) + " " + VideoFixtureMaker::extension(kind);
}

// A cut in the sound between two frames leaves no trace in the frames: the sound's own bytes place it
// (AAC frames start alike, PCM changes slowly), not the most aligned position.
TEST_F(VideosWithSound, CutsInTheSoundBetweenFramesArePlacedByTheSound) {
    for (const Recording kind : kAll) {
        SCOPED_TRACE(nameOf(kind));
        const Bytes& video = made(kind, true);
        const std::vector<std::int64_t> cuts = cutsInSound(indexOf(video), 4);
        ASSERT_EQ(cuts.size(), 4u);
        const Stored stored = store(video, cuts, true);
        ASSERT_NE(stored.video, nullptr);
        ASSERT_TRUE(stored.video->extents);
        EXPECT_EQ(*stored.video->extents, stored.layout.pieces);
        EXPECT_EQ(stored.video->detail, VideoFixtureMaker::summary(kind) + " \u00B7 rebuilt from 5 fragments");
        EXPECT_TRUE(testing::bytesOf(*stored.reader, *stored.video) == video) << "the bytes differ";
        // The whole photos in the gaps are found.
        for (std::size_t k = 0; k < stored.layout.others.size(); k += 2) {
            const CarvedFile* photo = stored.scanned.at(stored.layout.others[k]);
            ASSERT_NE(photo, nullptr) << "photo in gap " << k / 2;
            EXPECT_TRUE(testing::bytesOf(*stored.reader, *photo) == photos_[(k / 2) % 3]);
        }
    }
}

// The last piece of an index-first recording may begin inside its last frame or in the sound written
// after it: no frame is left to find it by, the sound is. (The AAC written after the last frame is less
// than a cluster: no cluster boundary lies there.)
TEST_F(VideosWithSound, TheLastPieceIsFollowedThroughTheSoundAfterTheLastFrame) {
    struct Case {
        Recording kind;
        bool inLastFrame;  // else in the sound after it
    };
    for (const Case c : {Case{Recording::h264AAC, true}, Case{Recording::hevcAAC, true}, Case{Recording::h264PCM, true},
                         Case{Recording::h264PCM, false}}) {
        SCOPED_TRACE(nameOf(c.kind) + (c.inLastFrame ? ": in the last frame" : ": in the sound after it"));
        const Bytes& video = made(c.kind, true);
        const MP4Index index = indexOf(video);
        ASSERT_FALSE(index.samples.empty());
        const MP4Sample& last = index.samples.back();
        const std::int64_t cut = c.inLastFrame ? (last.offset + last.size / 2) / kCluster * kCluster
                                               : (last.offset + last.size + kCluster) / kCluster * kCluster;
        ASSERT_GT(cut, last.offset + 16) << "the last frame holds no cluster boundary";
        ASSERT_LT(cut, std::int64_t(video.size())) << "no sound after the last frame's cluster";
        const Stored stored = store(video, {cut});
        ASSERT_NE(stored.video, nullptr);
        EXPECT_EQ(stored.video->detail, VideoFixtureMaker::summary(c.kind) + " \u00B7 rebuilt from 2 fragments");
        EXPECT_TRUE(testing::bytesOf(*stored.reader, *stored.video) == video) << "the bytes differ";
    }
}

// A piece of two clusters inside a large HEVC frame holds no unit header: nothing finds it. The photo
// data on both sides of where it belongs shows that a piece is missing, and the video says so.
TEST_F(VideosWithSound, APieceShorterThanAFrameIsReportedNotRebuilt) {
    const Bytes& video = made(Recording::hevcAAC, true);
    const MP4Index index = indexOf(video);
    const auto largest = std::max_element(index.samples.begin(), index.samples.end(),
                                          [](const MP4Sample& a, const MP4Sample& b) { return a.size < b.size; });
    ASSERT_NE(largest, index.samples.end());
    const std::int64_t first = (largest->offset + kCluster) / kCluster * kCluster + kCluster;
    ASSERT_LT(first + 3 * kCluster, largest->offset + largest->size) << "the largest frame is too small";
    const Stored stored = store(video, {first, first + 2 * kCluster});
    ASSERT_NE(stored.video, nullptr);
    EXPECT_EQ(stored.video->detail.find("rebuilt"), std::string::npos) << stored.video->detail;
    EXPECT_NE(stored.video->detail.find("invalid video data at"), std::string::npos) << stored.video->detail;
}

// Layouts drawn at random (one to five cuts at cluster boundaries, gaps of whole photos with their slack
// or of photos' middle clusters), index first and index last, and movie fragments: whatever cannot be
// put back says so.
TEST_F(VideosWithSound, FragmentedRecordingsComeBackWholeOrSayTheirDamage) {
    constexpr int kLayouts = 8;
    std::vector<std::pair<Recording, bool>> variants;
    for (const Recording kind : kAll)
        for (const bool indexFirst : {true, false}) variants.emplace_back(kind, indexFirst);
    variants.emplace_back(Recording::fragmented, true);
    variants.emplace_back(Recording::fragmentedAfterIndex, true);
    variants.emplace_back(Recording::memo, true);
    variants.emplace_back(Recording::memo, false);
    variants.emplace_back(Recording::mjpegPCM, false);
    for (const auto& [kind, indexFirst] : variants) {
        {
            const Bytes& video = made(kind, indexFirst);
            std::mt19937 random(static_cast<unsigned>(kind) * 2 + (indexFirst ? 1 : 0));
            int whole = 0;
            for (int layout = 0; layout < kLayouts; ++layout) {
                SCOPED_TRACE(nameOf(kind) + (indexFirst ? " index first" : " index last") + ", layout " +
                             std::to_string(layout));
                const std::int64_t clusters = std::int64_t(video.size()) / kCluster;
                std::uniform_int_distribution<std::int64_t> at(1, clusters - 1);
                std::vector<std::int64_t> cuts;
                const int count = std::uniform_int_distribution<int>(1, 5)(random);
                for (int k = 0; k < count; ++k) cuts.push_back(at(random) * kCluster);
                std::sort(cuts.begin(), cuts.end());
                cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
                const Stored stored = store(video, cuts, layout % 2 == 0);
                ASSERT_NE(stored.video, nullptr);
                const std::string& detail = stored.video->detail;
                const bool identical = testing::bytesOf(*stored.reader, *stored.video) == video;
                const bool saysDamage = detail.find("invalid video data") != std::string::npos ||
                                        detail.find("index (moov)") != std::string::npos ||
                                        detail.find("partial rebuild") != std::string::npos ||
                                        detail.find("cut short") != std::string::npos ||
                                        detail.find("invalid audio data") != std::string::npos ||
                                        detail.find("may be fragmented") != std::string::npos;
                // A cut that only the alignment placed says so; it may be right.
                const bool uncertain = detail.find("uncertain cuts at") != std::string::npos;
                if (identical) {
                    ++whole;
                    EXPECT_FALSE(saysDamage) << detail;
                } else {
                    EXPECT_TRUE(saysDamage || uncertain) << "other bytes without a word of it: " << detail;
                    // Called rebuilt only with how far it is valid.
                    if (detail.find("rebuilt from") != std::string::npos)
                        EXPECT_NE(detail.find("partial rebuild"), std::string::npos) << detail;
                }
            }
            // Most layouts come back whole; only cuts inside the index or pieces inside a frame do not
            // (and Motion JPEG frames, whose data reads like the photos beside them, leave cuts uncertain).
            EXPECT_GE(whole, kind == Recording::mjpegPCM ? kLayouts / 4 : kLayouts / 2) << nameOf(kind);
        }
    }
}

// Sound alone (a voice memo, M4A) has no frames of video to follow: its sound frames are followed
// instead, with its index before its data and with its index written after the data's pieces.
TEST_F(VideosWithSound, M4ASoundInPiecesIsFollowedByItsFrames) {
    for (const bool indexFirst : {true, false}) {
        SCOPED_TRACE(indexFirst ? "index first" : "index last");
        const Bytes& memo = made(Recording::memo, indexFirst);
        const std::int64_t size = std::int64_t(memo.size());
        const std::vector<std::int64_t> cuts = {size / 3 / kCluster * kCluster, 2 * size / 3 / kCluster * kCluster};
        const Stored stored = store(memo, cuts, true);
        ASSERT_NE(stored.video, nullptr);
        EXPECT_EQ(stored.video->ext, "m4a");
        EXPECT_EQ(stored.video->detail, "1 min 0 s \u00B7 rebuilt from 3 fragments");
        ASSERT_TRUE(stored.video->extents);
        EXPECT_EQ(*stored.video->extents, stored.layout.pieces);
        EXPECT_TRUE(testing::bytesOf(*stored.reader, *stored.video) == memo) << "the bytes differ";
        EXPECT_TRUE(stored.scanned.logged("Fragmented videos rebuilt: 1."));
    }
}

// The first piece of a memo ends a frame after its index: nothing shows how its frames start, and the
// frames where they stand are not one stream: it says so instead of passing for whole.
TEST_F(VideosWithSound, SoundWhoseFirstFramesTeachNothingSaysSo) {
    const Bytes& memo = made(Recording::memo, true);
    const auto mdat = testing::findBox(memo, "mdat");
    ASSERT_TRUE(mdat);
    const std::int64_t cut = (mdat->first + 8 + kCluster - 1) / kCluster * kCluster;
    const Stored stored = store(memo, {cut, cut + 8 * kCluster});
    ASSERT_NE(stored.video, nullptr);
    EXPECT_EQ(stored.video->detail, "1 min 0 s \u00B7 may be fragmented: check it");
}

// The index of a long recording, written before its data, spans many clusters: one cut inside it leaves
// its head in place and its rest further on. The rest is found by the box header the head's sizes
// expect, the cut by where the tables read as tables; two cuts inside it are not guessed at.
TEST_F(VideosWithSound, AnIndexAcrossTwoPiecesIsJoinedAgain) {
    const Bytes& video = made(Recording::longClip, true);
    const auto moov = testing::findBox(video, "moov");
    ASSERT_TRUE(moov);
    ASSERT_GT(moov->second, 16 * kCluster) << "the index should span many clusters";
    const std::int64_t first = (moov->first + kCluster) / kCluster * kCluster;
    const std::int64_t end = moov->first + moov->second;
    for (std::int64_t cut = first; cut < end; cut += 5 * kCluster) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        const Stored stored = store(video, {cut});
        ASSERT_NE(stored.video, nullptr);
        EXPECT_EQ(stored.video->detail,
                  VideoFixtureMaker::summary(Recording::longClip) + " \u00B7 rebuilt from 2 fragments");
        EXPECT_TRUE(testing::bytesOf(*stored.reader, *stored.video) == video) << "the bytes differ";
    }
    const Stored twice = store(video, {first, first + 4 * kCluster});
    ASSERT_NE(twice.video, nullptr);
    EXPECT_NE(twice.video->detail.find("index (moov) incomplete: may not play"), std::string::npos)
        << twice.video->detail;
    EXPECT_EQ(twice.video->detail.find("rebuilt"), std::string::npos) << twice.video->detail;
}

// Movie fragments whole: the duration is that of every fragment (the index itself holds none, or only
// the first second's), the file ends after the fragment index.
TEST_F(VideosWithSound, AFragmentedRecordingIsDescribedByAllItsFragments) {
    for (const Recording kind : {Recording::fragmented, Recording::fragmentedAfterIndex}) {
        SCOPED_TRACE(static_cast<int>(kind));
        const Bytes& video = made(kind, true);
        ASSERT_TRUE(testing::findBox(video, "moof"));
        const Stored stored = store(video, {});
        ASSERT_NE(stored.video, nullptr);
        EXPECT_EQ(stored.video->detail, VideoFixtureMaker::summary(kind));
        EXPECT_EQ(stored.video->size, std::int64_t(video.size()));
        EXPECT_FALSE(stored.video->extents);
    }
}

// The rest of a fragmented recording was overwritten: the file ends with its last whole fragment, not
// with another file's bytes, and says so; those bytes are searched for the files lying there.
TEST_F(VideosWithSound, AFragmentedRecordingWhoseRestIsGoneEndsAtItsLastWholeFragment) {
    const Bytes& video = made(Recording::fragmented, true);
    // The third fragment's header, and a cut in the middle of its data.
    std::int64_t third = 0;
    int seen = 0;
    for (std::int64_t pos = 0; pos + 8 <= std::int64_t(video.size());) {
        const std::int64_t size = readBE32(video, std::size_t(pos));
        if (asciiTag(video, std::size_t(pos) + 4) == "moof" && ++seen == 3) {
            third = pos;
            break;
        }
        if (size < 8) break;
        pos += size;
    }
    ASSERT_GT(third, 0);
    const std::int64_t cut = (third + 100'000) / kCluster * kCluster;
    ClusterImage image(kCluster);
    image.skip(kCluster);
    const std::int64_t at = image.add(std::span(video).first(std::size_t(cut)));
    const std::int64_t photoAt = image.add(photos_[0]);
    const testing::Scanned scanned = testing::scanAll(image.reader());
    const CarvedFile* found = scanned.at(at);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->size, third);
    EXPECT_FALSE(found->extents);
    EXPECT_NE(found->detail.find("cut short where its movie fragments break off"), std::string::npos) << found->detail;
    EXPECT_EQ(found->detail.find("rebuilt"), std::string::npos) << found->detail;
    const CarvedFile* photo = scanned.at(photoAt);
    ASSERT_NE(photo, nullptr) << "the photo after the cut";
    EXPECT_EQ(photo->ext, "jpg");
}

}  // namespace
}  // namespace tessora
