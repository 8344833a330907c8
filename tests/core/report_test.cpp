/*
 * Checks the recovery report, a semicolon-separated table with a header and one line per carved
 * file, first as text and then as a file on disk. Most tests copy one sample record, change a few
 * fields and compare the text in full or in part. Language and time zone are process-wide and both
 * affect the text, so a fixture resets the first and a scoped guard restores the second. The file
 * tests also list the folder, to show that writing leaves nothing extra behind.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/l10n.h"
#include "core/records.h"
#include "core/recovery_engine.h"
#include "support/test_files.h"

namespace tessora {
namespace {

namespace fs = std::filesystem;

const std::string kEnglishHeader =
    "folder;name;type;size_bytes;offset_bytes;fragments;name_source;original_date;details\n";
const std::string kItalianHeader =
    "cartella;nome;tipo;dimensione_byte;posizione_byte;frammenti;origine_nome;data_originale;dettagli\n";

/// A date from local-time components, as a camera's clock would have written it.
Date localDate(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // Leaves daylight saving for mktime() to decide, so the clock time asked for is the one that
    // comes back when the date is shown in the same zone.
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// The common starting record. kCanonLine is its expected line in English, so the two must change
// together.
CarvedFile canonPhoto() {
    CarvedFile file;
    file.offset = 1048576;
    file.size = 65536;
    file.ext = "jpg";
    file.typeLabel = "JPEG photo";
    file.outputName = "IMG_0001.JPG";
    file.folder = "DCIM/100CANON";
    file.nameSource = CarvedFile::NameSource::directory;
    file.modified = localDate(2023, 5, 1, 10, 20, 30);
    file.detail = dimensionsText(4032, 3024);
    return file;
}

// The 1 after the offset is the fragment count: the record has no extents and counts as one piece.
const std::string kCanonLine = "DCIM/100CANON;IMG_0001.JPG;JPEG photo;65536;1048576;1;original;2023-05-01 10:20:30;4032\u00D73024\n";

/// Sets TZ for the test's lifetime and puts the previous value back.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        // Copied before setenv() can invalidate the pointer. If TZ was not set, previous_ stays
        // empty and the destructor removes the variable instead of leaving it blank.
        if (const char* old = std::getenv("TZ")) previous_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ScopedTimeZone() {
        if (previous_)
            ::setenv("TZ", previous_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> previous_;
};

// Resets the language on both sides of each test, so one that switches to Italian cannot affect
// the next, even if an assertion ends it early.
class ReportTest : public ::testing::Test {
protected:
    void SetUp() override { L10n::overrideLanguage(false); }
    void TearDown() override { L10n::overrideLanguage(false); }
};

TEST_F(ReportTest, EnglishHeaderAndOneLinePerRecord) {
    EXPECT_EQ(reportText({canonPhoto()}), kEnglishHeader + kCanonLine);
}

TEST_F(ReportTest, EmptyListGivesTheHeaderOnly) {
    EXPECT_EQ(reportText({}), kEnglishHeader);
    L10n::overrideLanguage(true);
    EXPECT_EQ(reportText({}), kItalianHeader);
}

TEST_F(ReportTest, ItalianHeaderAndNameSourceLabels) {
    L10n::overrideLanguage(true);
    CarvedFile generated = canonPhoto();
    generated.nameSource = CarvedFile::NameSource::generated;
    generated.typeLabel = "Foto JPEG";
    // Copied from the first record so that the three lines differ only in the name source column.
    CarvedFile inferred = generated;
    inferred.nameSource = CarvedFile::NameSource::inferred;
    CarvedFile original = generated;
    original.nameSource = CarvedFile::NameSource::directory;

    const std::string prefix = "DCIM/100CANON;IMG_0001.JPG;Foto JPEG;65536;1048576;1;";
    const std::string suffix = ";2023-05-01 10:20:30;4032\u00D73024\n";
    EXPECT_EQ(reportText({generated, inferred, original}),
              kItalianHeader + prefix + "generato" + suffix + prefix + "dedotto" + suffix + prefix + "originale" + suffix);
}

TEST_F(ReportTest, EnglishNameSourceLabels) {
    CarvedFile generated = canonPhoto();
    generated.nameSource = CarvedFile::NameSource::generated;
    CarvedFile inferred = canonPhoto();
    inferred.nameSource = CarvedFile::NameSource::inferred;
    const std::string text = reportText({generated, inferred});
    EXPECT_NE(text.find(";1;generated;2023-05-01 10:20:30;"), std::string::npos) << text;
    EXPECT_NE(text.find(";1;inferred;2023-05-01 10:20:30;"), std::string::npos) << text;
}

TEST_F(ReportTest, DatesAreShownInTheLocalTimeZone) {
    // In this POSIX form the offset counts westwards, so the minus sign means east.
    ScopedTimeZone zone("XYZ-5:30");  // five and a half hours east of UTC, no daylight saving
    // The sample's date is built after the zone is set, so its local time is read and printed in
    // the same zone and the line stays the same.
    EXPECT_EQ(reportText({canonPhoto()}), kEnglishHeader + kCanonLine);

    CarvedFile utc = canonPhoto();
    // A fixed instant, unlike the sample's date, so the zone shows: 10:20:30 plus 5:30 gives
    // 15:50:30.
    utc.modified = std::chrono::system_clock::from_time_t(1682936430);  // 2023-05-01 10:20:30 UTC
    const std::string text = reportText({utc});
    EXPECT_NE(text.find(";original;2023-05-01 15:50:30;"), std::string::npos) << text;
}

TEST_F(ReportTest, SemicolonsInFolderAndDetailBecomeCommasNamesStayAsTheyAre) {
    CarvedFile file = canonPhoto();
    file.folder = "A;B/C;D";
    file.detail = "x;y \u00B7 z";
    // Name and type label keep their semicolons, so such a line has more separators than the
    // header; splitting on semicolons alone does not give back the columns.
    file.outputName = "a;b.jpg";
    file.typeLabel = "T;L \u00E8";
    EXPECT_EQ(reportText({file}),
              kEnglishHeader + "A,B/C,D;a;b.jpg;T;L \u00E8;65536;1048576;1;original;2023-05-01 10:20:30;x,y \u00B7 z\n");
}

TEST_F(ReportTest, FragmentsCountExtentsAndTheDateMayBeMissing) {
    CarvedFile fragmented = canonPhoto();
    fragmented.size = 4496;
    // Three extents of 100 + 300 + 4096 bytes make up the size of 4496 and give 3 in the fragments
    // column.
    fragmented.extents = std::vector<Extent>{{1048576, 100}, {2000, 300}, {50000, 4096}};
    fragmented.modified.reset();
    fragmented.detail.clear();
    fragmented.folder.clear();
    // Missing values leave their columns empty but keep the separators: the line opens with one
    // for the folder and ends with two around the absent date.
    EXPECT_EQ(reportText({fragmented}), kEnglishHeader + ";IMG_0001.JPG;JPEG photo;4496;1048576;3;original;;\n");
}

TEST_F(ReportTest, EveryLineEndsWithALineFeed) {
    CarvedFile second = canonPhoto();
    second.detail.clear();
    const std::string text = reportText({canonPhoto(), second, canonPhoto()});
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    // One header and three records. The second record has an empty last column, and its line must
    // still end with a line feed.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
    EXPECT_EQ(text.find('\r'), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// writeReport

class WriteReportTest : public ReportTest {
protected:
    static std::string textOf(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::set<std::string> namesInDir() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_)) names.insert(entry.path().filename().string());
        return names;
    }

    const testing::TempDir temp_{"report-test"};
    // Initialised from temp_, so it has to be declared after it.
    const fs::path dir_ = temp_.path();
};

TEST_F(WriteReportTest, WritesTheReportText) {
    const fs::path path = dir_ / "recovery-report.csv";
    writeReport({canonPhoto()}, path.string());
    EXPECT_EQ(textOf(path), kEnglishHeader + kCanonLine);
    // The report must be the only entry: a temporary file left behind by the writing would show up
    // here.
    EXPECT_EQ(namesInDir(), std::set<std::string>{"recovery-report.csv"});
}

TEST_F(WriteReportTest, ReplacesAnExistingReportInOneStep) {
    const fs::path path = dir_ / "recovery-report.csv";
    // The stream is a temporary object, destroyed at the end of this statement, so the old text is
    // flushed and closed before the file is opened below.
    std::ofstream(path, std::ios::binary) << "old report, longer than the header of the new one....................\n"
                                             "second line\n";
    // A reader that has the old report open keeps seeing it whole: the new one is a different file
    // put in its place, not the old one rewritten.
    const int before = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(before, 0);

    // An empty list gives a report shorter than the old one, so old bytes left after the new text
    // would be noticed.
    writeReport({}, path.string());

    EXPECT_EQ(textOf(path), kEnglishHeader);
    char buffer[256] = {};
    // Reads through the descriptor opened earlier, which still refers to the old file after its
    // name has passed to the new one. The buffer is larger than the old text, so one read can
    // return it all.
    const ssize_t got = ::pread(before, buffer, sizeof buffer, 0);
    ::close(before);
    // pread() returns -1 on failure; that becomes an empty string and fails the comparison.
    EXPECT_EQ(std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0),
              "old report, longer than the header of the new one....................\nsecond line\n");
    EXPECT_EQ(namesInDir(), std::set<std::string>{"recovery-report.csv"});
}

TEST_F(WriteReportTest, AMissingFolderIsIgnoredSilently) {
    const fs::path path = dir_ / "missing" / "recovery-report.csv";
    // The caller gets no exception when the report cannot be written, and the missing folder is
    // not created for it.
    EXPECT_NO_THROW(writeReport({canonPhoto()}, path.string()));
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
    EXPECT_TRUE(namesInDir().empty());
}

}  // namespace
}  // namespace tessora
