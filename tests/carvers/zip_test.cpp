/*
 * Checks how Carvers::zip finds the end of a ZIP archive inside larger media, and which extension,
 * label and item count it reports. Most synthetic tests share one path: build() turns entries into
 * bytes plus the positions of their structures, poke16() and poke32() damage single fields there,
 * withTrailer() appends unrelated data and carve() runs the carver. Two routes to the end are
 * exercised: stepping from record to record when local headers hold sizes, and searching for a
 * fitting end record when they do not. The last fixture repeats the checks on archives made by the
 * zip command. The language override is shared state, so the fixture resets it around each test.
 */
#include "carvers/zip.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "carvers/limits.h"
#include "core/l10n.h"
#include "support/byte_builder.h"
#include "support/memory_media.h"
#include "support/test_files.h"

namespace tessora {
namespace {

using testing::ByteBuilder;
using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------------------------------------
// Fixture builder: stored entries, a central directory and the end records, laid out the way ZIP
// writers do (PKWARE APPNOTE), with the positions of each structure kept for targeted damage.

struct Entry {
    std::string name;
    std::string data;
    bool descriptor = false;           // flag bit 3, sizes 0 in the local header, data descriptor after the data
    // Wins over descriptor in the size fields when both are set. On its own it writes no
    // descriptor after the data, so nothing between the local header and the directory tells the
    // real length.
    bool zip64Local = false;           // sizes 0xFFFFFFFF in the local header (ZIP64 streaming)
    std::uint16_t localExtra = 0;      // filler bytes of extra field in the local header
    std::uint16_t centralComment = 0;  // filler bytes of file comment in the central header
};

// Settings for the archive as a whole. zip64DirectoryOffset only changes the field in the end
// record, so it needs zip64Trailer as well for a ZIP64 record to exist that holds the real offset.
struct Options {
    std::string comment;                // archive comment after the end record
    bool zip64Trailer = false;          // ZIP64 end record and locator before the end record
    bool zip64DirectoryOffset = false;  // the end record defers the directory offset to ZIP64
    std::uint16_t versionNeeded = 20;
};

// The positions are byte offsets into bytes as build() left it. Overwriting fields keeps them
// valid; inserting or removing bytes makes those behind the change stale. zip64At stays 0 without
// a ZIP64 trailer, so it must not be used as a position then.
struct Archive {
    Bytes bytes;
    std::vector<std::size_t> localAt;  // each local header
    std::size_t directoryAt = 0;       // first central header
    std::size_t zip64At = 0;           // ZIP64 end record, when present
    std::size_t endAt = 0;             // end of central directory record
};

// Writes the low half first, which gives the little-endian order ZIP uses for its 64-bit fields.
void le64(ByteBuilder& b, std::uint64_t v) { b.le32(std::uint32_t(v)).le32(std::uint32_t(v >> 32)); }

// Writes in file order: local headers with their data, then the directory, the optional ZIP64
// trailer and the end record. Each position is taken from the builder's current size just before
// its structure is written, so later fields can refer back to it. Offsets count from the start of
// the archive, not of any media it is placed in.
Archive build(const std::vector<Entry>& entries, const Options& options = {}) {
    Archive a;
    ByteBuilder b;
    for (const auto& e : entries) {
        // Taken before the signature, so fields lie at fixed distances from it: version at 4,
        // compressed size at 18, uncompressed size at 22, name length at 26, and the name at 30.
        // The damage in the tests relies on these distances.
        a.localAt.push_back(b.size());
        const bool sizesLater = e.descriptor || e.zip64Local;
        // Three cases: the ZIP64 marker, 0 when a descriptor follows, or the real length. Entries
        // are stored, so one value serves as both compressed and uncompressed size.
        const std::uint32_t size = e.zip64Local ? 0xFFFFFFFF : e.descriptor ? 0 : std::uint32_t(e.data.size());
        b.le32(0x04034B50)                                    // local file header signature
            .le16(e.zip64Local ? 45 : options.versionNeeded)  // version needed to extract
            .le16(e.descriptor ? 0x0008 : 0)                  // general purpose flags
            .le16(0)                                          // method: stored
            .le16(0x6000)
            .le16(0x5A21)                        // modification time and date
            .le32(sizesLater ? 0 : 0x12345678)   // CRC-32 (not checked)
            .le32(size)                          // compressed size
            .le32(size)                          // uncompressed size
            .le16(std::uint16_t(e.name.size()))  // name length
            .le16(e.localExtra)                  // extra field length
            .text(e.name)
            .fill(e.localExtra, 0xEE)
            .text(e.data);
        // The descriptor takes 16 bytes, counting its optional signature. Its sizes are the real
        // ones that the local header left at 0.
        if (e.descriptor) {
            b.le32(0x08074B50)                        // data descriptor signature
                .le32(0x12345678)                     // CRC-32
                .le32(std::uint32_t(e.data.size()))   // compressed size
                .le32(std::uint32_t(e.data.size()));  // uncompressed size
        }
    }
    a.directoryAt = b.size();
    // A central header takes 46 bytes plus name and comment. It holds the real sizes even when the
    // local header deferred them, and it has no extra field, whatever localExtra asks for.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        b.le32(0x02014B50)                    // central file header signature
            .le16(0x031E)                     // version made by (Unix, 3.0)
            .le16(options.versionNeeded)      // version needed to extract
            .le16(e.descriptor ? 0x0008 : 0)  // flags
            .le16(0)                          // method: stored
            .le16(0x6000)
            .le16(0x5A21)                        // time and date
            .le32(0x12345678)                    // CRC-32
            .le32(std::uint32_t(e.data.size()))  // compressed size
            .le32(std::uint32_t(e.data.size()))  // uncompressed size
            .le16(std::uint16_t(e.name.size()))  // name length
            .le16(0)                             // extra field length
            .le16(e.centralComment)              // file comment length
            .le16(0)                             // disk number start
            .le16(0)                             // internal attributes
            .le32(0)                             // external attributes
            .le32(std::uint32_t(a.localAt[i]))   // local header offset
            .text(e.name)
            .fill(e.centralComment, 'c');
    }
    // Must be measured before the ZIP64 trailer is written; otherwise the trailer's 76 bytes would
    // count as part of the directory.
    const std::size_t directorySize = b.size() - a.directoryAt;
    if (options.zip64Trailer) {
        // The record takes 56 bytes and the locator 20. The record's own size field leaves out its
        // first 12 bytes (signature and the field itself), hence 56 - 12 = 44.
        a.zip64At = b.size();
        b.le32(0x06064B50);  // ZIP64 end of central directory record
        le64(b, 44);         // size of the rest of the record
        b.le16(0x032D)
            .le16(45)  // version made by, needed
            .le32(0)
            .le32(0);                // this disk, directory disk
        le64(b, entries.size());     // entries on this disk
        le64(b, entries.size());     // entries in total
        le64(b, directorySize);      // directory size
        le64(b, a.directoryAt);      // directory offset
        b.le32(0x07064B50).le32(0);  // ZIP64 locator, directory disk
        le64(b, a.zip64At);          // ZIP64 end record offset
        b.le32(1);                   // number of disks
    }
    // The end record is 22 bytes plus comment. From here the directory size lies at 12, the
    // directory offset at 16 and the comment length at 20, which is where the tests aim their
    // damage.
    a.endAt = b.size();
    b.le32(0x06054B50)  // end of central directory signature
        .le16(0)
        .le16(0)                                                                         // this disk, directory disk
        .le16(std::uint16_t(entries.size()))                                             // entries on this disk
        .le16(std::uint16_t(entries.size()))                                             // entries in total
        .le32(std::uint32_t(directorySize))                                              // directory size
        .le32(options.zip64DirectoryOffset ? 0xFFFFFFFF : std::uint32_t(a.directoryAt))  // directory offset
        .le16(std::uint16_t(options.comment.size()))                                     // comment length
        .text(options.comment);
    a.bytes = b.build();
    return a;
}

// Overwrites two bytes in place, low byte first, without a bounds check: at + 1 must lie inside
// the vector. The length never changes, so the positions in Archive stay valid.
void poke16(Bytes& bytes, std::size_t at, std::uint16_t v) {
    bytes[at] = std::uint8_t(v);
    bytes[at + 1] = std::uint8_t(v >> 8);
}
// Writes the low half and then the high half through poke16, so four bytes from at must exist.
void poke32(Bytes& bytes, std::size_t at, std::uint32_t v) {
    poke16(bytes, at, std::uint16_t(v));
    poke16(bytes, at + 2, std::uint16_t(v >> 16));
}

// Gives each entry contents of a predictable length: "contents of " is 12 bytes, so a five-letter
// name such as a.txt gets 17 bytes of data, the value kDataLength stands for.
std::vector<Entry> entries(std::initializer_list<std::string> names) {
    std::vector<Entry> list;
    for (const auto& n : names) list.push_back({n, "contents of " + n});
    return list;
}

// Bytes of unrelated data after the archive, as on a card where another file follows.
constexpr std::size_t kTrailer = 700;
// A run of this byte cannot contain the letters PK that start each ZIP signature, so the trailer
// never looks like another record.
constexpr std::uint8_t kTrailerByte = 0xA5;

// Works on its own copy, so the caller's archive keeps its length and can serve as the expected
// size.
Bytes withTrailer(Bytes bytes) {
    bytes.resize(bytes.size() + kTrailer, kTrailerByte);
    return bytes;
}

// The offset is where the archive should start in the media. The reader lives only for this call,
// so tests that carve twice get a fresh reader over the same bytes.
std::optional<CarvedFile> carve(const Bytes& media, std::int64_t offset = 0) {
    auto reader = testing::readerOver(media);
    return Carvers::zip(*reader, offset);
}

class ZIPCarver : public ::testing::Test {
protected:
    // False selects the English texts. Setting it before and after each test keeps an Italian
    // override from leaking into the next one, even when an assertion ends a test early.
    void SetUp() override { L10n::overrideLanguage(false); }
    void TearDown() override { L10n::overrideLanguage(false); }
};

// ---------------------------------------------------------------------------------------------
// Plain archives

TEST_F(ZIPCarver, PlainArchiveOfTwelveEntriesInBothLanguages) {
    std::vector<Entry> list;
    // The lengths run from 100 to 111 bytes, so no two entries have the same size and the step
    // from one header to the next differs each time.
    for (int i = 0; i < 12; ++i) list.push_back({"photo" + std::to_string(i) + ".jpg", std::string(100 + i, 'x')});
    const auto archive = build(list);
    const auto media = withTrailer(archive.bytes);

    const auto found = carve(media);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->offset, 0);
    EXPECT_EQ(found->size, static_cast<std::int64_t>(archive.bytes.size()));
    EXPECT_EQ(found->ext, "zip");
    EXPECT_EQ(found->typeLabel, "ZIP archive");
    EXPECT_EQ(found->detail, "12 items");
    EXPECT_FALSE(found->sizeEstimated);
    EXPECT_FALSE(found->truncated);
    EXPECT_EQ(found->knownPrefix, 0);
    EXPECT_EQ(found->declaredFrames, 0);

