#include "carvers/pdf.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>

#include "carvers/limits.h"
#include "core/l10n.h"
#include "support/memory_media.h"
#include "support/test_files.h"

namespace tessora {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

std::optional<CarvedFile> carve(const std::vector<std::uint8_t>& media, std::int64_t offset = 0) {
    auto reader = testing::readerOver(media);
    return Carvers::pdf(*reader, offset);
}

std::optional<CarvedFile> carve(std::string_view media, std::int64_t offset = 0) {
    return carve(bytesOf(media), offset);
}

/// Writes a document the way PDF producers do: objects, then a cross-reference section, trailer and
/// end marker; further sections append incremental updates that point back with /Prev.
class DocumentWriter {
public:
    explicit DocumentWriter(std::string_view version = "1.7") {
        text_ = "%PDF-" + std::string(version) + "\n%\xE2\xE3\xCF\xD3\n";  // header, binary-file comment
    }
    DocumentWriter& object(int number, std::string_view body) {
        pending_.emplace_back(number, text_.size());
        text_ += std::to_string(number) + " 0 obj\n" + std::string(body) + "\nendobj\n";
        return *this;
    }
    /// Cross-reference table of the objects written since the last section, trailer, "%%EOF" and `eol`.
    DocumentWriter& section(std::string_view eol = "\n") {
        const std::size_t xref = text_.size();
        text_ += "xref\n";
        if (pending_.empty()) text_ += "0 1\n0000000000 65535 f \n";
        for (const auto& [number, at] : pending_) {
            char entry[32];
            std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", at);
            text_ += std::to_string(number) + " 1\n" + entry;
        }
        text_ += "trailer\n<< /Size 20 /Root 1 0 R";
        if (previous_) text_ += " /Prev " + std::to_string(*previous_);
        text_ += " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF" + std::string(eol);
        previous_ = xref;
        pending_.clear();
        return *this;
    }
    const std::string& text() const { return text_; }

private:
    std::string text_;
    std::vector<std::pair<int, std::size_t>> pending_;
    std::optional<std::size_t> previous_;
};

/// Catalog, page tree and one page, ended by one section whose marker is followed by `eol`.
std::string simpleDocument(std::string_view version = "1.7", std::string_view eol = "\n") {
    return DocumentWriter(version)
        .object(1, "<< /Type /Catalog /Pages 2 0 R >>")
        .object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>")
        .object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>")
        .section(eol)
        .text();
}

/// Bytes that no PDF writer puts after a document: a zeroed stretch, as between files on a card.
const std::string kZeros(600, '\0');

class PDFCarver : public ::testing::Test {
protected:
    void SetUp() override { L10n::overrideLanguage(false); }
    void TearDown() override { L10n::overrideLanguage(false); }
};

TEST_F(PDFCarver, SimpleDocumentWithTypeAndVersion) {
    const std::string doc = simpleDocument("1.7");
    const auto found = carve(doc + kZeros);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->offset, 0);
    EXPECT_EQ(found->size, static_cast<std::int64_t>(doc.size()));
    EXPECT_EQ(found->ext, "pdf");
    EXPECT_EQ(found->typeLabel, "PDF document");
    EXPECT_EQ(found->detail, "PDF 1.7");
    EXPECT_FALSE(found->sizeEstimated);
    EXPECT_FALSE(found->truncated);
    EXPECT_EQ(found->knownPrefix, 0);
    EXPECT_EQ(found->declaredFrames, 0);
    EXPECT_FALSE(found->originalName);
    EXPECT_FALSE(found->extents);

    L10n::overrideLanguage(true);
    const auto italian = carve(doc + kZeros);
    ASSERT_TRUE(italian);
    EXPECT_EQ(italian->typeLabel, "Documento PDF");
    EXPECT_EQ(italian->detail, "PDF 1.7");
}

TEST_F(PDFCarver, DeepInTheMediaBetweenOtherData) {
    std::vector<std::uint8_t> media(3 * MiB, 0x5A);
    const std::string doc = simpleDocument("1.4");
    const std::int64_t at = 2 * MiB + 512;
    testing::place(media, at, bytesOf(doc + kZeros));
    const auto found = carve(media, at);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->offset, at);
    EXPECT_EQ(found->size, static_cast<std::int64_t>(doc.size()));
    EXPECT_EQ(found->detail, "PDF 1.4");
}

