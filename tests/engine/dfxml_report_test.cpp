/*
 * Checks the XML report of recovered files at three levels: the text built in memory, the helpers
 * that format dates and escape strings, and the file that ends up on disk. Sample builders supply
 * a run and a photo in several pieces; each test alters a copy, renders it, and compares either a
 * whole element cut from the text or selected substrings. Expected dates depend on the process
 * time zone, which the fixture sets for the life of each test. The disk tests add a temporary
 * folder and compare what was written with a fresh rendering of the same input.
 */
#include "engine/dfxml_report.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/l10n.h"
#include "engine/directory_pass.h"
#include "support/records.h"
#include "support/test_files.h"

namespace tessora {
namespace {

namespace fs = std::filesystem;
using testing::ScopedTimeZone;

// Central European time written as a POSIX rule, so that no time zone database is needed.
constexpr const char* kRome = "CET-1CEST,M3.5.0,M10.5.0/3";

// Counts from the Unix epoch, so the instant does not depend on the zone in force; the zone
// matters only when the date is formatted.
Date utcSeconds(std::int64_t seconds) { return std::chrono::system_clock::from_time_t(seconds); }

// Leaves the digest of the media unset, so a test that wants one must set it. In the fixture's
// zone the start reads 12:00:00+02:00 and the finish 12:01:15+02:00.
DfxmlRun sampleRun() {
    DfxmlRun run;
    run.programVersion = "0.1.0";
    run.commandLine = "tessora --cli --image card.img --out out";
    run.libraries = {{"OpenSSL", "OpenSSL 3.0.19 27 Jan 2026"}};
    run.started = utcSeconds(1782900000);   // 2026-07-01 10:00:00 UTC
    run.finished = utcSeconds(1782900075);  // 75 s later
    run.mediaPath = "/dev/sdb";
    run.mediaSize = 31914983424;
    return run;
}

/// A photo the FAT directory named, in three pieces on the media.
CarvedFile fragmentedPhoto() {
    CarvedFile file = testing::carvedFile(1048576, 9000, "jpg", "JPEG photo");
    file.outputName = "IMG_0001.JPG";
    file.folder = "DCIM/100CANON";
    file.originalName = "IMG_0001.JPG";
    file.nameSource = CarvedFile::NameSource::directory;
    file.modified = utcSeconds(1682936430);  // 2023-05-01 10:20:30 UTC
    file.deleted = false;
    file.detail = "4032\u00D73024 \u00B7 3 fragments";
    // The lengths add up to the file size: 4096 + 0 + 4096 + 808 = 9000. The last piece lies
    // before the first on the media, so a report that sorted runs by media offset would be caught.
    file.extents = std::vector<Extent>{{1048576, 4096}, {2097152, 0}, {3145728, 4096}, {524288, 808}};
    return file;
}

/// The <fileobject> elements of `text`, each from its opening tag to the end of its closing line.
std::vector<std::string> fileObjects(const std::string& text) {
    std::vector<std::string> objects;
    const std::string end = "  </fileobject>\n";
    // Resuming at the closing tag is enough to make progress, because that tag does not match the
    // opening one searched for.
    for (auto at = text.find("  <fileobject>"); at != std::string::npos; at = text.find("  <fileobject>", at)) {
        const auto stop = text.find(end, at);
        // An element that is never closed is dropped, so the count a test asserts comes out short
        // instead of the loop running on.
        if (stop == std::string::npos) break;
        objects.push_back(text.substr(at, stop + end.size() - at));
        at = stop;
    }
    return objects;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Binary mode keeps the bytes as written, which the exact comparisons need. A file that cannot be
// opened reads as an empty string.
std::string textOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// What a shell command printed on its standard output; the exit status in `status`.
std::string outputOf(const std::string& command, int& status) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        // With no pipe there is no status to collect; -1 keeps callers that expect 0 from taking
        // this for success.
        status = -1;
        return out;
    }
    char buffer[4096];
    // Appends exactly the bytes read, so output containing NUL bytes is kept whole.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    // This is a wait status as from waitpid: 0 means a normal exit with code 0, but other values
    // are encoded, for example 256 on Linux for exit code 1.
    status = ::pclose(pipe);
    return out;
}

// Sets the same language before and after each test, since type labels and error messages are
// compared literally and a test must not inherit another's setting.
class DfxmlReportTest : public ::testing::Test {
protected:
    void SetUp() override { L10n::overrideLanguage(false); }
    void TearDown() override { L10n::overrideLanguage(false); }

