// The recovery writer counts the frames of every AVI it copies and appends the verdict to its detail.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "carvers/riff.h"
#include "core/cancel_flag.h"
#include "core/l10n.h"
#include "engine/recovery_engine.h"
#include "support/byte_builder.h"
#include "support/memory_media.h"
#include "support/test_files.h"

namespace tessora {
namespace {

namespace fs = std::filesystem;
using testing::ByteBuilder;
using Bytes = std::vector<std::uint8_t>;

Bytes chunk(std::string_view id, std::size_t size, std::uint8_t fill) {
    ByteBuilder b;
    b.text(id).le32(static_cast<std::uint32_t>(size)).fill(size, fill);
    if (size % 2 != 0) b.u8(0);
    return b.build();
}

Bytes list(std::string_view type, const Bytes& content) {
    return ByteBuilder()
        .text("LIST")
        .le32(static_cast<std::uint32_t>(4 + content.size()))
        .text(type)
        .bytes(content)
        .build();
}

/// An AVI whose main header declares `declaredFrames` at 25 fps, 320×240, and whose movi list holds
/// `frames` video chunks of `frameSize` bytes, each followed by an audio chunk, then an index.
Bytes aviFile(std::uint32_t declaredFrames, int frames, std::size_t frameSize) {
    ByteBuilder avih;
    avih.le32(40'000)  // microseconds per frame
        .le32(0)
        .le32(0)               // max bytes per second, padding granularity
        .le32(0x10)            // flags
        .le32(declaredFrames)  // total frames
        .le32(0)
        .le32(2)
        .le32(0)
        .le32(320)
        .le32(240)  // width, height
        .fill(16, 0);
    const Bytes header = list("hdrl", ByteBuilder().text("avih").le32(56).bytes(avih.build()).build());
    Bytes movi;
    for (int i = 0; i < frames; ++i) {
        for (const Bytes& c : {chunk("00dc", frameSize, static_cast<std::uint8_t>(i + 1)), chunk("01wb", 101, 0x7E)})
            movi.insert(movi.end(), c.begin(), c.end());
    }
    const Bytes content = ByteBuilder()
                              .bytes(header)
                              .bytes(list("movi", movi))
                              .bytes(chunk("idx1", 16 * static_cast<std::size_t>(frames), 0))
                              .build();
    return ByteBuilder()
        .text("RIFF")
        .le32(static_cast<std::uint32_t>(4 + content.size()))
        .text("AVI ")
        .bytes(content)
        .build();
}

class AVIVerdict : public ::testing::Test {
protected:
    void SetUp() override { L10n::overrideLanguage(false); }
    void TearDown() override { L10n::overrideLanguage(false); }

    void useMedia(Bytes media) {
        media_ = std::move(media);
        engine_ = std::make_unique<RecoveryEngine>(testing::readerOver(media_), nullptr);
    }

    std::vector<CarvedFile> recover(const std::vector<CarvedFile>& files) {
        return engine_->recover(files, dest_.string(), {}, cancel_);
    }

    Bytes media_;
    std::unique_ptr<RecoveryEngine> engine_;
    CancelFlag cancel_;
    const testing::TempDir destDir_{"avi-verdict"};
    const fs::path dest_ = destDir_.path();
};

TEST_F(AVIVerdict, ShortCopyOfALongerRecordingIsFlagged) {
    const Bytes file = aviFile(250, 100, 300);
    Bytes media(512, 0x11);
    testing::place(media, 512, file);
    media.resize(media.size() + 2048, 0x22);
    useMedia(media);

    // The record as the content scan finds it: the carver reads the 250 declared frames.
    auto carved = Carvers::riff(engine_->reader(), 512);
    ASSERT_TRUE(carved);
    ASSERT_EQ(carved->declaredFrames, 250);
    ASSERT_EQ(carved->detail, "320\u00D7240 \u00B7 25 fps \u00B7 10 s");
    carved->outputName = "clip.avi";

    const auto written = recover({*carved});
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].detail,
              "320\u00D7240 \u00B7 25 fps \u00B7 10 s \u00B7 only 100 consecutive frames: short "
              "recording or damaged data");
    EXPECT_EQ(testing::readFile(dest_ / "clip.avi"), file);

