/*
 * Checks what a WriteObserver is told while RecoveryEngine writes files: a begin, the bytes if
 * there are any, and an end, file after file. RecordingObserver keeps these calls, and the tests
 * compare them with slices of a patterned medium in memory and with the files in a temporary
 * folder. It can also raise the cancel flag in the middle of a file, which shows what a stopped
 * run leaves behind.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/cancel_flag.h"
#include "core/errors.h"
#include "core/l10n.h"
#include "engine/recovery_engine.h"
#include "engine/writer.h"
#include "support/memory_media.h"
#include "support/records.h"
#include "support/test_files.h"

namespace tessora {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr std::int64_t KiB = 1024;
constexpr std::int64_t MiB = 1024 * 1024;

// Each byte is computed from its position, starting 0, 158, 60, so that data copied from a wrong
// offset shows in a comparison.
Bytes patternBytes(std::int64_t size) {
    Bytes bytes(static_cast<std::size_t>(size));
    for (std::int64_t i = 0; i < size; ++i)
        bytes[static_cast<std::size_t>(i)] =
            static_cast<std::uint8_t>((static_cast<std::uint32_t>(i) * 2654435761u) >> 24);
    return bytes;
}

Bytes slice(const Bytes& bytes, std::int64_t offset, std::int64_t count) {
    return Bytes(bytes.begin() + offset, bytes.begin() + offset + count);
}

CarvedFile record(std::int64_t offset, std::int64_t size, std::string name, std::string folder = {}) {
    CarvedFile file = testing::carvedFile(offset, size);
    file.outputName = std::move(name);
    file.folder = std::move(folder);
    return file;
}

/// Every call of the writer, in order: "begin NAME", "end NAME" and the bytes of each file.
class RecordingObserver : public WriteObserver {
public:
    struct File {
        std::string name;  // as created
        Bytes bytes;
        bool written = false;
        std::string writtenName;  // as listed
    };

    void fileBegins(const CarvedFile& file) override {
        // The last entry must have had its fileWritten before a new one is added; this order is
        // what lets the other two calls work on files.back().
        EXPECT_TRUE(files.empty() || files.back().written) << "a file began before the last ended";
        files.push_back({file.folder.empty() ? file.outputName : file.folder + "/" + file.outputName, {}, false, {}});
    }
    void fileBytes(std::span<const std::uint8_t> bytes) override {
        ASSERT_FALSE(files.empty());
        ASSERT_FALSE(files.back().written) << "bytes after the end of " << files.back().name;
        files.back().bytes.insert(files.back().bytes.end(), bytes.begin(), bytes.end());
        ++calls;
        // Without cancelAfter the count is 0 and cancel_ is not touched. With a count of 2, the
        // first call leaves 1, the second reaches 0 and cancels; later calls fail the first
        // condition, so the flag is raised once.
        if (stopAfter_ > 0 && --stopAfter_ == 0) cancel_->cancel();
    }
    void fileWritten(const CarvedFile& written) override {
        ASSERT_FALSE(files.empty());
        files.back().written = true;
        // Built from the record passed at the end rather than copied from name, so a file listed
        // under another name than it was begun with shows up.
        files.back().writtenName = written.folder.empty() ? written.outputName
                                                          : written.folder + "/" + written.outputName;
    }
    /// Cancels `flag` once `count` stretches of bytes were seen.
    void cancelAfter(int count, CancelFlag& flag) {
        stopAfter_ = count;
        cancel_ = &flag;
    }

    std::vector<File> files;
    int calls = 0;

private:
    int stopAfter_ = 0;
    CancelFlag* cancel_ = nullptr;
};

class WriteObserverTest : public ::testing::Test {
protected:
    void SetUp() override {
        L10n::overrideLanguage(false);
        media_ = patternBytes(12 * MiB);
        reader_ = testing::readerOver(media_);
        engine_ = std::make_unique<RecoveryEngine>(reader_, [](const std::string&) {});
    }

    Bytes media_;
    std::shared_ptr<BlockReader> reader_;
    std::unique_ptr<RecoveryEngine> engine_;
    // GoogleTest builds a new fixture object for each test, so a flag raised in one does not stop
    // the next.
    CancelFlag cancel_;
    const testing::TempDir temp_{"observer-test"};
    // Initialised from temp_, so it has to stay declared after it.
    const fs::path dest_ = temp_.path() / "out";
};

TEST_F(WriteObserverTest, SeesEveryByteOfEveryWrittenFileInOrder) {
    // Ends at 10 MiB + 130, inside the 12 MiB medium.
    CarvedFile large = record(MiB + 7, 9 * MiB + 123, "large.bin");  // three chunks of the copy
    CarvedFile fragmented = record(500, 5000, "clip.mov", "DCIM");
    // The lengths add up to the record's 5000, and the third extent lies before the second on the
    // medium: the bytes must follow the order of the list, not of the offsets.
    fragmented.extents = std::vector<Extent>{{500, 100}, {70000, 300}, {3000, 4600}};
    CarvedFile empty = record(4096, 1234, "empty.bin");
    // An empty list differs from no list: the file is begun and ended without bytes, and the size
    // of 1234 does not count.
    empty.extents = std::vector<Extent>{};
    CarvedFile small = record(0, 1, "one.bin");

    RecordingObserver observer;
    const auto written = engine_->recover({large, fragmented, empty, small}, dest_.string(), {}, cancel_, &observer);

    ASSERT_EQ(written.size(), 4u);
    ASSERT_EQ(observer.files.size(), 4u);
    Bytes joined = slice(media_, 500, 100);
    for (const Bytes& part : {slice(media_, 70000, 300), slice(media_, 3000, 4600)})
        joined.insert(joined.end(), part.begin(), part.end());
    const std::vector<Bytes> want = {slice(media_, MiB + 7, 9 * MiB + 123), joined, {}, slice(media_, 0, 1)};
    const std::vector<std::string> names = {"large.bin", "DCIM/clip.mov", "empty.bin", "one.bin"};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(observer.files[i].name, names[i]);
        EXPECT_TRUE(observer.files[i].written);
        EXPECT_EQ(observer.files[i].writtenName, names[i]);
        EXPECT_TRUE(observer.files[i].bytes == want[i]) << observer.files[i].bytes.size() << " bytes seen";
        EXPECT_TRUE(testing::readFile(dest_ / names[i]) == want[i]);
    }
    // The large file in three chunks, the fragmented one in one per piece.
    EXPECT_EQ(observer.calls, 3 + 3 + 0 + 1);
}

// The regular file DCIM keeps a folder of that name from being made, so a.jpg fails before its
// begin. The run still goes on to b.jpg.
TEST_F(WriteObserverTest, AFileThatCannotBeCreatedIsNeverBegun) {
    // A file holds the name of the first file's folder.
    fs::create_directories(dest_);
    { std::ofstream(dest_ / "DCIM") << "a file in the way"; }
    RecordingObserver observer;
    const auto written = engine_->recover({record(0, 2000, "a.jpg", "DCIM"), record(4096, 3000, "b.jpg")},
                                          dest_.string(), {}, cancel_, &observer);
    ASSERT_EQ(written.size(), 1u);
    ASSERT_EQ(observer.files.size(), 1u);
    EXPECT_EQ(observer.files[0].name, "b.jpg");
    EXPECT_TRUE(observer.files[0].written);
    EXPECT_TRUE(observer.files[0].bytes == slice(media_, 4096, 3000));
}

TEST_F(WriteObserverTest, AFileTheRunStopsUnderIsNotWritten) {
    RecordingObserver observer;
    // Cancelled after the first chunk of the second file: it is begun, never ended.
    observer.cancelAfter(2, cancel_);
    // Declared outside the try and filled by reference, so the list outlives the exception and
    // still names first.bin, finished before the stop.
    std::vector<CarvedFile> written;
    try {
        engine_->recoverInto({record(0, 1000, "first.bin"), record(0, 6 * MiB, "second.bin")}, dest_.string(), {},
                             cancel_, written, &observer);
        ADD_FAILURE() << "the run did not stop";
    } catch (const RecoveryError& error) {
        EXPECT_TRUE(error.isCancelled());
    }
    ASSERT_EQ(written.size(), 1u);
    ASSERT_EQ(observer.files.size(), 2u);
    EXPECT_TRUE(observer.files[0].written);
    EXPECT_FALSE(observer.files[1].written);
    // The part already copied must not stay behind under the file's name.
    EXPECT_FALSE(fs::exists(dest_ / "second.bin"));
}

}  // namespace
}  // namespace tessora