    // As a member it is in force before SetUp and until after TearDown. POSIX offsets are what
    // must be added to local time to get UTC, so CET-1 means UTC+1; summer time defaults to one
    // hour more, from the last Sunday of March to the last Sunday of October.
    const ScopedTimeZone zone_{kRome};
};

// ---------------------------------------------------------------------------------------------
// The document

TEST_F(DfxmlReportTest, AFragmentedFileHasOneByteRunPerPieceAndItsDigest) {
    const std::string digest(64, 'a');
    const std::string text = dfxmlText(sampleRun(), {fragmentedPhoto()}, {digest});
    const auto objects = fileObjects(text);
    // Has to be an ASSERT: the next check indexes the first element, which would be out of bounds
    // if none were found.
    ASSERT_EQ(objects.size(), 1u) << text;
    // The empty piece has no run; file offsets add up the pieces before; the date is Rome's summer time.
    EXPECT_EQ(objects[0],
              "  <fileobject>\n"
              "    <filename>DCIM/100CANON/IMG_0001.JPG</filename>\n"
              "    <name_type>r</name_type>\n"
              "    <filesize>9000</filesize>\n"
              "    <alloc>1</alloc>\n"
              "    <mtime>2023-05-01T12:20:30+02:00</mtime>\n"
              "    <tessora:name_source>original</tessora:name_source>\n"
              "    <tessora:original_name>IMG_0001.JPG</tessora:original_name>\n"
              "    <tessora:original_folder>DCIM/100CANON</tessora:original_folder>\n"
              "    <tessora:type>JPEG photo</tessora:type>\n"
              "    <tessora:detail>4032\u00D73024 \u00B7 3 fragments</tessora:detail>\n"
              "    <byte_runs>\n"
              "      <byte_run file_offset=\"0\" img_offset=\"1048576\" len=\"4096\"/>\n"
              "      <byte_run file_offset=\"4096\" img_offset=\"3145728\" len=\"4096\"/>\n"
              "      <byte_run file_offset=\"8192\" img_offset=\"524288\" len=\"808\"/>\n"
              "    </byte_runs>\n"
              "    <hashdigest type=\"sha256\">" +
                  digest +
                  "</hashdigest>\n"
                  "  </fileobject>\n");
}

TEST_F(DfxmlReportTest, TheHeaderNamesTheFormatTheProgramTheRunAndTheMedia) {
    DfxmlRun run = sampleRun();
    run.mediaSha256 = std::string(64, 'b');
    const std::string text = dfxmlText(run, {}, {});

    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test that also fixes the order of the opening elements.
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dfxml "
                         "xmlns=\"http://www.forensicswiki.org/wiki/Category:Digital_Forensics_XML\" "
                         "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:tessora=\"urn:tessora:dfxml\" "
                         "version=\"1.2.0\">\n"
                         "  <metadata>\n    <dc:type>Carve Report</dc:type>\n  </metadata>\n"
                         "  <creator>\n    <program>Tessora</program>\n    <version>0.1.0</version>\n",
                         0),
              0u)
        << text;
    // The host's own values are read at run time, so the expected lines hold on whichever machine
    // runs the test.
    struct utsname system {};
    ASSERT_EQ(::uname(&system), 0);
    // Each entry is looked up on its own, so their relative order is not checked; only the source
    // block, being one string, has its inner order fixed.
    for (const std::string& line : {
             "      <os_sysname>" + xmlEscaped(system.sysname) + "</os_sysname>\n",
             "      <host>" + xmlEscaped(system.nodename) + "</host>\n",
             std::string("      <command_line>tessora --cli --image card.img --out out</command_line>\n"),
             std::string("      <start_time>2026-07-01T12:00:00+02:00</start_time>\n"),
             std::string("      <tessora:end_time>2026-07-01T12:01:15+02:00</tessora:end_time>\n"),
             std::string("    <library name=\"OpenSSL\" version=\"OpenSSL 3.0.19 27 Jan 2026\"/>\n"),
             std::string("  <source>\n    <image_filename>/dev/sdb</image_filename>\n"
                         "    <image_size>31914983424</image_size>\n"
                         "    <hashdigest type=\"sha256\">" +
                         std::string(64, 'b') + "</hashdigest>\n  </source>\n"),
         })
        EXPECT_TRUE(contains(text, line)) << line << "\nnot in\n" << text;
    // With no files passed in, nothing may stand between the source block and the closing root
    // tag.
    EXPECT_TRUE(text.ends_with("  </source>\n</dfxml>\n")) << text;

    // Without a digest of the media and a command line, neither is written.
    run.mediaSha256.reset();
    run.commandLine.clear();
    const std::string plain = dfxmlText(run, {}, {});
    // The size must be followed directly by the closing tag, which proves that no digest element
    // was written between them.
    EXPECT_TRUE(contains(plain, "    <image_size>31914983424</image_size>\n  </source>\n")) << plain;
    EXPECT_FALSE(contains(plain, "command_line")) << plain;
}