    // The language is changed between two carves of the same bytes, so only the texts may differ.
    // It also shows that the label and the item count are both translated when the result is made.
    L10n::overrideLanguage(true);
    const auto italian = carve(media);
    ASSERT_TRUE(italian);
    EXPECT_EQ(italian->typeLabel, "Archivio ZIP");
    EXPECT_EQ(italian->detail, "12 elementi");
}

TEST_F(ZIPCarver, SizeIncludesTheArchiveComment) {
    Options options;
    options.comment = "made for the test";
    const auto archive = build(entries({"a.txt", "b.txt"}), options);
    const auto found = carve(withTrailer(archive.bytes));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size, static_cast<std::int64_t>(archive.bytes.size()));
    // States the same end from the record's layout: 22 fixed bytes and then the comment. This
    // guards against a fixture and a carver that agree on a wrong total.
    EXPECT_EQ(found->size, static_cast<std::int64_t>(archive.endAt + 22 + options.comment.size()));
}

TEST_F(ZIPCarver, DeepInTheMediaWithDirectoryOffsetsRelativeToTheArchive) {
    // A Word document behind 1 MiB of other data: the directory is found relative to the archive.
    Bytes media(std::size_t(1 * MiB + 512), 0x5A);
    // The directory offset written here is a few hundred bytes at most. Taken as a media position
    // it would land in the 0x5A filler, no name would be read and the kind would stay zip.
    const auto archive = build(entries({"[Content_Types].xml", "_rels/.rels", "word/document.xml"}));
    const std::int64_t at = 1 * MiB + 512;
    testing::place(media, at, archive.bytes);
    media = withTrailer(media);
    const auto found = carve(media, at);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->offset, at);
    EXPECT_EQ(found->size, static_cast<std::int64_t>(archive.bytes.size()));
    EXPECT_EQ(found->ext, "docx");
}

TEST_F(ZIPCarver, EndRecordFinishingExactlyAtTheMediaEnd) {
    Options options;
    options.comment = "tail";
    const auto archive = build(entries({"a.txt"}), options);
    // No trailer here: the last comment byte is the last byte of the media, so a limit check that
    // is off by one would refuse the archive.
    const auto found = carve(archive.bytes);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size, static_cast<std::int64_t>(archive.bytes.size()));
}

