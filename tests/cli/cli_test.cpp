/*
 * Runs the command line tool in-process on small image files in temporary folders and compares its
 * status, its printed lines and the files it leaves. Status 0 is a finished run, 1 an error told
 * in one line, 2 a usage error. The helpers that parse numbers, print copy progress and format the
 * summary and listing are also called directly. The output language is shared by the whole
 * process: the fixture sets English before each test, and a test that wants Italian switches after
 * that.
 */
#include "cli/cli.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/l10n.h"
#include "support/jpeg_builder.h"
#include "support/memory_media.h"
#include "support/test_files.h"

namespace tessora::cli {
namespace {

namespace fs = std::filesystem;

// A final newline adds no empty element, so back() is the last line printed. Empty text gives an
// empty vector, on which back() must not be called.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// A file that cannot be opened reads as an empty string, so a missing report shows up as a failed
// comparison and not as an exception.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

/// An image file with `count` small JPEGs, 64 KiB apart.
fs::path imageWithJPEGs(const fs::path& folder, int count) {
    // One 64 KiB block more than there are photos, so the last photo has room to end. With a count
    // of 2 the image is 196608 bytes, with photos at 4096 and 69632. The widths 100, 101 and so on
    // tell the photos apart.
    std::vector<std::uint8_t> media(static_cast<std::size_t>(count + 1) * 65536, 0);
    for (int i = 0; i < count; ++i)
        testing::place(media, 4096 + i * 65536, testing::jpeg::complete(std::uint16_t(100 + i), 50, 2000));
    const fs::path path = folder / "card.img";
    // The stream is a temporary that closes at the end of this statement, so the bytes are in the
    // file before the path is handed to a run.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(media.data()), std::streamsize(media.size()));
    return path;
}

class CommandLine : public ::testing::Test {
protected:
    // Without this reset, a test that ends in Italian would change the text expected by the next
    // one in the same process.
    void SetUp() override { L10n::overrideLanguage(false); }
};

TEST_F(CommandLine, CountsAndSizes) {
    // The whole text has to be the number: one sign is accepted, but a space, a second sign or a
    // trailing letter is not. The twenty nines exceed the 64-bit range and give no value instead
    // of a clipped one.
    const std::pair<const char*, std::optional<std::int64_t>> counts[] = {
        {"2", 2},
        {"+7", 7},
        {"-3", -3},
        {"0", 0},
        {"", std::nullopt},
        {"2x", std::nullopt},
        {"x", std::nullopt},
        {" 2", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"+-1", std::nullopt},
    };
    for (const auto& [text, want] : counts) EXPECT_EQ(parseCount(text), want) << text;

    // Suffixes are powers of 1024 and may be lower case; signs and fractions are refused. In the
    // last case the digits alone fit in 64 bits, but multiplied by 2^30 they come to about
    // 1.07e22, so the overflow check has to cover the product too.
    const std::pair<const char*, std::optional<std::int64_t>> sizes[] = {
        {"0", 0},
        {"1500", 1500},
        {"200K", 200 * 1024},
        {"2m", 2 * 1024 * 1024},
        {"3G", 3LL << 30},
        {"", std::nullopt},
        {"K", std::nullopt},
        {"-1", std::nullopt},
        {"+5", std::nullopt},
        {"1.5M", std::nullopt},
        {"2T", std::nullopt},
        {"9999999999999G", std::nullopt},
    };
    for (const auto& [text, want] : sizes) EXPECT_EQ(parseSize(text), want) << text;
}

TEST_F(CommandLine, UsageAndErrorLinesInBothLanguages) {
    std::ostringstream out;
    EXPECT_EQ(run({"tessora", "--cli"}, out), 2);
    EXPECT_EQ(out.str(), "usage: Tessora --cli --image <file> [--out <dir>] [--max-files N] [--previews <dir>]\n");
    // The stream gathers the text of every run, so it is emptied before each run whose exact
    // output is compared.
    out.str("");
    EXPECT_EQ(run({"tessora", "--cli", "--image"}, out), 2);

    const testing::TempDir temp("tessora-cli");
    const fs::path empty = temp.path() / "x.img";
    std::ofstream(empty).close();
    out.str("");
    EXPECT_EQ(run({"tessora", "--cli", "--image", empty.string()}, out), 1);
    EXPECT_EQ(out.str(), "Error: The file x.img is empty or unreadable.\n");
    out.str("");
    EXPECT_EQ(run({"tessora", "--cli", "--image", (temp.path() / "nope.img").string()}, out), 1);
    EXPECT_EQ(out.str(), "Error: Cannot open nope.img: No such file or directory\n");

    L10n::overrideLanguage(true);
    out.str("");
    EXPECT_EQ(run({"tessora", "--cli"}, out), 2);
    EXPECT_EQ(out.str(), "uso: Tessora --cli --image <file> [--out <dir>] [--max-files N] [--previews <dir>]\n");
    out.str("");
    EXPECT_EQ(run({"tessora", "--cli", "--image", empty.string()}, out), 1);
    EXPECT_EQ(out.str(), "Errore: Il file x.img è vuoto o non leggibile.\n");
}

TEST_F(CommandLine, EmptyImageOrDestinationIsAUsageError) {
    const testing::TempDir temp("tessora-cli");
    const fs::path image = temp.path() / "card.img";
    // A readable image of zeros, so that status 2 in the third case can only come from the empty
    // destination.
    std::ofstream(image, std::ios::binary) << std::string(8192, '\0');
    const std::vector<std::string> cases[] = {
        {"tessora", "--cli", "--image", ""},
        {"tessora", "--cli", "--image", "", "--out", (temp.path() / "out").string()},
        {"tessora", "--cli", "--image", image.string(), "--out", ""},
    };
    for (const auto& args : cases) {
        std::ostringstream out;
        EXPECT_EQ(run(args, out), 2) << args.size();
        EXPECT_EQ(out.str(), usageLine() + "\n");
    }
    // A usage error must leave nothing on disk, neither the folder named in the second case nor a
    // report beside the image.
    EXPECT_FALSE(fs::exists(temp.path() / "out"));
    EXPECT_FALSE(fs::exists(temp.path() / "recovery-report.csv"));
}

TEST_F(CommandLine, AnUnusableDestinationIsReportedBeforeTheScan) {
    const testing::TempDir temp("tessora-cli");
    const fs::path image = imageWithJPEGs(temp.path(), 1);
    const fs::path file = temp.path() / "file";
    std::ofstream(file) << "x";
    // The first destination is a regular file itself; the second passes through that file, so
    // creating the folder fails with the system's own reason.
    const std::pair<std::string, std::string> cases[] = {
        {file.string(), "Error: " + file.string() + " is not a folder."},
        {(file / "out").string(), "Error: Cannot create the folder " + (file / "out").string() + ": Not a directory"},
    };
    for (const auto& [destination, want] : cases) {
        std::ostringstream out;
        EXPECT_EQ(run({"tessora", "--cli", "--image", image.string(), "--out", destination}, out), 1);
        EXPECT_EQ(out.str(), want + "\n");  // no scan line, no listing: nothing was scanned
    }
    L10n::overrideLanguage(true);
    std::ostringstream out;
    EXPECT_EQ(run({"tessora", "--cli", "--image", image.string(), "--out", file.string()}, out), 1);
    EXPECT_EQ(out.str(), "Errore: " + file.string() + " non \u00E8 una cartella.\n");
}

TEST_F(CommandLine, AMissingDestinationIsCreatedAndAReadOnlyOneRefused) {
    const testing::TempDir temp("tessora-cli");
    const fs::path created = temp.path() / "a" / "b";
    // The check does more than look: it creates the missing folder with its parents, and gives
    // nothing back when the folder can be used.
    EXPECT_EQ(destinationProblem(created.string()), std::nullopt);
    EXPECT_TRUE(fs::is_directory(created));
    EXPECT_TRUE(fs::is_empty(created));  // the write test leaves nothing behind

    if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not stop the superuser";
    const fs::path locked = temp.path() / "locked";
    fs::create_directory(locked);
    // The folder can still be listed and entered, so only the attempt to create a file in it shows
    // that it is unusable.
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(destinationProblem(locked.string()),
              "Cannot write to the folder " + locked.string() + ": Permission denied");
    fs::permissions(locked, fs::perms::owner_all);
}

TEST_F(CommandLine, ImagingPrinterPrintsEveryFivePointsAndTheEnd) {
    // Percents are cut, not rounded, and a line needs five points more than the last one printed.
    // 0.0501 gives 5 and prints, 0.09 gives 9 and does not, 0.129 gives 12 and prints. 0.52 is too
    // close to 50, while 1.0 prints just one point after 99.
    const std::pair<const char*, double> calls[] = {
        {"a", 0.01}, {"b", 0.049}, {"c", 0.0501},           {"d", 0.09}, {"e", 0.129}, {"f", 0.5},
        {"g", 0.52}, {"h", 0.99},  {"Image complete", 1.0},
    };
    std::ostringstream out;
    ImagingPrinter printer(out);
    for (const auto& [text, fraction] : calls) printer(text, fraction);
    EXPECT_EQ(lines(out.str()), (std::vector<std::string>{"[copy] 5% c", "[copy] 12% e", "[copy] 50% f", "[copy] 99% h",
                                                          "[copy] 100% Image complete"}));

    // Completion is printed even right after another line; the Italian tag.
    L10n::overrideLanguage(true);
    out.str("");
    // The last percent printed is kept in the printer, so each sequence starts with a new one; 98%
    // prints here because it is the first call.
    ImagingPrinter italian(out);
    italian("x", 0.98);
    italian("Immagine completata", 1.0);
    EXPECT_EQ(lines(out.str()), (std::vector<std::string>{"[copia] 98% x", "[copia] 100% Immagine completata"}));

    // Fractions of whole percents that binary floating point holds just below them keep their percent.
    L10n::overrideLanguage(false);
    out.str("");
    ImagingPrinter exact(out);
    // 0.29 * 100 is 28.999999999999996 in a double, so plain truncation would print 28, and
    // likewise 56 for 0.57. The 58 prints nothing, being one point after 57.
    for (const int bytes : {29, 57, 58}) exact("y", bytes / 100.0);
    EXPECT_EQ(lines(out.str()), (std::vector<std::string>{"[copy] 29% y", "[copy] 57% y"}));
}

TEST_F(CommandLine, SummaryGroupsByLabelInOrder) {
    auto file = [](const char* label, std::int64_t size) {
        CarvedFile f;
        f.typeLabel = label;
        f.size = size;
        return f;
    };
    // The groups come out sorted by label, not in the order of the files. The two PNG sizes add up
    // to 3000 bytes, shown as 3 KB: sizes are printed in units of 1000, unlike the 1024 of
    // parseSize.
    const std::vector<CarvedFile> files = {file("PNG image", 1500), file("JPEG photo", 1000), file("PNG image", 1500),
                                           file("Audio MP3", 2'500'000)};
    EXPECT_EQ(summaryLines(files), (std::vector<std::string>{"Audio MP3: 1 file, 2.5 MB", "JPEG photo: 1 file, 1 KB",
                                                             "PNG image: 2 files, 3 KB"}));
    L10n::overrideLanguage(true);
    EXPECT_EQ(summaryLines(files)[2], "PNG image: 2 file, 3 KB");
}

TEST_F(CommandLine, ListingLineFields) {
    CarvedFile f;
    f.offset = 4096;
    f.size = 1234;
    f.outputName = "recovered_00001.jpg";
    // Fields are separated by tabs, and an empty detail still leaves its tab, so a line has six
    // fields either way. A folder, when there is one, is joined to the name with a slash.
    EXPECT_EQ(listingLine(f), "recovered_00001.jpg\t1234\t@4096\tgenerated\t-\t");
    f.folder = "DCIM/100CANON";
    f.nameSource = CarvedFile::NameSource::directory;
    f.detail = "640\u00D7480";
    EXPECT_EQ(listingLine(f), "DCIM/100CANON/recovered_00001.jpg\t1234\t@4096\toriginal\t-\t640\u00D7480");
}

TEST_F(CommandLine, MaxFilesLimitsWhatIsWrittenAndReported) {
    const testing::TempDir temp("tessora-cli");
    const fs::path image = imageWithJPEGs(temp.path(), 5);
    const std::string out = (temp.path() / "out").string();
    std::ostringstream text;
    // An assertion that stops the test, since the lines below read files and printed lines that
    // exist only after a finished run.
    ASSERT_EQ(run({"tessora", "--cli", "--image", image.string(), "--out", out, "--max-files", "2"}, text), 0);
    const auto printed = lines(text.str());
    EXPECT_EQ(printed.back(), "Extracted 2 files to " + out);
    EXPECT_TRUE(fs::exists(fs::path(out) / "recovered_00002.jpg"));
    EXPECT_FALSE(fs::exists(fs::path(out) / "recovered_00003.jpg"));
    EXPECT_EQ(lines(readFile(fs::path(out) / "recovery-report.csv")).size(), 3u);  // header and two rows
    // The listing still shows all five files.
    EXPECT_EQ(
        std::count_if(printed.begin(), printed.end(), [](const std::string& l) { return l.starts_with("recovered_"); }),
        5);
}

// The run names each file as it is created and says when it is complete: what a second interrupt removes
// is the file being written, under the name it really has (a numbered one when the first is taken).
TEST_F(CommandLine, EachFileBeingWrittenIsNamedUntilItIsComplete) {
    const testing::TempDir temp("tessora-cli");
    const fs::path image = imageWithJPEGs(temp.path(), 2);
    const std::string out = (temp.path() / "out").string();
    fs::create_directories(out);
    // Takes the name the first photo would get, so that file must become recovered_00001_2.jpg.
    // The second photo keeps its own number.
    std::ofstream(fs::path(out) / "recovered_00001.jpg") << "an earlier file";
    std::vector<std::string> events;
    RunControls controls;
    controls.fileBegins = [&events](const std::string& path) {
        // Existence is tested inside the callback, at the moment of the call, so a name announced
        // before its file is created would show as "(missing)" in the events.
        events.push_back("begins " + path + (fs::exists(path) ? "" : " (missing)"));
    };
    controls.fileEnds = [&events] { events.push_back("ends"); };
    std::ostringstream text;
    ASSERT_EQ(run({"tessora", "--cli", "--image", image.string(), "--out", out}, text, controls), 0) << text.str();
    EXPECT_EQ(events, (std::vector<std::string>{"begins " + out + "/recovered_00001_2.jpg", "ends",
                                                 "begins " + out + "/recovered_00002.jpg", "ends"}));
}

TEST_F(CommandLine, MaxFilesEdgeValues) {
    const testing::TempDir temp("tessora-cli");
    const fs::path image = imageWithJPEGs(temp.path(), 3);
    // A negative limit writes no files, text that is not a count sets no limit, and a limit above
    // the three photos found changes nothing.
    const std::pair<const char*, const char*> cases[] = {
        {"-1", "Extracted 0 files to "}, {"abc", "Extracted 3 files to "}, {"10", "Extracted 3 files to "}};
    int n = 0;
    for (const auto& [value, want] : cases) {
        // Each case gets its own folder, so no run meets the files of the one before.
        const std::string out = (temp.path() / ("out" + std::to_string(n++))).string();
        std::ostringstream text;
        ASSERT_EQ(run({"tessora", "--cli", "--image", image.string(), "--out", out, "--max-files", value}, text), 0);
        EXPECT_EQ(lines(text.str()).back(), want + out) << value;
    }
}

TEST_F(CommandLine, NothingFoundStillWritesTheReport) {
    const testing::TempDir temp("tessora-cli");
    const fs::path image = temp.path() / "blank.img";
    std::ofstream(image, std::ios::binary) << std::string(8192, '\0');
    const std::string out = (temp.path() / "nested" / "out").string();
    std::ostringstream text;
    ASSERT_EQ(run({"tessora", "--cli", "--image", image.string(), "--out", out}, text), 0);
    // The list is compared whole: with no files there is no summary or listing line between the
    // scan line and the last one.
    EXPECT_EQ(lines(text.str()),
              (std::vector<std::string>{"[log] Scan complete: 0 files recognized by content, 0 directory entries.",
                                        "Extracted 0 files to " + out}));
    EXPECT_EQ(readFile(fs::path(out) / "recovery-report.csv"),
              "folder;name;type;size_bytes;offset_bytes;fragments;name_source;original_date;details\n");
}

TEST_F(CommandLine, ItalianRunWritesTheItalianReport) {
    L10n::overrideLanguage(true);
    const testing::TempDir temp("tessora-cli");
    const fs::path image = imageWithJPEGs(temp.path(), 1);
    const std::string out = (temp.path() / "out").string();
    std::ostringstream text;
    ASSERT_EQ(run({"tessora", "--cli", "--image", image.string(), "--out", out}, text), 0);
    const auto printed = lines(text.str());
    EXPECT_EQ(printed[0], "[registro] Scansione completata: 1 file riconosciuto dal contenuto, 0 voci di directory.");
    // Cut at the comma because the size after it depends on the generated photo.
    EXPECT_EQ(printed[1].substr(0, printed[1].find(',')), "Foto JPEG: 1 file");
    // The size is taken from the extracted file; the offset 4096 and the 100 by 50 pixels come
    // from imageWithJPEGs with index 0.
    EXPECT_EQ(printed[2], "recuperato_00001.jpg\t" +
                              std::to_string(fs::file_size(fs::path(out) / "recuperato_00001.jpg")) +
                              "\t@4096\tgenerato\t-\t100\u00D750");
    EXPECT_EQ(printed.back(), "Estratto 1 file in " + out);
    EXPECT_TRUE(readFile(fs::path(out) / "rapporto-recupero.csv").starts_with("cartella;nome;tipo;"));
}

TEST_F(CommandLine, WriterFailureGivesTheErrorLineAndStatusOne) {
    const testing::TempDir temp("tessora-cli");
    const fs::path image = imageWithJPEGs(temp.path(), 1);
    const fs::path blocker = temp.path() / "file";
    std::ofstream(blocker) << "x";
    std::ostringstream text;
    // The destination lies below a regular file and cannot be created. Only the start of the last
    // line is compared, so the wording of the reason may change.
    EXPECT_EQ(run({"tessora", "--cli", "--image", image.string(), "--out", (blocker / "out").string()}, text), 1);
    EXPECT_TRUE(lines(text.str()).back().starts_with("Error: ")) << text.str();
}

}  // namespace
}  // namespace tessora::cli