TEST_F(PDFCarver, HeaderRulesAndVersionDetail) {
    struct Case {
        std::string_view version;  // bytes 5..7 of the header
        bool accepted;
        std::string_view detail;
    };
    const Case cases[] = {
        {"1.0", true, "PDF 1.0"}, {"1.7", true, "PDF 1.7"}, {"2.0", true, "PDF 2.0"}, {"1.x", true, "PDF 1.x"},
        {"1.\xE9", true, "PDF "},  // not ASCII: version left out
        {"1.\x01", true, "PDF "},  // a control byte is no version text either
        {"3.0", false, ""},       {"0.9", false, ""},       {"1,4", false, ""},       {"14.", false, ""},
    };
    for (const Case& c : cases) {
        const auto found = carve(simpleDocument(c.version) + kZeros);
        ASSERT_EQ(found.has_value(), c.accepted) << c.version;
        if (found) {
            EXPECT_EQ(found->detail, c.detail) << c.version;
        }
    }
}

TEST_F(PDFCarver, BrokenSignatureIsRejected) {
    const std::string doc = simpleDocument() + kZeros;
    const std::pair<std::size_t, char> breaks[] = {{0, '#'}, {1, 'p'}, {3, 'f'}, {4, ' '}, {4, '_'}};
    for (const auto& [at, byte] : breaks) {
        std::string broken = doc;
        broken[at] = byte;
        EXPECT_FALSE(carve(broken)) << "byte " << at << " = " << byte;
    }
}

TEST_F(PDFCarver, OffsetsOutsideTheMediaOrTooFewBytes) {
    const std::string doc = simpleDocument() + kZeros;
    EXPECT_FALSE(carve(doc, -512));
    EXPECT_FALSE(carve(doc, static_cast<std::int64_t>(doc.size())));
    EXPECT_FALSE(carve(doc, static_cast<std::int64_t>(doc.size()) + 512));
    EXPECT_FALSE(carve(std::string_view("%PDF-1.4\n%%EOF\n")));  // 15 bytes
    EXPECT_FALSE(carve(std::string_view("%PDF-1.4")));
}

TEST_F(PDFCarver, LineEndsAfterTheLastMarker) {
    // The document ends after its marker and at most two CR or LF bytes; spaces are not line ends.
    const std::string doc = simpleDocument("1.7", "");  // ends with "%%EOF"
    struct Case {
        std::string_view after;
        std::int64_t kept;
    };
    const Case cases[] = {
        {"\n", 1},     {"\r\n", 2}, {"\r", 1},   {"\n\n", 2},   {"\r\n\r\n", 2},
        {"\n\r\n", 2}, {" \n", 0},  {"JUNK", 0}, {"\nJUNK", 1}, {"\r\nJUNK", 2},
    };
    for (const Case& c : cases) {
        const auto found = carve(doc + std::string(c.after) + kZeros);
        ASSERT_TRUE(found) << ::testing::PrintToString(c.after);
        EXPECT_EQ(found->size, static_cast<std::int64_t>(doc.size()) + c.kept) << ::testing::PrintToString(c.after);
    }
}

TEST_F(PDFCarver, MarkerAtTheVeryEndOfTheMedia) {
    const std::string doc = simpleDocument("1.7", "");
    for (const std::string_view tail : {"", "\r", "\r\n"}) {
        const std::string media = doc + std::string(tail);
        const auto found = carve(media);
        ASSERT_TRUE(found) << ::testing::PrintToString(tail);
        EXPECT_EQ(found->size, static_cast<std::int64_t>(media.size())) << ::testing::PrintToString(tail);
    }
}

TEST_F(PDFCarver, IncrementalUpdatesRunToTheLastMarker) {
    // Three sections: the original, an update with a changed object, an update with only a table.
    DocumentWriter writer("1.6");
    writer.object(1, "<< /Type /Catalog /Pages 2 0 R >>").object(2, "<< /Type /Pages /Kids [] /Count 0 >>").section();
    const std::size_t firstEnd = writer.text().size();
    writer.object(12, "<< /Title (Updated) >>").section();  // "%%EOF\n12 0 obj"
    writer.section("\r\n");                                 // "%%EOF\nxref", ends with CR LF
    const std::string doc = writer.text();
    ASSERT_EQ(doc.compare(firstEnd, 8, "12 0 obj"), 0);

    const auto found = carve(doc + "JUNK" + kZeros);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size, static_cast<std::int64_t>(doc.size()));
}

