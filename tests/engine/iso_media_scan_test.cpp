/*
 * Checks that ISO media files are found and written back byte for byte. Generated files are laid
 * into a media image, in memory or on a FAT card, then a recovery engine scans it, and in three of
 * the tests its findings are passed on to recover, which writes them to a temporary folder for
 * comparison with the originals. What the scan learns about video indexes is read afterwards from
 * the engine's own maps and lists. The generated files are shared between tests and must stay
 * unchanged, so tests that need damaged or padded bytes work on copies.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "carvers/iso_media.h"
#include "core/l10n.h"
#include "engine/recovery_engine.h"
#include "support/byte_builder.h"
#include "support/fat_card.h"
#include "support/iso_files.h"
#include "support/jpeg_builder.h"
#include "support/memory_media.h"
#include "support/test_files.h"

namespace tessora {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr const char* kMissing = "index (moov) missing: may not play";

// Rounds up to the next 512-byte sector and leaves exact multiples alone: 0 stays 0, 1 and 512
// give 512, 513 gives 1024. Meant for sizes and offsets, which are not negative.
std::int64_t roundUp(std::int64_t value) { return (value + 511) / 512 * 512; }

/// Videos, photos and sound in the ISO base media format, made by ffmpeg and heif-enc.
class RealISOMedia : public ::testing::Test {
protected:
    void SetUp() override {
        // The expected details are compared as literal text, so the language setting has to be the
        // same before each test runs.
        L10n::overrideLanguage(false);
        // A skip in SetUp keeps the test body from running, so no test reaches the maker without
        // its tools. TearDown still runs.
        if (const auto missing = maker_.missingTool()) GTEST_SKIP() << *missing << " is not installed";
    }
    void TearDown() override { L10n::overrideLanguage(false); }

    /// The files of ISOFileMaker::makeAll, made once for all the tests here.
    const std::vector<testing::ISOFile>& made() {
        // A new fixture object is built for each test, but this function static belongs to all of
        // them: the first call makes the files and later calls return the same vector. That also
        // keeps pointers and references to its elements valid.
        static const std::vector<testing::ISOFile> files = maker_.makeAll();
        return files;
    }

    static inline testing::ISOFileMaker maker_;
    testing::TempDir out_{"tessora-iso-out"};
};

TEST_F(RealISOMedia, FoundExactInARawImage) {
    const std::vector<testing::ISOFile>& made = this->made();
    // A failed assertion inside a helper only leaves that helper, so the test has to stop here
    // itself.
    ASSERT_FALSE(HasFailure());
    // Each file on a sector of its own, the rest of its last sector and one more filled with text bytes.
    Bytes media(1024, 0x20);
    // Keyed by the offset in the media, so a result can be matched to its original whatever order
    // the engine returns.
    std::map<std::int64_t, const testing::ISOFile*> placed;
    for (const testing::ISOFile& file : made) {
        const auto at = static_cast<std::int64_t>(media.size());
        placed[at] = &file;
        testing::place(media, at, file.bytes);
        // Rounding first and then adding 512 leaves at least one whole sector of filler between
        // files. A file ending at 1500 is followed by filler up to 2048, and the next one starts
        // there.
        media.resize(static_cast<std::size_t>(roundUp(static_cast<std::int64_t>(media.size())) + 512), 0x20);
    }

    RecoveryEngine engine(testing::readerOver(media), nullptr);
    const std::vector<CarvedFile> files = engine.scan(nullptr, CancelFlag());
    // Equal counts also rule out extra finds, such as a part of a file reported as a file of its
    // own.
    ASSERT_EQ(files.size(), placed.size());
    const std::vector<CarvedFile> written = engine.recover(files, out_.path().string(), nullptr, CancelFlag());
    ASSERT_EQ(written.size(), placed.size());
    for (const CarvedFile& file : written) {
        ASSERT_TRUE(placed.contains(file.offset)) << file.offset;
        const testing::ISOFile& original = *placed.at(file.offset);
        SCOPED_TRACE(original.name);
        EXPECT_EQ(file.size, static_cast<std::int64_t>(original.bytes.size()));
        EXPECT_EQ(file.ext, original.ext);
        // Whole files carry no remark of the carver's; a video's detail is what its index says of it.
        EXPECT_EQ(file.detail, original.summary);
        EXPECT_FALSE(file.truncated || file.sizeEstimated);
        EXPECT_EQ(testing::readFile(out_ / file.outputName), original.bytes);
        // A layout is kept for videos only; photos and sound must not leave one.
        EXPECT_EQ(engine.mp4Layouts.contains(file.offset), original.video);
        if (!original.video) continue;
        const MP4Layout& layout = engine.mp4Layouts.at(file.offset);
        // Both offsets are optional and are dereferenced below, so this has to stop the test if
        // either is missing.
        ASSERT_TRUE(layout.moovOffset && layout.mdatOffset);
        EXPECT_EQ(*layout.moovOffset < *layout.mdatOffset, original.indexFirst);
        // Layout offsets count from the start of the file, not of the media, which is why they
        // index the original bytes directly. A box starts with its big-endian size, and its type
        // follows four bytes later.
        EXPECT_EQ(readLE32(original.bytes, static_cast<std::size_t>(*layout.moovOffset + 4)), fourCC("moov"));
        EXPECT_EQ(readBE32(original.bytes, static_cast<std::size_t>(*layout.moovOffset)), layout.moovSize);
        EXPECT_EQ(layout.contiguousEnd, file.size);
        EXPECT_FALSE(layout.needsMoov);
    }
    // Every video here has its index, so the scan has no reason to look for stray ones and both
    // lists stay empty.
    EXPECT_TRUE(engine.moovPhases.empty());
    EXPECT_TRUE(engine.orphanMoovs.empty());
}

TEST_F(RealISOMedia, FoundWithTheirNamesOnAFATCard) {
    if (!testing::FATCard::toolsInstalled()) GTEST_SKIP() << "mkfs.fat or mtools missing";
    const std::vector<testing::ISOFile>& made = this->made();
    ASSERT_FALSE(HasFailure());
    testing::FATCard card;
    // FAT16 with two sectors to a cluster.
    ASSERT_TRUE(card.format("-F 16 -s 2", 8192));
    ASSERT_TRUE(card.makeFolder("DCIM"));
    ASSERT_TRUE(card.makeFolder("DCIM/100MEDIA"));
    for (const testing::ISOFile& file : made) ASSERT_TRUE(card.copy(file.bytes, "DCIM/100MEDIA/" + file.name));

    RecoveryEngine engine(BlockReader::openImage(card.image().string()), nullptr);
    const std::vector<CarvedFile> files = engine.scan(nullptr, CancelFlag());
    const std::vector<CarvedFile> written = engine.recover(files, out_.path().string(), nullptr, CancelFlag());
    std::map<std::string, CarvedFile> byName;
    // Finds without a name from the file system are passed over, so this test does not limit how
    // many files turn up in total.
    for (const CarvedFile& file : written)
        if (file.originalName) byName[*file.originalName] = file;
    for (const testing::ISOFile& original : made) {
        SCOPED_TRACE(original.name);
        ASSERT_TRUE(byName.contains(original.name));
        const CarvedFile& file = byName.at(original.name);
        EXPECT_EQ(file.ext, original.ext);
        EXPECT_EQ(file.outputName, original.name);
        EXPECT_EQ(file.size, static_cast<std::int64_t>(original.bytes.size()));
        // Only the start of the detail is compared, so the engine may add remarks after the
        // summary. A detail shorter than the summary still fails, as substr then returns just what
        // there is.
        if (original.video) {
            EXPECT_EQ(file.detail.substr(0, original.summary.size()), original.summary);
        }
        // Here the file's folder is part of the output path, unlike in the raw image test.
        EXPECT_EQ(testing::readFile(out_ / file.folder / file.outputName), original.bytes);
    }
}

TEST_F(RealISOMedia, AVideoWhoseIndexWasCutOffAndTheIndexFoundElsewhere) {
    const testing::ISOFile last = maker_.makeIndexLast("last.mp4");
    ASSERT_FALSE(HasFailure());
    // The carver is run directly on the intact file to learn where its index starts.
    const auto whole = Carvers::isoMedia(*testing::readerOver(last.bytes), 0);
    ASSERT_TRUE(whole && whole->layout && whole->layout->moovOffset);
    const std::int64_t moovAt = *whole->layout->moovOffset;
    // The index must be the very last box. Otherwise cutting at its start would also take away
    // other boxes, and the index part would hold more than the index.
    ASSERT_EQ(moovAt + whole->layout->moovSize, static_cast<std::int64_t>(last.bytes.size()));
    const Bytes data(last.bytes.begin(), last.bytes.begin() + moovAt);
    const Bytes index(last.bytes.begin() + moovAt, last.bytes.end());
    const int phase = static_cast<int>(moovAt % 512);

    // The recording without its index at the start, its index further on at the same place within a
    // sector, and a copy at another place within a sector, which the probe does not look at.
    Bytes media;
    testing::place(media, 0, data);
    // With moovAt at 1300 the phase is 276, and the index goes to 1536 + 32768 + 276 = 34580,
    // which again is 276 bytes into its sector.
    const std::int64_t indexAt = roundUp(moovAt) + 64 * 512 + phase;
    testing::place(media, indexAt, index);
    // The remainder keeps the shifted place inside one sector: phase 276 becomes 284, and 508
    // wraps round to 4. It always differs from the phase.
    const std::int64_t elsewhere = roundUp(indexAt + static_cast<std::int64_t>(index.size())) + (phase + 8) % 512;
    testing::place(media, elsewhere, index);
    media.resize(static_cast<std::size_t>(roundUp(static_cast<std::int64_t>(media.size())) + 1024), 0);

    RecoveryEngine engine(testing::readerOver(media), nullptr);
    const std::vector<CarvedFile> files = engine.scan(nullptr, CancelFlag());
    ASSERT_FALSE(files.empty());
    EXPECT_EQ(files[0].offset, 0);
    EXPECT_EQ(files[0].ext, "mp4");
    // The carved file ends where the index was cut off and takes in nothing of the gap behind it.
    EXPECT_EQ(files[0].size, moovAt);
    EXPECT_EQ(files[0].detail, kMissing);
    ASSERT_TRUE(engine.mp4Layouts.contains(0));
    EXPECT_TRUE(engine.mp4Layouts.at(0).needsMoov);
    EXPECT_EQ(engine.mp4Layouts.at(0).contiguousEnd, moovAt);
    // One phase from the one incomplete video, and below only the copy lying at that phase; the
    // shifted copy must not be listed.
    EXPECT_EQ(engine.moovPhases, (std::vector<int>{phase}));
    EXPECT_EQ(engine.orphanMoovs, (std::vector<std::int64_t>{indexAt}));
}

// One flipped bit in a media data box's size: an index-first video would claim everything to the media's
// end, an index-last one would lose its index. Each ends where its own structure does, and the files
// behind them are found whole.
TEST_F(RealISOMedia, MediaDataSizesOneBitOffHideNothingBehindThem) {
    const std::vector<testing::ISOFile>& made = this->made();
    const testing::ISOFile last = maker_.makeIndexLast("last.mp4");
    ASSERT_FALSE(HasFailure());
    const testing::ISOFile& first = made[0];
    // The tests pick files by position, so this guards against a change in the order they are
    // made.
    ASSERT_EQ(first.name, "fast.mp4");
    ASSERT_TRUE(first.indexFirst);
    // Returns a copy of the file with one bit of its media data size inverted. Bit 30 changes the
    // size by 1 GiB, bit 19 by 524288 bytes.
    const auto flipped = [](const testing::ISOFile& file, int bit) {
        const auto carved = Carvers::isoMedia(*testing::readerOver(file.bytes), 0);
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(carved && carved->layout && carved->layout->mdatOffset);
        Bytes bytes = file.bytes;
        const auto at = static_cast<std::size_t>(carved->layout->mdatOffset.value_or(0));
        // A size of 1 means that the real size follows as a 64-bit number, and flipping a bit of
        // this field would then not test what is intended.
        EXPECT_NE(readBE32(bytes, at), 1u);
        const std::uint32_t size = readBE32(bytes, at) ^ (1u << bit);
        // Written back most significant byte first: 0x00012345 with bit 30 flipped is stored as 40
        // 01 23 45.
        for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(size >> (24 - 8 * i));
        return bytes;
    };
    const Bytes photo = testing::jpeg::complete(320, 240, 6000);
    // Each entry pairs the bytes on the media with the detail expected for them. An intact file
    // follows each damaged video, so a claim that runs too far would swallow it.
    const std::vector<std::pair<Bytes, std::string>> placed = {{flipped(first, 30), first.summary},
                                                               {photo, "320\u00D7240"},
                                                               {flipped(last, 19), last.summary},
                                                               {made[1].bytes, made[1].summary}};
    Bytes media;
    std::vector<std::int64_t> offsets;
    for (const auto& [bytes, summary] : placed) {
        offsets.push_back(roundUp(static_cast<std::int64_t>(media.size())));
        testing::place(media, offsets.back(), bytes);
    }
    media.resize(static_cast<std::size_t>(roundUp(static_cast<std::int64_t>(media.size())) + 4096), 0);

    RecoveryEngine engine(testing::readerOver(media), nullptr);
    const std::vector<CarvedFile> files = engine.scan(nullptr, CancelFlag());
    ASSERT_EQ(files.size(), placed.size());
    const std::vector<CarvedFile> written = engine.recover(files, out_.path().string(), nullptr, CancelFlag());
    ASSERT_EQ(written.size(), placed.size());
    // Results are matched by position, so the engine has to return them in the order of their
    // offsets.
    for (std::size_t i = 0; i < placed.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(written[i].offset, offsets[i]);
        EXPECT_EQ(written[i].size, static_cast<std::int64_t>(placed[i].first.size()));
        EXPECT_FALSE(written[i].truncated);
        EXPECT_EQ(written[i].detail, placed[i].second);
        // The expected bytes include the flipped bit: recovery copies what is on the media and
        // does not repair the size.
        EXPECT_EQ(testing::readFile(out_ / written[i].outputName), placed[i].first);
    }
}

// Two recordings back to back, the first ending exactly where the sector of the second begins (its
// last box a "free" box that pads it, as some cameras write): each is found whole, with its own index.
TEST_F(RealISOMedia, BackToBackVideosAreTwoFiles) {
    const std::vector<testing::ISOFile>& made = this->made();
    ASSERT_FALSE(HasFailure());
    const testing::ISOFile& first = made[0];
    const testing::ISOFile& second = made[1];
    ASSERT_EQ(first.name, "fast.mp4");
    Bytes padded = first.bytes;
    // The 8 bytes for the box header are added before rounding, so the padding can always hold it.
    // A length of 1000 gets 24 bytes; 1020 gets 516, not the 4 that would reach the nearest
    // boundary.
    const std::int64_t pad = roundUp(static_cast<std::int64_t>(padded.size()) + 8) -
                             static_cast<std::int64_t>(padded.size());
    const Bytes freeBox = testing::ByteBuilder().be32(static_cast<std::uint32_t>(pad)).text("free").build();
    padded.insert(padded.end(), freeBox.begin(), freeBox.end());
    // The box size covers its header too, so only the remaining bytes are added as zeros.
    padded.resize(padded.size() + static_cast<std::size_t>(pad) - freeBox.size(), 0);
    Bytes media = padded;
    testing::place(media, static_cast<std::int64_t>(padded.size()), second.bytes);
    media.resize(static_cast<std::size_t>(roundUp(static_cast<std::int64_t>(media.size())) + 512), 0);

    RecoveryEngine engine(testing::readerOver(media), nullptr);
    const std::vector<CarvedFile> files = engine.scan(nullptr, CancelFlag());
    ASSERT_EQ(files.size(), 2u);
    // The free box belongs to the first recording, so its size reaches right up to the second
    // one's first byte.
    EXPECT_EQ(files[0].size, static_cast<std::int64_t>(padded.size()));
    EXPECT_EQ(files[0].detail, first.summary);
    EXPECT_EQ(files[1].offset, static_cast<std::int64_t>(padded.size()));
    EXPECT_EQ(files[1].size, static_cast<std::int64_t>(second.bytes.size()));
    EXPECT_EQ(files[1].detail, second.summary);
}

}  // namespace
}  // namespace tessora