TEST_F(ZIPCarver, AcceptedFieldBoundaries) {
    // Version 6.3 and a name of 4,095 bytes are the largest accepted; a first header with only an
    // extra field (no name) is still a start.
    struct Case {
        const char* what;
        std::function<Archive()> make;
    };
    // RejectsBrokenRecordWalk holds the other side of the first two limits, with version 64 and a
    // name of 5000 bytes.
    const std::vector<Case> cases = {
        {"version needed 63",
         [] {
             // The version goes into the local headers and the central headers alike, so both have
             // to accept 63.
             Options o;
             o.versionNeeded = 63;
             return build(entries({"a.txt", "b.txt"}), o);
         }},
        {"name of 4095 bytes",
         [] {
             return build({{"a.txt", "x"}, {std::string(4095, 'n'), "y"}});
         }},
        {"extra field without a name",
         [] {
             return build({Entry{"", "data", false, false, 8}, {"b.txt", "y"}});
         }},
    };
    for (const auto& c : cases) {
        const auto archive = c.make();
        const auto found = carve(withTrailer(archive.bytes));
        ASSERT_TRUE(found) << c.what;
        EXPECT_EQ(found->size, static_cast<std::int64_t>(archive.bytes.size())) << c.what;
    }
}

// ---------------------------------------------------------------------------------------------
// Kind of document

struct KindCase {
    // One archive and the extension it must get. The entry order matters in these tables, because
    // the first entry is looked at for a mimetype.
    const char* what;
    std::vector<Entry> entries;
    const char* ext;
};

// An Office kind needs two things among the directory names: exactly [Content_Types].xml at the
// top level, and a name starting with word/, xl/ or ppt/. With several such parts the order of
// preference is word, xl, ppt, and not the order in the archive. If either half is missing the
// result is a plain zip.
TEST_F(ZIPCarver, OfficeOpenXMLKindFromTheDirectoryNames) {
    const std::vector<KindCase> cases = {
        {"Word", entries({"[Content_Types].xml", "_rels/.rels", "word/document.xml"}), "docx"},
        {"Excel", entries({"[Content_Types].xml", "_rels/.rels", "xl/workbook.xml"}), "xlsx"},
        {"PowerPoint", entries({"[Content_Types].xml", "_rels/.rels", "ppt/presentation.xml"}), "pptx"},
        {"Excel names with a word/ part: Word wins",
         entries({"[Content_Types].xml", "xl/workbook.xml", "word/document.xml"}), "docx"},
        {"xl/ before ppt/ whatever the order", entries({"ppt/slides/s1.xml", "[Content_Types].xml", "xl/a.xml"}),
         "xlsx"},
        {"content types listed last", entries({"word/document.xml", "[Content_Types].xml"}), "docx"},
        {"content types without a known part", entries({"[Content_Types].xml", "docProps/app.xml"}), "zip"},
        {"word/ part without content types", entries({"_rels/.rels", "word/document.xml"}), "zip"},
        {"content types inside a folder", entries({"sub/[Content_Types].xml", "word/document.xml"}), "zip"},
        {"word without the slash", entries({"[Content_Types].xml", "words.txt"}), "zip"},
    };
    for (const auto& c : cases) {
        const auto archive = build(c.entries);
        const auto found = carve(withTrailer(archive.bytes));
        ASSERT_TRUE(found) << c.what;
        EXPECT_EQ(found->ext, c.ext) << c.what;
        EXPECT_EQ(found->size, static_cast<std::int64_t>(archive.bytes.size())) << c.what;
        // The item count is given for plain archives only; a recognised document has an empty
        // detail.
        if (std::string(c.ext) != "zip") {
            EXPECT_EQ(found->detail, "") << c.what;
        }
    }
}

// Puts the mimetype entry at the very start, which is the one place where it counts. The list is
// taken by value, so inserting at the front leaves the caller's list alone.
std::vector<Entry> mimetypeFirst(const std::string& type, std::vector<Entry> rest = entries({"content.xml"})) {
    rest.insert(rest.begin(), Entry{"mimetype", type});
    return rest;
}

// The type is compared as a prefix of the entry's contents, so text-template still gives odt,
// while application/epub is too short to match epub+zip. The entry name has to match exactly,
// including case, and has to belong to the first entry.
TEST_F(ZIPCarver, MimetypeEntryDecidesOpenDocumentAndEPUB) {
    const std::vector<KindCase> cases = {
        {"EPUB", mimetypeFirst("application/epub+zip"), "epub"},
        {"text", mimetypeFirst("application/vnd.oasis.opendocument.text"), "odt"},
        {"spreadsheet", mimetypeFirst("application/vnd.oasis.opendocument.spreadsheet"), "ods"},
        {"presentation", mimetypeFirst("application/vnd.oasis.opendocument.presentation"), "odp"},
        {"template variant shares the prefix", mimetypeFirst("application/vnd.oasis.opendocument.text-template"),
         "odt"},
        {"drawing", mimetypeFirst("application/vnd.oasis.opendocument.graphics"), "zip"},
        {"unrelated type", mimetypeFirst("text/plain"), "zip"},
        {"type cut short", mimetypeFirst("application/epub"), "zip"},
        {"mimetype as second entry",
         {{"content.xml", "<x/>"}, {"mimetype", "application/vnd.oasis.opendocument.text"}},
         "zip"},
        {"name differs in case", {{"MimeType", "application/epub+zip"}, {"content.xml", "<x/>"}}, "zip"},
    };
    for (const auto& c : cases) {
        const auto archive = build(c.entries);
        const auto found = carve(withTrailer(archive.bytes));
        ASSERT_TRUE(found) << c.what;
        EXPECT_EQ(found->ext, c.ext) << c.what;
        EXPECT_EQ(found->size, static_cast<std::int64_t>(archive.bytes.size())) << c.what;
    }
}

TEST_F(ZIPCarver, MimetypeContentsReadPastTheFirstHeadersExtraField) {
    auto list = mimetypeFirst("application/vnd.oasis.opendocument.spreadsheet");
    // The contents now start at 30 + 8 + 28 = 66 instead of 38. Reading straight after the name
    // would find 0xEE filler and give a plain zip.
    list[0].localExtra = 28;  // e.g. extended timestamp and Unix owner fields
    const auto found = carve(withTrailer(build(list).bytes));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->ext, "ods");
}

// The first entry says EPUB and the directory says PowerPoint. The directory names win, so the
// mimetype entry matters only when they give no Office kind.
TEST_F(ZIPCarver, ContentTypesOutrankAMimetypeEntry) {
    const auto found = carve(
        withTrailer(build(mimetypeFirst("application/epub+zip", entries({"[Content_Types].xml", "ppt/p.xml"}))).bytes));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->ext, "pptx");
}

