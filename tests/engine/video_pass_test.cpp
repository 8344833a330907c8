#include "engine/video_pass.h"

#include <gtest/gtest.h>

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
#include "support/fixture_tool.h"
#include "support/memory_media.h"
#include "support/records.h"

namespace tessora {
namespace {

using Bytes = std::vector<std::uint8_t>;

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
    audio.ext = "m4a";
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

}  // namespace
}  // namespace tessora
