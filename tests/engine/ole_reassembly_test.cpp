/*
 * Tests the rebuilding of compound files that lie in pieces on the media, and the judging of their
 * inner structure on which it rests. The fixture has LibreOffice write a document and a workbook
 * once; the tests cut them, bury them in random bytes or damage single structures. Some tests hand
 * a map of pieces straight to judgeOLE, others run the whole pass through reassemble and compare
 * the extents, bytes, kind and remark that come back. Layout reads the intact document by its own
 * arithmetic, so the expected place of a fault does not come from the code under test.
 */
#include "engine/ole_reassembly.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/cancel_flag.h"
#include "core/l10n.h"
#include "support/memory_media.h"
#include "support/test_files.h"

namespace tessora {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::int64_t kCluster = 4096;
constexpr const char* kSoffice = "/usr/bin/soffice";

// The sequence of mt19937 is fixed by the standard, so a given length and seed yield the same
// bytes on every run and a failure can be repeated.
Bytes randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 random(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(random());
    return b;
}

// A Word document of some 95 KB (FAT sectors at its start and 64 KiB in, the directory at its end)
// and an Excel workbook of some 40 KB, written by LibreOffice once for the suite.
class OLEReassembly : public ::testing::Test {
protected:
    // Runs once before the first test. Without LibreOffice it returns early and leaves both files
    // empty; SetUp then skips each test.
    static void SetUpTestSuite() {
        if (!testing::toolInstalled(kSoffice)) return;
        folder_ = std::make_unique<testing::TempDir>("ole-reassembly");
        const auto& dir = folder_->path();
        {
            // The streams live in their own block, so both are flushed and closed before
            // LibreOffice opens the files.
            std::ofstream text(dir / "letter.txt");
            for (int i = 1; i <= 600; ++i)
                text << "Paragraph " << i << ": the archive keeps record " << i * 7919 % 10007 << " of " << i * i
                     << " entries.\n";
            std::ofstream table(dir / "table.csv");
            for (int i = 1; i <= 300; ++i) table << i << "," << i * 37 % 101 << ",item" << i << ",=B" << i << "*2\n";
        }
        std::string command = "cd '" + dir.string() + "' && (";
        // Both conversions run at the same time in the background. Each gets its own profile
        // folder, because LibreOffice locks a profile to one running instance and the second
        // conversion would otherwise not run on its own.
        for (const auto& [format, input] : {std::pair{"doc", "letter.txt"}, {"xls", "table.csv"}})
            command += std::string(kSoffice) + " -env:UserInstallation=file://" + (dir / "profile-").string() + format +
                       " --headless --norestore --convert-to " + format + " --outdir out " + input + " & ";
        // The shell has to wait for the background conversions, as the results are read right
        // after it returns.
        command += "wait) >/dev/null 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0);
        document_ = testing::readFile(dir / "out" / "letter.doc");
        workbook_ = testing::readFile(dir / "out" / "table.xls");
    }
    // The tests work on the bytes held in memory, so the folder is not needed after the
    // conversion.
    static void TearDownTestSuite() { folder_.reset(); }