TEST_F(PDFCarver, WhatFollowsAMarkerDecidesWhetherTheDocumentGoesOn) {
    // First section, then `between`, then a second section (whose marker is the document's end if reached).
    const std::string first = simpleDocument("1.7", "");
    const std::string second = "xref\n0 1\n0000000000 65535 f \ntrailer\n<< /Size 4 >>\nstartxref\n9\n%%EOF\n";
    struct Case {
        std::string_view between;
        std::int64_t firstKept;  // line-end bytes kept after the first marker; -1: the second section counts
    };
    const Case cases[] = {
        {"\n", -1},  // straight to the second "xref"
        {"\n7 0 obj\n<<>>\nendobj\n", -1},
        {"\r\n  \r\n \n123 45 obj\n<<>>\nendobj\n", -1},  // blank lines and spaces are skipped
        {"\n% a comment\n", -1},
        {"%", -1},                           // no line end at all
        {"\n\t7 0 obj\n<<>>\nendobj\n", 1},  // a tab is not skipped
        {"\n7 0 R\n", 1},
        {"\n7 0 ob\n", 1},
        {"\n7  0 obj\n", 1},
        {"\n7 0obj\n", 1},
        {"\n7 obj\n", 1},
        {"\ntrailer\n", 1},
        {"\nXREF\n", 1},
        {"\r\n\xB2 0 obj\n", 2},  // superscript two is not a decimal digit
        {"\nstream\n", 1},
    };
    for (const Case& c : cases) {
        const std::string doc = first + std::string(c.between) + second;
        const auto found = carve(doc + kZeros);
        ASSERT_TRUE(found) << ::testing::PrintToString(c.between);
        const std::int64_t want = c.firstKept < 0 ? static_cast<std::int64_t>(doc.size())
                                                  : static_cast<std::int64_t>(first.size()) + c.firstKept;
        EXPECT_EQ(found->size, want) << ::testing::PrintToString(c.between);
    }
}

TEST_F(PDFCarver, OnlyFortyEightBytesAfterAMarkerAreLookedAt) {
    // An object header whose number runs past the 48 bytes read after the marker does not continue.
    const std::string first = simpleDocument("1.7", "\n");
    const std::string rest = " 0 obj\n<<>>\nendobj\n" + simpleDocument("1.7", "\n").substr(9);
    const std::string fits = first + std::string(40, '7') + rest;
    const std::string tooLong = first + std::string(47, '7') + rest;
    const auto found = carve(fits + kZeros);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size, static_cast<std::int64_t>(fits.size()));
    const auto cut = carve(tooLong + kZeros);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->size, static_cast<std::int64_t>(first.size()));
}

TEST_F(PDFCarver, ADocumentOnTheNextSectorIsNotSwallowed) {
    // Two documents on consecutive sectors: the zero padding after the first marker ends the first.
    const std::string one = simpleDocument("1.4");
    const std::string two = simpleDocument("1.5");
    std::vector<std::uint8_t> media;
    testing::place(media, 0, bytesOf(one));
    const std::int64_t second = (static_cast<std::int64_t>(one.size()) / 512 + 1) * 512;
    testing::place(media, second, bytesOf(two + kZeros));
    const auto found = carve(media);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size, static_cast<std::int64_t>(one.size()));
    const auto next = carve(media, second);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->size, static_cast<std::int64_t>(two.size()));
    EXPECT_EQ(next->detail, "PDF 1.5");
}

TEST_F(PDFCarver, AHeaderStartingTheNextSectorIsTheNextDocument) {
    // The first document starts at `start` and its marker and line end reach `end`; `between` and a
    // second document follow. A "%PDF-" header at a sector start is a new file; anywhere else it reads
    // as a comment of the first document, which then runs to the second one's marker.
    const std::string two = simpleDocument("1.5");
    struct Case {
        const char* what;
        std::int64_t start;
        std::string_view eol;
        std::int64_t end;
        std::string_view between;
        bool swallowed;
    };
    const Case cases[] = {
        {"marker and LF end the sector", 0, "\n", 1024, "", false},
        {"marker and CR LF end the sector", 0, "\r\n", 1024, "", false},
        {"marker without line end ends the sector", 0, "", 1024, "", false},
        {"blank bytes up to the sector end", 0, "\n", 1020, " \r\n ", false},
        {"document starting at a later sector", 1536, "\n", 3072, "", false},
        {"header one byte past the sector start", 0, "\n", 1024, " ", true},
        {"header one byte before the sector start", 0, "\n", 1022, " ", true},
    };
    for (const Case& c : cases) {
        // Padded with a comment line behind the header so that the document ends at `end`.
        std::string one = simpleDocument("1.4", c.eol);
        const auto pad = static_cast<std::size_t>(c.end - c.start) - one.size();
        ASSERT_GE(pad, 2u) << c.what;
        one.insert(9, "%" + std::string(pad - 2, 'p') + "\n");
        std::string media(static_cast<std::size_t>(c.start), 'q');
        media += one + std::string(c.between) + two + kZeros;
        const auto found = carve(media, c.start);
        ASSERT_TRUE(found) << c.what;
        const auto whole = static_cast<std::int64_t>(one.size() + c.between.size() + two.size());
        EXPECT_EQ(found->size, c.swallowed ? whole : static_cast<std::int64_t>(one.size())) << c.what;
    }
}

