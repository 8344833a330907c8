/*
 * Checks how a PDF whose bytes lie in separate pieces, with foreign clusters between, is put back
 * together. The first tests build small PDFs in memory, cut them at a cluster boundary with
 * withGap, hand the result to findPDFPieces and compare the joined pieces with the original bytes.
 * A further test runs reassemblePDFs on one carved file and looks at its extents, its detail text
 * and the ranges it owns. The last ones take documents written by real tools, cut them at every
 * boundary tried or lay them out on a raw image or a FAT32 card, and are skipped when a tool is
 * missing.
 */
#include "engine/pdf_reassembly.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/cancel_flag.h"
#include "core/file_kinds.h"
#include "core/l10n.h"
#include "engine/recovery_engine.h"
#include "support/fixture_tool.h"
#include "support/memory_media.h"
#include "support/pieces_media.h"
#include "support/zlib_inflater.h"

namespace tessora {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::fileAt;
using testing::fileHolding;
using testing::piecesOf;

// The grid for the documents built here. A page dictionary padded to 1500 bytes is sure to hold a
// boundary of 512, which it would not be with the 4096 used for real documents.
constexpr std::int64_t kSmallCluster = 512;

// ---------------------------------------------------------------------------------------------------------
// Documents built here, object by object, with their cross-reference table.

struct Built {
    Bytes bytes;
    // Where each object begins and ends, by its number.
    std::vector<std::pair<std::size_t, std::size_t>> objects;
    // Offset of the first cross-reference table. It stays there when an update is appended, whose
    // trailer names it as /Prev.
    std::size_t table = 0;
};

void add(Bytes& out, const std::string& text) { out.insert(out.end(), text.begin(), text.end()); }

// A cross-reference entry: 20 bytes as the format has it, or 19 as some writers end them.
bool shortEntries = false;
// Reads the shared shortEntries flag, so a test that wants 19-byte entries sets it before buildPDF
// and clears it afterwards.
std::string entry(std::size_t offset) {
    // Twenty characters and the terminating zero, which is the longer of the two forms.
    char line[21];
    // The offset is padded with zeros to ten digits, so 1234 gives 0000001234 and each entry has
    // the same length.
    std::snprintf(line, sizeof line, shortEntries ? "%010zu 00000 n\n" : "%010zu 00000 n \n", offset);
    return line;
}

// A page whose contents stream (object 4) is deflated text of `streamBytes` random words, its length in
// object 5; object 3 is a page dictionary padded to about `pageBytes`. With `update`, an incremental update
// follows that adds objects 6 and 7 and a second table pointing back to the first.
Built buildPDF(std::size_t streamBytes, std::size_t pageBytes, bool update, unsigned seed = 1,
               std::size_t tableAt = 0) {
    // A fixed seed gives the same document on each run, so the offsets and the boundaries chosen
    // from them do not move.
    std::mt19937 random(seed);
    std::string content;
    while (content.size() < streamBytes) content += "BT /F1 12 Tf " + std::to_string(random() % 100000) + " Tj ET\n";
    // compressBound is the most that zlib can need for this input; compress2 then reports the real
    // size, to which the buffer is cut.
    Bytes deflated(compressBound(content.size()));
    uLongf deflatedSize = deflated.size();
    compress2(deflated.data(), &deflatedSize, reinterpret_cast<const Bytef*>(content.data()), content.size(), 9);
    deflated.resize(deflatedSize);
    std::string annotations;
    while (annotations.size() < pageBytes) annotations += "/A" + std::to_string(random() % 1000) + " ";

    Built built;
    add(built.bytes, "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n");
    // Indexed by object number, so slot 0 is unused, and slots 6 and 7 stay at zero when there is
    // no update.
    built.objects.resize(8);
    // Appends one object and records its half-open range, from its number up to and including the
    // newline after endobj. The offsets are taken from the current end of the file, so objects
    // must be added in file order and before the table that lists them.
    const auto object = [&](int number, const std::string& body) {
        built.objects[number].first = built.bytes.size();
        add(built.bytes, std::to_string(number) + " 0 obj\n" + body + "\nendobj\n");
        built.objects[number].second = built.bytes.size();
    };
    object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    object(3, "<< /Type /Page /Parent 2 0 R /Contents 4 0 R /MediaBox [0 0 612 792] /Names [" + annotations + "] >>");
    // The stream is written by hand because its body is raw deflated bytes. Its length is a
    // reference to object 5, which lies behind it, so a cut inside the stream also moves the
    // object that tells how long it is.
    built.objects[4].first = built.bytes.size();
    add(built.bytes, "4 0 obj\n<< /Length 5 0 R /Filter /FlateDecode >>\nstream\n");
    built.bytes.insert(built.bytes.end(), deflated.begin(), deflated.end());
    add(built.bytes, "\nendstream\nendobj\n");
    built.objects[4].second = built.bytes.size();
    object(5, std::to_string(deflated.size()));
    // A comment that moves the table to `tableAt`.
    if (tableAt > built.bytes.size() + 2)
        add(built.bytes, "%" + std::string(tableAt - built.bytes.size() - 2, 'x') + "\n");
    // The padding above is a percent sign, tableAt - size - 2 letters and a newline, tableAt -
    // size bytes in all, so the table begins exactly at tableAt. With the default of 0 the
    // condition fails and nothing is added.
    built.table = built.bytes.size();
    // Object 0 heads the list of free entries. Its line must be as long as the others, so it
    // follows shortEntries too.
    add(built.bytes, shortEntries ? "xref\n0 6\n0000000000 65535 f\n" : "xref\n0 6\n0000000000 65535 f \n");
    for (int n = 1; n <= 5; ++n) add(built.bytes, entry(built.objects[n].first));
    add(built.bytes, "trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n" + std::to_string(built.table) + "\n%%EOF\n");
    if (!update) return built;

    // An incremental update leaves the earlier bytes as they are and only appends, so the first
    // table and its offsets stay valid.
    object(6, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Names [" + annotations + "] >>");
    object(7, "<< /Type /Pages /Kids [3 0 R 6 0 R] /Count 2 >>");
    const std::size_t second = built.bytes.size();
    // The subsection header "6 2" means two entries starting at object 6; the older objects are
    // reached through /Prev.
    add(built.bytes, "xref\n6 2\n" + entry(built.objects[6].first) + entry(built.objects[7].first));
    add(built.bytes, "trailer\n<< /Size 8 /Root 1 0 R /Prev " + std::to_string(built.table) + " >>\nstartxref\n" +
                         std::to_string(second) + "\n%%EOF\n");
    return built;
}

// The first boundary of the small grid that lies well inside [from, to).
std::size_t boundaryInside(std::size_t from, std::size_t to) {
    // Rounds from + 16 up to a multiple of 512. From 1000 gives 1024; from 1010 gives 1536, since
    // 1024 would lie only 14 bytes inside.
    const std::size_t boundary = (from + 16 + kSmallCluster - 1) / kSmallCluster * kSmallCluster;
    // A failed expectation marks the test but the boundary is still returned, so the caller goes
    // on with a cut outside the range it wanted.
    EXPECT_LT(boundary + 16, to) << "no boundary inside [" << from << ", " << to << ")";
    return boundary;
}

// What fills the clusters between the pieces: random bytes, or zeros as in clusters not written
// to.
enum class Gap { noise, zeros };

// Returns a copy of the file with foreign clusters inserted at split. A byte at offset p before
// split keeps its place, one at or after it moves to p + clusters * 512. The split should be a
// multiple of the grid size passed to findPDFPieces; zero clusters give a plain copy.
Bytes withGap(const Bytes& file, std::size_t split, std::size_t clusters, Gap gap, unsigned seed) {
    std::mt19937 random(seed);
    Bytes carve(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(split));
    for (std::size_t i = 0; i < clusters * kSmallCluster; ++i)
        carve.push_back(gap == Gap::zeros ? 0 : static_cast<std::uint8_t>(random()));
    carve.insert(carve.end(), file.begin() + static_cast<std::ptrdiff_t>(split), file.end());
    return carve;
}

// Concatenates the pieces in the order given. Their offsets count from the start of the carve, and
// each piece must lie inside it.
Bytes joined(const Bytes& carve, const std::vector<Extent>& pieces) {
    Bytes out;
    for (const Extent& piece : pieces)
        out.insert(out.end(), carve.begin() + piece.offset, carve.begin() + piece.offset + piece.length);
    return out;
}

TEST(PDFPieces, TheSeamIsPinnedByTheObjectItCuts) {
    const Inflater zlib = testing::zlibInflater();
    const Built plain = buildPDF(6000, 1500, false);
    const Built updated = buildPDF(3000, 1500, true, 2);
    // Holds a reference to the document, so plain and updated must outlive the table of cases.
    struct Case {
        const char* name;
        const Built& built;
        std::size_t split;
        Gap gap;
        bool inflater;
        PDFPieces::Verdict want;
    };
    // The 60 added for stream cases steps over the object's head: its number line, dictionary and
    // stream keyword take 56 bytes. With the margin of 16 in boundaryInside the cut is at least 20
    // bytes into the deflated data.
    const Case cases[] = {
        // Inside the deflated contents: only the inflater tells the boundaries apart.
        {"stream, noise", plain, boundaryInside(plain.objects[4].first + 60, plain.objects[4].second), Gap::noise, true,
         PDFPieces::Verdict::rebuilt},
        {"stream, zeros", plain, boundaryInside(plain.objects[4].first + 60, plain.objects[4].second), Gap::zeros, true,
         PDFPieces::Verdict::rebuilt},
        {"stream without an inflater", plain, boundaryInside(plain.objects[4].first + 60, plain.objects[4].second),
         Gap::noise, false, PDFPieces::Verdict::unpinned},
        // Inside a page dictionary: foreign bytes are no dictionary text, not even zeros.
        {"dictionary, noise", plain, boundaryInside(plain.objects[3].first, plain.objects[3].second), Gap::noise, false,
         PDFPieces::Verdict::rebuilt},
        {"dictionary, zeros", plain, boundaryInside(plain.objects[3].first, plain.objects[3].second), Gap::zeros, false,
         PDFPieces::Verdict::rebuilt},
        // Between the two revisions of an updated document, and inside the update.
        {"update", updated, boundaryInside(updated.objects[6].first, updated.objects[6].second), Gap::noise, true,
         PDFPieces::Verdict::rebuilt},
        {"first revision", updated, boundaryInside(updated.objects[3].first, updated.objects[3].second), Gap::zeros,
         true, PDFPieces::Verdict::rebuilt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One cluster is the smallest gap there can be; five show that the length of the gap is
        // worked out and not assumed.
        for (const std::size_t clusters : {1u, 5u}) {
            const Bytes carve = withGap(c.built.bytes, c.split, clusters, c.gap, 7);
            // A default-constructed Inflater is empty, which stands for a caller that cannot
            // inflate.
            const PDFPieces found = findPDFPieces(carve, 0, kSmallCluster, c.inflater ? zlib : Inflater());
            ASSERT_EQ(found.verdict, c.want) << clusters << " clusters between";
            if (c.want != PDFPieces::Verdict::rebuilt) continue;
            ASSERT_EQ(found.pieces.size(), 2u);
            // The first piece must end exactly at the cut. Together with the comparison of the
            // joined bytes this also fixes where the second piece starts and ends.
            EXPECT_EQ(found.pieces[0], (Extent{0, static_cast<std::int64_t>(c.split)}));
            EXPECT_EQ(joined(carve, found.pieces), c.built.bytes);
        }
    }
}

TEST(PDFPieces, AWholeDocumentAnotherOnesTailAndAnOffGridBreak) {
    const Inflater zlib = testing::zlibInflater();
    const Built plain = buildPDF(6000, 1500, false);
    EXPECT_EQ(findPDFPieces(plain.bytes, 0, kSmallCluster, zlib).verdict, PDFPieces::Verdict::whole);

    // A stream whose stated length misses its end, as some writers leave it: whole, and in two pieces
    // still put back together.
    Bytes loose = plain.bytes;
    // Object 5 ends with its number followed by "\nendobj\n", which is 8 bytes, so one more step
    // back from there is the last digit of the length.
    std::size_t digit = plain.objects[5].second - std::string("\nendobj\n").size() - 1;
    // Changes the length by one and keeps its number of digits (9 becomes 8, 4 becomes 5), so no
    // object moves and the table still fits.
    loose[digit] = loose[digit] == '9' ? '8' : static_cast<std::uint8_t>(loose[digit] + 1);
    EXPECT_EQ(findPDFPieces(loose, 0, kSmallCluster, zlib).verdict, PDFPieces::Verdict::whole);
    const std::size_t inDictionary = boundaryInside(plain.objects[3].first, plain.objects[3].second);
    const Bytes looseCarve = withGap(loose, inDictionary, 2, Gap::noise, 8);
    const PDFPieces loosePieces = findPDFPieces(looseCarve, 0, kSmallCluster, zlib);
    ASSERT_EQ(loosePieces.verdict, PDFPieces::Verdict::rebuilt);
    EXPECT_EQ(joined(looseCarve, loosePieces.pieces), loose);

    // The first piece of one document, then noise, then another document whole: the sections found belong
    // to that one.
    const Built other = buildPDF(4000, 800, false, 9);
    Bytes carve = withGap(plain.bytes, 2048, 0, Gap::noise, 3);
    carve.resize(2048 + 3 * kSmallCluster, 0x5A);
    carve.insert(carve.end(), other.bytes.begin(), other.bytes.end());
    const PDFPieces foreign = findPDFPieces(carve, 0, kSmallCluster, zlib);
    EXPECT_EQ(foreign.verdict, PDFPieces::Verdict::foreign);
    // The other document was appended at 2048 + 1536 = 3584, and that is the offset reported.
    EXPECT_EQ(foreign.foreignAt, 2048 + 3 * kSmallCluster);

    // Offsets that lie past foreign bytes by no whole number of clusters: nothing is said on this grid.
    Bytes offGrid = plain.bytes;
    // Objects 1 and 2 keep their offsets, while object 3 and all that follows move by 100 bytes,
    // which is no multiple of 512.
    offGrid.insert(offGrid.begin() + static_cast<std::ptrdiff_t>(plain.objects[3].first), 100, ' ');
    EXPECT_EQ(findPDFPieces(offGrid, 0, kSmallCluster, zlib).verdict, PDFPieces::Verdict::unexplained);

    // A seam inside the cross-reference table, the document's last section.
    const std::size_t tableAt = (plain.table / kSmallCluster + 1) * kSmallCluster + kSmallCluster - 60;
    // The formula above puts tableAt 60 bytes before a boundary and past the natural place of the
    // table. A table at 3500 gives 3584 + 452 = 4036, and the cut falls at 4096. The header takes
    // 9 bytes and each entry 20, so 60 bytes in is the middle of the entry for object 2, right
    // after its offset.
    const Built cutTable = buildPDF(6000, 1500, false, 1, tableAt);
    // The cut is computed from tableAt, so the checks below mean something only if the padding put
    // the table there.
    ASSERT_EQ(cutTable.table, tableAt);
    const Bytes tableCarve = withGap(cutTable.bytes, tableAt + 60, 3, Gap::noise, 12);
    const PDFPieces tablePieces = findPDFPieces(tableCarve, 0, kSmallCluster, zlib);
    ASSERT_EQ(tablePieces.verdict, PDFPieces::Verdict::rebuilt);
    EXPECT_EQ(joined(tableCarve, tablePieces.pieces), cutTable.bytes);
    const Bytes zeroTableCarve = withGap(cutTable.bytes, tableAt + 60, 2, Gap::zeros, 12);
    const PDFPieces zeroTablePieces = findPDFPieces(zeroTableCarve, 0, kSmallCluster, zlib);
    ASSERT_EQ(zeroTablePieces.verdict, PDFPieces::Verdict::rebuilt);
    EXPECT_EQ(joined(zeroTableCarve, zeroTablePieces.pieces), cutTable.bytes);

    // Entries of 19 bytes.
    shortEntries = true;
    // The flag is read while the document is built, so it is raised just around this call. Left
    // set, it would change the documents of every later buildPDF.
    const Built shortTable = buildPDF(6000, 1500, false);
    shortEntries = false;
    // The shorter lines move none of the objects, which all lie before the table; only the parsing
    // of the table differs.
    const Bytes shortCarve = withGap(
        shortTable.bytes, boundaryInside(shortTable.objects[3].first, shortTable.objects[3].second), 2, Gap::noise, 6);
    const PDFPieces shortPieces = findPDFPieces(shortCarve, 0, kSmallCluster, zlib);
    ASSERT_EQ(shortPieces.verdict, PDFPieces::Verdict::rebuilt);
    EXPECT_EQ(joined(shortCarve, shortPieces.pieces), shortTable.bytes);

    // A carve in two pieces of which other bytes overwrote a dictionary or the cross-reference table: the
    // offsets still fit, the text no longer does.
    const std::size_t split = boundaryInside(plain.objects[4].first + 60, plain.objects[4].second);
    // A table that no longer parses says nothing at all.
    for (const auto& [overwritten, want] : {std::pair{plain.objects[2].first + 20, PDFPieces::Verdict::unpinned},
                                            std::pair{plain.table + 40, PDFPieces::Verdict::unexplained}}) {
        // Each round starts from a fresh carve, so the damage of one does not reach the next.
        Bytes broken = withGap(plain.bytes, split, 2, Gap::noise, 5);
        // Turns an offset in the document into one in the carve: object 2 lies before the cut and
        // stays, the table lies behind it and moves by 2 * 512 = 1024.
        const std::size_t at = overwritten < split ? overwritten : overwritten + 2 * kSmallCluster;
        // Eight bytes are overwritten in place, so nothing shifts. In object 2 they hit the
        // dictionary text; at table + 40 they cover the generation number and the letter n in the
        // entry for object 1.
        std::fill(broken.begin() + static_cast<std::ptrdiff_t>(at),
                  broken.begin() + static_cast<std::ptrdiff_t>(at + 8), 0xEE);
        EXPECT_EQ(findPDFPieces(broken, 0, kSmallCluster, zlib).verdict, want) << overwritten;
    }
}

TEST(PDFReassembly, PiecesGivenAreOwnedAndAnUnpinnedSeamIsReported) {
    // The detail text is compared with an English sentence below, so the language is fixed first.
    L10n::overrideLanguage(false);
    const Built plain = buildPDF(6000, 1500, false);
    const std::size_t split = boundaryInside(plain.objects[4].first + 60, plain.objects[4].second);
    Bytes media = withGap(plain.bytes, split, 3, Gap::noise, 7);
    // Taken before more bytes are appended, so the carved file ends with the document and the
    // media goes on behind it.
    const auto carveSize = static_cast<std::int64_t>(media.size());
    media.resize(media.size() + 4 * kSmallCluster, 0x11);
    auto reader = testing::readerOver(media);
    const std::vector<VolumeHint> volumes;
    // Runs the reassembly on one carved file that covers both pieces and the gap. The caller
    // passes in the owned ranges, so it can claim some beforehand and look at them afterwards.
    const auto run = [&](const Inflater& inflate, bool cancelled, OwnedRanges& owned) {
        CancelFlag cancel;
        if (cancelled) cancel.cancel();
        const ReassemblyContext context{*reader, volumes, owned, cancel, nullptr, inflate};
        std::vector<CarvedFile> files{fileOfKind(0, carveSize, "pdf", "PDF 1.4")};
        // The whole carve is claimed first, foreign bytes included; the reassembly has to give
        // back what turns out not to belong to the file.
        owned.addFile(files[0]);
        const int rebuilt = reassemblePDFs(context, files, {});
        // The count returned must agree with the file itself: extents are set only when it was
        // rebuilt.
        EXPECT_EQ(rebuilt, files[0].extents ? 1 : 0);
        return files[0];
    };
    {
        OwnedRanges owned;
        const CarvedFile file = run(testing::zlibInflater(), false, owned);
        ASSERT_TRUE(file.extents.has_value());
        EXPECT_EQ(piecesOf(media, file), plain.bytes);
        EXPECT_EQ(file.detail, "PDF 1.4 \u00B7 " + reassembledRemark(2));
        // Both pieces stay owned while the gap, which begins at split, is released, so that
        // another file can be found there.
        EXPECT_TRUE(owned.holds(0));
        EXPECT_FALSE(owned.holds(static_cast<std::int64_t>(split)));
        EXPECT_TRUE(owned.holds(static_cast<std::int64_t>(split + 3 * kSmallCluster)));
    }
    {
        // Without an inflater the seam inside the deflated stream is not pinned: the carve stays, and says so.
        OwnedRanges owned;
        const CarvedFile file = run(nullptr, false, owned);
        EXPECT_FALSE(file.extents.has_value());
        EXPECT_EQ(file.size, carveSize);
        EXPECT_EQ(file.detail, "PDF 1.4 \u00B7 holds foreign bytes between its pieces: check it");
        // With the seam unpinned nothing is released: the first byte of the gap still belongs to
        // the carve.
        EXPECT_TRUE(owned.holds(static_cast<std::int64_t>(split)));
    }
    {
        OwnedRanges owned;
        const CarvedFile file = run(testing::zlibInflater(), true, owned);
        EXPECT_FALSE(file.extents.has_value());
        // A cancelled run leaves the file as it was, without even the remark about foreign bytes.
        EXPECT_EQ(file.detail, "PDF 1.4");
    }
    {
        // The rest held by another file is not taken from it.
        OwnedRanges owned;
        // Ten bytes at the start of the second piece are claimed before the run, which is enough
        // to refuse the whole rebuild.
        owned.add({static_cast<std::int64_t>(split + 3 * kSmallCluster), 10});
        const CarvedFile file = run(testing::zlibInflater(), false, owned);
        EXPECT_FALSE(file.extents.has_value());
    }
}

// ---------------------------------------------------------------------------------------------------------
// Documents written by Ghostscript, qpdf and LibreOffice.

constexpr std::size_t kCluster = 4096;

// Pages of text with a random picture each, which Ghostscript stores deflated.
std::string pageScript(int pages, int seed) {
    // Each picture is 128 by 96 pixels of three random bytes, 36864 bytes that hardly shrink when
    // deflated. Three pages thus carry 110592 bytes, which keeps the documents above the size that
    // makeDocuments expects.
    return "%!PS\n" + std::to_string(seed) +
           " srand /Helvetica findfont 14 scalefont setfont\n"
           "1 1 " +
           std::to_string(pages) +
           " { /p exch def 72 720 moveto (Page ) show p 10 string cvs show\n"
           "  60 { 72 rand 400 mod add 600 rand 500 mod sub moveto (Recovered text line) show } repeat\n"
           "  gsave 72 72 translate 200 150 scale\n"
           "  128 96 8 [128 0 0 -96 0 96] { 384 string dup 0 1 383 { 2 index exch rand 256 mod put } for exch pop }\n"
           "  false 3 colorimage grestore showpage } for\n";
}

// Filled by makeDocuments. The streams and linearized forms are made from the same file as
// ghostscript, so these three differ in structure and not in what their pages show.
struct Documents {
    Bytes ghostscript;  // classic cross-reference table
    Bytes streams;      // the same rewritten by qpdf with object streams and a cross-reference stream
    Bytes linearized;   // the same linearized by qpdf: the first page's section opens the document
    Bytes libreOffice;  // a picture stored as JPEG (DCTDecode)
    Bytes scan;         // a page that is one large JPEG, as scanners make them
    Bytes other;        // a second Ghostscript document
    Bytes photo;        // a small JPEG
};

// Returns false when a tool is missing and also when an expectation has failed. Callers skip in
// both cases, but a failure already recorded still makes the test count as failed.
bool makeDocuments(Documents& documents) {
    for (const char* tool : {"/usr/bin/gs", "/usr/bin/qpdf", "/usr/bin/soffice", "/usr/bin/convert"})
        if (!testing::toolInstalled(tool)) return false;
    // The output file "-" is standard output, which is why the PDF is collected with stream and
    // not read from a file.
    testing::FixtureTool gs("/usr/bin/gs -q -dNOPAUSE -dBATCH -sDEVICE=pdfwrite -sOutputFile=-", "pdf-gs");
    // The seed is also the number of pages, so the two documents have three and four pages and
    // different pictures.
    for (const auto& [seed, target] : {std::pair{3, &documents.ghostscript}, std::pair{4, &documents.other}}) {
        const auto script = gs.folder() / ("doc" + std::to_string(seed) + ".ps");
        // The temporary stream is closed at the end of the statement, so the script is fully
        // written before Ghostscript reads it.
        std::ofstream(script) << pageScript(seed, seed);
        *target = gs.stream(testing::shellQuoted(script.string()), "doc" + std::to_string(seed) + ".pdf");
    }
    testing::FixtureTool qpdf("/usr/bin/qpdf --object-streams=generate", "pdf-qpdf");
    qpdf.make(testing::shellQuoted((gs.folder() / "doc3.pdf").string()), "streams.pdf");
    documents.streams = testing::readFile(qpdf.folder() / "streams.pdf");
    testing::FixtureTool linearize("/usr/bin/qpdf --linearize", "pdf-linearized");
    documents.linearized = linearize.make(testing::shellQuoted((gs.folder() / "doc3.pdf").string()), "linearized.pdf");

    testing::FixtureTool convert("/usr/bin/convert", "pdf-pictures");
    convert.make("-seed 5 -size 400x300 plasma: +noise Random", "picture.jpg");
    documents.photo = convert.make("-seed 6 -size 160x120 plasma: +noise Random", "photo.jpg");
    // The pages are written into the folder of the pictures, because they name them by relative
    // paths.
    const auto html = convert.folder() / "report.html";
    std::ofstream(html) << "<html><body><h1>Relazione</h1><p>Testo del documento.</p><img src=\"picture.jpg\">"
                           "<p>Fine della prima parte.</p><h2>Seconda</h2><p>Altro testo.</p></body></html>";
    convert.make("-seed 7 -size 1600x1200 plasma: +noise Random -quality 92", "page.jpg");
    std::ofstream(convert.folder() / "scan.html")
        << "<html><body><p>Scan</p><img src=\"page.jpg\" width=\"600\" height=\"450\"></body></html>";
    // LibreOffice writes its PDFs into the current directory, hence the cd. A profile of its own
    // keeps the run apart from the user's settings and from an instance already open.
    const std::string command = "cd " + testing::shellQuoted(convert.folder().string()) +
                                " && /usr/bin/soffice -env:UserInstallation=file://" + convert.folder().string() +
                                "/profile --headless --convert-to pdf report.html scan.html > /dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    documents.libreOffice = testing::readFile(convert.folder() / "report.pdf");
    documents.scan = testing::readFile(convert.folder() / "scan.pdf");
    EXPECT_GT(documents.scan.size(), 1'000'000u);
    // More than 100000 bytes means at least 24 whole clusters of 4096, so a cut in the middle
    // leaves several on each side.
    for (const Bytes* document :
         {&documents.ghostscript, &documents.streams, &documents.linearized, &documents.libreOffice, &documents.other})
        EXPECT_GT(document->size(), 100'000u);
    // Makes sure that qpdf did rewrite the file; otherwise the two cases would test the same
    // bytes.
    EXPECT_NE(documents.streams, documents.ghostscript);
    return !::testing::Test::HasFailure();
}

// The middle cluster boundary of a document.
std::size_t middle(const Bytes& document) { return document.size() / 2 / kCluster * kCluster; }

// The inflater is set before the scan, as a seam inside deflated data cannot be pinned without it.
std::vector<CarvedFile> scanWithInflater(const Bytes& media) {
    RecoveryEngine engine(testing::readerOver(media), nullptr);
    engine.setInflater(testing::zlibInflater());
    return engine.scan(nullptr, CancelFlag());
}

TEST(PDFReassembly, DocumentsInTwoPiecesOnARawImageComeBackWhole) {
    L10n::overrideLanguage(false);
    Documents documents;
    if (!makeDocuments(documents)) GTEST_SKIP() << "Ghostscript, qpdf, LibreOffice or ImageMagick missing";

    testing::PiecesMedia media(11, kCluster);
    media.noise(2);
    // Random clusters, a photo, zeros between the pieces.
    const std::size_t ghostscript = media.append(documents.ghostscript, 0, middle(documents.ghostscript));
    // The first piece ends on a cluster boundary by the choice of middle, so foreign clusters can
    // follow it directly.
    media.noise(3);
    media.append(documents.ghostscript, middle(documents.ghostscript), documents.ghostscript.size());
    // The last piece ends wherever the document does, so the media is aligned before the next
    // document, which has to begin on the cluster grid.
    media.align();
    const std::size_t streams = media.append(documents.streams, 0, middle(documents.streams));
    // Here a complete JPEG forms part of the gap. It has to come out as a file of its own while
    // the PDF around it is rebuilt.
    const std::size_t photo = media.append(documents.photo);
    media.align();
    media.noise(1);
    media.append(documents.streams, middle(documents.streams), documents.streams.size());
    media.align();
    const std::size_t libreOffice = media.append(documents.libreOffice, 0, middle(documents.libreOffice));
    media.zeros(2);
    media.append(documents.libreOffice, middle(documents.libreOffice), documents.libreOffice.size());
    media.align();
    const std::size_t linearized = media.append(documents.linearized, 0, middle(documents.linearized));
    media.noise(4);
    media.append(documents.linearized, middle(documents.linearized), documents.linearized.size());
    media.align();
    // A seam inside a picture of a megabyte and more.
    const std::size_t scan = media.append(documents.scan, 0, middle(documents.scan));
    media.noise(2);
    media.append(documents.scan, middle(documents.scan), documents.scan.size());
    media.align();
    // A document whose rest is gone, followed by another one whole.
    const std::size_t cut = media.append(documents.ghostscript, 0, middle(documents.ghostscript));
    media.noise(2);
    // Its offset is kept because it is also the limit that the cut document before it must not
    // cross.
    const std::size_t other = media.append(documents.other);
    media.align();
    media.noise(2);

    const std::vector<CarvedFile> found = scanWithInflater(media.bytes);
    for (const auto& [name, offset, document] :
         {std::tuple{"ghostscript", ghostscript, &documents.ghostscript},
          std::tuple{"object streams", streams, &documents.streams},
          std::tuple{"libreoffice", libreOffice, &documents.libreOffice}, std::tuple{"scan", scan, &documents.scan},
          std::tuple{"linearized", linearized, &documents.linearized}}) {
        SCOPED_TRACE(name);
        const CarvedFile* file = fileAt(found, static_cast<std::int64_t>(offset));
        ASSERT_NE(file, nullptr);
        ASSERT_TRUE(file->extents.has_value()) << file->detail;
        EXPECT_EQ(file->extents->size(), 2u);
        EXPECT_TRUE(piecesOf(media.bytes, *file) == *document) << file->detail;
        EXPECT_NE(file->detail.find(reassembledRemark(2)), std::string::npos) << file->detail;
        // Found at position 0: the detail still begins with the PDF version and the remark is
        // added behind it.
        EXPECT_EQ(file->detail.rfind("PDF 1.", 0), 0u) << file->detail;
    }
    // The photo between two pieces is found in the bytes the carve gave back.
    const CarvedFile* between = fileAt(found, static_cast<std::int64_t>(photo));
    ASSERT_NE(between, nullptr);
    EXPECT_TRUE(piecesOf(media.bytes, *between) == documents.photo);

    // The document after the cut one comes back; the cut one is never passed off as whole.
    EXPECT_NE(fileHolding(media.bytes, found, documents.other), nullptr);
    EXPECT_NE(fileAt(found, static_cast<std::int64_t>(other)), nullptr);
    // The cut document may be absent from the result. If it is listed, it must be marked
    // truncated, have no extents and end no later than where the next document begins.
    if (const CarvedFile* file = fileAt(found, static_cast<std::int64_t>(cut))) {
        EXPECT_FALSE(file->extents.has_value());
        EXPECT_TRUE(file->truncated) << file->detail;
        EXPECT_LE(file->size, static_cast<std::int64_t>(other - cut));
    }
}

// Every cluster boundary of real documents taken as the seam: the pieces found hold the document, or
// nothing is passed off as whole.
TEST(PDFReassembly, EverySeamOfRealDocumentsIsFoundOrReported) {
    Documents documents;
    if (!makeDocuments(documents)) GTEST_SKIP() << "Ghostscript, qpdf, LibreOffice or ImageMagick missing";
    const Inflater zlib = testing::zlibInflater();
    for (const auto& [name, document] :
         {std::pair{"ghostscript", &documents.ghostscript}, std::pair{"object streams", &documents.streams},
          std::pair{"linearized", &documents.linearized}, std::pair{"libreoffice", &documents.libreOffice}}) {
        SCOPED_TRACE(name);
        // Takes each boundary that leaves at least one cluster before it and more than one behind.
        // A document of 110000 bytes is cut at 25 places, from 4096 to 102400.
        for (std::size_t split = kCluster; split + kCluster < document->size(); split += kCluster) {
            // withGap counts in clusters of 512, so two clusters of 4096 are passed as 16.
            const Bytes carve = withGap(*document, split, 2 * kCluster / kSmallCluster, Gap::noise, 13);
            const PDFPieces found = findPDFPieces(carve, 0, kCluster, zlib);
            // Each of these seams must be rebuilt; the first that is not ends the test and names
            // its offset.
            ASSERT_EQ(found.verdict, PDFPieces::Verdict::rebuilt) << "seam at " << split;
            EXPECT_TRUE(joined(carve, found.pieces) == *document) << "seam at " << split;
        }
    }
}

TEST(PDFReassembly, DocumentsInPiecesOnAWipedFAT32CardComeBackWhole) {
    L10n::overrideLanguage(false);
    Documents documents;
    testing::FixtureTool mkfs("/usr/sbin/mkfs.fat", "pdf-fat32");
    // The formatter is checked first, so the slow making of documents is not started without it.
    if (!mkfs.installed() || !makeDocuments(documents)) GTEST_SKIP() << "a tool is missing";

    testing::FAT32Card card(mkfs, 48 * MiB);
    // The documents are cut at multiples of kCluster, so the pieces fill whole clusters only if
    // the card uses the same size.
    ASSERT_EQ(card.clusterBytes, 4096);
    // The Ghostscript document in three pieces, a photo and random clusters between; the LibreOffice one in
    // two with an older photo's clusters (random) between.
    const Bytes& gs = documents.ghostscript;
    // A third rounded down to a whole cluster: 110000 / 3 is 36666, which gives 32768. Twice that
    // is a boundary too, and the last piece takes what remains.
    const std::size_t third = gs.size() / 3 / kCluster * kCluster;
    std::int64_t n = 7;
    const std::int64_t gsAt = card.cluster(n);
    // put returns how many clusters it used, so n is the next free one. noise returns no count
    // here, so each such call is followed by adding the same number by hand.
    n += card.put(n, gs, 0, third);
    const std::int64_t photoAt = card.cluster(n);
    n += card.put(n, documents.photo, 0, documents.photo.size());
    card.noise(n, 2, 21);
    n += 2;
    // The gap before this piece is made of the photo and two random clusters, so the foreign bytes
    // are not all of one kind.
    n += card.put(n, gs, third, 2 * third);
    card.noise(n, 4, 22);
    n += 4;
    n += card.put(n, gs, 2 * third, gs.size());
    const Bytes& lo = documents.libreOffice;
    const std::int64_t loAt = card.cluster(n);
    n += card.put(n, lo, 0, middle(lo));
    card.noise(n, 3, 23);
    n += 3;
    n += card.put(n, lo, middle(lo), lo.size());
    // Comes after the last write, so the scan sees the card with all the pieces in place and then
    // wiped.
    card.wipe();

    const std::vector<CarvedFile> found = scanWithInflater(card.bytes);
    const CarvedFile* rebuilt = fileAt(found, gsAt);
    ASSERT_NE(rebuilt, nullptr);
    EXPECT_TRUE(piecesOf(card.bytes, *rebuilt) == gs) << rebuilt->detail;
    // The remark must count three pieces, so both seams were found and not just the first.
    EXPECT_NE(rebuilt->detail.find(reassembledRemark(3)), std::string::npos) << rebuilt->detail;
    const CarvedFile* second = fileAt(found, loAt);
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(piecesOf(card.bytes, *second) == lo) << second->detail;
    EXPECT_NE(second->detail.find(reassembledRemark(2)), std::string::npos) << second->detail;
    // The photo lay in the first gap of the Ghostscript document, so it is found only if that gap
    // is not kept as part of the PDF.
    const CarvedFile* photo = fileAt(found, photoAt);
    ASSERT_NE(photo, nullptr);
    EXPECT_TRUE(piecesOf(card.bytes, *photo) == documents.photo);
}

}  // namespace
}  // namespace tessora
