/*
 * Runs the engine's file writing against a media of known bytes and checks what lands on disk,
 * down to names, contents, mode and time. The fixture builds a fresh sandbox, media, reader and
 * engine for a test; the test describes files as records, passes them to recover or recoverInto,
 * and compares the results with slices of the same media bytes. The returned records, the log
 * lines and the raised RecoveryError are checked next to the directory tree, so a file that is
 * skipped, renamed, cut short or deleted shows up in more than one place. Tables of parameters
 * cover collisions, long names, pieces past the end, escaping paths and symbolic links.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/cancel_flag.h"
#include "core/errors.h"
#include "core/l10n.h"
#include "engine/recovery_engine.h"
#include "support/memory_media.h"
#include "support/records.h"
#include "support/test_files.h"

namespace tessora {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr std::int64_t KiB = 1024;
constexpr std::int64_t MiB = 1024 * 1024;

// Fills the buffer from a multiplicative hash of the index, so that bytes copied from a wrong
// offset are very unlikely to match. The product wraps at 32 bits and its top byte is reduced to
// 0..254, then raised by one: index 0 gives 1, index 1 gives 158 + 1 = 159. No byte is zero, so a
// hole or zero padding in a written file cannot pass for media content.
Bytes patternBytes(std::int64_t size) {
    Bytes bytes(static_cast<std::size_t>(size));
    for (std::int64_t i = 0; i < size; ++i)
        bytes[static_cast<std::size_t>(i)] =
            static_cast<std::uint8_t>(1 + ((static_cast<std::uint32_t>(i) * 2654435761u) >> 24) % 255);
    return bytes;
}

// The range is not checked: offset + count must not exceed the size of the buffer, or the
// iterators run past its end.
Bytes slice(const Bytes& bytes, std::int64_t offset, std::int64_t count) {
    return Bytes(bytes.begin() + offset, bytes.begin() + offset + count);
}

// A file that cannot be opened reads as an empty string, so callers compare with a text that is
// not empty.
std::string textOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The temporary stream closes the file at the end of the statement, so the content is on disk
// before the engine runs. A missing parent folder makes the write fail silently, which is why
// callers create the destination first.
void writeText(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// An empty folder puts the file at the top of the destination. Tests that need a fragmented or
// empty file set extents on the result afterwards.
CarvedFile record(std::int64_t offset, std::int64_t size, std::string name, std::string folder = {}) {
    CarvedFile file = testing::carvedFile(offset, size);
    file.outputName = std::move(name);
    file.folder = std::move(folder);
    return file;
}

/// Every path below `root` (relative, symbolic links listed but not followed).
std::set<std::string> treeOf(const fs::path& root) {
    std::set<std::string> paths;
    // The iterator throws when the root does not exist. A test that expects an empty tree
    // therefore also requires that recover has created the destination.
    for (const auto& entry : fs::recursive_directory_iterator(root))
        paths.insert(fs::relative(entry.path(), root).string());
    return paths;
}

/// A sandbox with the destination three levels down, so that a path that escapes it still lands
/// inside the sandbox where the test can see it.
class WriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The expected messages are in English; true selects Italian, as the progress test shows.
        L10n::overrideLanguage(false);
        // The mask belongs to the whole process. It is fixed here so that the 0644 check does not
        // depend on the environment, and TearDown puts the old one back.
        previousMask_ = ::umask(022);
        dest_ = sandbox_ / "d1" / "d2" / "dest";
        useMedia(patternBytes(256 * KiB));
    }
    void TearDown() override {
        ::umask(previousMask_);
        L10n::overrideLanguage(false);
    }

    // Replaces the media, then the reader, then the engine, in that order because each is built
    // from the one before. A test that swaps reader_ on its own must also build a new engine,
    // since the current one was constructed with the previous reader.
    void useMedia(Bytes media) {
        media_ = std::move(media);
        reader_ = testing::readerOver(media_);
        engine_ = std::make_unique<RecoveryEngine>(reader_, [this](const std::string& line) { log_.push_back(line); });
    }

    // Passes the fixture's own cancel flag, so a test can stop the run by setting cancel_ before
    // the call or from a callback during it.
    std::vector<CarvedFile> recover(const std::vector<CarvedFile>& files, const ProgressCallback& progress = {}) {
        return engine_->recover(files, dest_.string(), progress, cancel_);
    }

    /// The RecoveryError that recover raises; fails the test when it returns normally.
    RecoveryError failureOf(const std::vector<CarvedFile>& files) {
        try {
            recover(files);
        } catch (const RecoveryError& error) {
            return error;
        }
        // ADD_FAILURE records the failure without leaving the function, so a dummy error is still
        // returned and the caller's remaining expectations run against it.
        ADD_FAILURE() << "recover did not raise";
        return RecoveryError::failed("");
    }

    // The reference content: tests cut their expected bytes out of it with slice.
    Bytes media_;
    // Declared before engine_, whose callback appends to it, so that it is destroyed after the
    // engine.
    std::vector<std::string> log_;
    std::shared_ptr<BlockReader> reader_;
    std::unique_ptr<RecoveryEngine> engine_;
    CancelFlag cancel_;
    // Must stay ahead of sandbox_: members are initialised in declaration order, and sandbox_
    // takes its path from this one.
    const testing::TempDir sandboxDir_{"writer-test"};
    const fs::path sandbox_ = sandboxDir_.path();
    fs::path dest_;
    mode_t previousMask_ = 022;
};

// ---------------------------------------------------------------------------------------------
// Copying

TEST_F(WriterTest, CreatesTheDestinationAndCopiesEveryPieceInOrder) {
    CarvedFile photo = record(1000, 5000, "IMG_0001.JPG", "DCIM/100CANON");
    CarvedFile notes = record(0, 700, "notes.txt");
    CarvedFile fragmented = record(9000, 4496, "clip.mov", "DCIM/100CANON");
    // The pieces add up to the record's size, 100 + 300 + 4096 = 4496. The second lies before the
    // first on the media, so a writer that sorted them or read straight on from the offset would
    // produce other bytes.
    fragmented.extents = std::vector<Extent>{{9000, 100}, {2000, 300}, {50000, 4096}};
    CarvedFile empty = record(4096, 1234, "empty.bin");
    // A list that is present but empty differs from no list at all: the file is created with 0
    // bytes although the record's size says 1234.
    empty.extents = std::vector<Extent>{};

    const auto written = recover({photo, notes, fragmented, empty});

    ASSERT_EQ(written.size(), 4u);
    EXPECT_EQ(written[0].outputName, "IMG_0001.JPG");
    EXPECT_EQ(written[2].outputName, "clip.mov");
    EXPECT_EQ(written[2].extents, fragmented.extents);
    EXPECT_EQ(testing::readFile(dest_ / "DCIM/100CANON/IMG_0001.JPG"), slice(media_, 1000, 5000));
    EXPECT_EQ(testing::readFile(dest_ / "notes.txt"), slice(media_, 0, 700));
    Bytes joined = slice(media_, 9000, 100);
    for (const Bytes& part : {slice(media_, 2000, 300), slice(media_, 50000, 4096)})
        joined.insert(joined.end(), part.begin(), part.end());
    EXPECT_EQ(testing::readFile(dest_ / "DCIM/100CANON/clip.mov"), joined);
    ASSERT_TRUE(fs::exists(dest_ / "empty.bin"));
    EXPECT_EQ(fs::file_size(dest_ / "empty.bin"), 0u);

    struct stat st {};
    // lstat does not follow links, so a symbolic link in the file's place would fail the regular
    // file check.
    ASSERT_EQ(::lstat((dest_ / "DCIM/100CANON/IMG_0001.JPG").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // 0666 reduced by the mask 022 from SetUp leaves 0644. The 07777 mask also catches stray
    // set-id and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// A card pulled during the recovery: the file being copied reads the end of the media before its own end.
// It is not written (nor anything after it); the files before it stay; the error says where.
TEST_F(WriterTest, AMediaThatEndsUnderAFileStopsTheRecoveryWithoutIt) {
    // The media is 256 KiB; its reader claims 1 MiB.
    reader_ = std::make_shared<BlockReader>(::dup(reader_->fd()), 1 * MiB, 512, true);
    engine_ = std::make_unique<RecoveryEngine>(reader_, [this](const std::string& line) { log_.push_back(line); });
    // The claimed size admits all three records, so only the short read can reveal the end:
    // across.bin covers 200 to 300 KiB while the bytes stop at 256 KiB.
    const RecoveryError error = failureOf({record(0, 1000, "before.bin"), record(200 * KiB, 100 * KiB, "across.bin"),
                                           record(600 * KiB, 10, "after.bin")});
    // The message counts in decimal units: 256 KiB are 262,144 bytes, shown as 262 KB, and the
    // claimed 1,048,576 bytes are shown as 1 MB.
    EXPECT_EQ(std::string(error.what()), "The media ended at 262 KB of 1 MB: it was removed or stopped answering.");
    EXPECT_TRUE(fs::exists(dest_ / "before.bin"));
    EXPECT_FALSE(fs::exists(dest_ / "across.bin"));
    EXPECT_FALSE(fs::exists(dest_ / "after.bin"));
}

// Both records end on the last byte of a media whose size is not a multiple of the 4096-byte
// block: 333 + 9 MiB + 444 and 9 MiB - 5 + 782 both give 9 MiB + 777. Unaligned starts and a
// partial last block are thus covered together.
TEST_F(WriterTest, CopiesFilesLongerThanOneChunkAndWithAnyBlockSize) {
    useMedia(patternBytes(9 * MiB + 777));
    reader_ = testing::readerOver(media_, 4096);
    engine_ = std::make_unique<RecoveryEngine>(reader_, nullptr);
    const auto written = recover({record(333, 9 * MiB + 444, "big.bin"), record(9 * MiB - 5, 782, "tail.bin")});
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(testing::readFile(dest_ / "big.bin"), slice(media_, 333, 9 * MiB + 444));
    EXPECT_EQ(testing::readFile(dest_ / "tail.bin"), slice(media_, 9 * MiB - 5, 782));
}

TEST_F(WriterTest, SetsTheModificationTime) {
    CarvedFile dated = record(0, 100, "dated.jpg");
    // The quarter second checks that the fraction survives: 250 ms must come back as 250,000,000
    // ns next to the whole seconds.
    dated.modified = std::chrono::system_clock::from_time_t(1600000000) + std::chrono::milliseconds(250);
    recover({dated});
    struct stat st {};
    ASSERT_EQ(::stat((dest_ / "dated.jpg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 250'000'000);
}

TEST_F(WriterTest, ProgressEndsWithTheCountAndOne) {
    std::vector<std::pair<std::string, double>> calls;
    const ProgressCallback progress = [&](const std::string& status, double fraction) {
        calls.emplace_back(status, fraction);
    };
    recover({record(0, 100, "a.bin"), record(100, 100, "b.bin")}, progress);
    ASSERT_FALSE(calls.empty());
    // The fraction is compared exactly, so the last call has to pass 1.0 itself and not a sum that
    // merely comes close to it.
    EXPECT_EQ(calls.back(), (std::pair<std::string, double>{"2 files recovered", 1.0}));
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_GE(calls[i].second, 0.0);
        EXPECT_LE(calls[i].second, 1.0);
        if (i > 0) {
            EXPECT_GE(calls[i].second, calls[i - 1].second);
        }
    }

    // Switches the messages to Italian for a second run, this time with one file, so that the
    // singular form is covered too. TearDown switches back.
    L10n::overrideLanguage(true);
    calls.clear();
    dest_ = sandbox_ / "italian";
    recover({record(0, 10, "c.bin")}, progress);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), (std::pair<std::string, double>{"1 file recuperato", 1.0}));
}

// ---------------------------------------------------------------------------------------------
// Names already taken

struct NamingCase {
    // Becomes the suffix of the test's name through the lambda at the instantiation, so it must be
    // unique in the table and hold only letters, digits or underscores.
    const char* title;
    std::vector<std::string> existing;   // files present in the destination beforehand
    std::vector<std::string> requested;  // outputName of each record, all in the top folder
    std::vector<std::string> expected;   // names used
};

class WriterNamingTest : public WriterTest, public ::testing::WithParamInterface<NamingCase> {};

TEST_P(WriterNamingTest, TakesTheFirstFreeNumberedVariant) {
    const NamingCase& c = GetParam();
    fs::create_directories(dest_);
    // The content names the file it was written to, so the last loop of the test can tell that a
    // file already there was neither overwritten nor swapped with another.
    for (const std::string& name : c.existing) writeText(dest_ / name, "old " + name);

    std::vector<CarvedFile> files;
    // Records start 1000 bytes apart and are 600 long, so they do not overlap, and files that
    // exchanged their names would show the wrong bytes.
    for (std::size_t i = 0; i < c.requested.size(); ++i)
        files.push_back(record(static_cast<std::int64_t>(i) * 1000, 600, c.requested[i]));
    const auto written = recover(files);

    ASSERT_EQ(written.size(), c.expected.size());
    for (std::size_t i = 0; i < written.size(); ++i) {
        EXPECT_EQ(written[i].outputName, c.expected[i]);
        EXPECT_EQ(testing::readFile(dest_ / c.expected[i]), slice(media_, static_cast<std::int64_t>(i) * 1000, 600));
    }
    for (const std::string& name : c.existing) EXPECT_EQ(textOf(dest_ / name), "old " + name);
}

// Numbering starts at 2, goes before the extension and takes the first free number, not the one
// after the highest: with IMG.JPG and IMG_3.JPG present, the result is IMG_2.JPG. Names used
// earlier in the same run count as taken, so a third a.jpg becomes a_3.jpg.
INSTANTIATE_TEST_SUITE_P(
    Cases, WriterNamingTest,
    ::testing::Values(
        NamingCase{"NoExtension", {"README"}, {"README"}, {"README_2"}},
        NamingCase{"WithExtension", {"IMG.JPG"}, {"IMG.JPG"}, {"IMG_2.JPG"}},
        NamingCase{"SkipsTakenNumbers", {"IMG.JPG", "IMG_2.JPG", "IMG_3.JPG"}, {"IMG.JPG"}, {"IMG_4.JPG"}},
        NamingCase{"FillsAGap", {"IMG.JPG", "IMG_3.JPG"}, {"IMG.JPG"}, {"IMG_2.JPG"}},
        NamingCase{"SameNameTwiceInOneRun", {}, {"a.jpg", "a.jpg", "a.jpg"}, {"a.jpg", "a_2.jpg", "a_3.jpg"}},
        NamingCase{"FreeNameUnchanged", {"other.jpg"}, {"a.jpg"}, {"a.jpg"}}),
    [](const ::testing::TestParamInfo<NamingCase>& info) { return std::string(info.param.title); });

TEST_F(WriterTest, SkipsAFileWhenEveryNumberedVariantIsTaken) {
    fs::create_directories(dest_);
    writeText(dest_ / "IMG.JPG", "x");
    // Takes the numbers 2 to 999, which with the plain name makes 999 files. The record then has
    // no variant left: 1000 is not tried.
    for (int k = 2; k <= 999; ++k) writeText(dest_ / ("IMG_" + std::to_string(k) + ".JPG"), "x");

    const auto written = recover({record(0, 10, "IMG.JPG"), record(100, 10, "next.jpg")});
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].outputName, "next.jpg");
    EXPECT_FALSE(fs::exists(dest_ / "IMG_1000.JPG"));
    // The 999 files put there beforehand and next.jpg, which shows that the skipped record did not
    // stop the run.
    EXPECT_EQ(treeOf(dest_).size(), 1000u);
    EXPECT_EQ(log_, (std::vector<std::string>{
                        "Warning: cannot create " + dest_.string() + "/IMG.JPG: File exists; file skipped.",
                        "Warning: 1 file could not be created."}));
}

/// `count` copies of the three-byte character U+6F22.
std::string kanji(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += "\xE6\xBC\xA2";
    return text;
}

struct LongNameCase {
    const char* title;
    std::string folder, name;
    // The name expected for the second record, which asks for the same folder and name as the
    // first.
    std::string expectedFolder, expectedName, expectedSecond;
};

class WriterLongNameTest : public WriterTest, public ::testing::WithParamInterface<LongNameCase> {};

TEST_P(WriterLongNameTest, NamesAreCutToTheDestinationsLimitKeepingTheExtension) {
    const LongNameCase& c = GetParam();
    // The same name twice: the second takes the numbered variant, still within the limit.
    const auto written = recover({record(1000, 3000, c.name, c.folder), record(9000, 500, c.name, c.folder)});
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0].folder, c.expectedFolder);
    EXPECT_EQ(written[0].outputName, c.expectedName);
    const std::string& second = c.expectedSecond;
    EXPECT_EQ(written[1].folder, c.expectedFolder);
    EXPECT_EQ(written[1].outputName, second);
    EXPECT_EQ(testing::readFile(dest_ / c.expectedFolder / c.expectedName), slice(media_, 1000, 3000));
    EXPECT_EQ(testing::readFile(dest_ / c.expectedFolder / second), slice(media_, 9000, 500));
    // Cutting a name to the limit is not reported: the changed name appears only in the returned
    // record.
    EXPECT_TRUE(log_.empty());
}

// The expected names fit a limit of 255 bytes per path component, counted in bytes but cut between
// whole characters. A folder part of 85 characters is 3 * 85 = 255 bytes. In AsciiName the slash
// becomes an underscore first, then 2 + 249 + 4 = 255; the numbered variant gives up two more
// letters, 2 + 247 + 6 = 255.
INSTANTIATE_TEST_SUITE_P(
    Cases, WriterLongNameTest,
    ::testing::Values(
        // 300 bytes of name: 83 characters (249 bytes) fit before ".jpg", and still before "_2.jpg".
        LongNameCase{"CJKName", "", kanji(100) + ".jpg", "", kanji(83) + ".jpg", kanji(83) + "_2.jpg"},
        LongNameCase{"CJKFolder", kanji(100) + "/" + kanji(90), "a.jpg", kanji(85) + "/" + kanji(85), "a.jpg",
                     "a_2.jpg"},
        LongNameCase{"AsciiName", "DCIM", "x/" + std::string(300, 'a') + ".jpg", "DCIM",
                     "x_" + std::string(249, 'a') + ".jpg", "x_" + std::string(247, 'a') + "_2.jpg"}),
    [](const ::testing::TestParamInfo<LongNameCase>& info) { return std::string(info.param.title); });

// A plain file named DCIM blocks both records below it, while c.jpg at the top is still written.
// The warning for b.jpg names DCIM/b.jpg without 100CANON, so its path goes no deeper than the
// component that was in the way.
TEST_F(WriterTest, AFileInTheWayOfAFolderSkipsOnlyTheFilesBelowIt) {
    fs::create_directories(dest_);
    writeText(dest_ / "DCIM", "a file, not a folder");
    const auto written = recover(
        {record(0, 100, "a.jpg", "DCIM"), record(200, 100, "b.jpg", "DCIM/100CANON"), record(400, 100, "c.jpg")});
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].outputName, "c.jpg");
    EXPECT_EQ(textOf(dest_ / "DCIM"), "a file, not a folder");
    EXPECT_EQ(treeOf(dest_), (std::set<std::string>{"DCIM", "c.jpg"}));
    EXPECT_EQ(log_, (std::vector<std::string>{
                        "Warning: cannot create " + dest_.string() + "/DCIM/a.jpg: Not a directory; file skipped.",
                        "Warning: cannot create " + dest_.string() + "/DCIM/b.jpg: Not a directory; file skipped.",
                        "Warning: 2 files could not be created."}));
}

/// The process's file size limit lowered for one test; the signal it raises is ignored so that the
/// write fails with EFBIG instead, as it does for a full disk with ENOSPC.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        // Done before the limit is lowered, because the default action of SIGXFSZ ends the
        // process.
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = saved_;
        // Only the soft limit changes. A process without privileges could not raise a lowered hard
        // limit again, and the destructor would fail to restore it.
        lowered.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lowered);
    }
    // Undoes the steps in reverse: the limit goes up first, so that the old signal action is not
    // in force while the low limit still applies.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_);
    }

private:
    rlimit saved_{};
    void (*previous_)(int) = SIG_DFL;
};

TEST_F(WriterTest, AWriteErrorStopsTheRunKeepingTheCompleteFilesAndRemovingThePartialOne) {
    // Declared outside the try block and filled by recoverInto as it goes, because a returned list
    // would be lost when the error is raised.
    std::vector<CarvedFile> written;
    try {
        // At 64 KiB, a.bin with 10 KiB fits and big.bin with 100 KiB fails partway. c.bin would
        // fit as well, so its absence shows that the run stopped. The limit is lifted while the
        // exception unwinds, before the handler and the checks below run.
        const FileSizeLimit limit(64 * KiB);
        engine_->recoverInto({record(0, 10 * KiB, "a.bin"), record(0, 100 * KiB, "big.bin"), record(0, 1000, "c.bin")},
                             dest_.string(), {}, cancel_, written);
        ADD_FAILURE() << "recoverInto did not raise";
    } catch (const RecoveryError& error) {
        EXPECT_EQ(error.description(), "Error writing big.bin: File too large");
    }
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].outputName, "a.bin");
    EXPECT_EQ(treeOf(dest_), std::set<std::string>{"a.bin"});
    EXPECT_EQ(testing::readFile(dest_ / "a.bin"), slice(media_, 0, 10 * KiB));
}

// ---------------------------------------------------------------------------------------------
// Pieces past the end of the media

struct PastEndCase {
    const char* title;
    std::int64_t offset;  // relative to the media's end when negative
    std::int64_t size;
    std::vector<Extent> extents;  // used when not empty; offsets relative to the end when negative
};

class WriterPastEndTest : public WriterTest, public ::testing::WithParamInterface<PastEndCase> {};

// A valid record goes first in the same run, so the test can tell deleting the partial file from
// clearing the whole destination.
TEST_P(WriterPastEndTest, FailsDeletesThePartialFileAndKeepsEarlierOnes) {
    const PastEndCase& c = GetParam();
    const auto size = static_cast<std::int64_t>(media_.size());
    // Turns a negative offset into a distance from the end: with 262,144 bytes of media, -999
    // becomes 261,145, and a record of 1000 bytes from there ends one byte too far.
    auto at = [&](std::int64_t offset) { return offset < 0 ? size + offset : offset; };
    CarvedFile bad = record(at(c.offset), c.size, "bad.bin");
    if (!c.extents.empty()) {
        // Creates the list only when the case has extents. An empty list that is present would
        // describe an empty file, and offset and size would no longer count.
        bad.extents.emplace();
        for (const Extent& e : c.extents) bad.extents->push_back({at(e.offset), e.length});
    }
    const CarvedFile first = record(100, 2000, "first.bin");

    const RecoveryError error = failureOf({first, bad});

    EXPECT_FALSE(error.isCancelled());
    EXPECT_EQ(error.description(), "bad.bin continues past the end of the media.");
    EXPECT_EQ(testing::readFile(dest_ / "first.bin"), slice(media_, 100, 2000));
    EXPECT_EQ(treeOf(dest_), std::set<std::string>{"first.bin"});
}

// 256 * 1024 is the size of the media made in SetUp, so the two must change together. The extent
// cases put the bad piece last and in the middle, so valid pieces before or after it must not hide
// the error.
INSTANTIATE_TEST_SUITE_P(
    Cases, WriterPastEndTest,
    ::testing::Values(PastEndCase{"ByOneByte", -999, 1000, {}}, PastEndCase{"StartsAtTheEnd", 256 * 1024, 10, {}},
                      PastEndCase{"StartsBeyondTheEnd", 256 * 1024 + 4096, 10, {}},
                      PastEndCase{"LastExtentByOneByte", 0, 3000, {{0, 1000}, {5000, 1000}, {-999, 1000}}},
                      PastEndCase{"MiddleExtent", 0, 3000, {{0, 1000}, {-500, 1000}, {5000, 1000}}}),
    [](const ::testing::TestParamInfo<PastEndCase>& info) { return std::string(info.param.title); });

// The counterpart of the cases above: offset + length equal to the media size is still valid. In
// frag.bin the piece that touches the end comes first, so reaching the end must not stop the copy
// before the second piece.
TEST_F(WriterTest, ARecordEndingExactlyAtTheMediaEndIsWrittenWhole) {
    const auto size = static_cast<std::int64_t>(media_.size());
    CarvedFile fragmented = record(0, 1500, "frag.bin");
    fragmented.extents = std::vector<Extent>{{size - 500, 500}, {0, 1000}};
    const auto written = recover({record(size - 1000, 1000, "last.bin"), fragmented});
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(testing::readFile(dest_ / "last.bin"), slice(media_, size - 1000, 1000));
    Bytes joined = slice(media_, size - 500, 500);
    const Bytes head = slice(media_, 0, 1000);
    joined.insert(joined.end(), head.begin(), head.end());
    EXPECT_EQ(testing::readFile(dest_ / "frag.bin"), joined);
}

TEST_F(WriterTest, AFileFailingAfterItsFirstChunkIsDeleted) {
    useMedia(patternBytes(5 * MiB));
    // The record starts 512 bytes in and is as long as the media, so only its last 512 bytes are
    // missing.
    const RecoveryError error = failureOf({record(512, 5 * MiB, "long.bin")});
    EXPECT_EQ(error.description(), "long.bin continues past the end of the media.");
    EXPECT_TRUE(treeOf(dest_).empty());
}

// ---------------------------------------------------------------------------------------------
// Cancellation

TEST_F(WriterTest, CancelledBeforehandWritesNothingEvenForAnEmptyRecord) {
    cancel_.cancel();
    // The flag stays set for both rounds. A record of size 0 has no data to copy, so a
    // cancellation checked only between reads would be missed and an empty file left behind.
    for (const std::int64_t size : {1000, 0}) {
        SCOPED_TRACE(size);
        const RecoveryError error = failureOf({record(0, size, "a.bin")});
        EXPECT_TRUE(error.isCancelled());
        EXPECT_EQ(error.description(), "Operation cancelled.");
        EXPECT_TRUE(treeOf(dest_).empty());
    }
}

TEST_F(WriterTest, CancelledDuringAFileDeletesOnlyThatFile) {
    useMedia(patternBytes(10 * MiB));
    // The flag is set while the second file's first chunk is being read.
    reader_->setPositionalRead([this](int fd, void* buffer, std::size_t count, std::int64_t offset) -> ssize_t {
        // The read still goes through and returns real bytes, so the run has to end because of the
        // flag and not because of a read error. done.bin lies below 1 MiB and does not trigger it.
        if (offset >= 1 * MiB) cancel_.cancel();
        return ::pread(fd, buffer, count, offset);
    });
    const RecoveryError error = failureOf({record(0, 1000, "done.bin"), record(1 * MiB, 8 * MiB, "big.bin")});
    EXPECT_TRUE(error.isCancelled());
    EXPECT_EQ(treeOf(dest_), std::set<std::string>{"done.bin"});
    EXPECT_EQ(testing::readFile(dest_ / "done.bin"), slice(media_, 0, 1000));
}

// ---------------------------------------------------------------------------------------------
// Nothing is written outside the destination

struct EscapeCase {
    const char* title;
    std::string folder;  // "{sandbox}" stands for the sandbox's absolute path
    std::string name;
    std::string expected;  // path of the written file below the destination
};

class WriterEscapeTest : public WriterTest, public ::testing::WithParamInterface<EscapeCase> {};

std::string expand(std::string text, const fs::path& sandbox) {
    const std::string key = "{sandbox}";
    // The search restarts from the beginning after a replacement, so the sandbox path must not
    // contain the key itself, or the loop would not end.
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key))
        text.replace(at, key.size(), sandbox.string());
    return text;
}

TEST_P(WriterEscapeTest, FolderAndNameAreKeptInsideTheDestination) {
    const EscapeCase& c = GetParam();
    // Uses the path without its leading slash, because joining dest_ with an absolute path would
    // drop dest_ and look outside it.
    const std::string expected = expand(c.expected, sandbox_.relative_path());

    const auto written = recover({record(4000, 3000, c.name, expand(c.folder, sandbox_))});

    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].outputName, fs::path(expected).filename().string());
    EXPECT_EQ(written[0].folder, fs::path(expected).parent_path().string());
    EXPECT_EQ(testing::readFile(dest_ / expected), slice(media_, 4000, 3000));
    // Walks the whole sandbox instead of only the destination. From dest, three levels up is the
    // sandbox itself, so a file that climbed out through ../../.. would still be listed here.
    for (const std::string& path : treeOf(sandbox_)) {
        const bool onTheWay = path == "d1" || path == "d1/d2" || path == "d1/d2/dest";
        EXPECT_TRUE(onTheWay || path.starts_with("d1/d2/dest/")) << "created outside the destination: " << path;
    }
}

// In a folder, a .. part becomes __, while . and empty parts disappear: a/../../x turns into
// a/__/__/x. In a name, slashes become underscores, so ../h.jpg turns into .._h.jpg, whose dots no
// longer climb. A name that is empty or a single dot becomes _, and a leading slash of the folder
// is dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, WriterEscapeTest,
    ::testing::Values(EscapeCase{"ParentFolder", "..", "a.jpg", "__/a.jpg"},
                      EscapeCase{"GrandparentFolder", "../..", "b.jpg", "__/__/b.jpg"},
                      EscapeCase{"ThreeUp", "../../..", "c.jpg", "__/__/__/c.jpg"},
                      EscapeCase{"DownThenUp", "a/../../x", "d.jpg", "a/__/__/x/d.jpg"},
                      EscapeCase{"Dot", ".", "e.jpg", "e.jpg"},
                      EscapeCase{"EmptyAndDotParts", "x//./y/", "f.jpg", "x/y/f.jpg"},
                      EscapeCase{"AbsoluteFolder", "{sandbox}/outside", "g.jpg", "{sandbox}/outside/g.jpg"},
                      EscapeCase{"NameClimbsUp", "", "../h.jpg", ".._h.jpg"},
                      EscapeCase{"NameClimbsTwice", "", "../../i.jpg", ".._.._i.jpg"},
                      EscapeCase{"NameWithSlashes", "sub", "a/b/k.jpg", "sub/a_b_k.jpg"},
                      EscapeCase{"NameIsDotDot", "..", "..", "__/__"}, EscapeCase{"NameIsDot", "", ".", "_"},
                      EscapeCase{"NameIsEmpty", "", "", "_"}),
    [](const ::testing::TestParamInfo<EscapeCase>& info) { return std::string(info.param.title); });

TEST_F(WriterTest, AnAbsoluteNameIsFlattened) {
    const std::string name = sandbox_.string() + "/j.jpg";
    std::string flat = name;
    // The leading slash is replaced too, so /tmp/s/j.jpg would become _tmp_s_j.jpg, a single file
    // at the top of the destination.
    std::replace(flat.begin(), flat.end(), '/', '_');
    const auto written = recover({record(0, 10, name)});
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].outputName, flat);
    EXPECT_TRUE(fs::is_regular_file(dest_ / flat));
    EXPECT_FALSE(fs::exists(sandbox_ / "j.jpg"));
}

// ---------------------------------------------------------------------------------------------
// Symbolic links already in the destination are never followed

struct LinkCase {
    const char* title;
    std::vector<std::pair<std::string, std::string>> links;  // link below dest -> target below the sandbox
    std::vector<std::string> folders;                        // created below dest first
    std::string folder;
    std::string name;
    std::string expected;  // written path below dest; empty: recover must raise
};

class WriterLinkTest : public WriterTest, public ::testing::WithParamInterface<LinkCase> {};

// Plants the links, recovers one record and then checks that nothing behind them changed. A case
// with an empty expected path wants no file written and two log lines, the warning for the file
// and the total; otherwise the file must appear under the expected name.
TEST_P(WriterLinkTest, NeverWritesThroughALink) {
    const LinkCase& c = GetParam();
    const fs::path elsewhere = sandbox_ / "elsewhere";
    const fs::path outsideFile = sandbox_ / "outside.txt";
    fs::create_directories(dest_);
    fs::create_directories(elsewhere);
    writeText(outsideFile, "keep");
    // Folders come before links because a link may lie inside one of them, as a/b does.
    for (const std::string& folder : c.folders) fs::create_directories(dest_ / folder);
    for (const auto& [link, target] : c.links) fs::create_symlink(sandbox_ / target, dest_ / link);

    const std::vector<CarvedFile> files{record(2000, 1500, c.name, c.folder)};
    if (c.expected.empty()) {
        // The file is skipped with a warning; the run itself goes on.
        EXPECT_TRUE(recover(files).empty());
        ASSERT_EQ(log_.size(), 2u);
        EXPECT_TRUE(log_[0].starts_with("Warning: cannot create " + dest_.string() + "/")) << log_[0];
        EXPECT_TRUE(log_[0].ends_with("; file skipped.")) << log_[0];
    } else {
        const auto written = recover(files);
        ASSERT_EQ(written.size(), 1u);
        EXPECT_EQ(written[0].outputName, fs::path(c.expected).filename().string());
        // symlink_status looks at the entry itself; a plain status would follow a link and accept
        // its target as a regular file.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dest_ / c.expected)));
        EXPECT_EQ(testing::readFile(dest_ / c.expected), slice(media_, 2000, 1500));
    }

    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_EQ(textOf(outsideFile), "keep");
    // Opening a dangling link for creation would bring its target into being, so the target must
    // still be absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(sandbox_ / "missing.jpg")));
    for (const auto& [link, target] : c.links) EXPECT_TRUE(fs::is_symlink(dest_ / link)) << link;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriterLinkTest,
    ::testing::Values(LinkCase{"FolderLink", {{"DCIM", "elsewhere"}}, {}, "DCIM", "x.jpg", ""},
                      LinkCase{"FolderLinkWithSubfolder", {{"DCIM", "elsewhere"}}, {}, "DCIM/100CANON", "x.jpg", ""},
                      LinkCase{"FolderLinkByAbsoluteFolder", {{"DCIM", "elsewhere"}}, {}, "/DCIM", "x.jpg", ""},
                      LinkCase{"NestedFolderLink", {{"a/b", "elsewhere"}}, {"a"}, "a/b/c", "x.jpg", ""},
                      LinkCase{"LinkNamedLikeASanitisedParent", {{"__", "elsewhere"}}, {}, "..", "x.jpg", ""},
                      LinkCase{"FileLink", {{"photo.jpg", "outside.txt"}}, {}, "", "photo.jpg", "photo_2.jpg"},
                      LinkCase{"DanglingFileLink", {{"photo.jpg", "missing.jpg"}}, {}, "", "photo.jpg", "photo_2.jpg"},
                      LinkCase{"FileLinkInSubfolder",
                               {{"DCIM/photo.jpg", "outside.txt"}},
                               {"DCIM"},
                               "DCIM",
                               "photo.jpg",
                               "DCIM/photo_2.jpg"},
                      LinkCase{"FileLinkForASanitisedName", {{"__", "outside.txt"}}, {}, "", "..", "___2"},
                      LinkCase{"FileLinkForTheFirstVariant",
                               {{"photo.jpg", "outside.txt"}, {"photo_2.jpg", "missing.jpg"}},
                               {},
                               "",
                               "photo.jpg",
                               "photo_3.jpg"}),
    [](const ::testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.title); });

}  // namespace
}  // namespace tessora