TEST_F(ZIPCarver, LabelsOfEveryKindInBothLanguages) {
    struct Label {
        std::vector<Entry> entries;
        const char* ext;
        const char* italian;
        const char* english;
    };
    const std::vector<Label> labels = {
        {entries({"[Content_Types].xml", "word/document.xml"}), "docx", "Documento Word", "Word document"},
        {entries({"[Content_Types].xml", "xl/workbook.xml"}), "xlsx", "Foglio Excel", "Excel spreadsheet"},
        {entries({"[Content_Types].xml", "ppt/presentation.xml"}), "pptx", "Presentazione PowerPoint",
         "PowerPoint presentation"},
        {mimetypeFirst("application/epub+zip"), "epub", "Libro EPUB", "EPUB book"},
        {mimetypeFirst("application/vnd.oasis.opendocument.text"), "odt", "Documento OpenDocument",
         "OpenDocument text"},
        {mimetypeFirst("application/vnd.oasis.opendocument.spreadsheet"), "ods", "Foglio OpenDocument",
         "OpenDocument spreadsheet"},
        {mimetypeFirst("application/vnd.oasis.opendocument.presentation"), "odp", "Presentazione OpenDocument",
         "OpenDocument presentation"},
    };
    for (const auto& l : labels) {
        const auto media = withTrailer(build(l.entries).bytes);
        // Has to be set on each pass, because the previous pass left the language at Italian.
        L10n::overrideLanguage(false);
        const auto english = carve(media);
        L10n::overrideLanguage(true);
        const auto italian = carve(media);
        ASSERT_TRUE(english && italian) << l.ext;
        EXPECT_EQ(english->ext, l.ext);
        EXPECT_EQ(english->typeLabel, l.english);
        EXPECT_EQ(italian->typeLabel, l.italian);
        EXPECT_EQ(english->detail, "");
        EXPECT_EQ(italian->detail, "");
    }
}

// The local headers stay intact in these cases, so the walk still reaches the end record and the
// size is right. The directory fields are needed only for the names, and a wrong value there costs
// the docx kind but not the archive.
TEST_F(ZIPCarver, UnreadableDirectoryMakesAPlainArchive) {
    // The archive is still delimited; only the kind falls back to a plain archive.
    const auto docx = entries({"[Content_Types].xml", "word/document.xml"});
    struct Case {
        const char* what;
        std::function<void(Archive&)> damage;
    };
    // The first name, [Content_Types].xml, has 19 bytes. A directory size of 46 + 4 therefore
    // covers one full header and only four bytes of its name. In the offset case the position
    // holds a local header where a central one is expected.
    const std::vector<Case> cases = {
        {"directory size one too large (runs into the end record)",
         [](Archive& a) { poke32(a.bytes, a.endAt + 12, std::uint32_t(a.endAt - a.directoryAt + 1)); }},
        {"directory offset pointing into the data",
         [](Archive& a) { poke32(a.bytes, a.endAt + 16, std::uint32_t(a.localAt[1])); }},
        {"directory size cut inside the first name", [](Archive& a) { poke32(a.bytes, a.endAt + 12, 46 + 4); }},
        {"directory size 0", [](Archive& a) { poke32(a.bytes, a.endAt + 12, 0); }},
    };
    for (const auto& c : cases) {
        // Built anew for each case, so that one case's damage does not carry over into the next.
        auto archive = build(docx);
        c.damage(archive);
        const auto found = carve(withTrailer(archive.bytes));
        ASSERT_TRUE(found) << c.what;
        EXPECT_EQ(found->ext, "zip") << c.what;
        // The count stays right although the directory names could not be read.
        EXPECT_EQ(found->detail, "2 items") << c.what;
        EXPECT_EQ(found->size, static_cast<std::int64_t>(archive.bytes.size())) << c.what;
    }
}

TEST_F(ZIPCarver, DirectoryNamesAreReadUpToFourThousand) {
    // "[Content_Types].xml" first, fillers, then the "word/" part as entry number `last`.
    const auto archiveWithWordAt = [](int last) {
        std::vector<Entry> list = {{"[Content_Types].xml", "<Types/>"}};
        // Adds last - 2 fillers. With the content types entry in front and the word/ part behind,
        // the part becomes entry number last: for 4000 that is 1 + 3998 + 1.
        for (int i = 2; i < last; ++i) list.push_back({"f" + std::to_string(i), ""});
        list.push_back({"word/document.xml", "<w/>"});
        return build(list).bytes;
    };
    const auto at4000 = carve(withTrailer(archiveWithWordAt(4000)));
    const auto at4001 = carve(withTrailer(archiveWithWordAt(4001)));
    ASSERT_TRUE(at4000 && at4001);
    EXPECT_EQ(at4000->ext, "docx");
    EXPECT_EQ(at4001->ext, "zip");
    // The limit applies to the names that are read, not to the count that is reported.
    EXPECT_EQ(at4001->detail, "4001 items");
}

TEST_F(ZIPCarver, DirectoryIsReadUpToFourMiB) {
    // Long file comments push the "word/" header past the first 4 MiB of the directory.
    const auto archiveWithFillers = [](int fillers) {
        std::vector<Entry> list = {{"[Content_Types].xml", "<Types/>"}};
        // 65535 is the most a 16-bit comment length can hold. Each filler adds about 64 KiB to the
        // directory (46 + 2 or 3 + 65535 bytes) but hardly anything to the entries before it,
        // which keeps the fixture small in records.
        for (int i = 0; i < fillers; ++i) list.push_back(Entry{"f" + std::to_string(i), "", false, false, 0, 65535});
        list.push_back({"word/document.xml", "<w/>"});
        return build(list);
    };
    const auto inside = archiveWithFillers(60);   // about 3.75 MiB of directory before the part
    const auto outside = archiveWithFillers(64);  // about 4 MiB + 3 KiB
    ASSERT_LT(inside.endAt - inside.directoryAt, std::size_t(4 * MiB));
    // 46 + 17 is the size of the last central header, with the name word/document.xml. Taking it
    // off shows that this header starts beyond 4 MiB, not merely that it ends there.
    ASSERT_GT(outside.endAt - outside.directoryAt - 46 - 17, std::size_t(4 * MiB));
    const auto a = carve(withTrailer(inside.bytes));
    const auto b = carve(withTrailer(outside.bytes));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->ext, "docx");
    EXPECT_EQ(b->ext, "zip");
    // The part beyond 4 MiB affects the kind only; the archive is still delimited to its last
    // byte.
    EXPECT_EQ(b->size, static_cast<std::int64_t>(outside.bytes.size()));
}

// ---------------------------------------------------------------------------------------------
// Data descriptors and ZIP64

TEST_F(ZIPCarver, DataDescriptorsStepOverWhenTheHeaderAlsoHoldsTheSize) {
    // Flag bit 3 with the compressed size filled in: the walk steps over data and descriptor. The
    // first entry is a stored ZIP64 archive whose end record (directory offset 0xFFFFFFFF) would end
    // an end-record search early; stepping never looks inside the data.
    const Bytes inner = ByteBuilder()
                            .le32(0x06054B50)
                            .le16(0)
                            .le16(0)
                            .le16(1)
                            .le16(1)  // end record, one entry
                            .le32(0x30)
                            .le32(0xFFFFFFFF)
                            .le16(0)  // offset deferred to ZIP64
                            .build();
    auto archive = build({{"inner.zip", std::string(inner.begin(), inner.end()), true}, {"b.txt", "second", true}});
    // build() left the sizes at 0 because of the descriptor flag. Only the compressed size is
    // filled in here, 22 bytes for the inner record, and the uncompressed size stays 0, so the
    // step must rest on the field at 18.
    poke32(archive.bytes, archive.localAt[0] + 18, std::uint32_t(inner.size()));
    poke32(archive.bytes, archive.localAt[1] + 18, 6);
    const auto found = carve(withTrailer(archive.bytes));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size, static_cast<std::int64_t>(archive.bytes.size()));
    EXPECT_EQ(found->detail, "2 items");
}