TEST_F(PDFCarver, AMarkerLostToUnreadableBytesEndsTheDocumentWhereTheNextFileBegins) {
    // A document over three sectors, its marker in the last; then, on the next sector, another document
    // or a photo, and zeros.
    std::string one = simpleDocument("1.4");
    one.insert(9, "%" + std::string(1536 - 100 - one.size(), 'p') + "\n");
    const auto oneSize = static_cast<std::int64_t>(one.size());
    ASSERT_GT(oneSize, 1024);
    ASSERT_LT(oneSize, 1536 - 64);
    const std::vector<std::uint8_t> photo = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0};
    struct Case {
        const char* name;
        std::vector<std::uint8_t> next;
        testing::ByteSpans bad;
        std::int64_t size;
    };
    const Case cases[] = {
        {"another document, the marker's sector unreadable", bytesOf(simpleDocument("1.5")), {{1024, 1536}}, 1536},
        {"a photo, the marker's sector unreadable", photo, {{1024, 1536}}, 1536},
        {"another document, the first sector unreadable", bytesOf(simpleDocument("1.5")), {{512, 1024}}, oneSize},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> media = bytesOf(one);
        testing::place(media, 1536, c.next);
        media.resize(media.size() + 4096, 0);
        auto reader = testing::failingReaderOver(media, c.bad);
        const auto found = Carvers::pdf(*reader, 0);
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->size, c.size);
        const bool cut = c.size != oneSize;
        EXPECT_EQ(found->truncated, cut);
        EXPECT_EQ(found->detail, cut ? "PDF 1.4 \u00B7 truncated" : "PDF 1.4");
    }
}

TEST_F(PDFCarver, DocumentsEndingWithinSixtyFourBytesAreRejected) {
    // "%PDF-1.4\n", `filler` bytes of 'x', "%%EOF": the end lies at 14 + filler bytes from the start.
    struct Case {
        std::int64_t offset;
        std::size_t filler;
        bool accepted;
    };
    const Case cases[] = {{0, 50, false}, {0, 51, true}, {512, 50, false}, {512, 51, true}, {0, 0, false}};
    for (const Case& c : cases) {
        std::vector<std::uint8_t> media(std::size_t(c.offset), 0x11);
        testing::place(media, c.offset, bytesOf("%PDF-1.4\n" + std::string(c.filler, 'x') + "%%EOF" + kZeros));
        const auto found = carve(media, c.offset);
        ASSERT_EQ(found.has_value(), c.accepted) << c.offset << " + " << c.filler;
        if (found) {
            EXPECT_EQ(found->size, static_cast<std::int64_t>(14 + c.filler));
        }
    }
}

TEST_F(PDFCarver, WithoutAnyMarkerNothingIsFound) {
    std::string doc = simpleDocument("1.7", "");
    doc.resize(doc.size() - 1);  // "%%EO"
    EXPECT_FALSE(carve(doc + "\n" + kZeros));
    EXPECT_FALSE(carve(doc));
    EXPECT_FALSE(carve(doc.substr(0, 200) + "%%eof\n" + kZeros));  // the marker is case-sensitive
}

TEST_F(PDFCarver, MarkerCutByTheWindowEdgeIsFound) {
    // A fresh reader's first window spans [0, 4 MiB); the marker starts a few bytes either side of its end.
    const std::int64_t edge = BlockReader::kWindowCapacity;
    for (std::int64_t at = edge - 7; at <= edge + 1; ++at) {
        std::string media = "%PDF-1.5\n";
        // Partial markers everywhere before the real one.
        while (static_cast<std::int64_t>(media.size()) < at) media += "%%EO ";
        media.resize(static_cast<std::size_t>(at));
        media += "%%EOF\n";
        media += std::string(1000, '\0');
        const auto found = carve(media);
        ASSERT_TRUE(found) << "marker at " << at;
        EXPECT_EQ(found->size, at + 6) << "marker at " << at;
    }
}

TEST_F(PDFCarver, MarkerCutByTheEdgeOfAWindowAlreadyInUse) {
    // The scan has the window at [0, 4 MiB) when it meets a document at 1 MiB; its marker straddles 4 MiB.
    const std::int64_t start = 1 * MiB;
    const std::int64_t at = BlockReader::kWindowCapacity - 2;
    std::vector<std::uint8_t> media(static_cast<std::size_t>(at), 'q');
    testing::place(media, start, bytesOf("%PDF-1.3\n"));
    testing::place(media, at, bytesOf("%%EOF\r\n" + kZeros));
    auto reader = testing::readerOver(media);
    ASSERT_FALSE(reader->view(0, 64).empty());
    const auto found = Carvers::pdf(*reader, start);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size, at + 7 - start);
}

