#include "engine/imaging.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/l10n.h"
#include "support/memory_media.h"
#include "support/test_files.h"

namespace tessora {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Range = std::pair<std::int64_t, std::int64_t>;  // [start, end)

constexpr std::int64_t KiB = 1024;
constexpr std::int64_t MiB = 1024 * KiB;

/// Media bytes that are never zero, so that every zero-filled byte of the image shows.
Bytes patternBytes(std::int64_t size) {
    Bytes bytes(static_cast<std::size_t>(size));
    for (std::int64_t i = 0; i < size; ++i) {
        // The product wraps modulo 2^32 and mixes i into the top byte; the remainder folds 255
        // onto 0, and adding 1 gives 1 to 255. Index 0 gives 1; index 1 has 158 in the top byte
        // and gives 159. Neighbouring bytes differ, so data written at a wrong offset shows too.
        const std::uint32_t h = static_cast<std::uint32_t>(i) * 2654435761u;
        bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(1 + (h >> 24) % 255);
    }
    return bytes;
}

using testing::failingReaderOver;

using ProgressCalls = std::vector<std::pair<std::string, double>>;

class ImagingTest : public ::testing::Test {
protected:
    void SetUp() override {
        L10n::overrideLanguage(false);
        // With no mask, the mode the copy asks for reaches the file unchanged. Under the common
        // mask 022 a file created with 0666 would also end up as 0644, and the mode check of the
        // damage test could not tell the difference.
        previousMask_ = ::umask(0);
    }
    void TearDown() override {
        ::umask(previousMask_);
        L10n::overrideLanguage(false);
    }

    /// Copies `reader` to `destination`, recording the progress calls.
    void copy(BlockReader& reader, const fs::path& destination) {
        Imaging::copyMedia(
            reader, destination.string(),
            [this](const std::string& text, double fraction) { progress_.emplace_back(text, fraction); }, cancel_);
    }

    /// The RecoveryError the copy raises; fails the test when it returns normally.
    RecoveryError failureOf(BlockReader& reader, const fs::path& destination) {
        // Any other exception type passes through to gtest, which reports it as a failure.
        // ADD_FAILURE does not leave the function, so a value is still returned for the caller to
        // go on with.
        try {
            copy(reader, destination);
        } catch (const RecoveryError& error) {
            return error;
        }
        ADD_FAILURE() << "the copy did not fail";
        return RecoveryError::failed("");
    }

    testing::TempDir dir_{"tessora-imaging"};
    // Shared with the running copy: a read function may set it halfway, which lets a test choose
    // the chunk at which the copy is cancelled.
    CancelFlag cancel_;
    ProgressCalls progress_;
    mode_t previousMask_ = 0;
};

// ---------------------------------------------------------------------------------------------
// The copy: exact size, zeros where the media failed, the count of those zeros

struct DamageCase {
    const char* title;
    std::int64_t size;
    // Bounds lie on multiples of 4096 or at the end of the media, because zeros come in whole
    // pieces of that size. Ranges must not overlap, or the test's sum of zeroed bytes would count
    // some of them twice.
    std::vector<Range> bad;  // ranges that fail; all of them, and nothing else, become zeros
};

// gtest finds this overload by argument-dependent lookup and prints the title in its messages
// instead of the raw bytes of the struct.
void PrintTo(const DamageCase& c, std::ostream* out) { *out << c.title; }

class ImagingDamageTest : public ImagingTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(ImagingDamageTest, ImageHasTheMediaSizeAndZerosExactlyWhereReadsFailed) {
    const DamageCase& c = GetParam();
    const Bytes media = patternBytes(c.size);
    auto reader = failingReaderOver(media, c.bad);
    const fs::path image = dir_ / "card.img";
    copy(*reader, image);