TEST_F(ZIPCarver, DataDescriptorArchiveEndsAtTheFittingEndRecord) {
    // Stored data that itself contains an end-record signature: the search skips it because its
    // directory fields do not point at it, and stops at the real one.
    const std::string decoy = std::string("PK\x05\x06", 4) + std::string(18, '\x07') + "tail";
    Options options;
    options.comment = "c";
    const auto archive = build({{"mimetype", "application/epub+zip", true},
                                {"decoy.bin", decoy, true},
                                {"OEBPS/content.opf", "<package/>", true}},
                               options);
    const auto found = carve(withTrailer(archive.bytes));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size, static_cast<std::int64_t>(archive.bytes.size()));
    // The local header gives size 0 for the mimetype entry, yet its contents still decide the
    // kind. The type has to be read without relying on that size.
    EXPECT_EQ(found->ext, "epub");
}

TEST_F(ZIPCarver, ZIP64StreamedArchiveWithTrailerBeforeTheEndRecord) {
    // Sizes 0xFFFFFFFF in the local header; directory size + offset lead to the ZIP64 end record,
    // 76 bytes before the end record.
    Options options;
    options.zip64Trailer = true;
    // Worked through: 30 + 1 + 14 bytes put the directory at 45, its 47 bytes end at 92, and the
    // 56 + 20 bytes of trailer put the end record at 168. Size plus offset gives 92, which is 168
    // - 76, so the record fits only when the trailer is allowed for.
    const auto archive = build({Entry{"-", "streamed input", false, true}}, options);
    const auto found = carve(withTrailer(archive.bytes));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size, static_cast<std::int64_t>(archive.bytes.size()));
    EXPECT_EQ(found->detail, "1 item");
}

