#include "engine/ole_reassembly.h"

#include <gtest/gtest.h>

#include <cstdlib>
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
    static void SetUpTestSuite() {
        if (!testing::toolInstalled(kSoffice)) return;
        folder_ = std::make_unique<testing::TempDir>("ole-reassembly");
        const auto& dir = folder_->path();
        {
            std::ofstream text(dir / "letter.txt");
            for (int i = 1; i <= 600; ++i)
                text << "Paragraph " << i << ": the archive keeps record " << i * 7919 % 10007 << " of " << i * i
                     << " entries.\n";
            std::ofstream table(dir / "table.csv");
            for (int i = 1; i <= 300; ++i) table << i << "," << i * 37 % 101 << ",item" << i << ",=B" << i << "*2\n";
        }
        std::string command = "cd '" + dir.string() + "' && (";
        for (const auto& [format, input] : {std::pair{"doc", "letter.txt"}, {"xls", "table.csv"}})
            command += std::string(kSoffice) + " -env:UserInstallation=file://" + (dir / "profile-").string() + format +
                       " --headless --norestore --convert-to " + format + " --outdir out " + input + " & ";
        command += "wait) >/dev/null 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0);
        document_ = testing::readFile(dir / "out" / "letter.doc");
        workbook_ = testing::readFile(dir / "out" / "table.xls");
    }
    static void TearDownTestSuite() { folder_.reset(); }

    void SetUp() override {
        if (!testing::toolInstalled(kSoffice)) GTEST_SKIP() << "LibreOffice is not installed";
        L10n::overrideLanguage(false);
        ASSERT_GT(document_.size(), 60'000u);
        ASSERT_GT(workbook_.size(), 16'384u);
    }

    static inline std::unique_ptr<testing::TempDir> folder_;
    static inline Bytes document_;
    static inline Bytes workbook_;
};

struct Placed {
    Bytes media;
    std::vector<Extent> pieces;
};

// `file` at `offset` of random media, cut at `split` with `gap` between its pieces.
Placed inTwo(const Bytes& file, std::int64_t offset, std::int64_t split, const Bytes& gap) {
    Placed placed;
    placed.media = randomBytes(static_cast<std::size_t>(offset), 3);
    placed.media.insert(placed.media.end(), file.begin(), file.begin() + split);
    placed.media.insert(placed.media.end(), gap.begin(), gap.end());
    const auto second = static_cast<std::int64_t>(placed.media.size());
    placed.media.insert(placed.media.end(), file.begin() + split, file.end());
    const Bytes tail = randomBytes(4 * kCluster, 4);
    placed.media.insert(placed.media.end(), tail.begin(), tail.end());
    placed.pieces = {{offset, split}, {second, static_cast<std::int64_t>(file.size()) - split}};
    return placed;
}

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
        file.ext = "doc";
        outcome.files.push_back(file);
        owned.addFile(file);
    } else {
        rejected.push_back({CarverKind::ole, offset});
    }
    outcome.rebuilt = reassembleOLEs(context, outcome.files, rejected);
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
    std::int64_t work = 0;
    // In one run the FAT sectors of the document's middle are read from the wrong bytes.
    const auto asOneRun = judgeOLE(*reader, {{0, placed.pieces[0].offset}}, work);
    ASSERT_TRUE(asOneRun);
    EXPECT_FALSE(asOneRun->whole);
    ASSERT_TRUE(asOneRun->firstBroken);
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

TEST_F(OLEReassembly, FilesInTwoPiecesComeBackWithTheirKind) {
    struct Case {
        const char* name;
        const Bytes& file;
        std::int64_t offset;
        std::int64_t split;
        Bytes gap;
        const char* ext;
    };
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
        const auto carved = static_cast<std::int64_t>(c.file.size());
        for (const std::int64_t size : {carved, std::int64_t{0}}) {
            SCOPED_TRACE(size == 0 ? "refused start" : "carved");
            const Outcome outcome = reassemble(placed.media, c.offset, size);
            EXPECT_EQ(outcome.rebuilt, 1);
            ASSERT_EQ(outcome.files.size(), 1u);
            const CarvedFile& file = outcome.files[0];
            ASSERT_TRUE(file.extents.has_value());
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
            const Bytes noise = randomBytes(static_cast<std::size_t>(placed.pieces[1].length), 10);
            std::copy(noise.begin(), noise.end(), placed.media.begin() + placed.pieces[1].offset);
        } else {
            held.push_back(placed.pieces[1]);
        }
        const auto carved = static_cast<std::int64_t>(document_.size());
        const Outcome outcome = reassemble(placed.media, 2 * kCluster, carved, held);
        EXPECT_EQ(outcome.rebuilt, 0);
        ASSERT_EQ(outcome.files.size(), 1u);
        EXPECT_FALSE(outcome.files[0].extents.has_value());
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
    EXPECT_TRUE(untouched.files[0].detail.empty()) << untouched.files[0].detail;
}

}  // namespace
}  // namespace tessora