// ---- Linearized documents ----

struct LinearizedLayout {
    std::string dictionary = "<</Linearized 1/L 3000/H [ 600 140]/O 10/E 900/N 1/T 2800>>";
    bool objectAfterFirstMarker = false;  // otherwise a zeroed stretch, so the marker search stops there
    std::size_t headerComment = 0;        // bytes of a comment line between header and dictionary
    std::size_t total = 3000;
};

struct Linearized {
    std::string text;
    std::int64_t firstEnd = 0;  // end of the first-page section's marker and line end
};

// First-page section (dictionary object, its table, a trailer ending in "%%EOF"), then page data and
// the main cross-reference section with the last marker, `total` bytes in all.
Linearized linearized(const LinearizedLayout& layout) {
    Linearized doc;
    doc.text = "%PDF-1.5\n%\xE2\xE3\xCF\xD3\n";
    if (layout.headerComment > 0) doc.text += "%" + std::string(layout.headerComment, 'c') + "\n";
    doc.text += "8 0 obj\n" + layout.dictionary + "\nendobj\n";
    doc.text += "xref\n8 1\n0000000015 00000 n \ntrailer\n<</Size 12/Prev 2800>>\nstartxref\n0\n%%EOF\n";
    doc.firstEnd = static_cast<std::int64_t>(doc.text.size());
    doc.text += layout.objectAfterFirstMarker ? "9 0 obj\n<</Type/Catalog/Pages 3 0 R>>\nendobj\n"
                                              : std::string(64, '\0');
    const std::string last = "xref\n0 1\n0000000000 65535 f \ntrailer\n<</Size 12>>\nstartxref\n120\n%%EOF\n";
    if (doc.text.size() + last.size() < layout.total)
        doc.text += std::string(layout.total - doc.text.size() - last.size(), 'A');
    doc.text += last;
    return doc;
}

TEST_F(PDFCarver, LinearizedLengthIsUsedWhenAMarkerClosesIt) {
    const Linearized doc = linearized({});
    ASSERT_EQ(doc.text.size(), 3000u);
    const auto found = carve(doc.text + kZeros);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size, 3000);  // the marker search alone would stop after the first-page section
    EXPECT_EQ(found->detail, "PDF 1.5");
}

TEST_F(PDFCarver, UpdatesAfterTheLinearizedLengthAreKept) {
    // A linearized document of 3,072 bytes (ending on a sector boundary) and what was saved behind it.
    LinearizedLayout layout;
    layout.dictionary = "<</Linearized 1/L 3072/H [ 600 140]/O 10/E 900/N 1/T 2800>>";
    layout.total = 3072;
    const Linearized doc = linearized(layout);
    ASSERT_EQ(doc.text.size(), 3072u);
    const std::string update =
        "12 0 obj\n<< /Title (Changed) >>\nendobj\nxref\n0 1\n0000000000 65535 f \n12 1\n0000003072 00000 n \n"
        "trailer\n<< /Size 13 /Prev 120 >>\nstartxref\n3111\n%%EOF\n";
    const std::string tableOnly =
        "xref\n0 1\n0000000000 65535 f \ntrailer\n<< /Size 12 /Prev 120 >>\nstartxref\n3072\n%%EOF\r\n";
    const std::string next = simpleDocument("1.6");
    struct Case {
        const char* what;
        std::string after;
        std::int64_t kept;  // bytes of `after` that belong to the document
    };
    const Case cases[] = {
        {"an update with an object", update, static_cast<std::int64_t>(update.size())},
        {"an update after blank lines", "\r\n\n" + update, static_cast<std::int64_t>(update.size()) + 3},
        {"an update with only a table", tableOnly, static_cast<std::int64_t>(tableOnly.size())},
        {"two updates", update + tableOnly, static_cast<std::int64_t>(update.size() + tableOnly.size())},
        {"zeros", "", 0},
        {"unrelated bytes", "JUNK", 0},
        {"another document on the next sector", next, 0},
        {"another document's header behind a space", " " + next, static_cast<std::int64_t>(next.size()) + 1},
    };
    for (const Case& c : cases) {
        const auto found = carve(doc.text + c.after + kZeros);
        ASSERT_TRUE(found) << c.what;
        EXPECT_EQ(found->size, 3072 + c.kept) << c.what;
    }
}