// The names would make this a docx, but with the offset at 0xFFFFFFFF the directory is not looked
// up and the kind stays zip. Size and count are still expected to be right.
TEST_F(ZIPCarver, ZIP64DirectoryOffsetIsAcceptedAsAPlainArchive) {
    Options options;
    options.zip64Trailer = true;
    options.zip64DirectoryOffset = true;
    for (bool streamed : {false, true}) {
        std::vector<Entry> list = {{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", "<w/>"}};
        // False leaves real sizes in the local headers, so the walk leads to the end record. True
        // forces the search, which must then accept an end record with a deferred offset although
        // its fields cannot be matched to a position.
        for (auto& e : list) e.zip64Local = streamed;
        const auto archive = build(list, options);
        const auto found = carve(withTrailer(archive.bytes));
        ASSERT_TRUE(found) << streamed;
        EXPECT_EQ(found->size, static_cast<std::int64_t>(archive.bytes.size())) << streamed;
        EXPECT_EQ(found->ext, "zip") << streamed;
        EXPECT_EQ(found->detail, "2 items") << streamed;
    }
}

TEST_F(ZIPCarver, ZIP64RecordsAreSteppedOverInTheWalk) {
    Options options;
    options.zip64Trailer = true;
    // The local headers hold their sizes, so the walk passes the ZIP64 record and its locator as
    // records of their own before it reaches the end record.
    auto archive = build(entries({"[Content_Types].xml", "xl/workbook.xml"}), options);
    const auto found = carve(withTrailer(archive.bytes));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size, static_cast<std::int64_t>(archive.bytes.size()));
    EXPECT_EQ(found->ext, "xlsx");

    // A ZIP64 end record with 8 bytes of extensible data: its own size field says how far to step.
    Bytes grown(archive.bytes.begin(), archive.bytes.begin() + std::ptrdiff_t(archive.zip64At + 56));
    // Goes in after the 56 bytes of the record and before the locator. What follows moves by 8, so
    // archive.endAt does not apply to grown, while zip64At still does.
    grown.insert(grown.end(), 8, 0x11);
    grown.insert(grown.end(), archive.bytes.begin() + std::ptrdiff_t(archive.zip64At + 56), archive.bytes.end());
    // 44 + 8 = 52, so the step becomes 12 + 52 = 64 bytes. A fixed step of 56 would land on the
    // 0x11 bytes, which are no signature. Poking the low half is enough, since the high half is
    // already 0.
    poke32(grown, archive.zip64At + 4, 52);
    const auto stepped = carve(withTrailer(grown));
    ASSERT_TRUE(stepped);
    EXPECT_EQ(stepped->size, static_cast<std::int64_t>(grown.size()));
}

// ---------------------------------------------------------------------------------------------
// Rejections: one field broken at a time

struct Rejection {
    // The media comes from a function, so each fixture is built only when its case runs.
    const char* what;
    std::function<Bytes()> media;
};

// Uses EXPECT, so a case that is wrongly accepted is reported by its text and the remaining ones
// still run.
void expectRejected(const std::vector<Rejection>& cases) {
    for (const auto& c : cases) {
        const auto media = c.media();
        EXPECT_FALSE(carve(media).has_value()) << c.what;
    }
}

// Three stored entries ("contents of a.txt" ...), the given damage, then unrelated bytes.
constexpr std::uint32_t kDataLength = 17;
// Captures the damage by value, because the returned function runs after this call has ended. Each
// entry takes 30 + 5 + 17 = 52 bytes, so the local headers lie at 0, 52 and 104, the directory at
// 156 and, after three central headers of 51 bytes, the end record at 309.
std::function<Bytes()> plainWith(std::function<void(Archive&)> damage) {
    return [damage] {
        auto archive = build(entries({"a.txt", "b.txt", "c.txt"}));
        damage(archive);
        return withTrailer(archive.bytes);
    };
}

// These archives have real sizes in their local headers, so the carver follows the records one by
// one. A length that is off by one puts the next step on a byte that starts no signature, and the
// archive is refused. Damage to the second entry or later shows that the check goes beyond the
// first header.
TEST_F(ZIPCarver, RejectsBrokenRecordWalk) {
    expectRejected({
        {"start signature", plainWith([](Archive& a) { a.bytes[3] = 0x05; })},
        {"version needed 64", plainWith([](Archive& a) { poke16(a.bytes, 4, 64); })},
        {"version needed 0xFFFF", plainWith([](Archive& a) { poke16(a.bytes, 4, 0xFFFF); })},
        {"no name and no extra field", plainWith([](Archive& a) {
             // The name bytes count as data instead, so that the walk itself would still fit.
             poke16(a.bytes, 26, 0);
             // 52 - 30 = 22, the five bytes of the name and the 17 of data. The second header is
             // still found where it belongs, which leaves the missing name and extra field as the
             // one reason to refuse.
             poke32(a.bytes, 18, std::uint32_t(a.localAt[1] - 30));
         })},
        {"compressed size one too large",
         plainWith([](Archive& a) { poke32(a.bytes, a.localAt[1] + 18, kDataLength + 1); })},
        {"compressed size one too small",
         plainWith([](Archive& a) { poke32(a.bytes, a.localAt[1] + 18, kDataLength - 1); })},
        {"second local header signature", plainWith([](Archive& a) { a.bytes[a.localAt[1] + 2] = 0x01; })},
        {"second name of 5000 bytes",
         [] {
             return withTrailer(build({{"a.txt", "x"}, {std::string(5000, 'n'), "y"}}).bytes);
         }},
        {"central header signature", plainWith([](Archive& a) { a.bytes[a.directoryAt + 2] = 0x03; })},
        {"central name length one too large",
         plainWith([](Archive& a) { poke16(a.bytes, a.directoryAt + 46 + 5 + 28, 6); })},
        {"end record signature", plainWith([](Archive& a) { a.bytes[a.endAt + 3] = 0x07; })},
        {"end record comment beyond the media end",
         [] {
             auto a = build(entries({"a.txt"}));
             // The archive ends with the media here, so even a comment of one byte has no room.
             poke16(a.bytes, a.endAt + 20, 1);
             return a.bytes;
         }},
        {"end record comment longer than the unrelated bytes after it",
         plainWith([](Archive& a) { poke16(a.bytes, a.endAt + 20, std::uint16_t(kTrailer + 1)); })},
        {"media ends inside the end record",
         [] {
             auto a = build(entries({"a.txt"}));
             // One byte less than the 22 of the fixed part.
             a.bytes.resize(a.endAt + 21);
             return a.bytes;
         }},
        {"media ends inside a central header",
         [] {
             auto a = build(entries({"a.txt", "b.txt"}));
             a.bytes.resize(a.directoryAt + 40);
             return a.bytes;
         }},
        {"media ends inside the first local header",
         [] {
             auto a = build(entries({"a.txt"}));
             // One byte less than the 30 of a local header's fixed part.
             a.bytes.resize(29);
             return a.bytes;
         }},
        {"no end record before the media end",
         [] {
             auto a = build(entries({"a.txt", "b.txt"}));
             a.bytes.resize(a.endAt);
             // The resize before this one cut the end record off; this one adds zeros in its
             // place. The walk then meets bytes that are no signature, with the media still going
             // on.
             a.bytes.resize(a.endAt + 200, 0);
             return a.bytes;
         }},
        {"ZIP64 end record size beyond the media",
         [] {
             Options o;
             o.zip64Trailer = true;
             auto a = build(entries({"a.txt"}), o);
             // Together with the next line this makes the 64-bit size 0xFFFFFFFFFFFFFFF0. As a
             // signed number that is -16, and with the 12 bytes in front the step would come to
             // -4, so the size has to be checked before it is added to a position.
             poke32(a.bytes, a.zip64At + 4, 0xFFFFFFF0);
             poke32(a.bytes, a.zip64At + 8, 0xFFFFFFFF);
             return withTrailer(a.bytes);
         }},
        {"ZIP64 end record size one too large",
         [] {
             Options o;
             o.zip64Trailer = true;
             auto a = build(entries({"a.txt"}), o);
             // The step becomes 57 bytes instead of 56 and misses the locator's signature by one.
             poke32(a.bytes, a.zip64At + 4, 45);
             return withTrailer(a.bytes);
         }},
    });
}

// The counterpart of plainWith for archives whose local headers do not tell the sizes, so the
// carver has to search for the end record. zip64 chooses between the 0xFFFFFFFF marker with a
// ZIP64 trailer and the descriptor flag with sizes of 0.
std::function<Bytes()> streamedWith(std::function<void(Archive&)> damage, bool zip64 = false) {
    return [damage, zip64] {
        Options o;
        o.zip64Trailer = zip64;
        auto list = entries({"a.txt", "b.txt"});
        // The conditional yields the field itself and not a copy, so the assignment sets exactly
        // one of the two flags.
        for (auto& e : list) (zip64 ? e.zip64Local : e.descriptor) = true;
        auto archive = build(list, o);
        damage(archive);
        return withTrailer(archive.bytes);
    };
}

TEST_F(ZIPCarver, RejectsStreamedArchivesWithoutAFittingEndRecord) {
    const auto nothing = [](Archive&) {};
    // The undamaged fixtures are accepted, so each rejection below comes from its one change.
    ASSERT_TRUE(carve(streamedWith(nothing)()));
    ASSERT_TRUE(carve(streamedWith(nothing, true)()));
    // With descriptors each entry takes 68 bytes, so the directory starts at 136, takes 102 bytes
    // and the end record lies at 238. An offset of 137 gives a sum of 239 and a size of 101 gives
    // 237. Neither is the record's position, so it does not fit and no other record follows.
    expectRejected({
        {"directory offset one too large",
         streamedWith([](Archive& a) { poke32(a.bytes, a.endAt + 16, std::uint32_t(a.directoryAt + 1)); })},
        {"directory size one too small",
         streamedWith([](Archive& a) { poke32(a.bytes, a.endAt + 12, std::uint32_t(a.endAt - a.directoryAt - 1)); })},
        {"ZIP64 trailer directory fields off by one",
         streamedWith([](Archive& a) { poke32(a.bytes, a.endAt + 16, std::uint32_t(a.directoryAt + 1)); }, true)},
        {"end record signature", streamedWith([](Archive& a) { a.bytes[a.endAt + 2] = 0x07; })},
        {"fitting end record whose comment runs past the media",
         [] {
             auto list = entries({"a.txt"});
             list[0].descriptor = true;
             auto a = build(list);
             // The directory fields still fit, so it is the comment length alone that rules the
             // record out: ten bytes are claimed and the media has none left.
             poke16(a.bytes, a.endAt + 20, 10);
             return a.bytes;
         }},
        {"media ends before the end record",
         [] {
             auto list = entries({"a.txt"});
             list[0].descriptor = true;
             auto a = build(list);
             // Keeps the signature and the directory fields and drops only the last byte of the
             // comment length. A matching signature is not enough if the 22 bytes are incomplete.
             a.bytes.resize(a.endAt + 21);
             return a.bytes;
         }},
    });
}

TEST_F(ZIPCarver, EndRecordFoundAcrossWindowEdges) {
    // One streamed entry whose stored data puts the end-record signature at chosen distances from the
    // 4 MiB window edge, including straddling it and with its fields beyond the window.
    const std::int64_t edge = BlockReader::kWindowCapacity;
    // The number of bytes from the start of the signature to the edge. At 22 the record ends
    // exactly on the edge and at 21 its last byte lies beyond. At 4 the signature just fits, 3 to
    // 1 split it, 0 starts on the edge and -1 one byte after it.
    for (const std::int64_t before : {22, 21, 5, 4, 3, 2, 1, 0, -1}) {
        // 30 + 1 (name) + data + 16 (descriptor) + 46 + 1 (central header) = end record position.
        const std::int64_t dataLength = edge - before - 30 - 1 - 16 - 46 - 1;
        const auto archive = build({Entry{"a", std::string(std::size_t(dataLength), 'd'), true}});
        // Confirms the sum above against the built archive. Should the layout in build() change,
        // this fails first, instead of the cases quietly missing the edge.
        ASSERT_EQ(static_cast<std::int64_t>(archive.endAt), edge - before);
        const auto found = carve(withTrailer(archive.bytes));
        ASSERT_TRUE(found) << before;
        EXPECT_EQ(found->size, static_cast<std::int64_t>(archive.bytes.size())) << before;
    }
}

TEST_F(ZIPCarver, RecordWalkStopsAtTwoMillionRecords) {
    // One local header, data descriptors, and the end record: records counted as walked.
    const auto media = [](std::int64_t descriptors) {
        ByteBuilder b;
        b.le32(0x04034B50)
            .le16(20)
            .le16(0)
            .le16(0)
            .le32(0)
            .le32(0)  // signature, version, flags, method, time+date, CRC
            .le32(0)
            .le32(0)
            .le16(1)
            .le16(0)
            .text("a");  // sizes, name length, extra length, name
        Bytes bytes = b.build();
        const Bytes descriptor = ByteBuilder().le32(0x08074B50).le32(0).le32(0).le32(0).build();
        // Reserves the final length up front, trailer included, as the loop below appends about
        // two million small pieces.
        bytes.reserve(bytes.size() + std::size_t(descriptors) * 16 + 22 + kTrailer);
        for (std::int64_t i = 0; i < descriptors; ++i) bytes.insert(bytes.end(), descriptor.begin(), descriptor.end());
        // Directory size and offset are both 0, which does not match the record's position. That
        // is accepted here because the record is reached by walking and not by searching.
        const auto end = ByteBuilder().le32(0x06054B50).le16(0).le16(0).le16(1).le16(1).le32(0).le32(0).le16(0).build();
        bytes.insert(bytes.end(), end.begin(), end.end());
        return withTrailer(bytes);
    };
    // Header + descriptors + end record = kZIPMaxRecords exactly.
    const auto atLimit = carve(media(kZIPMaxRecords - 2));
    ASSERT_TRUE(atLimit);
    // 31 bytes of header and name, 16 for each descriptor and 22 for the end record. The next
    // check adds one descriptor, which makes the end record number kZIPMaxRecords + 1.
    EXPECT_EQ(atLimit->size, 31 + (kZIPMaxRecords - 2) * 16 + 22);
    EXPECT_FALSE(carve(media(kZIPMaxRecords - 1)).has_value());
}

TEST_F(ZIPCarver, WalkEndsWithinFourGiBOfTheStart) {
    // A stored entry so large that the end record lands right at the 4 GiB distance limit, in a media
    // that is larger still: the end record must start at most 4 GiB - 22 after the archive start.
    const std::int64_t start = 512;
    // Leaves room behind both end records, so a refusal comes from the distance limit and not from
    // the end of the media. With the archive starting at 512, a limit counted from the start of
    // the media would give different results.
    const std::int64_t mediaSize = start + kZIPScanLimit + 4096;
    const auto mediaWithEndAt = [&](std::int64_t endDistance) {
        // The data starts 31 bytes after the archive, so this size makes the walk land exactly on
        // the end record. Both values used below, 4 GiB - 53 and 4 GiB - 52, fit in 32 bits and
        // stay clear of the ZIP64 marker 0xFFFFFFFF.
        const auto compressed = std::uint32_t(endDistance - 31);
        const Bytes header = ByteBuilder()
                                 .le32(0x04034B50)
                                 .le16(20)
                                 .le16(0)
                                 .le16(0)
                                 .le32(0)
                                 .le32(0)  // signature .. CRC
                                 .le32(compressed)
                                 .le32(compressed)  // sizes
                                 .le16(1)
                                 .le16(0)
                                 .text("a")  // name
                                 .build();
        const Bytes end = ByteBuilder()
                              .le32(0x06054B50)
                              .le16(0)
                              .le16(0)
                              .le16(1)
                              .le16(1)
                              .le32(0)
                              .le32(0)
                              .le16(0)
                              .build();  // no directory: a plain archive
        // Only the two small pieces are passed in, with their positions; written out as plain
        // bytes this media would take more than 4 GiB.
        return testing::sparseReaderOver(mediaSize, {{start, header}, {start + endDistance, end}});
    };
    // The 22 bytes of the end record finish exactly at the limit, so the carved size equals it.
    // The second media places the record one byte further.
    auto inside = mediaWithEndAt(kZIPScanLimit - 22);
    const auto found = Carvers::zip(*inside, start);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size, kZIPScanLimit);
    EXPECT_EQ(found->detail, "1 item");

    auto beyond = mediaWithEndAt(kZIPScanLimit - 21);
    EXPECT_FALSE(Carvers::zip(*beyond, start).has_value());
}