    Bytes expected = media;
    std::int64_t zeroed = 0;
    for (const auto& [from, to] : c.bad) {
        std::fill(expected.begin() + from, expected.begin() + to, 0);
        zeroed += to - from;
    }
    EXPECT_EQ(fs::file_size(image), static_cast<std::uintmax_t>(c.size));
    EXPECT_TRUE(testing::readFile(image) == expected) << "the image differs from the media outside the bad ranges";
    // The reader's own count must agree with the zeros in the image: in the chunk boundary case,
    // 8192 bytes around 1 MiB and 4096 further on make 12288.
    EXPECT_EQ(reader->unreadableBytes(), zeroed);
    ASSERT_FALSE(progress_.empty());
    EXPECT_EQ(progress_.back(), (std::pair<std::string, double>{"Image complete", 1.0}));
    struct stat st {};
    ASSERT_EQ(::stat(image.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

INSTANTIATE_TEST_SUITE_P(
    Media, ImagingDamageTest,
    ::testing::Values(
        DamageCase{"healthy_1000_bytes", 1000, {}}, DamageCase{"healthy_one_and_a_half_MiB", 3 * MiB / 2, {}},
        DamageCase{"healthy_size_not_a_multiple_of_the_block", 2 * MiB + 4096 + 700, {}},
        DamageCase{"one_4096_byte_group_in_the_middle", 3 * MiB / 2, {{700 * KiB, 700 * KiB + 4096}}},
        DamageCase{"one_sector_off_the_4096_byte_grid", 3 * MiB / 2, {{700 * KiB + 1536, 700 * KiB + 2048}}},
        DamageCase{"sectors_apart_in_one_piece",
                   3 * MiB / 2,
                   {{700 * KiB, 700 * KiB + 512}, {700 * KiB + 2048, 700 * KiB + 3072}}},
        DamageCase{
            "groups_across_the_chunk_boundary", 3 * MiB, {{MiB - 4096, MiB + 4096}, {2 * MiB + 8192, 2 * MiB + 12288}}},
        DamageCase{"a_long_bad_area", 4 * MiB, {{MiB + 256 * KiB, 2 * MiB + 512 * KiB}}},
        DamageCase{"the_first_and_the_odd_sized_last_piece", MiB + 4096 + 1000, {{0, 4096}, {MiB + 4096, MiB + 5096}}},
        DamageCase{"two_bad_areas_with_good_bytes_between",
                   2 * MiB,
                   {{MiB / 2, MiB / 2 + 16 * KiB}, {MiB / 2 + 40 * KiB, MiB / 2 + 44 * KiB}}},
        DamageCase{"everything", MiB / 2 + 300, {{0, MiB / 2 + 300}}}),
    [](const ::testing::TestParamInfo<DamageCase>& info) { return std::string(info.param.title); });

TEST_F(ImagingTest, ALongBadAreaCostsOnlyAFewFailingReadsPerMebibyte) {
    // Asking for every 4 KiB piece of a dead stretch would take 256 failing reads per MiB, each of
    // which can take seconds on a real card.
    const Bytes media = patternBytes(24 * MiB);
    auto reader = testing::readerOver(media);
    int failures = 0;
    reader->setPositionalRead([&failures](int fd, void* buffer, std::size_t count, std::int64_t offset) -> ssize_t {
        if (offset < 20 * MiB + 123 && 2 * MiB < offset + static_cast<std::int64_t>(count)) {
            ++failures;
            errno = EIO;
            return -1;
        }
        return ::pread(fd, buffer, count, offset);
    });
    Imaging::copyMedia(*reader, (dir_ / "card.img").string(), nullptr, cancel_, 0);
    // Every sector that touches the stretch is zero, and nothing else.
    EXPECT_EQ(reader->unreadableBytes(), 18 * MiB + 512);
    Bytes expected = media;
    std::fill(expected.begin() + 2 * MiB, expected.begin() + 20 * MiB + 512, 0);
    EXPECT_TRUE(testing::readFile(dir_ / "card.img") == expected);
    EXPECT_LE(failures, 5 * 18);
    // A retry pass over it gives up after 64 sectors in a row that fail again.
    failures = 0;
    auto again = testing::readerOver(media);
    again->setPositionalRead([&failures](int fd, void* buffer, std::size_t count, std::int64_t offset) -> ssize_t {
        if (offset < 20 * MiB + 123 && 2 * MiB < offset + static_cast<std::int64_t>(count)) {
            ++failures;
            errno = EIO;
            return -1;
        }
        return ::pread(fd, buffer, count, offset);
    });
    Imaging::copyMedia(*again, (dir_ / "again.img").string(), nullptr, cancel_, 1);
    EXPECT_LE(failures, 5 * 18 + 64);
}

TEST_F(ImagingTest, EmptyMediaGivesAnEmptyImageAndReportsCompletionAtOnce) {
    testing::MemoryFile file(0);
    BlockReader reader(file.release(), 0, 512, true);
    copy(reader, dir_ / "empty.img");
    EXPECT_TRUE(fs::exists(dir_ / "empty.img"));
    EXPECT_EQ(fs::file_size(dir_ / "empty.img"), 0u);
    // The whole list is compared, so a progress call before the closing one would fail the test. A
    // fraction worked out as done over size would be zero over zero here.
    EXPECT_EQ(progress_, (ProgressCalls{{"Image complete", 1.0}}));
}

// Weak sectors: 8 sectors that fail on their first reads and then read. The first pass loses them (its
// whole read, its piece and its sector by sector read of the piece fail); going back over them alone,
// sector by sector, keeps them all, in the image and its map. Without retries they stay lost.
TEST_F(ImagingTest, SectorsThatReadOnARetryAreKept) {
    const Bytes media = patternBytes(3 * 1024 * 1024);
    static constexpr std::int64_t kWeakStart = 1024 * 1024 + 4096;
    static constexpr std::int64_t kWeakEnd = kWeakStart + 8 * 512;
    for (const int retries : {0, 1}) {
        SCOPED_TRACE(retries);
        testing::MemoryFile file(std::int64_t(media.size()));
        file.write(0, media);
        BlockReader reader(file.release(), std::int64_t(media.size()), 512, true);
        // Each sector of the weak area fails its first three reads.
        auto failures = std::make_shared<std::map<std::int64_t, int>>();
        reader.setPositionalRead([failures](int fd, void* buffer, std::size_t count, std::int64_t offset) -> ssize_t {
            const std::int64_t end = offset + std::int64_t(count);
            if (offset < kWeakEnd && end > kWeakStart) {
                bool fail = false;
                for (std::int64_t sector = std::max(offset, kWeakStart) / 512 * 512; sector < std::min(end, kWeakEnd);
                     sector += 512)
                    if ((*failures)[sector]++ < 3) fail = true;
                if (fail) {
                    errno = EIO;
                    return -1;
                }
            }
            return ::pread(fd, buffer, count, offset);
        });
        const auto image = dir_ / ("weak" + std::to_string(retries) + ".img");
        Imaging::copyMedia(reader, image.string(), nullptr, CancelFlag(), retries);
        Bytes expected = media;
        if (retries == 0) std::fill(expected.begin() + kWeakStart, expected.begin() + kWeakEnd, 0);
        const Bytes copied = testing::readFile(image);
        EXPECT_TRUE(copied == expected);
        EXPECT_EQ(reader.unreadableBytes(), retries == 0 ? kWeakEnd - kWeakStart : 0);
        const Bytes map = testing::readFile(fs::path(image.string() + ".map"));
        EXPECT_EQ(std::string(map.begin(), map.end()).find("  -\n") != std::string::npos, retries == 0);
    }
}

// A dying card whose reads each take seconds to fail: a stop asked for during them takes effect at the
// next read, not after the many reads left in the request (the copy would ask for every failing piece of
// the chunk, and again).
TEST_F(ImagingTest, AStopTakesEffectBetweenFailingReads) {
    const Bytes media = patternBytes(4 * MiB);
    auto reader = testing::readerOver(media);
    CancelFlag stop;
    int failing = 0;
    int afterStop = 0;
    reader->setPositionalRead([&](int fd, void* buffer, std::size_t count, std::int64_t offset) -> ssize_t {
        if (offset < 3 * MiB && MiB < offset + static_cast<std::int64_t>(count)) {
            if (stop.isCancelled()) ++afterStop;
            if (++failing == 3) stop.cancel();  // the user presses Ctrl-C while the card struggles
            errno = EIO;
            return -1;
        }
        return ::pread(fd, buffer, count, offset);
    });
    try {
        Imaging::copyMedia(*reader, (dir_ / "stopped.img").string(), nullptr, stop, 1);
        ADD_FAILURE() << "the copy was not stopped";
    } catch (const RecoveryError& error) {
        EXPECT_TRUE(error.isCancelled());
    }
    EXPECT_EQ(afterStop, 0) << "reads went on after the stop";
}

// A copy stopped half way (Ctrl-C, a full disk) goes on from its map: the second run reads only what the
// first did not copy, never writes over it, and ends with the image an uninterrupted copy gives. An
// existing image without a map is still never touched.
TEST_F(ImagingTest, ACopyGoesOnFromItsMap) {
    const Bytes media = patternBytes(5 * 1024 * 1024 + 700);
    testing::MemoryFile file(std::int64_t(media.size()));
    file.write(0, media);
    const int fd = file.release();
    const auto image = dir_ / "resumed.img";
    {
        BlockReader reader(::dup(fd), std::int64_t(media.size()), 512, true);
        CancelFlag stop;
        std::int64_t reads = 0;
        reader.setPositionalRead([&](int f, void* buffer, std::size_t count, std::int64_t offset) -> ssize_t {
            if (++reads == 3) stop.cancel();  // stops before the third chunk is written
            return ::pread(f, buffer, count, offset);
        });
        try {
            Imaging::copyMedia(reader, image.string(), nullptr, stop, 1);
            ADD_FAILURE() << "the copy was not stopped";
        } catch (const RecoveryError& error) {
            EXPECT_TRUE(error.isCancelled());
        }
    }
    const auto kept = Imaging::copiedRanges(image.string() + ".map");
    ASSERT_TRUE(kept);
    ASSERT_GT(kept->total(), 0);
    ASSERT_LT(kept->total(), std::int64_t(media.size()));
    // Bytes written over what the first copy kept would show: the kept part is marked in the image.
    Bytes marked = testing::readFile(image);
    ASSERT_LE(marked.size(), media.size());
    {
        std::fstream out(image, std::ios::in | std::ios::out | std::ios::binary);
        out.seekp(100);
        out.put(char(0x5A));
    }
    BlockReader reader(::dup(fd), std::int64_t(media.size()), 512, true);
    std::int64_t readBelowKept = 0;
    reader.setPositionalRead([&](int f, void* buffer, std::size_t count, std::int64_t offset) -> ssize_t {
        if (kept->overlap(offset, offset + std::int64_t(count)) == std::int64_t(count)) ++readBelowKept;
        return ::pread(f, buffer, count, offset);
    });
    Imaging::copyMedia(reader, image.string(), nullptr, CancelFlag(), 1);
    Bytes expected = media;
    expected[100] = 0x5A;
    EXPECT_TRUE(testing::readFile(image) == expected) << "the copy went over what was kept, or left a gap";
    EXPECT_EQ(readBelowKept, 0);
    const auto all = Imaging::copiedRanges(image.string() + ".map");
    ASSERT_TRUE(all);
    EXPECT_EQ(all->total(), std::int64_t(media.size()));
    ::close(fd);

    // Without its map an existing image is refused and left as it is.
    fs::remove(image.string() + ".map");
    BlockReader again(::dup(reader.fd()), std::int64_t(media.size()), 512, true);
    try {
        Imaging::copyMedia(again, image.string(), nullptr, CancelFlag(), 1);
        ADD_FAILURE() << "an image without its map was written";
    } catch (const RecoveryError& error) {
        EXPECT_EQ(std::string(error.what()), "Cannot create the image: File exists");
    }
    EXPECT_TRUE(testing::readFile(image) == expected);
}

// A media that ends before its size (a card pulled, a reader reset, an image file cut short) is no
// copy: the run stops with where it ended, and the image holds what was read, no zeros after it.
TEST_F(ImagingTest, AMediaThatEndsBeforeItsSizeIsAnErrorAndTheImageEndsThere) {
    for (const bool italian : {false, true}) {
        L10n::overrideLanguage(italian);
        const Bytes media = patternBytes(5000);
        testing::MemoryFile file(5000);
        file.write(0, media);
        BlockReader reader(file.release(), 3 * 1024 * 1024, 512, true);
        const auto image = dir_ / (italian ? "it.img" : "en.img");
        try {
            Imaging::copyMedia(reader, image.string(), nullptr, CancelFlag());
            ADD_FAILURE() << "the copy was called complete";
        } catch (const RecoveryError& error) {
            EXPECT_EQ(std::string(error.what()),
                      italian ? "Il supporto è finito a 5 KB di 3,1 MB: è stato staccato o ha smesso di rispondere."
                              : "The media ended at 5 KB of 3.1 MB: it was removed or stopped answering.");
        }
        EXPECT_TRUE(testing::readFile(image) == media);
        EXPECT_EQ(reader.endedAt(), std::optional<std::int64_t>(5000));
        // Its map says how far the copy got; the rest was not reached.
        const auto map = testing::readFile(fs::path(image.string() + ".map"));
        EXPECT_EQ(std::string(map.begin(), map.end()),
                  "# Mapfile. Created by Tessora\n# current_pos  current_status  current_pass\n"
                  "0x00001388     ?               1\n#      pos        size  status\n"
                  "0x00000000  0x00001388  +\n0x00001388  0x002FEC78  ?\n");
        // Scanned later with its map, the image counts what was not copied as unreadable.
        auto copy = BlockReader::openImage(image.string());
        BlockReader longer(::dup(copy->fd()), reader.size(), 512, true);
        EXPECT_TRUE(Imaging::applyMap(longer, image.string() + ".map"));
        EXPECT_EQ(longer.unreadableBytes(), reader.size() - 5000);
        EXPECT_EQ(longer.unreadableWithin(0, 5000), 0);
    }
    L10n::overrideLanguage(false);
}

// ---------------------------------------------------------------------------------------------
// Progress

TEST_F(ImagingTest, ProgressTextShowsAmountsRateAndRemainingTime) {
    struct Case {
        std::int64_t done;
        std::int64_t size;
        double seconds;
        bool italian;
        const char* expected;
    };
    // Units are decimal. In the first case 100 MB in 10 s make 10 MB/s, and the 900 MB left need
    // 90 s. With no time measured, 1,000,000 bytes over 0.001 s give 1 GB/s. With nothing copied,
    // 4000 bytes at 1 byte/s need 4000 s, which is 66 min 40 s. In the last case 1500 bytes round
    // to 2 KB, and the 1500 left at 750 bytes/s need 2 s.
    const Case cases[] = {
        {100'000'000, 1'000'000'000, 10.0, false, "100 MB of 1 GB \u00B7 10 MB/s \u00B7 about 1 min 30 s"},
        {100'000'000, 1'000'000'000, 10.0, true, "100 MB di 1 GB \u00B7 10 MB/s \u00B7 circa 1 min 30 s"},
        // No time measured yet: the rate divides by a millisecond, not by zero.
        {1'000'000, 3'000'000, 0.0, false, "1 MB of 3 MB \u00B7 1 GB/s \u00B7 about 0 min 0 s"},
        // Nothing copied: the remaining time divides by a rate of at least one byte per second.
        {0, 4000, 2.0, false, "0 bytes of 4 KB \u00B7 0 bytes/s \u00B7 about 66 min 40 s"},
        // The rate is shown in whole bytes.
        {1500, 3000, 2.0, false, "2 KB of 3 KB \u00B7 750 bytes/s \u00B7 about 0 min 2 s"},
    };
    for (const Case& c : cases) {
        // progressText takes no language argument, so the setting has to be changed before the
        // call.
        L10n::overrideLanguage(c.italian);
        EXPECT_EQ(Imaging::progressText(c.done, c.size, c.seconds), c.expected);
    }
}

TEST_F(ImagingTest, ProgressComesAtMostEveryFifthOfASecondWithGrowingFractions) {
    // Each chunk takes 0.09 s to read: of 8 chunks, about every third one is reported.
    const Bytes media = patternBytes(8 * MiB);
    auto reader = testing::readerOver(media);
    reader->setPositionalRead([](int fd, void* buffer, std::size_t count, std::int64_t offset) -> ssize_t {
        std::this_thread::sleep_for(std::chrono::milliseconds(90));
        return ::pread(fd, buffer, count, offset);
    });
    copy(*reader, dir_ / "card.img");

    ASSERT_GE(progress_.size(), 3u);
    // Chunk 4 comes about 0.27 s after chunk 1, and chunk 7 as long after chunk 4. With the
    // closing call that makes 4, and the bounds leave one either way for timing.
    EXPECT_LE(progress_.size(), 5u);
    EXPECT_EQ(progress_.back(), (std::pair<std::string, double>{"Image complete", 1.0}));
    // The first chunk is reported at once.
    EXPECT_EQ(progress_.front().second, 1.0 / 8);
    // The total is fixed because 8 MiB are 8,388,608 bytes, shown as 8.4 MB; amounts and rates
    // depend on timing and are matched by form only.
    const std::regex shape(R"(([0-9.]+ MB) of 8\.4 MB · [0-9.]+ MB/s · about 0 min [0-9]+ s)");
    // The last call is left out, since its text is "Image complete" and its fraction is 1.0.
    for (std::size_t i = 0; i + 1 < progress_.size(); ++i) {
        SCOPED_TRACE(progress_[i].first);
        EXPECT_TRUE(std::regex_match(progress_[i].first, shape));
        if (i > 0) {
            EXPECT_GT(progress_[i].second, progress_[i - 1].second);
        }
        EXPECT_LT(progress_[i].second, 1.0);
    }
}

// ---------------------------------------------------------------------------------------------
// Cancellation

TEST_F(ImagingTest, CancelledMidCopyKeepsThePartialImage) {
    const Bytes media = patternBytes(4 * MiB);
    auto reader = testing::readerOver(media);
    // The flag is set while the second chunk is read: that chunk is still written, then the copy stops.
    reader->setPositionalRead([this](int fd, void* buffer, std::size_t count, std::int64_t offset) -> ssize_t {
        if (offset >= MiB) cancel_.cancel();
        return ::pread(fd, buffer, count, offset);
    });
    const RecoveryError error = failureOf(*reader, dir_ / "card.img");
    EXPECT_TRUE(error.isCancelled());
    EXPECT_EQ(error.description(), "Operation cancelled.");
    // The first 2 MiB are expected because the flag does not stop a chunk between its read and its
    // write, and cancelling does not delete the image.
    EXPECT_TRUE(testing::readFile(dir_ / "card.img") == Bytes(media.begin(), media.begin() + 2 * MiB));
    for (const auto& call : progress_) EXPECT_NE(call.first, "Image complete");
}

TEST_F(ImagingTest, CancelledBeforehandReadsNothingAndLeavesAnEmptyImage) {
    const Bytes media = patternBytes(64 * KiB);
    auto reader = testing::readerOver(media);
    int reads = 0;
    reader->setPositionalRead([&reads](int fd, void* buffer, std::size_t count, std::int64_t offset) -> ssize_t {
        ++reads;
        return ::pread(fd, buffer, count, offset);
    });
    cancel_.cancel();
    EXPECT_TRUE(failureOf(*reader, dir_ / "card.img").isCancelled());
    EXPECT_EQ(reads, 0);
    // The file exists although nothing was read, so the destination is created before the cancel
    // flag ends the copy.
    EXPECT_EQ(fs::file_size(dir_ / "card.img"), 0u);
    EXPECT_TRUE(progress_.empty());
}

// ---------------------------------------------------------------------------------------------
// Destinations that cannot be created or written

TEST_F(ImagingTest, ExistingDestinationIsRefusedAndLeftUntouched) {
    const Bytes media = patternBytes(64 * KiB);
    // The temporary stream is closed at the end of this statement, so the content is on file
    // before the copies run.
    std::ofstream(dir_ / "old.img") << "precious";
    fs::create_directory(dir_ / "folder");
    fs::create_symlink(dir_ / "old.img", dir_ / "link-to-old.img");
    fs::create_symlink(dir_ / "nowhere.img", dir_ / "dangling.img");
    // The dangling link is the delicate case: a check that follows links would find nothing there,
    // and plain creation would write through it and make nowhere.img. EEXIST is expected for the
    // link itself, as open gives with O_CREAT and O_EXCL.
    for (const char* name : {"old.img", "link-to-old.img", "dangling.img", "folder"}) {
        SCOPED_TRACE(name);
        auto reader = testing::readerOver(media);
        int reads = 0;
        reader->setPositionalRead([&reads](int fd, void* buffer, std::size_t count, std::int64_t offset) -> ssize_t {
            ++reads;
            return ::pread(fd, buffer, count, offset);
        });
        const RecoveryError error = failureOf(*reader, dir_ / name);
        EXPECT_FALSE(error.isCancelled());
        EXPECT_EQ(error.description(), std::string("Cannot create the image: ") + std::strerror(EEXIST));
        // No reads at all means that the destination is settled before the media is touched.
        EXPECT_EQ(reads, 0);
    }
    std::ifstream old(dir_ / "old.img");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old), {}), "precious");
    EXPECT_FALSE(fs::exists(dir_ / "nowhere.img"));
    EXPECT_TRUE(fs::is_empty(dir_ / "folder"));
    EXPECT_TRUE(progress_.empty());
}

TEST_F(ImagingTest, DestinationThatCannotBeCreatedGivesTheReasonInTheChosenLanguage) {
    const Bytes media = patternBytes(4096);
    auto reader = testing::readerOver(media);
    const fs::path missing = dir_ / "no-such-folder" / "card.img";
    EXPECT_EQ(failureOf(*reader, missing).description(),
              std::string("Cannot create the image: ") + std::strerror(ENOENT));
    // The language changes only the prefix; the reason comes from strerror both times. The missing
    // parent folder is reported, not created.
    L10n::overrideLanguage(true);
    EXPECT_EQ(failureOf(*reader, missing).description(),
              std::string("Impossibile creare l'immagine: ") + std::strerror(ENOENT));
    EXPECT_FALSE(fs::exists(dir_ / "no-such-folder"));
}

/// Lowers the file-size limit for the object's lifetime, with SIGXFSZ ignored, so that writes past it
/// fail with EFBIG like writes to a full disk.
class ScopedFileSizeLimit {
public:
    // Only the soft limit is lowered, since an unprivileged process may raise it again up to the
    // unchanged hard limit. The signal is ignored first because the default action of SIGXFSZ ends
    // the process.
    explicit ScopedFileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &previous_);
        previousHandler_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = previous_;
        lowered.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lowered);
    }
    // Undone in reverse order: the limit goes back up before the old signal handling returns, so
    // no write meets the low limit with the signal active.
    ~ScopedFileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &previous_);
        ::signal(SIGXFSZ, previousHandler_);
    }
    // A copy would restore the old settings a second time, at the end of its own life.
    ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
    ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