TEST_F(PDFCarver, LinearizedLengthRules) {
    const std::string standard = LinearizedLayout{}.dictionary;
    auto with = [&](std::string_view from, std::string_view to) {
        std::string d = standard;
        d.replace(d.find(from), from.size(), to);
        return d;
    };
    struct Case {
        const char* name;
        LinearizedLayout layout;
        std::int64_t media;  // media size; 0: the document and a zeroed stretch
        std::int64_t want;   // -1: end of the first-page section
    };
    const Case cases[] = {
        {"stated length", {}, 0, 3000},
        {"stated length, marker search agrees", {.objectAfterFirstMarker = true}, 0, 3000},
        {"length beyond the media end", {}, 2500, -1},
        {"length of exactly 1024", {.dictionary = with("/L 3000", "/L 1024"), .objectAfterFirstMarker = true}, 0, 3000},
        {"length of 1025 with a marker before it",
         {.dictionary = with("/L 3000", "/L 1025"), .objectAfterFirstMarker = true},
         0,
         1025},
        {"no marker in the 1024 bytes before the length", {.dictionary = with("/L 3000", "/L 2000")}, 0, -1},
        {"longer than the document but closed by its marker", {.dictionary = with("/L 3000", "/L 3300")}, 4000, 3300},
        {"no space after /L", {.dictionary = with("/L 3000", "/L3000")}, 0, -1},
        {"two spaces after /L", {.dictionary = with("/L 3000", "/L  3000")}, 0, -1},
        {"no digits", {.dictionary = with("/L 3000", "/L /3000")}, 0, -1},
        {"digits beyond any integer", {.dictionary = with("/L 3000", "/L 300000000000000000000000000000")}, 0, -1},
        {"key before the dictionary name", {.dictionary = "<</L 3000/Linearized 1/H [ 600 140]>>"}, 0, -1},
        {"name in lower case", {.dictionary = with("/Linearized", "/linearized")}, 0, -1},
        {"dictionary beyond the first 1024 bytes", {.headerComment = 1100, .total = 3000}, 0, -1},
        {"dictionary within the first 1024 bytes", {.headerComment = 900, .total = 3000}, 0, 3000},
    };
    for (const Case& c : cases) {
        const Linearized doc = linearized(c.layout);
        std::string media = doc.text + kZeros;
        if (c.media > 0) media.resize(static_cast<std::size_t>(c.media), '\0');
        const auto found = carve(media);
        ASSERT_TRUE(found) << c.name;
        EXPECT_EQ(found->size, c.want < 0 ? doc.firstEnd : c.want) << c.name;
    }
}

// ---- Distance limits, over a large media that exists only where bytes were placed ----

/// Serves a large virtual media to a reader: zeros everywhere except the pieces put in.
class SparseMedia {
public:
    void put(std::int64_t offset, std::string_view text) { pieces_[offset] = std::string(text); }

    std::shared_ptr<BlockReader> reader(std::int64_t size) {
        auto reader = std::make_shared<BlockReader>(-1, size, 512, false);
        reader->setPositionalRead([this](int, void* buffer, std::size_t count, std::int64_t offset) -> ssize_t {
            auto* out = static_cast<char*>(buffer);
            std::memset(out, 0, count);
            const std::int64_t end = offset + static_cast<std::int64_t>(count);
            for (const auto& [at, text] : pieces_) {
                const std::int64_t from = std::max(at, offset);
                const std::int64_t to = std::min(at + static_cast<std::int64_t>(text.size()), end);
                if (from < to) std::memcpy(out + (from - offset), text.data() + (from - at), std::size_t(to - from));
            }
            return static_cast<ssize_t>(count);
        });
        return reader;
    }

private:
    std::map<std::int64_t, std::string> pieces_;
};

constexpr std::string_view kHeader = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n1 0 obj\n<< /Type /Catalog >>\nendobj\n";

TEST_F(PDFCarver, FirstMarkerMustComeWithinSixtyFourMiB) {
    struct Case {
        std::int64_t marker;
        bool accepted;
    };
    const Case cases[] = {{60 * MiB, true}, {63 * MiB, true}, {70 * MiB, false}, {100 * MiB, false}};
    for (const Case& c : cases) {
        SparseMedia media;
        media.put(512, kHeader);
        media.put(512 + c.marker, "%%EOF\n");
        auto reader = media.reader(200 * MiB);
        const auto found = Carvers::pdf(*reader, 512);
        ASSERT_EQ(found.has_value(), c.accepted) << c.marker;
        if (found) {
            EXPECT_EQ(found->size, c.marker + 6);
        }
    }
}

