/*
 * Checks the semicolon-separated report of recovered records: the exact text from reportText, and
 * which file writeReport creates or refuses to create. Most tests take the record from
 * `canonPhoto`, change a few fields and compare the result with a header constant plus a
 * hand-written row. Header and labels follow the language override, so the ReportTest fixture puts
 * English in force before and after each test. The quoting tests also read the text back with
 * `parseReport`, and the file tests work in a temporary folder of their own.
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

#include "core/errors.h"
#include "core/l10n.h"
#include "core/records.h"
#include "engine/recovery_engine.h"
#include "engine/report.h"
#include "support/records.h"
#include "support/test_files.h"

namespace tessora {
namespace {

namespace fs = std::filesystem;

// Both headers name nine columns in the same order. Only the words are translated; the separator
// and the column order do not depend on the language.
const std::string kEnglishHeader =
    "folder;name;type;size_bytes;offset_bytes;fragments;name_source;original_date;details\n";
const std::string kItalianHeader =
    "cartella;nome;tipo;dimensione_byte;posizione_byte;frammenti;origine_nome;data_originale;dettagli\n";

/// A date from local-time components, as a camera's clock would have written it.
Date localDate(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0, so May 2023 is stored as 123 and 4.
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // A negative value lets mktime work out whether daylight saving applies on that day. With 0, a
    // date in May would come out an hour off in zones that observe it.
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

CarvedFile canonPhoto() {
    CarvedFile file = testing::carvedFile(1048576, 65536, "jpg", "JPEG photo");
    file.outputName = "IMG_0001.JPG";
    file.folder = "DCIM/100CANON";
    file.nameSource = CarvedFile::NameSource::directory;
    // Built from local time and printed in local time, so the expected row reads 10:20:30 whatever
    // zone the machine is set to.
    file.modified = localDate(2023, 5, 1, 10, 20, 30);
    file.detail = dimensionsText(4032, 3024);
    return file;
}

// The row for `canonPhoto` in English. A name taken from the directory is labelled "original", and
// a record stored in one piece counts as one fragment.
const std::string kCanonLine =
    "DCIM/100CANON;IMG_0001.JPG;JPEG photo;65536;1048576;1;original;2023-05-01 10:20:30;4032\u00D73024\n";

/// Sets TZ for the test's lifetime and puts the previous value back.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        // The value is copied at once, because the pointer from getenv may no longer hold once
        // setenv has changed the variable. The optional stays empty when TZ was not set at all,
        // which is not the same as being set to nothing.
        if (const char* old = std::getenv("TZ")) previous_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // Runs also when an assertion leaves the test early. A variable that did not exist before is
    // removed instead of being set, and tzset makes the C library take up the change.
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

class ReportTest : public ::testing::Test {
protected:
    void SetUp() override { L10n::overrideLanguage(false); }
    // Covers the tests that end or stop early while Italian is on.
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

TEST_F(ReportTest, HeaderAndNameSourceLabelsInBothLanguages) {
    struct Case {
        bool italian;
        std::string header, typeLabel, generated, inferred, original;
    };
    const Case cases[] = {
        {false, kEnglishHeader, "JPEG photo", "generated", "inferred", "original"},
        {true, kItalianHeader, "Foto JPEG", "generato", "dedotto", "originale"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.italian ? "Italian" : "English");
        L10n::overrideLanguage(c.italian);
        CarvedFile generated = canonPhoto();
        generated.nameSource = CarvedFile::NameSource::generated;
        // The type label is data carried by the record and is printed as it stands, so the test
        // has to supply the translated word itself. It is set before the two copies below are
        // made, so they carry it too.
        generated.typeLabel = c.typeLabel;
        CarvedFile inferred = generated;
        inferred.nameSource = CarvedFile::NameSource::inferred;
        CarvedFile original = generated;
        original.nameSource = CarvedFile::NameSource::directory;

        const std::string prefix = "DCIM/100CANON;IMG_0001.JPG;" + c.typeLabel + ";65536;1048576;1;";
        const std::string suffix = ";2023-05-01 10:20:30;4032\u00D73024\n";
        // The three rows differ only in the seventh column, so prefix and suffix can be shared.
        EXPECT_EQ(reportText({generated, inferred, original}), c.header + prefix + c.generated + suffix + prefix +
                                                                   c.inferred + suffix + prefix + c.original + suffix);
    }
}

TEST_F(ReportTest, DatesAreShownInTheLocalTimeZone) {
    // POSIX counts offsets west of UTC as positive, hence the minus sign for a zone to the east.
    // The zone has to be in force before `canonPhoto` is called, because mktime and the report
    // must use the same one.
    ScopedTimeZone zone("XYZ-5:30");  // five and a half hours east of UTC, no daylight saving
    EXPECT_EQ(reportText({canonPhoto()}), kEnglishHeader + kCanonLine);

    CarvedFile utc = canonPhoto();
    utc.modified = std::chrono::system_clock::from_time_t(1682936430);  // 2023-05-01 10:20:30 UTC
    const std::string text = reportText({utc});
    // This date is a fixed instant and not a local one, so the zone shows: 10:20:30 UTC plus 5:30
    // is 15:50:30.
    EXPECT_NE(text.find(";original;2023-05-01 15:50:30;"), std::string::npos) << text;
}

/// The records of a report read back as a spreadsheet does: ";" separates, quoted fields may hold
/// separators, doubled quotes and line breaks.
std::vector<std::vector<std::string>> parseReport(const std::string& text) {
    // Starts with one row holding one empty field. A semicolon opens the next field and a line
    // feed the next row, so there is always a current field to append to.
    std::vector<std::vector<std::string>> rows(1, std::vector<std::string>(1));
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            // The doubled quote has to be tested before the closing one, as both begin with the
            // same character. The text "a""b" in quotes yields a"b: the first of the pair is kept
            // and the second skipped.
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                rows.back().back() += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                rows.back().back() += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ';') {
            rows.back().emplace_back();
        } else if (c == '\n') {
            rows.emplace_back(1);
        } else {
            rows.back().back() += c;
        }
    }
    // The line feed of the last line has already opened another row, which still holds its single
    // empty field and is no record. A text of one line thus gives one row.
    if (rows.back() == std::vector<std::string>(1)) rows.pop_back();
    return rows;
}

struct QuotingCase {
    const char* title;
    std::string folder, name, type, detail;
    std::string line;  // expected line, without its line feed
};

// Joins the language reset of ReportTest with the table of cases.
class ReportQuotingTest : public ReportTest, public ::testing::WithParamInterface<QuotingCase> {};

TEST_P(ReportQuotingTest, EveryRowKeepsItsNineFields) {
    const QuotingCase& c = GetParam();
    CarvedFile file = canonPhoto();
    file.folder = c.folder;
    file.outputName = c.name;
    file.typeLabel = c.type;
    file.detail = c.detail;
    const std::string text = reportText({file});
    EXPECT_EQ(text, kEnglishHeader + c.line + "\n");

    const auto rows = parseReport(text);
    // The header and one record, even for the case whose fields hold line breaks: those lie inside
    // quotes and must not start a row.
    ASSERT_EQ(rows.size(), 2u);
    ASSERT_EQ(rows[1].size(), 9u);
    // Name and type have to come back unchanged. Folder and detail are not compared, because
    // semicolons in them are turned into commas on purpose.
    EXPECT_EQ(rows[1][1], c.name);
    EXPECT_EQ(rows[1][2], c.type);
}

// A semicolon is quoted in a name or type but replaced by a comma in a folder or detail. In the
// last case the detail a "b"; c first gets its comma, and its quotes then force quoting with each
// of them doubled. The titles become test names, so they hold only letters.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReportQuotingTest,
    ::testing::Values(
        QuotingCase{"PlainFieldsUnquoted", "DCIM", "a b.jpg", "JPEG photo", "d",
                    "DCIM;a b.jpg;JPEG photo;65536;1048576;1;original;2023-05-01 10:20:30;d"},
        QuotingCase{"SemicolonInName", "", "a;b.jpg", "JPEG photo", "",
                    ";\"a;b.jpg\";JPEG photo;65536;1048576;1;original;2023-05-01 10:20:30;"},
        QuotingCase{"QuoteInNameDoubled", "", "say \"hi\".jpg", "JPEG photo", "",
                    ";\"say \"\"hi\"\".jpg\";JPEG photo;65536;1048576;1;original;2023-05-01 10:20:30;"},
        QuotingCase{"LineBreaksInFolderNameAndDetail", "a\nb", "x\r\ny.jpg", "JPEG photo", "one\ntwo",
                    "\"a\nb\";\"x\r\ny.jpg\";JPEG photo;65536;1048576;1;original;2023-05-01 10:20:30;\"one\ntwo\""},
        QuotingCase{"SemicolonsInFolderAndDetailBecomeCommas", "A;B/C;D", "IMG_0001.JPG", "T L \u00E8", "x;y \u00B7 z",
                    "A,B/C,D;IMG_0001.JPG;T L \u00E8;65536;1048576;1;original;2023-05-01 10:20:30;x,y \u00B7 z"},
        QuotingCase{"SemicolonInTypeLabel", "", "n.jpg", "T;L", "",
                    ";n.jpg;\"T;L\";65536;1048576;1;original;2023-05-01 10:20:30;"},
        QuotingCase{"QuoteInFolderAndDetail", "\"q\"", "n.jpg", "JPEG photo", "a \"b\"; c",
                    "\"\"\"q\"\"\";n.jpg;JPEG photo;65536;1048576;1;original;2023-05-01 10:20:30;\"a \"\"b\"\", c\""}),
    [](const ::testing::TestParamInfo<QuotingCase>& info) { return std::string(info.param.title); });

TEST_F(ReportTest, FragmentsCountExtentsAndTheDateMayBeMissing) {
    CarvedFile fragmented = canonPhoto();
    fragmented.size = 4496;
    // Three pieces of 100, 300 and 4,096 bytes make up the size of 4,496. The offset column shows
    // where the file begins, 1,048,576, although the second piece lies lower on the media.
    fragmented.extents = std::vector<Extent>{{1048576, 100}, {2000, 300}, {50000, 4096}};
    fragmented.modified.reset();
    fragmented.detail.clear();
    fragmented.folder.clear();
    // Empty folder, date and detail still keep their separators, so the row has nine fields like
    // the others.
    EXPECT_EQ(reportText({fragmented}), kEnglishHeader + ";IMG_0001.JPG;JPEG photo;4496;1048576;3;original;;\n");
}

TEST_F(ReportTest, EveryLineEndsWithALineFeed) {
    CarvedFile second = canonPhoto();
    second.detail.clear();
    const std::string text = reportText({canonPhoto(), second, canonPhoto()});
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    // One header and three records. The count works because none of these fields holds a line
    // break of its own.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
    EXPECT_EQ(text.find('\r'), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// writeReport

class WriteReportTest : public ReportTest {
protected:
    // Read in binary mode so that the comparison sees the bytes as they were written.
    static std::string textOf(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // A set makes the comparison independent of the order in which the directory is listed.
    // Subfolders are named but not entered, and a leftover temporary file would show up here.
    std::set<std::string> namesInDir() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_)) names.insert(entry.path().filename().string());
        return names;
    }

    const testing::TempDir temp_{"report-test"};
    // Members are initialised in the order they are declared, so `temp_` has to stand above this
    // line.
    const fs::path dir_ = temp_.path();
};

TEST_F(WriteReportTest, WritesTheReportText) {
    const fs::path path = dir_ / "recovery-report.csv";
    EXPECT_EQ(writeReport({canonPhoto()}, path.string()), path.string());
    EXPECT_EQ(textOf(path), kEnglishHeader + kCanonLine);
    EXPECT_EQ(namesInDir(), std::set<std::string>{"recovery-report.csv"});
}

TEST_F(WriteReportTest, NeverReplacesAnExistingFile) {
    // A recovered photo of that name, then the report of an earlier run under the first variant.
    const fs::path path = dir_ / "recovery-report.csv";
    // The stream is a temporary that closes at the end of the statement, so the content is on disk
    // before writeReport looks at the folder.
    std::ofstream(path, std::ios::binary) << "a photo from the card";
    std::ofstream(dir_ / "recovery-report_2.csv", std::ios::binary) << "earlier report\n";

    // Numbering starts at 2 and takes the first free name: 2 exists, so this report gets 3 and the
    // next one 4. The returned path is the only way for a caller to learn which name was used.
    EXPECT_EQ(writeReport({}, path.string()), (dir_ / "recovery-report_3.csv").string());
    EXPECT_EQ(writeReport({canonPhoto()}, path.string()), (dir_ / "recovery-report_4.csv").string());

    EXPECT_EQ(textOf(path), "a photo from the card");
    EXPECT_EQ(textOf(dir_ / "recovery-report_2.csv"), "earlier report\n");
    EXPECT_EQ(textOf(dir_ / "recovery-report_3.csv"), kEnglishHeader);
    EXPECT_EQ(textOf(dir_ / "recovery-report_4.csv"), kEnglishHeader + kCanonLine);
    EXPECT_EQ(namesInDir(), (std::set<std::string>{"recovery-report.csv", "recovery-report_2.csv",
                                                   "recovery-report_3.csv", "recovery-report_4.csv"}));
}

TEST_F(WriteReportTest, AReportThatCannotBeWrittenRaisesAndLeavesNothing) {
    const fs::path missing = dir_ / "missing" / "recovery-report.csv";
    // Makes a folder that itself bears the name of the report, which is taken just as it would be
    // by a file.
    fs::create_directories(dir_ / "folder-in-the-way" / "recovery-report.csv");
    const fs::path blocked = dir_ / "folder-in-the-way" / "recovery-report.csv";
    try {
        writeReport({canonPhoto()}, missing.string());
        // ADD_FAILURE notes the failure and carries on, so the checks on the blocked name below
        // still run.
        ADD_FAILURE() << "no error for a missing folder";
    } catch (const RecoveryError& error) {
        EXPECT_EQ(error.description(), "Cannot write the report " + missing.string() + ": No such file or directory");
    }
    // A folder holding the report's name: the report takes the next name, it does not vanish.
    EXPECT_EQ(writeReport({canonPhoto()}, blocked.string()),
              (dir_ / "folder-in-the-way" / "recovery-report_2.csv").string());
    // The failed attempt must not have created the folder it was missing.
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
    EXPECT_EQ(namesInDir(), std::set<std::string>{"folder-in-the-way"});
}

}  // namespace
}  // namespace tessora