TEST_F(ZIPCarver, EndRecordSearchReachesOneGiBFromTheLocalHeader) {
    // A streamed entry whose end record lies far away; the search covers 1 GiB from the local header
    // and the end-record signature must lie entirely within it.
    const std::int64_t mediaSize = 1 * GiB + 4096;
    // The position goes into the directory offset too, so a 32-bit value must hold it, which 1 GiB
    // does.
    const auto mediaWithEndAt = [&](std::int64_t at) {
        const Bytes header = ByteBuilder()
                                 .le32(0x04034B50)
                                 .le16(20)
                                 .le16(0x0008)
                                 .le16(0)
                                 .le32(0)
                                 .le32(0)  // bit 3 set
                                 .le32(0)
                                 .le32(0)
                                 .le16(1)
                                 .le16(0)
                                 .text("a")  // sizes later
                                 .build();
        // Directory size 0 at the end record's own position: it fits the archive.
        const Bytes end = ByteBuilder()
                              .le32(0x06054B50)
                              .le16(0)
                              .le16(0)
                              .le16(1)
                              .le16(1)
                              .le32(0)
                              .le32(std::uint32_t(at))
                              .le16(0)
                              .build();
        return testing::sparseReaderOver(mediaSize, {{0, header}, {at, end}});
    };
    // The signature takes the last four bytes of the searched range, and the other 18 bytes of the
    // record lie past it. They still have to be read, and the resulting size is 1 GiB + 18.
    auto inside = mediaWithEndAt(1 * GiB - 4);
    const auto found = Carvers::zip(*inside, 0);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size, 1 * GiB - 4 + 22);

    // One byte further, and the last byte of the signature falls outside the range.
    auto beyond = mediaWithEndAt(1 * GiB - 3);
    EXPECT_FALSE(Carvers::zip(*beyond, 0).has_value());
}