TEST_F(PDFCarver, UpdatesAreLookedForUpToThirtyTwoMiBAfterTheLastMarker) {
    struct Case {
        std::int64_t gap;  // from the end of the first section to the next marker
        bool reached;
    };
    const std::int64_t firstEnd = 1 * MiB + 6;
    const Case cases[] = {{20 * MiB, true}, {30 * MiB, true}, {40 * MiB, false}, {100 * MiB, false}};
    for (const Case& c : cases) {
        SparseMedia media;
        media.put(0, kHeader);
        media.put(1 * MiB, "%%EOF\nxref\n0 1\n0000000000 65535 f \n");
        media.put(firstEnd + c.gap, "%%EOF\n");
        auto reader = media.reader(300 * MiB);
        const auto found = Carvers::pdf(*reader, 0);
        ASSERT_TRUE(found) << c.gap;
        EXPECT_EQ(found->size, c.reached ? firstEnd + c.gap + 6 : firstEnd) << c.gap;
    }
}

TEST_F(PDFCarver, SearchStopsOneGiBAfterTheStart) {
    // Updates every 30 MiB, each followed by an object; the search ends at 1 GiB from the start, so a
    // marker that starts just below that point counts and one that starts there does not.
    const std::int64_t start = 512;
    const std::int64_t lastBelow = 34 * 30 * MiB;  // 1020 MiB
    struct Case {
        std::int64_t marker;  // distance from the start
        std::int64_t want;
    };
    const Case cases[] = {
        {kPDFScanLimit - 1, kPDFScanLimit - 1 + 6},
        {kPDFScanLimit, lastBelow + 6},
    };
    for (const Case& c : cases) {
        SparseMedia media;
        media.put(start, kHeader);
        for (std::int64_t at = 30 * MiB; at <= lastBelow; at += 30 * MiB)
            media.put(start + at, "%%EOF\n5 0 obj\n<<>>\nendobj\n");
        media.put(start + c.marker, "%%EOF\n");
        auto reader = media.reader(2 * GiB);
        const auto found = Carvers::pdf(*reader, start);
        ASSERT_TRUE(found) << c.marker;
        EXPECT_EQ(found->size, c.want) << c.marker;
    }
}

// ---- Files made by real tools ----

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// The file placed at a sector inside a media, zeros after it; the carved size must be the file's.
void expectCarvedWhole(const std::vector<std::uint8_t>& file, const std::string& what) {
    ASSERT_GT(file.size(), 64u) << what;
    std::vector<std::uint8_t> media(4096, 0x77);
    testing::place(media, 1024, file);
    media.resize(media.size() + 8192, 0);
    const auto found = carve(media, 1024);
    ASSERT_TRUE(found) << what;
    EXPECT_EQ(found->size, static_cast<std::int64_t>(file.size())) << what;
    EXPECT_EQ(found->ext, "pdf") << what;
}

constexpr const char* kGhostscript = "/usr/bin/gs";
constexpr const char* kTwoPages =
    "/Helvetica findfont 20 scalefont setfont 72 720 moveto (First page) show showpage "
    "72 720 moveto (Second page) show showpage";

TEST_F(PDFCarver, GhostscriptDocuments) {
    if (!fs::exists(kGhostscript)) GTEST_SKIP() << "Ghostscript is not installed";
    const testing::TempDir dir("pdf-carver");
    const fs::path plain = dir.path() / "plain.pdf";
    const fs::path fast = dir.path() / "linearized.pdf";
    const std::string gs = std::string(kGhostscript) + " -q -dNOPAUSE -dBATCH -sDEVICE=pdfwrite ";
    ASSERT_TRUE(run(gs + "-o " + plain.string() + " -c '" + kTwoPages + "'"));
    ASSERT_TRUE(run(gs + "-dFastWebView=true -o " + fast.string() + " -c '" + kTwoPages + "'"));

    expectCarvedWhole(testing::readFile(plain), "plain");
    const auto linearizedFile = testing::readFile(fast);
    ASSERT_NE(std::string(linearizedFile.begin(), linearizedFile.end()).find("/Linearized"), std::string::npos);
    expectCarvedWhole(linearizedFile, "linearized");

    // The plain file with an incremental update appended the way editors save changes.
    auto updated = testing::readFile(plain);
    const std::string update = "9 0 obj\n<< /Title (Changed) >>\nendobj\nxref\n9 1\n" +
                               std::string("0000002000 00000 n \n") + "trailer\n<< /Size 10 /Prev 100 >>\nstartxref\n" +
                               std::to_string(updated.size() + 38) + "\n%%EOF\n";
    updated.insert(updated.end(), update.begin(), update.end());
    expectCarvedWhole(updated, "incremental update");
}

/// The decimal number behind the first (or the last) `key` in `text`, blanks skipped; empty when none.
std::string numberAfter(std::string_view text, std::string_view key, bool last = false) {
    std::size_t i = last ? text.rfind(key) : text.find(key);
    if (i == std::string_view::npos) return {};
    i += key.size();
    while (i < text.size() && (text[i] == ' ' || text[i] == '\r' || text[i] == '\n')) ++i;
    std::size_t j = i;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
    return std::string(text.substr(i, j - i));
}

