#include "engine/recovery_engine.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/errors.h"
#include "core/l10n.h"
#include "engine/report.h"
#include "support/fat_card.h"
#include "support/jpeg_builder.h"
#include "support/memory_media.h"
#include "support/records.h"
#include "support/test_files.h"

namespace tessora {
namespace {

namespace fs = std::filesystem;

// A record of 100 bytes, a size that the naming tests never look at. Leaving out `original` makes
// it a record that assignOutputNames has to number.
CarvedFile named(std::int64_t offset, std::string ext, std::optional<std::string> original = std::nullopt,
                 std::string folder = "") {
    CarvedFile f = testing::carvedFile(offset, 100, std::move(ext));
    f.originalName = std::move(original);
    f.folder = std::move(folder);
    return f;
}

// Joins folder and name with a slash. A record without a folder gives its bare name, so the
// expected lists show no leading slash for it.
std::vector<std::string> outputNames(const std::vector<CarvedFile>& files) {
    std::vector<std::string> names;
    for (const auto& f : files) names.push_back(f.folder.empty() ? f.outputName : f.folder + "/" + f.outputName);
    return names;
}

class Naming : public ::testing::Test {
protected:
    // Generated names take their word from the language in force, and the first test below ends
    // with Italian switched on. Without this reset the tests after it would see "recuperato"
    // instead of "recovered".
    void SetUp() override { L10n::overrideLanguage(false); }
};

TEST_F(Naming, GeneratedNamesFollowListOrderAmongUnnamedRecords) {
    // The counter moves only on records without an original name and is shared by all extensions:
    // the record at offset 20 uses up no number, so the mp4 after it gets 3 and not 4.
    std::vector<CarvedFile> files = {named(0, "jpg"), named(10, "jpg"), named(20, "jpg", "IMG_0005.JPG"),
                                     named(30, "mp4")};
    assignOutputNames(files);
    EXPECT_EQ(outputNames(files), (std::vector<std::string>{"recovered_00001.jpg", "recovered_00002.jpg",
                                                            "IMG_0005.JPG", "recovered_00003.mp4"}));
    // Naming the same records a second time replaces their earlier output names. The first one
    // goes from recovered_00001.jpg to recuperato_00001.jpg and keeps number 1, so names from the
    // first call do not count as taken.
    L10n::overrideLanguage(true);
    assignOutputNames(files);
    EXPECT_EQ(files[0].outputName, "recuperato_00001.jpg");
}

TEST_F(Naming, CollisionsIgnoreCaseWithinAFolderOnly) {
    std::vector<CarvedFile> files = {
        named(0, "jpg", "IMG_0001.JPG", "DCIM"),
        named(1, "jpg", "img_0001.jpg", "dcim"),
        named(2, "jpg", "IMG_0001.JPG", "Other"),
        named(3, "jpg", "img_0001_2.jpg", "DCIM"),
        named(4, "txt", "README"),
        named(5, "txt", "readme"),
    };
    assignOutputNames(files);
    // DCIM and dcim count as one folder, though each record keeps its own spelling. The second
    // record clashes with the first and becomes img_0001_2.jpg, so the fourth, which bears that
    // very name, has to become img_0001_2_2.jpg. The copy in Other meets nobody and stays as it
    // is.
    EXPECT_EQ(outputNames(files),
              (std::vector<std::string>{"DCIM/IMG_0001.JPG", "dcim/img_0001_2.jpg", "Other/IMG_0001.JPG",
                                        "DCIM/img_0001_2_2.jpg", "README", "readme_2"}));
}

TEST_F(Naming, FoldersBecomeTheFoldersTheWriterCreates) {
    // Clashes have to be judged on the converted folder: ".." turns into "__", which the second
    // record names outright, so a.jpg and A.JPG meet there and the latter becomes A_2.JPG. Empty
    // and "." parts disappear, while a ".." in the middle becomes a folder of its own instead of
    // climbing up.
    std::vector<CarvedFile> files = {named(0, "jpg", "a.jpg", ".."), named(1, "jpg", "A.JPG", "__"),
                                     named(2, "jpg", "b.jpg", "/DCIM//./100CANON/"),
                                     named(3, "jpg", "c.jpg", "x/../y")};
    assignOutputNames(files);
    EXPECT_EQ(outputNames(files),
              (std::vector<std::string>{"__/a.jpg", "__/A_2.JPG", "DCIM/100CANON/b.jpg", "x/__/y/c.jpg"}));
}

TEST_F(Naming, SlashesAndColonsInOriginalNamesBecomeUnderscores) {
    // An original name is a single path component, so its slash must not open a folder named "a".
    std::vector<CarvedFile> files = {named(0, "txt", "a/b:c.txt")};
    assignOutputNames(files);
    EXPECT_EQ(files[0].outputName, "a_b_c.txt");
}

TEST_F(Naming, CounterPadsToFiveDigitsAndGrowsPastThem) {
    // Numbers start at 1, so index 99998 holds 99999, the last number of five digits, and index
    // 100000 holds 100001. Padding is a minimum width, not a limit: nothing is cut or wrapped.
    std::vector<CarvedFile> files(100001, named(0, "jpg"));
    assignOutputNames(files);
    EXPECT_EQ(files[99998].outputName, "recovered_99999.jpg");
    EXPECT_EQ(files[100000].outputName, "recovered_100001.jpg");
}

TEST(SortByOffset, IsStable) {
    // Two offsets occur twice: 10 for b and d, 30 for a and c. Keeping equal offsets in list order
    // gives b, d, a, c; a sort that is not stable could swap either pair.
    std::vector<CarvedFile> files = {named(30, "a"), named(10, "b"), named(30, "c"), named(10, "d")};
    sortByOffset(files);
    std::string order;
    for (const auto& f : files) order += f.ext;
    EXPECT_EQ(order, "bdac");
}

// What one scan reported: log lines and progress calls in the order they came, then the records it
// returned.
struct ScanRun {
    std::vector<std::string> log;
    std::vector<std::pair<std::string, double>> progress;
    std::vector<CarvedFile> files;
};

// Both callbacks write into `run` by reference, which works because the engine is destroyed before
// `run` goes away. The cancel flag is a fresh one that nobody raises, so the scan runs to its end.
ScanRun runScan(std::shared_ptr<BlockReader> reader) {
    ScanRun run;
    RecoveryEngine engine(std::move(reader), [&](const std::string& line) { run.log.push_back(line); });
    run.files = engine.scan([&](const std::string& s, double f) { run.progress.emplace_back(s, f); }, CancelFlag());
    return run;
}

TEST(Scan, NothingFound) {
    L10n::overrideLanguage(false);
    const auto run = runScan(testing::readerOver(std::vector<std::uint8_t>(64 * 1024, 0)));
    EXPECT_TRUE(run.files.empty());
    // back() on an empty vector is undefined, so the test has to stop here if no progress was
    // reported. Even a scan without a result must close with a fraction of exactly 1.
    ASSERT_FALSE(run.progress.empty());
    EXPECT_EQ(run.progress.back().first, "0 files found");
    EXPECT_EQ(run.progress.back().second, 1.0);
    EXPECT_EQ(run.log,
              (std::vector<std::string>{"Scan complete: 0 files recognized by content, 0 directory entries."}));
}

TEST(Scan, FindsSortsAndNamesFiles) {
    L10n::overrideLanguage(true);
    std::vector<std::uint8_t> media(256 * 1024, 0);
    // Both photos start on a 512-byte sector boundary (4,096 is sector 8, 100 KiB is sector 200),
    // which is where the content scan looks for signatures.
    testing::place(media, 4096, testing::jpeg::complete(64, 48, 3000));
    testing::place(media, 100 * 1024, testing::jpeg::complete(32, 24, 3000));
    const auto run = runScan(testing::readerOver(media));
    ASSERT_EQ(run.files.size(), 2u);
    EXPECT_EQ(run.files[0].outputName, "recuperato_00001.jpg");
    EXPECT_EQ(run.files[1].outputName, "recuperato_00002.jpg");
    EXPECT_EQ(run.progress.back().first, "2 file trovati");
    EXPECT_EQ(
        run.log,
        (std::vector<std::string>{"Scansione completata: 2 file riconosciuti dal contenuto, 0 voci di directory."}));
    // Puts English back, since the override would otherwise stay on for the tests that follow.
    L10n::overrideLanguage(false);
}

TEST(Scan, UnreadableAreasAreReportedAfterTheCompletionLine) {
    L10n::overrideLanguage(false);
    auto reader = testing::readerOver(std::vector<std::uint8_t>(64 * 1024, 0));
    reader->setPositionalRead([](int fd, void* buffer, std::size_t count, std::int64_t offset) -> ssize_t {
        // The 4 KiB at 16 KiB cannot be read: a read that starts before them stops short there.
        if (offset < 20480 && offset + std::int64_t(count) > 16384) {
            if (offset >= 16384) {
                errno = EIO;
                return -1;
            }
            count = std::size_t(16384 - offset);
        }
        return ::pread(fd, buffer, count, offset);
    });
    const auto run = runScan(reader);
    ASSERT_EQ(run.log.size(), 2u);
    EXPECT_EQ(run.log[1], "Warning: 4 KB unreadable (filled with zeros).");
}

// An image file cut short while it is scanned, a card pulled: reads find the end before the media's size.
// The files found past it would be zeros: the scan is an error that says where the media ended.
TEST(Scan, AMediaThatEndsBeforeItsSizeIsAnError) {
    L10n::overrideLanguage(false);
    std::vector<std::uint8_t> media(256 * 1024, 0);
    testing::place(media, 4096, testing::jpeg::complete(64, 48, 3000));
    auto reader = testing::readerOver(media);
    // The media is 256 KiB, its reader 3 MiB: the rest reads as the end of the file.
    const auto longer = std::make_shared<BlockReader>(::dup(reader->fd()), 3 * 1024 * 1024, 512, true);
    try {
        runScan(longer);
        ADD_FAILURE() << "the scan was called complete";
    } catch (const RecoveryError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "The media ended at 262 KB of 3.1 MB: it was removed or stopped answering.");
    }
}

TEST(Recovery, AFileWithUnreadableBytesSaysSoInItsDetailAndInTheReport) {
    if (!testing::toolInstalled("/usr/bin/convert")) GTEST_SKIP() << "ImageMagick is not installed";
    testing::TempDir dir;
    // The fixed seed makes the fractal the same on each run, and its noise at quality 95
    // compresses badly, which gives a file long enough for the damage placed below.
    const std::string command = "/usr/bin/convert -seed 7 -size 320x240 plasma:fractal -quality 95 '" +
                                (dir / "photo.jpg").string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::vector<std::uint8_t> jpeg = testing::readFile(dir / "photo.jpg");
    // The damage reaches up to byte 20 KiB of the photo, so anything longer than 24 KiB keeps its
    // end intact and its size can still be found.
    ASSERT_GT(jpeg.size(), 24u * 1024);
    constexpr std::int64_t KiB = 1024;
    std::vector<std::uint8_t> media(1024 * KiB, 0);
    testing::place(media, 64 * KiB, jpeg);

    // The expected endings begin with 240 because the detail starts with the picture's dimensions,
    // 320 by 240, and only its tail is compared.
    struct Language {
        bool italian;
        const char* afterScan;
        const char* afterRecovery;
        const char* warning;
    };
    const Language languages[] = {
        {false, "240 \u00B7 4 KB unreadable, filled with zeros", "240 \u00B7 8 KB unreadable, filled with zeros",
         "Warning: 4 KB more unreadable during the recovery (filled with zeros)."},
        {true, "240 \u00B7 4 KB non leggibili, riempiti con zeri", "240 \u00B7 8 KB non leggibili, riempiti con zeri",
         "Attenzione: altri 4 KB non leggibili durante il recupero (riempiti con zeri)."},
    };
    for (const Language& language : languages) {
        SCOPED_TRACE(language.italian ? "Italian" : "English");
        L10n::overrideLanguage(language.italian);
        auto reader = testing::readerOver(media);
        // Captured by reference by the read function, so raising it between scan and recovery
        // makes the second area fail from then on.
        bool writing = false;
        reader->setPositionalRead([&](int fd, void* buffer, std::size_t count, std::int64_t offset) -> ssize_t {
            // Compares half-open ranges, so a read that ends exactly at 72 KiB does not touch the
            // area. A read that overlaps is refused as a whole, which leaves it to the reader to
            // narrow the loss down to the 4 KiB.
            const auto touches = [&](std::int64_t from, std::int64_t to) {
                return offset < to && from < offset + static_cast<std::int64_t>(count);
            };
            // 4 KiB of the photo never read; 4 KiB more fail only once the recovery has begun.
            if (touches(72 * KiB, 76 * KiB) || (writing && touches(80 * KiB, 84 * KiB))) {
                errno = EIO;
                return -1;
            }
            return ::pread(fd, buffer, count, offset);
        });
        std::vector<std::string> log;
        RecoveryEngine engine(reader, [&](const std::string& line) { log.push_back(line); });
        const auto files = engine.scan({}, CancelFlag());
        ASSERT_EQ(files.size(), 1u);
        ASSERT_EQ(files[0].offset, 64 * KiB);
        ASSERT_EQ(files[0].size, static_cast<std::int64_t>(jpeg.size()));
        EXPECT_TRUE(files[0].detail.ends_with(language.afterScan)) << files[0].detail;

        // The writer's own count replaces the scan's remark.
        writing = true;
        const fs::path out = dir / (language.italian ? "it" : "en");
        const auto written = engine.recover(files, out.string(), {}, CancelFlag());
        ASSERT_EQ(written.size(), 1u);
        EXPECT_TRUE(written[0].detail.ends_with(language.afterRecovery)) << written[0].detail;
        EXPECT_EQ(log.back(), language.warning);

        // The photo starts at 64 KiB, so media bytes 72 to 76 KiB are its bytes 8 to 12 KiB, and
        // 80 to 84 KiB are 16 to 20 KiB. The zeros stand in place of the lost bytes and the length
        // stays the same.
        std::vector<std::uint8_t> expected = jpeg;
        std::fill(expected.begin() + 8 * KiB, expected.begin() + 12 * KiB, 0);
        std::fill(expected.begin() + 16 * KiB, expected.begin() + 20 * KiB, 0);
        EXPECT_TRUE(testing::readFile(out / written[0].outputName) == expected);

        const std::string report = (out / "report.csv").string();
        writeReport(written, report);
        const auto text = testing::readFile(report);
        // The detail is the last column, so with one record the whole report ends with it. The
        // comma in the remark needs no quoting because the separator is a semicolon.
        EXPECT_TRUE(std::string(text.begin(), text.end()).ends_with(";" + written[0].detail + "\n"));
    }
    L10n::overrideLanguage(false);
}

TEST(Scan, CountsOfOneAreSingular) {
    L10n::overrideLanguage(false);
    std::vector<std::uint8_t> media(64 * 1024, 0);
    testing::place(media, 8192, testing::jpeg::complete(64, 48, 3000));
    EXPECT_EQ(runScan(testing::readerOver(media)).log[0],
              "Scan complete: 1 file recognized by content, 0 directory entries.");
    L10n::overrideLanguage(true);
    const auto run = runScan(testing::readerOver(media));
    // The participle changes with the count too, riconosciuti to riconosciuto, while a count of
    // zero keeps the plural.
    EXPECT_EQ(run.log[0], "Scansione completata: 1 file riconosciuto dal contenuto, 0 voci di directory.");
    EXPECT_EQ(run.progress.back().first, "1 file trovato");
    L10n::overrideLanguage(false);
}

TEST(Scan, ContentOnlyModeSkipsTheDirectoriesOfARealCard) {
    // A FAT card made by mkfs.fat and mtools names its photo; the switch leaves every file unnamed.
    if (!testing::FATCard::toolsInstalled()) GTEST_SKIP() << "mkfs.fat or mtools missing";
    L10n::overrideLanguage(false);
    testing::FATCard card;
    ASSERT_TRUE(card.format("", 4096));
    ASSERT_TRUE(card.makeFolder("DCIM"));
    ASSERT_TRUE(card.copy(testing::jpeg::complete(64, 48, 30000), "DCIM/Holiday.jpg"));
    const std::string image = card.image().string();

    // The control run: it shows that this image does yield a name from its directory, so the
    // generated name further down can only come from the switch.
    const auto named = runScan(BlockReader::openImage(image));
    ASSERT_EQ(named.files.size(), 1u);
    EXPECT_EQ(named.files[0].folder + "/" + named.files[0].outputName, "DCIM/Holiday.jpg");
    EXPECT_EQ(named.files[0].nameSource, CarvedFile::NameSource::directory);

    ::setenv("TESSORA_SOLO_CONTENUTO", "", 1);
    // The variable is in place for this one run and removed before the assertions, because an
    // ASSERT that returns early would leave it set for later tests.
    const auto run = runScan(BlockReader::openImage(image));
    ::unsetenv("TESSORA_SOLO_CONTENUTO");
    ASSERT_EQ(run.files.size(), 1u);
    EXPECT_EQ(run.files[0].outputName, "recovered_00001.jpg");
    EXPECT_EQ(run.files[0].folder, "");
    EXPECT_EQ(run.files[0].nameSource, CarvedFile::NameSource::generated);
    // The date came from the directory entry as well, so it has to be absent together with the
    // name.
    EXPECT_FALSE(run.files[0].modified.has_value());
}

// The directory pass reads the cancel flag: set from another thread once the pass has chosen the
// volume, it stops there, before the names and the files from entries.
TEST(Scan, ACancelSetDuringTheDirectoryPassStopsIt) {
    if (!testing::FATCard::toolsInstalled()) GTEST_SKIP() << "mkfs.fat or mtools missing";
    L10n::overrideLanguage(false);
    testing::FATCard card;
    ASSERT_TRUE(card.format("", 4096));
    ASSERT_TRUE(card.copy(testing::jpeg::complete(64, 48, 30000), "PHOTO.JPG"));
    const std::string note(5000, 'n');
    ASSERT_TRUE(card.copy(std::vector<std::uint8_t>(note.begin(), note.end()), "NOTES.TXT"));
    const std::string image = card.image().string();
    const std::string fromEntries = "Files recovered from the FAT directory (not recognizable by content): 1.";

    std::vector<std::string> whole;
    RecoveryEngine engine(BlockReader::openImage(image), [&whole](const std::string& line) { whole.push_back(line); });
    EXPECT_EQ(engine.scan(nullptr, CancelFlag()).size(), 2u);
    EXPECT_NE(std::find(whole.begin(), whole.end(), fromEntries), whole.end());

    CancelFlag cancel;
    std::vector<std::string> log;
    RecoveryEngine stopped(BlockReader::openImage(image), [&](const std::string& line) {
        log.push_back(line);
        if (line.starts_with("FAT volume rebuilt")) std::thread([&cancel] { cancel.cancel(); }).join();
    });
    try {
        stopped.scan(nullptr, cancel);
        ADD_FAILURE() << "the scan ran through a cancel";
    } catch (const RecoveryError& error) {
        EXPECT_TRUE(error.isCancelled());
    }
    ASSERT_FALSE(log.empty());
    EXPECT_TRUE(log.back().starts_with("FAT volume rebuilt")) << log.back();
}

TEST(Scan, ReportFileNameFollowsTheLanguage) {
    // The name is chosen at the time of the call, so no engine has to be made again after a change
    // of language.
    L10n::overrideLanguage(true);
    EXPECT_EQ(RecoveryEngine::reportFileName(), "rapporto-recupero.csv");
    L10n::overrideLanguage(false);
    EXPECT_EQ(RecoveryEngine::reportFileName(), "recovery-report.csv");
}

}  // namespace
}  // namespace tessora