// ---------------------------------------------------------------------------------------------
// Real archives written by Info-ZIP's zip

class ZIPCarverRealFiles : public ZIPCarver {
protected:
    // The base class runs first so that the language is set as in the other tests. Without the zip
    // command the test is reported as skipped and its body does not run.
    void SetUp() override {
        ZIPCarver::SetUp();
        if (std::system("command -v zip > /dev/null 2>&1") != 0) GTEST_SKIP() << "zip is not installed";
    }

    // Creates the folders on the way. The stream is a temporary, so it is flushed and closed when
    // the statement ends, and a command started afterwards sees the complete file.
    void write(const std::string& relative, const std::string& contents) {
        const auto path = dir_ / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << contents;
    }
    // Runs `command` in the temporary folder; false when it fails.
    bool run(const std::string& command) {
        // The braces make the redirection cover the whole command, including lists joined with &&
        // and pipes. The result is the status of the last program: in "zip ... | cat" that is cat,
        // so a failing zip goes unnoticed here and the callers also check that the archive is not
        // empty.
        return std::system(("cd '" + dir_.string() + "' && { " + command + "; } > /dev/null 2>&1").c_str()) == 0;
    }
    Bytes readFile(const std::string& relative) { return testing::readFile(dir_ / relative); }
    // The archive at sector 3 of a media with unrelated bytes around it.
    std::optional<CarvedFile> carveInMedia(const Bytes& archive) {
        // Three sectors of filler put the archive at byte 1536, so its inner offsets differ from
        // its positions in the media.
        Bytes media(3 * 512, 0x3C);
        testing::place(media, 3 * 512, archive);
        return carve(withTrailer(media), 3 * 512);
    }

    // Must stay declared before dir_, which is initialised from it. Members are set up in the
    // order of their declaration.
    const testing::TempDir temp_{"zip-test"};
    const std::filesystem::path dir_ = temp_.path();
};

TEST_F(ZIPCarverRealFiles, ArchivesInEveryWritingMode) {
    std::string text;
    for (int i = 0; i < 400; ++i) text += "line " + std::to_string(i) + " of some compressible text\n";
    // The files have 1, 101, 201 and so on up to 1101 bytes, from a single byte that cannot shrink
    // to text that compresses well.
    for (int i = 0; i < 12; ++i)
        write("files/f" + std::to_string(i) + ".txt", text.substr(0, std::size_t(100 * i + 1)));
    write("big.txt", text);

    struct Mode {
        const char* what;
        const char* command;
        const char* detail;
    };
    // The -r mode counts the folder as an entry of its own, while -j drops the folders and leaves
    // 12. In the last mode big.txt becomes the archive comment; it has 13,890 bytes and fits the
    // 16-bit length field.
    const std::vector<Mode> modes = {
        {"ordinary", "zip -q -r plain.zip files", "13 items"},  // the folder and 12 files
        {"stored", "zip -q -0 -j plain.zip files/*", "12 items"},
        {"data descriptors (-fd)", "zip -q -fd -j plain.zip files/*", "12 items"},
        {"written to a pipe", "zip -q -j - files/* | cat > plain.zip", "12 items"},
        {"streamed input (ZIP64)", "cat big.txt | zip -q plain.zip -", "1 item"},
        {"streamed input without ZIP64", "cat big.txt | zip -q -fz- plain.zip -", "1 item"},
        {"with an archive comment", "zip -q -j -z plain.zip files/f1.txt < big.txt", "1 item"},
    };
    for (const auto& m : modes) {
        // zip adds to an archive that already exists, so a file left by the previous mode would
        // change the count.
        std::filesystem::remove(dir_ / "plain.zip");
        ASSERT_TRUE(run(m.command)) << m.what;
        const auto archive = readFile("plain.zip");
        ASSERT_FALSE(archive.empty()) << m.what;
        const auto found = carveInMedia(archive);
        ASSERT_TRUE(found) << m.what;
        EXPECT_EQ(found->size, static_cast<std::int64_t>(archive.size())) << m.what;
        EXPECT_EQ(found->ext, "zip") << m.what;
        EXPECT_EQ(found->detail, m.detail) << m.what;
    }
}

TEST_F(ZIPCarverRealFiles, DocumentsBuiltLikeTheirApplicationsWriteThem) {
    struct Document {
        const char* what;
        // Relative path and contents, written to the temporary folder before the command runs. The
        // command has to leave its archive as doc.zip; zip appends the extension itself when it is
        // given just doc.
        std::vector<std::pair<std::string, std::string>> files;
        const char* command;
        const char* ext;
    };
    // For EPUB and OpenDocument a first command stores the mimetype uncompressed and without extra
    // fields (-0 and -X), and a second one adds the rest to the same archive. The entry is thus
    // the first and its contents are readable as plain bytes.
    const std::vector<Document> documents = {
        {"EPUB",
         {{"mimetype", "application/epub+zip"},
          {"META-INF/container.xml", "<container/>"},
          {"OEBPS/content.opf", "<package/>"}},
         "zip -q -X0 doc mimetype && zip -q -rX9 doc META-INF OEBPS",
         "epub"},
        {"OpenDocument text",
         {{"mimetype", "application/vnd.oasis.opendocument.text"}, {"content.xml", "<office:document-content/>"}},
         "zip -q -X0 doc mimetype && zip -q -X9 doc content.xml",
         "odt"},
        {"OpenDocument presentation",
         {{"mimetype", "application/vnd.oasis.opendocument.presentation"}, {"content.xml", "<x/>"}},
         "zip -q -X0 doc mimetype && zip -q -X9 doc content.xml",
         "odp"},
        {"Word",
         {{"[Content_Types].xml", "<Types/>"}, {"_rels/.rels", "<Relationships/>"}, {"word/document.xml", "<w/>"}},
         "zip -q -r doc '[Content_Types].xml' _rels word",
         "docx"},
        {"Excel written to a pipe",
         {{"[Content_Types].xml", "<Types/>"}, {"xl/workbook.xml", "<workbook/>"}},
         "zip -q -r - '[Content_Types].xml' xl | cat > doc.zip",
         "xlsx"},
    };
    for (const auto& d : documents) {
        // Removes the previous document together with its doc.zip, which zip would otherwise
        // extend. The folder has to be created again at once, because run() changes into it.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        for (const auto& [name, contents] : d.files) write(name, contents);
        ASSERT_TRUE(run(d.command)) << d.what;
        const auto archive = readFile("doc.zip");
        ASSERT_FALSE(archive.empty()) << d.what;
        const auto found = carveInMedia(archive);
        ASSERT_TRUE(found) << d.what;
        EXPECT_EQ(found->size, static_cast<std::int64_t>(archive.size())) << d.what;
        EXPECT_EQ(found->ext, d.ext) << d.what;
        EXPECT_EQ(found->detail, "") << d.what;
    }
}

// ---------------------------------------------------------------------------------------------

}  // namespace
}  // namespace tessora