TEST_F(DfxmlReportTest, WhatIsNotKnownIsLeftOut) {
    // A carved photo: no directory entry, so no date, no allocation state and no original name.
    CarvedFile carved = testing::carvedFile(4096, 700, "jpg", "JPEG photo");
    carved.outputName = "recovered_00001.jpg";
    CarvedFile deleted = fragmentedPhoto();
    deleted.deleted = true;
    deleted.extents.reset();
    // 200 days after 1 May is 17 November, past the change to standard time: 10:20:30.990 UTC then
    // reads 11:20:30.990+01:00, where the unshifted date would carry +02:00.
    deleted.modified = deleted.modified.value() + std::chrono::milliseconds(990) + std::chrono::hours(24 * 200);
    // Copied after the changes above, so it also has no extents and the winter date. Clearing its
    // deleted flag makes the state unknown, which differs from false: false is reported as
    // allocated.
    CarvedFile inferred = deleted;
    inferred.nameSource = CarvedFile::NameSource::inferred;
    inferred.deleted.reset();
    inferred.folder.clear();
    // More files than digests: the last one has none.
    const auto objects = fileObjects(dfxmlText(sampleRun(), {carved, deleted, inferred}, {"", std::string(64, 'c')}));
    // Digests pair with files by index: the one made of c belongs to the second file, and the
    // third file's index lies past the end of the list.
    ASSERT_EQ(objects.size(), 3u);

    // Comparing the whole element also proves what is absent: date, allocation state, original
    // name, detail and digest.
    EXPECT_EQ(objects[0],
              "  <fileobject>\n"
              "    <filename>recovered_00001.jpg</filename>\n"
              "    <name_type>r</name_type>\n"
              "    <filesize>700</filesize>\n"
              "    <tessora:name_source>generated</tessora:name_source>\n"
              "    <tessora:type>JPEG photo</tessora:type>\n"
              "    <byte_runs>\n"
              "      <byte_run file_offset=\"0\" img_offset=\"4096\" len=\"700\"/>\n"
              "    </byte_runs>\n"
              "  </fileobject>\n");
    // Deleted, unfragmented, dated in winter (+01:00) with its hundredths.
    EXPECT_TRUE(contains(objects[1],
                         "    <filesize>9000</filesize>\n    <unalloc>1</unalloc>\n"
                         "    <mtime>2023-11-17T11:20:30.990+01:00</mtime>\n"))
        << objects[1];
    // Without a list of pieces the file counts as one run, from its own offset and over its full
    // size.
    EXPECT_TRUE(contains(objects[1], "<byte_run file_offset=\"0\" img_offset=\"1048576\" len=\"9000\"/>\n"))
        << objects[1];
    EXPECT_TRUE(contains(objects[1], "<hashdigest type=\"sha256\">" + std::string(64, 'c') + "</hashdigest>"));
    EXPECT_TRUE(contains(objects[2], "<tessora:name_source>inferred</tessora:name_source>")) << objects[2];
    EXPECT_FALSE(contains(objects[2], "original_folder")) << objects[2];
    // This fragment occurs in both the alloc and the unalloc tags, so one check rules out either.
    EXPECT_FALSE(contains(objects[2], "alloc>")) << objects[2];
    EXPECT_FALSE(contains(objects[2], "hashdigest")) << objects[2];
}