private:
    rlimit previous_{};
    sighandler_t previousHandler_{};
};

TEST_F(ImagingTest, WriteErrorStopsTheCopyAndKeepsWhatWasWritten) {
    const Bytes media = patternBytes(3 * MiB);
    auto reader = testing::readerOver(media);
    // Declared outside the block to outlive the limit, which holds for every regular file the
    // process writes and is therefore lifted before the checks.
    RecoveryError error = RecoveryError::failed("");
    {
        // Halfway through the second chunk, so that its write is cut to 512 KiB and the copy has
        // to go on with the rest to meet the error. A limit at a chunk boundary would give no
        // partial write.
        const ScopedFileSizeLimit limit(static_cast<rlim_t>(MiB + MiB / 2));
        error = failureOf(*reader, dir_ / "card.img");
    }
    EXPECT_FALSE(error.isCancelled());
    EXPECT_EQ(error.description(), std::string("Error writing the image: ") + std::strerror(EFBIG));
    // The second chunk was written up to the limit (a partial write), then the next write failed.
    EXPECT_TRUE(testing::readFile(dir_ / "card.img") == Bytes(media.begin(), media.begin() + MiB + MiB / 2));
    for (const auto& call : progress_) EXPECT_NE(call.first, "Image complete");
}

}  // namespace
}  // namespace tessora