    L10n::overrideLanguage(true);
    carved->outputName = "clip2.avi";
    carved->detail.clear();
    const auto italian = recover({*carved});
    ASSERT_EQ(italian.size(), 1u);
    EXPECT_EQ(italian[0].detail, "solo 100 fotogrammi in sequenza: registrazione breve o dati danneggiati");
}

TEST_F(AVIVerdict, OnlyAVIRecordsGetAVerdict) {
    const Bytes file = aviFile(3, 3, 50);
    Bytes media = file;
    media.resize(4096, 0);
    useMedia(media);
    CarvedFile record;
    record.offset = 0;
    record.size = static_cast<std::int64_t>(file.size());
    record.declaredFrames = 3;
    record.detail = "note";
    struct Case {
        const char* ext;
        const char* detail;
    };
    const Case cases[] = {{"avi", "note \u00B7 3 frames verified"}, {"AVI", "note"}, {"wav", "note"}, {"mp4", "note"}};
    int n = 0;
    for (const Case& c : cases) {
        record.ext = c.ext;
        record.outputName = "file" + std::to_string(++n) + "." + c.ext;
        const auto written = recover({record});
        ASSERT_EQ(written.size(), 1u);
        EXPECT_EQ(written[0].detail, c.detail) << c.ext;
    }
}

TEST_F(AVIVerdict, FragmentedAVIIsCountedAcrossItsPieces) {
    // Frames of about 60 KB, 100 of them: the file spans several 4 MiB copy chunks. The first piece
    // ends 3 bytes into a chunk header, so the counter must join that header across the pieces, which
    // lie apart on the media with zeros between them.
    const int frames = 100;
    const Bytes file = aviFile(frames, frames, 60'000);
    // Header, movi list header, then (8 + 60000) + (8 + 101 + 1) bytes per frame pair.
    const std::size_t hdrlSize = 12 + 8 + 56;
    const std::size_t firstFrame = 12 + hdrlSize + 12;
    const std::size_t pair = (8 + 60'000) + (8 + 102);
    const std::size_t headerAt = firstFrame + 75 * pair;
    ASSERT_EQ(std::string(file.begin() + headerAt, file.begin() + headerAt + 4), "00dc");
    const std::size_t split = headerAt + 3;

    const std::int64_t firstAt = 1024;
    const std::int64_t secondAt = 6 * 1024 * 1024;
    Bytes media(static_cast<std::size_t>(secondAt) + (file.size() - split) + 4096, 0);
    testing::place(media, firstAt, Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(split)));
    testing::place(media, secondAt, Bytes(file.begin() + static_cast<std::ptrdiff_t>(split), file.end()));
    useMedia(media);

    CarvedFile record;
    record.offset = firstAt;
    record.size = static_cast<std::int64_t>(file.size());
    record.ext = "avi";
    record.declaredFrames = frames;
    record.outputName = "fragmented.avi";
    record.extents = std::vector<Extent>{{firstAt, static_cast<std::int64_t>(split)},
                                         {secondAt, static_cast<std::int64_t>(file.size() - split)}};

    const auto written = recover({record});
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].detail, "100 frames verified");
    EXPECT_EQ(testing::readFile(dest_ / "fragmented.avi"), file);

    // Read as one contiguous piece instead, the zeros after the first piece end the count there.
    CarvedFile contiguous = record;
    contiguous.extents.reset();
    contiguous.outputName = "contiguous.avi";
    const auto cut = recover({contiguous});
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0].detail, "75 frames verified");
}

}  // namespace
}  // namespace tessora