TEST_F(DfxmlReportTest, AFileWithoutPiecesIsEmpty) {
    CarvedFile empty = testing::carvedFile(8192, 1234, "bin");
    empty.outputName = "empty.bin";
    // An empty list is not the same as no list: it says the file has no bytes on the media, so the
    // reported size is 0 and not the 1234 given above, and the run list is present but empty.
    empty.extents = std::vector<Extent>{};
    const auto objects = fileObjects(dfxmlText(sampleRun(), {empty}, {}));
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_TRUE(contains(objects[0], "<filesize>0</filesize>\n")) << objects[0];
    EXPECT_TRUE(contains(objects[0], "    <byte_runs>\n    </byte_runs>\n")) << objects[0];
}

TEST_F(DfxmlReportTest, TheDirectoryPassTellsWhetherTheEntryWasDeleted) {
    for (const bool wasDeleted : {false, true}) {
        CarvedFile file = testing::carvedFile(65536, 3000, "jpg");
        DirEntry entry = testing::dirEntry("PHOTO.JPG", 10, 3000);
        entry.deleted = wasDeleted;
        applyDirectoryEntry(file, entry, "DCIM", 1 << 20);
        file.outputName = "PHOTO.JPG";
        // The field is optional, and an empty optional equals neither true nor false, so this also
        // proves that the pass set it.
        EXPECT_EQ(file.deleted, wasDeleted);
        const auto objects = fileObjects(dfxmlText(sampleRun(), {file}, {}));
        ASSERT_EQ(objects.size(), 1u);
        // The opening bracket matters: without it the search for the allocated tag would also
        // match inside the unallocated one.
        EXPECT_TRUE(contains(objects[0], wasDeleted ? "<unalloc>1</unalloc>" : "<alloc>1</alloc>")) << objects[0];
    }
}

// ---------------------------------------------------------------------------------------------
// Dates

TEST_F(DfxmlReportTest, DatesCarryTheirUTCOffset) {
    struct Case {
        const char* zone;
        std::int64_t seconds;
        std::chrono::milliseconds fraction;
        const char* want;
    };
    // Offsets with minutes catch code that handles whole hours only: 10:20:30 UTC less 3:30 is
    // 06:50:30. A fraction is padded to three digits, so 10 ms gives .010, and a zero fraction is
    // left out.
    const Case cases[] = {
        {kRome, 1682936430, {}, "2023-05-01T12:20:30+02:00"},  // summer time
        {kRome, 1700220030, {}, "2023-11-17T12:20:30+01:00"},  // standard time
        {"UTC0", 1682936430, std::chrono::milliseconds(10), "2023-05-01T10:20:30.010+00:00"},
        {"XYZ+3:30", 1682936430, {}, "2023-05-01T06:50:30-03:30"},  // west of UTC
        {"XYZ-5:45", 315532800, {}, "1980-01-01T05:45:00+05:45"},   // FAT's first day
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.zone);
        // Replaces the fixture's zone for this one case, and must exist before the date is
        // formatted because the offset is taken from the zone in force at that moment.
        const ScopedTimeZone zone(c.zone);
        EXPECT_EQ(isoDate(utcSeconds(c.seconds) + c.fraction), c.want);
    }
}

// ---------------------------------------------------------------------------------------------
// Text from the media