    // The tool is checked first: without it both files are empty and the size checks would fail
    // instead of skipping. The language is fixed because remarks are compared with English text.
    void SetUp() override {
        if (!testing::toolInstalled(kSoffice)) GTEST_SKIP() << "LibreOffice is not installed";
        L10n::overrideLanguage(false);
        ASSERT_GT(document_.size(), 60'000u);
        // 16,384 is the four clusters at which the workbook is cut later, so its second piece is
        // not empty.
        ASSERT_GT(workbook_.size(), 16'384u);
    }

    // Static, since GoogleTest makes a new fixture object for each test. The bytes are shared by
    // the whole suite: a test that damages a file has to work on a copy.
    static inline std::unique_ptr<testing::TempDir> folder_;
    static inline Bytes document_;
    static inline Bytes workbook_;
};

// Reads four bytes, lowest first: 01 02 00 00 gives 513. Each byte is widened before the shift, so
// a top byte of 0x80 or more does not run into the sign bit of an int. There is no bounds check;
// at + 3 must lie inside the buffer.
std::uint32_t le32(const Bytes& b, std::size_t at) {
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
           std::uint32_t(b[at + 3]) << 24;
}
// The inverse of le32. It overwrites four bytes in place and does not grow the buffer.
void putLE32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Where the parts of a compound file with 512-byte sectors lie, from its own header and FAT.
struct Layout {
    // A reference, so the bytes must outlive the Layout, and damage done to a copy does not show
    // in what it returns.
    const Bytes& file;
    static constexpr std::size_t kSector = 512;
    // The header fills the first 512 bytes and is not counted as a sector: sector 0 starts at byte
    // 512, sector 3 at byte 2048.
    std::size_t at(std::uint32_t sector) const { return (std::size_t{sector} + 1) * kSector; }
    // The header lists the first 109 FAT sectors from byte 76 on; k must stay below that and below
    // the file's own count at byte 44.
    std::uint32_t fatSector(std::size_t k) const { return le32(file, 76 + 4 * k); }
    // The byte of the FAT entry of `sector`.
    std::size_t fatEntry(std::uint32_t sector) const { return at(fatSector(sector / 128)) + 4 * (sector % 128); }
    std::uint32_t next(std::uint32_t sector) const { return le32(file, fatEntry(sector)); }
    std::vector<std::uint32_t> directory() const {
        std::vector<std::uint32_t> chain;
        // Byte 48 of the header names the first directory sector. Values from 0xFFFFFFFA up end
        // the walk, the end-of-chain mark 0xFFFFFFFE among them, and the limit of 64 stops a chain
        // that loops.
        for (std::uint32_t n = le32(file, 48); n < 0xFFFFFFFA && chain.size() < 64; n = next(n)) chain.push_back(n);
        return chain;
    }
    // The byte of the directory entry named `name` (ASCII).
    std::size_t entry(const std::string& name) const {
        for (const std::uint32_t sector : directory())
            for (std::size_t e = 0; e < kSector; e += 128) {
                std::string found;
                // Names are stored as UTF-16LE in a field of 64 bytes. Taking every second byte up
                // to a zero gives the ASCII name.
                for (std::size_t i = 0; i + 1 < 64 && file[at(sector) + e + i] != 0; i += 2)
                    found.push_back(static_cast<char>(file[at(sector) + e + i]));
                if (found == name) return at(sector) + e;
            }
        // ADD_FAILURE marks the test as failed but does not stop it, so a value must still be
        // returned.
        ADD_FAILURE() << name << " is not in the directory";
        return 0;
    }
};

// The media together with the extents a correct rebuild must report, in the order of the file.
struct Placed {
    Bytes media;
    std::vector<Extent> pieces;
};

// `file` at `offset` of random media, cut at `split` with `gap` between its pieces.
Placed inTwo(const Bytes& file, std::int64_t offset, std::int64_t split, const Bytes& gap) {
    // The split must lie within the file. With offset 8192, split 32,768 and a gap of 20,480
    // bytes, the second piece starts at 61,440.
    Placed placed;
    placed.media = randomBytes(static_cast<std::size_t>(offset), 3);
    placed.media.insert(placed.media.end(), file.begin(), file.begin() + split);
    placed.media.insert(placed.media.end(), gap.begin(), gap.end());
    const auto second = static_cast<std::int64_t>(placed.media.size());
    placed.media.insert(placed.media.end(), file.begin() + split, file.end());
    // Random clusters follow the file, so its end does not coincide with the end of the media.
    const Bytes tail = randomBytes(4 * kCluster, 4);
    placed.media.insert(placed.media.end(), tail.begin(), tail.end());
    placed.pieces = {{offset, split}, {second, static_cast<std::int64_t>(file.size()) - split}};
    return placed;
}

// Joins the pieces in the order given, without checking that they lie inside the media.
Bytes piecesOf(const Bytes& media, const std::vector<Extent>& pieces) {
    Bytes out;
    for (const Extent& piece : pieces)
        out.insert(out.end(), media.begin() + piece.offset, media.begin() + piece.offset + piece.length);
    return out;
}

struct Outcome {
    std::vector<CarvedFile> files;
    int rebuilt = 0;
};

// The reassembly over `media` of the compound file carved at `offset` as one run of `size` bytes, with
// `held` held by other files; a refused start instead when `size` is 0.
Outcome reassemble(const Bytes& media, std::int64_t offset, std::int64_t size, const std::vector<Extent>& held = {}) {
    auto reader = testing::readerOver(media);
    OwnedRanges owned;
    // Everything held is entered before the pass runs, since the pass is given these ranges
    // through its context.
    for (const Extent& e : held) owned.add(e);
    const std::vector<VolumeHint> volumes;
    const CancelFlag cancel;
    ReassemblyContext context{*reader, volumes, owned, cancel};
    Outcome outcome;
    std::vector<RejectedStart> rejected;
    if (size > 0) {
        CarvedFile file;
        file.offset = offset;
        file.size = size;
        // The workbook is handed in as "doc" too, so the "xls" expected of it later has to come
        // from its content.
        file.ext = "doc";
        outcome.files.push_back(file);
        // The carved run counts as held by the file itself, gap included, when the pass starts. A
        // refused start holds nothing.
        owned.addFile(file);
    } else {
        rejected.push_back({CarverKind::ole, offset});
    }
    outcome.rebuilt = reassembleOLEs(context, outcome.files, rejected);
    // Files left as carved have no extents and are passed over. The check counts against whichever
    // test called this helper.
    for (const CarvedFile& file : outcome.files) {
        if (!file.extents) continue;
        for (const Extent& piece : *file.extents) {
            EXPECT_TRUE(owned.overlaps(piece.offset, piece.offset + piece.length)) << "a piece given is not held";
        }
    }
    return outcome;
}

TEST_F(OLEReassembly, TheStructuresHoldTogetherOnlyWhereThePiecesLie) {
    const Placed placed = inTwo(document_, 2 * kCluster, 8 * kCluster, randomBytes(5 * kCluster, 5));
    auto reader = testing::readerOver(placed.media);
    // Passed by reference to each call and checked once at the end.
    std::int64_t work = 0;
    // In one run the FAT sectors of the document's middle are read from the wrong bytes.
    const auto asOneRun = judgeOLE(*reader, {{0, placed.pieces[0].offset}}, work);
    ASSERT_TRUE(asOneRun);
    EXPECT_FALSE(asOneRun->whole);
    ASSERT_TRUE(asOneRun->firstBroken);
    // The position is counted in the file, not in the media: the first fault may not lie before
    // the split at 32,768.
    EXPECT_GE(*asOneRun->firstBroken, placed.pieces[0].length);
    // With the second piece where it lies, every structure sector holds and the FAT gives the size.
    const auto inPieces = judgeOLE(*reader, {{0, placed.pieces[0].offset}, {placed.pieces[0].length, placed.pieces[1].offset}}, work);
    ASSERT_TRUE(inPieces);
    EXPECT_TRUE(inPieces->whole);
    EXPECT_FALSE(inPieces->firstBroken);
    EXPECT_EQ(inPieces->size, static_cast<std::int64_t>(document_.size()));
    EXPECT_GT(work, 0);
    // Not a compound file at all.
    EXPECT_FALSE(judgeOLE(*reader, {{0, 0}}, work));
}

TEST_F(OLEReassembly, EachStructureThatDoesNotHoldIsFoundWhereItLies) {
    const Layout layout{document_};
    ASSERT_GE(le32(document_, 44), 2u) << "the document has a single FAT sector";
    const std::vector<std::uint32_t> directory = layout.directory();
    ASSERT_GE(directory.size(), 2u);
    const std::uint32_t secondFAT = layout.fatSector(1);
    struct Case {
        const char* name;
        std::function<void(Bytes&)> breakIt;
        std::optional<std::size_t> brokenAt;  // none: nothing to point at, the file is just not whole
    };
    // A wrong FAT entry is expected at the FAT sector that holds the entry, not at the sector it
    // describes; dividing a sector number by 128 picks that FAT sector. The lambdas look places up
    // in the intact document and write to the copy they are given.
    const Case cases[] = {
        {"a FAT sector not marked as one", [&](Bytes& b) { putLE32(b, layout.fatEntry(secondFAT), 0xFFFFFFFF); },
         layout.at(layout.fatSector(secondFAT / 128))},
        {"two sectors chained to one", [&](Bytes& b) {
             // Byte 116 of a directory entry holds the stream's first sector. Its FAT entry is
             // given the successor of the sector after it: if 10 led to 11 and 11 to 12, both 10
             // and 11 now lead to 12.
             const std::uint32_t first = le32(b, layout.entry("WordDocument") + 116);
             putLE32(b, layout.fatEntry(first), layout.next(first + 1));
         }, layout.at(layout.fatSector(le32(document_, layout.entry("WordDocument") + 116) / 128))},
        {"a directory sector zeroed", [&](Bytes& b) {
             // The FAT still leads to this sector, so the damage shows in its content alone.
             std::fill_n(b.begin() + static_cast<std::ptrdiff_t>(layout.at(directory[1])), 512, 0);
         }, layout.at(directory[1])},
        {"an entry of no known type", [&](Bytes& b) { b[layout.entry("1Table") + 66] = 7; },
         layout.entry("1Table") / Layout::kSector * Layout::kSector},
        {"a stream longer than its chain", [&](Bytes& b) {
             // Byte 120 of the entry holds the stream's size. 2048 bytes more ask for four sectors
             // beyond the chain, yet each sector is sound by itself, so no broken place is
             // expected.
             const std::size_t size = layout.entry("WordDocument") + 120;
             putLE32(b, size, le32(b, size) + 2048);
         }, std::nullopt},
    };
    // The document as LibreOffice wrote it holds together.
    {
        auto reader = testing::readerOver(document_);
        std::int64_t work = 0;
        const auto whole = judgeOLE(*reader, {{0, 0}}, work);
        ASSERT_TRUE(whole);
        EXPECT_TRUE(whole->whole);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, so faults do not add up and the shared document stays
        // intact.
        Bytes broken = document_;
        c.breakIt(broken);
        auto reader = testing::readerOver(broken);
        std::int64_t work = 0;
        const auto judged = judgeOLE(*reader, {{0, 0}}, work);
        ASSERT_TRUE(judged);
        EXPECT_FALSE(judged->whole);
        if (c.brokenAt) {
            ASSERT_TRUE(judged->firstBroken);
            EXPECT_EQ(*judged->firstBroken, static_cast<std::int64_t>(*c.brokenAt));
        } else {
            EXPECT_FALSE(judged->firstBroken);
        }
    }
    // A header with a wrong byte order mark is no compound file.
    Bytes header = document_;
    // The mark is the two bytes FE FF at byte 28. Here no verdict at all is expected, unlike the
    // cases above, which are judged but not whole.
    header[28] = 0;
    auto reader = testing::readerOver(header);
    std::int64_t work = 0;
    EXPECT_FALSE(judgeOLE(*reader, {{0, 0}}, work));
}

TEST_F(OLEReassembly, FilesInTwoPiecesComeBackWithTheirKind) {
    struct Case {
        const char* name;
        const Bytes& file;
        std::int64_t offset;
        std::int64_t split;
        Bytes gap;
        const char* ext;
    };
    // In the last case the first piece starts at 9,728, breaks off at 47,616 and goes on at
    // 60,416: multiples of 512, none of them of 4096.
    const Case cases[] = {
        // Before the FAT sectors in the document's middle: the FAT is found moved.
        {"document, random before its FAT", document_, 2 * kCluster, 8 * kCluster, randomBytes(5 * kCluster, 6), "doc"},
        // Between those and the directory at its end: the directory is found moved.
        {"document, zeros before its directory", document_, 2 * kCluster, 20 * kCluster, Bytes(3 * kCluster, 0), "doc"},
        {"workbook, random", workbook_, 3 * kCluster, 4 * kCluster, randomBytes(2 * kCluster, 7), "xls"},
        // On a volume of 512-byte clusters: the file and its break off the 4 KiB grid.
        {"document off the 4 KiB grid", document_, 2 * kCluster + 1536, 9 * kCluster + 1024, randomBytes(3 * kCluster + 512, 8), "doc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Placed placed = inTwo(c.file, c.offset, c.split, c.gap);
        // The carved run has the file's true length but takes in the gap, so it stops short of the
        // file's end by the gap's size: 20,480 bytes in the first case.
        const auto carved = static_cast<std::int64_t>(c.file.size());
        for (const std::int64_t size : {carved, std::int64_t{0}}) {
            SCOPED_TRACE(size == 0 ? "refused start" : "carved");
            const Outcome outcome = reassemble(placed.media, c.offset, size);
            EXPECT_EQ(outcome.rebuilt, 1);
            ASSERT_EQ(outcome.files.size(), 1u);
            const CarvedFile& file = outcome.files[0];
            ASSERT_TRUE(file.extents.has_value());
            // The extents must match exactly: a break placed a sector off fails here even if the
            // kind and remark are right.
            EXPECT_EQ(*file.extents, placed.pieces);
            EXPECT_EQ(piecesOf(placed.media, *file.extents), c.file);
            EXPECT_EQ(file.ext, c.ext);
            EXPECT_NE(file.detail.find(reassembledRemark(2)), std::string::npos) << file.detail;
        }
    }
}

TEST_F(OLEReassembly, ADocumentWhoseRestIsGoneOrHeldStaysAsCarvedAndSaysSo) {
    struct Case {
        const char* name;
        bool restGone;
    };
    for (const Case c : {Case{"rest overwritten", true}, Case{"rest held by another file", false}}) {
        SCOPED_TRACE(c.name);
        Placed placed = inTwo(document_, 2 * kCluster, 8 * kCluster, randomBytes(5 * kCluster, 9));
        std::vector<Extent> held;
        if (c.restGone) {
            // The noise is as long as the second piece, so it replaces that piece and leaves the
            // gap and the tail as they were.
            const Bytes noise = randomBytes(static_cast<std::size_t>(placed.pieces[1].length), 10);
            std::copy(noise.begin(), noise.end(), placed.media.begin() + placed.pieces[1].offset);
        } else {
            // Here the bytes of the rest are intact on the media; what bars them is that another
            // file holds them.
            held.push_back(placed.pieces[1]);
        }
        const auto carved = static_cast<std::int64_t>(document_.size());
        const Outcome outcome = reassemble(placed.media, 2 * kCluster, carved, held);
        EXPECT_EQ(outcome.rebuilt, 0);
        ASSERT_EQ(outcome.files.size(), 1u);
        EXPECT_FALSE(outcome.files[0].extents.has_value());
        // The size is compared as well, so a file that could not be rebuilt must not be shortened
        // to its first piece.
        EXPECT_EQ(outcome.files[0].size, carved);
        EXPECT_NE(outcome.files[0].detail.find("inner structure inconsistent"), std::string::npos)
            << outcome.files[0].detail;
        // A refused start whose rest cannot be found gives no file.
        EXPECT_TRUE(reassemble(placed.media, 2 * kCluster, 0, held).files.empty());
    }

    // A whole document is left as it is.
    Bytes whole = randomBytes(kCluster, 11);
    whole.insert(whole.end(), document_.begin(), document_.end());
    const Outcome untouched = reassemble(whole, kCluster, static_cast<std::int64_t>(document_.size()));
    EXPECT_EQ(untouched.rebuilt, 0);
    EXPECT_FALSE(untouched.files[0].extents.has_value());
    // An empty detail shows that neither the remark of a rebuild nor that of an inconsistent
    // structure was added.
    EXPECT_TRUE(untouched.files[0].detail.empty()) << untouched.files[0].detail;
}

}  // namespace
}  // namespace tessora