/// `file` with an incremental update appended the way editors save changes: a new information
/// dictionary, a cross-reference section for it and a trailer pointing back to the file's last section.
std::vector<std::uint8_t> withUpdate(std::vector<std::uint8_t> file) {
    const std::string text(file.begin(), file.end());
    const std::string object = numberAfter(text, "/Size");  // the first object number not in use
    const std::string root = numberAfter(text, "/Root");
    const std::string previous = numberAfter(text, "startxref", true);
    if (object.empty() || root.empty() || previous.empty()) return {};
    std::string update = object + " 0 obj\n<< /Title (Changed) >>\nendobj\n";
    const std::size_t xref = file.size() + update.size();
    char entry[32];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", file.size());
    update += "xref\n0 1\n0000000000 65535 f \n" + object + " 1\n" + entry + "trailer\n<< /Size " +
              std::to_string(std::stoi(object) + 1) + " /Root " + root + " 0 R /Info " + object + " 0 R /Prev " +
              previous + " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    file.insert(file.end(), update.begin(), update.end());
    return file;
}

TEST_F(PDFCarver, LinearizedGhostscriptDocumentWithAnUpdate) {
    if (!fs::exists(kGhostscript)) GTEST_SKIP() << "Ghostscript is not installed";
    const testing::TempDir dir("pdf-carver");
    const fs::path fast = dir.path() / "linearized.pdf";
    const fs::path updated = dir.path() / "updated.pdf";
    ASSERT_TRUE(run(std::string(kGhostscript) + " -q -dNOPAUSE -dBATCH -sDEVICE=pdfwrite -dFastWebView=true -o " +
                    fast.string() + " -c '" + kTwoPages + "'"));
    const auto original = testing::readFile(fast);
    const std::string text(original.begin(), original.end());
    ASSERT_EQ(numberAfter(text, "/L "), std::to_string(original.size())) << "the stated length is the file's";

    const auto file = withUpdate(original);
    ASSERT_GT(file.size(), original.size());
    std::ofstream(updated, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    // Ghostscript reads the update: the document's title is the one it sets.
    ASSERT_TRUE(run(std::string(kGhostscript) + " -q -dNODISPLAY -dPDFINFO " + updated.string() +
                    " 2>&1 | grep -q 'Title: Changed'"));
    expectCarvedWhole(file, "linearized with an update");
}

TEST_F(PDFCarver, ImageMagickDocument) {
    const char* convert = "/usr/bin/convert";
    if (!fs::exists(convert)) GTEST_SKIP() << "ImageMagick is not installed";
    const testing::TempDir dir("pdf-carver");
    const fs::path png = dir.path() / "x.png";
    const fs::path pdf = dir.path() / "x.pdf";
    ASSERT_TRUE(run(std::string(convert) + " -size 64x48 plasma: " + png.string()));
    std::error_code missing;
    if (!run(std::string(convert) + " " + png.string() + " " + pdf.string()) || fs::file_size(pdf, missing) == 0 ||
        missing)
        GTEST_SKIP() << "ImageMagick refuses to write PDF here (security policy)";
    expectCarvedWhole(testing::readFile(pdf), "ImageMagick");
}

// ---- The test after each marker ----

TEST(PDFUpdateFollows, MatchesObjectHeadersTablesAndComments) {
    struct Case {
        std::string_view text;
        bool follows;
    };
    const Case cases[] = {
        {"1 0 obj", true},
        {"12 0 obj\n<<>>", true},
        {"4294967296 65535 obj", true},
        {"12 0 objection", true},  // only the start has to match
        {"xref\n0 1", true},
        {"xref", true},
        {"%", true},
        {"%PDF-1.4", true},
        {"", false},
        {"12 0 ob", false},
        {"12 0", false},
        {"12 0 ", false},
        {"12", false},
        {"12  0 obj", false},
        {"12 0  obj", false},
        {"12 0obj", false},
        {"12\t0 obj", false},
        {" 12 0 obj", false},
        {"-1 0 obj", false},
        {"a1 0 obj", false},
        {"12 a obj", false},
        {"12 obj", false},
        {"12 0 OBJ", false},
        {"xre", false},
        {"XREF", false},
        {" xref", false},
        {"trailer", false},
        {"startxref", false},
        {std::string_view("\0%", 2), false},
        {"\xB2 0 obj", false},
        {"1\xB9 0 obj", false},
    };
    for (const Case& c : cases) {
        const auto bytes = bytesOf(c.text);
        EXPECT_EQ(Carvers::pdfUpdateFollows(bytes), c.follows) << ::testing::PrintToString(std::string(c.text));
    }
}

}  // namespace
}  // namespace tessora