TEST_F(DfxmlReportTest, TextFromTheMediaIsEscapedAndMadeValidUTF8) {
    // Holds strings, not char pointers, because one input contains a NUL in its middle and needs
    // its length given explicitly.
    struct Case {
        std::string have;
        std::string want;
    };
    const std::string bad = "\xEF\xBF\xBD";  // U+FFFD
    // Bytes that do not form valid UTF-8 are replaced one by one, so a three-byte surrogate gives
    // three marks; a well-formed character that XML forbids, such as U+FFFE, gives one mark for
    // its three bytes. Some literals are split before an A because a hex escape takes in every hex
    // digit that follows it.
    const Case cases[] = {
        {"plain.jpg", "plain.jpg"},
        {"a&b<c>\"d'.jpg", "a&amp;b&lt;c&gt;&quot;d'.jpg"},
        {"&amp;", "&amp;amp;"},
        {"]]>", "]]&gt;"},
        {"PERCH\xC3\x88.JPG \xF0\x9F\x93\xB7", "PERCH\xC3\x88.JPG \xF0\x9F\x93\xB7"},  // È and a camera
        {"tab\tline\nreturn\r", "tab\tline\nreturn&#13;"},
        {std::string("nul\0x", 5), "nul" + bad + "x"},
        {"\x01\x1F\x7F", bad + bad + "\x7F"},     // C0 controls are not XML; DEL is
        {"\xEF\xBF\xBE\xEF\xBF\xBF", bad + bad},  // U+FFFE, U+FFFF
        {"\xFF\xFE"
         "A",
         bad + bad + "A"},                            // not UTF-8 at all
        {"\xC0\xAF", bad + bad},                      // overlong "/"
        {"\xE0\x80\xAF", bad + bad + bad},            // overlong in three bytes
        {"\xED\xA0\x80", bad + bad + bad},            // a surrogate
        {"\xF4\x90\x80\x80", bad + bad + bad + bad},  // beyond U+10FFFF
        {"cut \xE2\x82", "cut " + bad + bad},         // a sequence cut short at the end
        {"\xE2\x82"
         "A",
         bad + bad + "A"},                                 // ... and before another character
        {"\x80 stray", bad + " stray"},                    // a lone continuation byte
        {"\xF4\x8F\xBF\xBD", "\xF4\x8F\xBF\xBD"},          // U+10FFFD, the last allowed
        {"\xC8\xA0\xE8\x80\x80", "\xC8\xA0\xE8\x80\x80"},  // two- and three-byte characters
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.have);
        // Input is taken as raw text, so an ampersand that already starts an entity is escaped
        // again. A carriage return becomes a character reference because XML parsers turn a
        // literal one into a line feed.
        EXPECT_EQ(xmlEscaped(c.have), c.want);
    }
}

// Checks the escaping from the reader's side: an independent parser must accept the file and give
// back the original text, with only the unrepresentable bytes replaced.
TEST_F(DfxmlReportTest, HostileNamesStillGiveAWellFormedDocumentThatReadsBack) {
    if (!testing::toolInstalled("/usr/bin/xmllint")) GTEST_SKIP() << "xmllint (libxml2-utils) is not installed";
    CarvedFile file = fragmentedPhoto();
    // The length 39 takes the string past its NUL up to the end of .jpg; without it the name would
    // stop after 34 bytes.
    file.originalName = std::string("</filename><x a=\"\x01\">&\xFF\xC0 <!-- ]]> \r\0.jpg", 39);
    file.outputName = "Tom & Jerry's <best>.jpg";
    file.folder = "\"quoted\"/\x1B[31mred";
    // The two bytes of a division sign are separated by a space, so each is invalid alone and each
    // must become its own replacement mark.
    file.detail = "rebuilt from 3 fragments \xC3 \xB7 <b>";
    DfxmlRun run = sampleRun();
    run.mediaPath = "/media/card <1> & \x02.img";
    run.commandLine = "tessora --image \"a&b\xFE.img\"";

    const testing::TempDir dir{"dfxml-test"};
    const fs::path path = dir / "report.xml";
    EXPECT_EQ(writeDfxmlReport(run, {file}, {std::string(64, 'd')}, path.string()), path.string());

    int status = 0;
    const std::string lint =
        outputOf("/usr/bin/xmllint --noout " + testing::shellQuoted(path.string()) + " 2>&1", status);
    // The command sends its error stream to standard output, so the parser's complaints are at
    // hand when this fails.
    EXPECT_EQ(status, 0) << lint << textOf(path);
    // xmllint ends what it prints with a line feed of its own.
    const auto read = [&](const std::string& xpath) {
        // The string() call returns the text with its entities decoded. Both the expression and
        // the path are quoted, since the expression contains quotes and brackets the shell would
        // otherwise interpret.
        std::string value = outputOf("/usr/bin/xmllint --xpath " + testing::shellQuoted("string(" + xpath + ")") + " " +
                                         testing::shellQuoted(path.string()),
                                     status);
        if (value.ends_with('\n')) value.pop_back();
        return value;
    };
    const std::string bad = "\xEF\xBF\xBD";
    // Matching on the local name avoids having to bind the document's default namespace, without
    // which a plain element name would find nothing.
    const std::string object = "//*[local-name()='fileobject']";
    EXPECT_EQ(read(object + "/*[local-name()='filename']"), "\"quoted\"/" + bad + "[31mred/Tom & Jerry's <best>.jpg");
    // The carriage return comes back unchanged only because it was written as a reference. The
    // control byte, the two invalid bytes and the NUL account for the four marks.
    EXPECT_EQ(read(object + "/*[local-name()='original_name']"),
              "</filename><x a=\"" + bad + "\">&" + bad + bad + " <!-- ]]> \r" + bad + ".jpg");
    EXPECT_EQ(read(object + "/*[local-name()='detail']"), "rebuilt from 3 fragments " + bad + " " + bad + " <b>");
    EXPECT_EQ(read("//*[local-name()='image_filename']"), "/media/card <1> & " + bad + ".img");
    EXPECT_EQ(read("//*[local-name()='command_line']"), "tessora --image \"a&b" + bad + ".img\"");
    // The photo has four pieces, but the empty one gets no run.
    EXPECT_EQ(read("count(" + object + "//*[local-name()='byte_run'])"), "3");
}

// ---------------------------------------------------------------------------------------------
// Writing

class WriteDfxmlReportTest : public DfxmlReportTest {
protected:
    // Returns a sorted set because directory iteration has no defined order.
    std::set<std::string> namesInDir() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_)) names.insert(entry.path().filename().string());
        return names;
    }

    const testing::TempDir temp_{"dfxml-report-test"};
    // Initialised from the member above, so the two must stay in this order: members are
    // constructed in the order they are declared.
    const fs::path dir_ = temp_.path();
};

TEST_F(WriteDfxmlReportTest, NeverReplacesAnExistingFile) {
    EXPECT_EQ(dfxmlReportFileName(), "report.xml");
    // A recovered file of that name, then the report of an earlier run under the first variant.
    const fs::path path = dir_ / "report.xml";
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the report is written.
    std::ofstream(path, std::ios::binary) << "a file from the card";
    std::ofstream(dir_ / "report_2.xml", std::ios::binary) << "<earlier/>\n";

    const DfxmlRun run = sampleRun();
    // The plain name and the first variant are taken, so the number goes up to 3. The second call
    // then finds 3 taken by the first and moves on to 4, even though both ask for the same path.
    EXPECT_EQ(writeDfxmlReport(run, {fragmentedPhoto()}, {}, path.string()), (dir_ / "report_3.xml").string());
    EXPECT_EQ(writeDfxmlReport(run, {}, {}, path.string()), (dir_ / "report_4.xml").string());

    EXPECT_EQ(textOf(path), "a file from the card");
    EXPECT_EQ(textOf(dir_ / "report_2.xml"), "<earlier/>\n");
    EXPECT_EQ(textOf(dir_ / "report_3.xml"), dfxmlText(run, {fragmentedPhoto()}, {}));
    EXPECT_EQ(textOf(dir_ / "report_4.xml"), dfxmlText(run, {}, {}));
    // Comparing the full set of names also shows that writing left no temporary file behind.
    EXPECT_EQ(namesInDir(), (std::set<std::string>{"report.xml", "report_2.xml", "report_3.xml", "report_4.xml"}));
}

TEST_F(WriteDfxmlReportTest, AReportThatCannotBeWrittenRaises) {
    const fs::path missing = dir_ / "missing" / "report.xml";
    // Caught by hand because the message is checked as well as the type; the part after the path
    // is the system's text for ENOENT.
    try {
        writeDfxmlReport(sampleRun(), {}, {}, missing.string());
        ADD_FAILURE() << "no error for a missing folder";
    } catch (const RecoveryError& error) {
        EXPECT_EQ(error.description(), "Cannot write the report " + missing.string() + ": No such file or directory");
    }
    // The failed attempt must create neither the missing folder nor a file elsewhere in the
    // directory.
    EXPECT_TRUE(namesInDir().empty());
}

}  // namespace
}  // namespace tessora
