/*
 * Checks how the layout of a FAT or exFAT volume is worked out from carved files, directory
 * entries, boot sector hints and "." entries. A typical test picks a geometry, puts files at its
 * clusters with at(), passes the evidence through choose() and expects that geometry back, along
 * with its matches, boot scores and log lines. A geometry is a shift and a data start: clusters
 * are 512 << shift bytes long, and cluster 2 lies at the data start. The log text depends on a
 * shared language setting, so the fixture sets it before each of its tests. The last test runs two
 * search strategies on the same random layouts and compares their results.
 */
#include "filesystems/geometry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "core/l10n.h"
#include "filesystems/exfat_scanner.h"
#include "support/byte_builder.h"
#include "support/fat_card.h"
#include "support/memory_media.h"
#include "support/records.h"
#include "support/test_files.h"

namespace tessora {
namespace {

using testing::place;
using testing::readerOver;
using Bytes = std::vector<std::uint8_t>;

// The offset is in bytes. An estimated size is one that matchesAt must not compare with the size
// in a directory entry, so the flag changes which entries can claim the file.
CarvedFile fileAt(std::int64_t offset, std::int64_t size, bool estimated = false) {
    CarvedFile f = testing::carvedFile(offset, size, "jpg");
    f.sizeEstimated = estimated;
    return f;
}

// The `sector` is where the directory entry itself was found, not where its file lies. The default
// of 5000 falls after the data starts used here, so the rule on directory positions stays out of
// the way unless a test passes its own sector.
DirEntry entry(std::uint32_t cluster, std::int64_t size, std::int64_t sector = 5000) {
    return testing::dirEntry("FILE" + std::to_string(cluster) + ".JPG", cluster, size, sector);
}

// Byte offset of `cluster` under `g`.
std::int64_t at(const Geometry& g, std::uint32_t cluster) { return clusterSector(g, cluster) * 512; }

// Runs the choice over a media of `media` bytes and keeps its log.
struct ChoiceRun {
    GeometryChoice choice;
    std::vector<std::string> log;
};
ChoiceRun choose(const std::vector<CarvedFile>& files, const std::vector<DirEntry>& entries, std::string_view kind,
                 const std::vector<VolumeHint>& hints = {}, const std::vector<SelfRef>& selfRefs = {},
                 const Bytes& media = Bytes(4096, 0)) {
    auto reader = readerOver(media);
    ChoiceRun run;
    run.choice = chooseGeometry(files, entries, kind, hints, selfRefs, *reader,
                                [&](const std::string& line) { run.log.push_back(line); });
    return run;
}

class GeometryChoiceTest : public ::testing::Test {
protected:
    // The expected log lines are compared word for word in English, and ClusterSizesInTheLog
    // leaves the language on Italian. Setting it before each test keeps the result independent of
    // the order in which tests run.
    void SetUp() override { L10n::overrideLanguage(false); }
};

// ---- offsetIndex and matchesAt

TEST(OffsetIndex, TheLaterFileAtAnOffsetWins) {
    // Files 0 and 2 share offset 0. The index keeps one file number per offset, so three files
    // give two keys, and offset 0 leads to file 2.
    const std::vector<CarvedFile> files = {fileAt(0, 10), fileAt(512, 10), fileAt(0, 20)};
    const OffsetIndex index = offsetIndex(files);
    EXPECT_EQ(index.at(0), 2u);
    EXPECT_EQ(index.at(512), 1u);
    EXPECT_EQ(index.size(), 2u);
}

// An entry may be larger than its carved file by at most 65,535 bytes and may never be smaller:
// 70535 - 5000 is still allowed, 70536 - 5000 is one too many. An estimated size proves nothing,
// so such a file matches only a contiguous exFAT entry, and then the sizes are not compared at all
// (10 against 5000 passes).
TEST(MatchesAt, SizeAndEstimateRules) {
    const Geometry g{3, 100};
    struct Case {
        std::string what;
        std::int64_t entrySize, fileSize;
        bool estimated, exfat, contiguous;
        bool match;
    };
    const std::vector<Case> cases = {
        {"same size", 5000, 5000, false, false, false, true},
        {"file shorter by 65,535", 70535, 5000, false, false, false, true},
        {"file shorter by 65,536", 70536, 5000, false, false, false, false},
        {"file longer by one byte", 4999, 5000, false, false, false, false},
        {"estimated file, contiguous exFAT entry", 10, 5000, true, true, true, true},
        {"estimated file, fragmented exFAT entry", 5000, 5000, true, true, false, false},
        {"estimated file, FAT entry", 5000, 5000, true, false, false, false},
        {"contiguous exFAT entry, exact file", 5000, 5000, false, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DirEntry e = entry(40, c.entrySize);
        e.exfat = c.exfat;
        e.contiguous = c.contiguous;
        // The file lies exactly at cluster 40 in each case, so the position always fits and the
        // outcome depends on the sizes and flags alone.
        const std::vector<CarvedFile> files = {fileAt(at(g, 40), c.fileSize, c.estimated)};
        const auto matches = matchesAt(g, {e}, files, offsetIndex(files));
        EXPECT_EQ(matches.size(), c.match ? 1u : 0u);
    }
}

TEST(MatchesAt, FollowsEntryOrderAndSkipsClustersBelowTwoAndEmptyPositions) {
    const Geometry g{0, 100};
    // Each match is an entry index followed by a file index. Entry 0 (cluster 9) finds file 1 and
    // entry 3 (cluster 2) finds file 0, so the result keeps the order of the entries, not that of
    // the offsets. Cluster 1 is skipped because data clusters start at 2, and cluster 5 has no
    // file at its position.
    const std::vector<CarvedFile> files = {fileAt(at(g, 2), 100), fileAt(at(g, 9), 100)};
    const std::vector<DirEntry> entries = {entry(9, 100), entry(1, 100), entry(5, 100), entry(2, 100)};
    EXPECT_EQ(matchesAt(g, entries, files, offsetIndex(files)), (std::vector<GeometryMatch>{{0, 1}, {3, 0}}));
}

// ---- chooseGeometry

TEST_F(GeometryChoiceTest, TwoFilesAtTheirClustersRebuildTheVolume) {
    const Geometry g{3, 1000};
    // Clusters 10 and 20 lie at sectors 1000 + 8 * 8 = 1064 and 1000 + 18 * 8 = 1144. The third
    // file has the size of entry 10 but lies at sector 3, which would put the data start below
    // zero even with one-sector clusters (3 - 8), so it must not appear among the matches.
    const std::vector<CarvedFile> files = {fileAt(at(g, 10), 3000), fileAt(at(g, 20), 9000), fileAt(3 * 512, 3000)};
    const std::vector<DirEntry> entries = {entry(10, 3000), entry(20, 9000), entry(30, 123456)};
    const ChoiceRun run = choose(files, entries, "FAT");
    ASSERT_EQ(run.choice.geometry, g);
    EXPECT_EQ(run.choice.matches, (std::vector<GeometryMatch>{{0, 0}, {1, 1}}));
    EXPECT_EQ(run.log, (std::vector<std::string>{"FAT volume rebuilt: data from sector 1000, 4 KiB clusters."}));
}

TEST_F(GeometryChoiceTest, OneMatchedFileAloneIsNotEnough) {
    // One file leaves the shift open: sector 1064 for cluster 10 fits a data start of 1056 with
    // shift 0, 1048 with shift 1, 1000 with shift 3 and so on. The size does fit an entry, so this
    // failure is logged, unlike the one in the next test.
    const Geometry g{3, 1000};
    const std::vector<CarvedFile> files = {fileAt(at(g, 10), 3000)};
    const ChoiceRun run = choose(files, {entry(10, 3000)}, "FAT");
    EXPECT_FALSE(run.choice.geometry);
    EXPECT_EQ(run.log, (std::vector<std::string>{
                           "FAT directory entries found, but they cannot be matched to files with certainty: "
                           "using generated names."}));

    // A "." entry that fits the same geometry makes up for the missing second file.
    const ChoiceRun withSelf = choose(files, {entry(10, 3000)}, "FAT", {}, {SelfRef{clusterSector(g, 7), 7}});
    // Cluster 7 lies at sector 1040. Three clusters further on, cluster 10 lies 24 sectors later,
    // and that is true for 8 sectors per cluster and for no other size, so the two clues together
    // settle both the shift and the data start.
    EXPECT_EQ(withSelf.choice.geometry, g);
}

TEST_F(GeometryChoiceTest, NoBootSectorAndNoFileOfAFittingSizeLogsNothing) {
    // No pair passes the size rule: 150000 is more than 65,535 above 100 and is below 200000,
    // while 50 is below both. With no candidate and no boot sector there is nothing to report, so
    // the log must stay empty.
    const std::vector<CarvedFile> files = {fileAt(512 * 100, 100), fileAt(512 * 200, 200000)};
    const ChoiceRun run = choose(files, {entry(10, 150000), entry(11, 50)}, "FAT");
    EXPECT_FALSE(run.choice.geometry);
    EXPECT_TRUE(run.choice.bootScores.empty());
    EXPECT_TRUE(run.log.empty());
}

// Entries found before the data start can only come from a fixed root directory that ends there.
// The accepted span is the root size given by the boot sector, but at least 64 sectors: 100 root
// sectors allow sector 900 and refuse 899, while 32 root sectors still allow 936.
TEST_F(GeometryChoiceTest, DirectorySectorsMustLieInTheDataAreaOrTheRootAreaJustBeforeIt) {
    const Geometry g{0, 1000};
    const std::vector<CarvedFile> files = {fileAt(at(g, 10), 100), fileAt(at(g, 30), 100)};
    struct Case {
        std::string what;
        std::int64_t sector;
        std::int64_t hintRootSectors;  // -1: no boot sector
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"64 sectors before the data", 1000 - 64, -1, true},
        {"65 sectors before the data", 1000 - 65, -1, false},
        {"inside a 100-sector root area", 1000 - 100, 100, true},
        {"before a 100-sector root area", 1000 - 101, 100, false},
        {"a 32-sector root area still allows 64", 1000 - 64, 32, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<VolumeHint> hints;
        if (c.hintRootSectors >= 0) {
            VolumeHint h;
            // Boot sector 200 plus a data offset of 800 gives data start 1000, the geometry the
            // files point to. The hint must agree with it for its root size to count for that
            // candidate.
            h.bootSector = 200;
            h.shift = 0;
            h.dataOffsetSectors = 800;
            h.fatOffsetSectors = 1;
            h.fatSectors = 1;
            h.fatCopies = 1;
            h.rootSectors = c.hintRootSectors;
            hints.push_back(h);
        }
        const ChoiceRun run = choose(files, {entry(10, 100, c.sector), entry(30, 100, c.sector)}, "FAT", hints);
        // A refused case may end with no geometry or with another one. The test only asks that
        // this one is not chosen.
        EXPECT_EQ(run.choice.geometry == g, c.accepted);
    }
}

// Three files match this geometry, which would normally be plenty, yet one overlap between matched
// files is enough to reject it.
TEST_F(GeometryChoiceTest, AContiguousFileMustEndBeforeTheNextMatchedFile) {
    const Geometry g{0, 1000};
    for (const bool hasExtents : {false, true}) {
        SCOPED_TRACE(hasExtents ? "first file has extents" : "first file is one piece");
        // Cluster 10's file takes 3 clusters, but cluster 11 holds the next file.
        std::vector<CarvedFile> files = {fileAt(at(g, 10), 1536), fileAt(at(g, 11), 100), fileAt(at(g, 40), 100)};
        // With extents the position of each piece is known: 512 bytes in cluster 10 and the other
        // 1024 from cluster 50. The file no longer claims clusters 11 and 12, so the file at
        // cluster 11 contradicts nothing.
        if (hasExtents) files[0].extents = std::vector<Extent>{{at(g, 10), 512}, {at(g, 50), 1024}};
        const ChoiceRun run = choose(files, {entry(10, 1536), entry(11, 100), entry(40, 100)}, "FAT");
        EXPECT_EQ(run.choice.geometry == g, hasExtents);
    }
}

// A video whose index is missing is carved up to the end of its data, which says nothing of where
// its bytes end: the files matched inside that span do not count against the volume.
TEST_F(GeometryChoiceTest, ACarveWhoseEndSaysNothingTakesNoPartInTheOverlapTest) {
    const Geometry g{0, 1000};
    for (const bool loose : {false, true}) {
        SCOPED_TRACE(loose ? "a loose end" : "an end the file's own structure gives");
        const std::vector<CarvedFile> files = {fileAt(at(g, 10), 1536), fileAt(at(g, 11), 100), fileAt(at(g, 40), 100)};
        // One flag per file, in the order of `files`. The files are those of the previous test
        // without extents, so the flag on file 0 is the single thing that turns a rejection into
        // an acceptance.
        const std::vector<bool> looseEnds = {loose, false, false};
        auto reader = readerOver(Bytes(4096, 0));
        // Called directly because choose() has no parameter for loose ends. The search mode comes
        // before that parameter, so it has to be spelled out here.
        const GeometryChoice choice = chooseGeometry(
            files, {entry(10, 1536), entry(11, 100), entry(40, 100)}, "FAT", {}, {}, *reader, [](const std::string&) {},
            CandidateSearch::pruned, &looseEnds);
        EXPECT_EQ(choice.geometry == g, loose);
    }
}

TEST_F(GeometryChoiceTest, EqualTotalsPreferTheSmallerShiftThenTheSmallerDataStart) {
    {
        SCOPED_TRACE("shift");
        // (1, 1000) is listed first (equal votes, smaller data start), but (0, 2000) has the smaller shift.
        const std::vector<CarvedFile> files = {fileAt(1000 * 512, 1000), fileAt(1020 * 512, 1000),
                                               fileAt(2000 * 512, 1000), fileAt(2010 * 512, 1000)};
        const ChoiceRun run = choose(files, {entry(2, 1000), entry(12, 1000)}, "FAT");
        EXPECT_EQ(run.choice.geometry, (Geometry{0, 2000}));
    }
    {
        SCOPED_TRACE("data start");
        // A second file at 3000 gives (0, 3000) one more vote, so it is listed first; the totals count
        // distinct files and are equal.
        const std::vector<CarvedFile> files = {fileAt(1000 * 512, 1000), fileAt(1010 * 512, 1000),
                                               fileAt(3000 * 512, 1000), fileAt(3000 * 512, 1000),
                                               fileAt(3010 * 512, 1000)};
        const ChoiceRun run = choose(files, {entry(2, 1000), entry(12, 1000)}, "FAT");
        EXPECT_EQ(run.choice.geometry, (Geometry{0, 1000}));
    }
}

// ---- Boot sectors

// A FAT32 volume with 4 KiB clusters and two FATs of 8 sectors after 32 reserved sectors; the boot
// sector at `bootSector`.
VolumeHint fat32Hint(std::int64_t bootSector) {
    VolumeHint h;
    // All positions in a hint are in 512-byte sectors of the media, and the offsets below count
    // from this sector. Moving the boot sector therefore moves the whole volume with it.
    h.bootSector = bootSector;
    h.shift = 3;
    h.fatOffsetSectors = 32;
    h.fatSectors = 8;
    h.fatCopies = 2;
    // The data follows the reserved sectors and both FATs: 32 + 2 * 8 = 48. Tests that use this
    // hint expect a data start of bootSector + 48 when it is read as a main boot sector.
    h.dataOffsetSectors = 48;
    h.fatEntryBytes = 4;
    h.clusterCount = 5000;
    h.rootCluster = 2;
    return h;
}

// The 32 must stay equal to fatOffsetSectors in fat32Hint, or the FAT is not where the hint looks
// for it. Without a valid FAT the 256 sectors are all zeros.
Bytes mediaWithFAT(std::int64_t volumeStart, bool validFAT) {
    Bytes media(256 * 512, 0);
    if (validFAT) place(media, (volumeStart + 32) * 512, Bytes{0xF8, 0xFF, 0xFF, 0x0F});
    return media;
}

TEST_F(GeometryChoiceTest, OnlyTheBackupBootSectorLeftFindsTheVolumeAndSaysSo) {
    const Geometry g{3, 48};  // the volume starts at sector 0; its main boot sector is gone
    const std::vector<CarvedFile> files = {fileAt(at(g, 5), 3000), fileAt(at(g, 9), 3000)};
    const std::vector<DirEntry> entries = {entry(5, 3000), entry(9, 3000)};
    const ChoiceRun run = choose(files, entries, "FAT", {fat32Hint(6)}, {}, mediaWithFAT(0, true));
    ASSERT_EQ(run.choice.geometry, g);
    // Seen at 6: as a main boot sector (weight 2, no FAT at 6 + 32), and as a backup of a volume at 0
    // (weight 1, plus 4 for the FAT at 32).
    EXPECT_EQ(run.choice.bootScores.at(g).score, 5);
    // The reading as a main boot sector stays in the scores, with data start 6 + 48 = 54. It loses
    // because no file fits it: cluster 5 would be at sector 78, but the file is at 72.
    EXPECT_EQ(run.choice.bootScores.at(Geometry{3, 54}).score, 2);
    EXPECT_EQ(run.log,
              (std::vector<std::string>{"FAT volume rebuilt: data from sector 48, 4 KiB clusters.",
                                        "The main boot sector of the FAT volume (sector 0) is damaged: that is why the "
                                        "system cannot open it. Using the backup copy."}));
}

// The distance is 6 sectors for FAT and 12 for exFAT, counted in the volume's own sector size and
// converted to 512-byte media sectors. For exFAT with 4096-byte sectors that is 12 * 8 = 96. A
// search at a fixed distance would find the volume with 512-byte sectors and miss the others.
TEST_F(GeometryChoiceTest, TheBackupLiesSixOrTwelveOfTheVolumesOwnSectorsAfterTheMainBootSector) {
    struct Case {
        std::string kind;
        int sectorBytes;
        std::int64_t backupAt;  // media sector of the backup copy of a volume starting at 0
    };
    const std::vector<Case> cases = {
        {"FAT", 512, 6},    {"FAT", 1024, 12},   {"FAT", 2048, 24},   {"FAT", 4096, 48},
        {"exFAT", 512, 12}, {"exFAT", 1024, 24}, {"exFAT", 2048, 48}, {"exFAT", 4096, 96},
    };
    const Geometry g{3, 48};
    const std::vector<CarvedFile> files = {fileAt(at(g, 5), 3000), fileAt(at(g, 9), 3000)};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind + " " + std::to_string(c.sectorBytes));
        // Only the position and the sector size change. The data offset stays at 48 media sectors,
        // so stepping back by the right distance gives a volume start of 0 and the same geometry
        // in each case.
        VolumeHint backup = fat32Hint(c.backupAt);
        backup.exfat = c.kind == "exFAT";
        backup.sectorBytes = c.sectorBytes;
        std::vector<DirEntry> entries = {entry(5, 3000), entry(9, 3000)};
        for (DirEntry& e : entries) e.exfat = backup.exfat;
        const ChoiceRun run = choose(files, entries, c.kind, {backup}, {}, mediaWithFAT(0, true));
        ASSERT_EQ(run.choice.geometry, g);
        ASSERT_TRUE(run.choice.bootScores.contains(g));
        EXPECT_EQ(run.choice.bootScores.at(g).score, 1 + 4);  // a backup copy, and the FAT where it says
        ASSERT_EQ(run.log.size(), 2u);
        EXPECT_EQ(run.log[1], "The main boot sector of the " + c.kind +
                                  " volume (sector 0) is damaged: that is why the system cannot open it. Using the "
                                  "backup copy.");
    }
}

// The number after `label` in the output of dump.exfat; -1 when it is missing.
std::int64_t dumpedValue(const std::string& dump, const std::string& label) {
    std::smatch m;
    // The label goes into the pattern as a regular expression, so a caller whose label contains
    // parentheses must escape them, as the heap offset and root cluster lookups below do.
    if (!std::regex_search(dump, m, std::regex(label + R"(:\s*(\d+))"))) return -1;
    return std::stoll(m[1]);
}

// mkfs.exfat takes the sector size from the device it formats, so a volume of 4 KiB sectors is made
// through a loop device with 4 KiB logical blocks (which needs root). Its main boot sector is then
// wiped: the backup boot region 12 sectors on, at media sector 96, must place the volume.
TEST_F(GeometryChoiceTest, AnExFATVolumeWith4KiBSectorsIsPlacedByItsBackupBootRegion) {
    // A missing privilege, tool or loop device skips the test instead of failing it, since none of
    // them says anything about the code under test.
    if (::geteuid() != 0) GTEST_SKIP() << "a loop device needs root";
    if (!testing::runShell("command -v mkfs.exfat && command -v dump.exfat && command -v losetup"))
        GTEST_SKIP() << "exfatprogs or losetup missing";
    const testing::TempDir dir("tessora-exfat");
    const std::string image = (dir / "card.img").string();
    ASSERT_TRUE(testing::runShell("truncate -s 16M " + testing::shellQuoted(image)));
    const auto attached = testing::runShell("losetup --sector-size 4096 --find --show " + testing::shellQuoted(image));
    if (!attached || attached->size() < 2) GTEST_SKIP() << "no loop device";
    const std::string device = attached->substr(0, attached->find('\n'));
    const bool formatted = testing::runShell("mkfs.exfat " + testing::shellQuoted(device)).has_value();
    // Detached before the format result is checked: a failed ASSERT_TRUE leaves the test at once,
    // and the loop device would stay attached to the image.
    testing::runShell("losetup -d " + testing::shellQuoted(device));
    ASSERT_TRUE(formatted);

    const auto dump = testing::runShell("dump.exfat " + testing::shellQuoted(image));
    ASSERT_TRUE(dump);
    // 12 bits mean 4096-byte sectors. If the formatter had used another size, the sector positions
    // expected below would be wrong, so the test stops here.
    ASSERT_EQ(dumpedValue(*dump, "Sector Size Bits"), 12) << *dump;
    const std::int64_t heapOffset = dumpedValue(*dump, R"(Cluster Heap Offset \(sector offset\))");
    const std::int64_t clusterBits = dumpedValue(*dump, "Sector per Cluster bits");
    const std::int64_t rootCluster = dumpedValue(*dump, R"(Root Cluster \(cluster offset\))");
    // dumpedValue returns -1 for a missing label, and this line catches that for all three values
    // before they are used.
    ASSERT_TRUE(heapOffset > 0 && clusterBits >= 0 && rootCluster >= 2) << *dump;
    // The dump counts in 4 KiB sectors, a geometry in 512-byte ones. One volume sector is 8 media
    // sectors, which adds 3 to the shift and multiplies the heap offset by 8.
    const Geometry expected{3 + static_cast<int>(clusterBits), heapOffset * 8};

    // Opening for both reading and writing keeps the rest of the image; output mode alone would
    // truncate it. The 4096 zeros cover one whole sector of this volume, which is its main boot
    // sector.
    std::fstream(image, std::ios::binary | std::ios::in | std::ios::out).write(std::string(4096, '\0').data(), 4096);
    const Bytes media = testing::readFile(image);
    ExFATScanner scanner;
    // The scanner gets 512-byte pieces with their media sector numbers, as if the sector size of
    // the volume were unknown. The backup must therefore turn up at 12 * 8 = 96, and as the only
    // volume, because the main boot sector is gone.
    for (std::size_t at = 0; at + 512 <= media.size(); at += 512)
        scanner.feedSector(ByteSpan(media.data() + at, 512), static_cast<std::int64_t>(at / 512));
    ASSERT_EQ(scanner.volumes.size(), 1u);
    ASSERT_EQ(scanner.volumes[0].bootSector, 96);

    // One entry of the root directory, which matches no file: boot evidence alone places an exFAT volume.
    DirEntry inRoot = entry(40, 1000, clusterSector(expected, rootCluster));
    inRoot.exfat = true;
    const ChoiceRun run = choose({}, {inRoot}, "exFAT", scanner.volumes, {}, media);
    EXPECT_EQ(run.choice.geometry, expected);
    ASSERT_EQ(run.log.size(), 2u);
    EXPECT_EQ(run.log[1],
              "The main boot sector of the exFAT volume (sector 0) is damaged: that is why the system "
              "cannot open it. Using the backup copy.");
}

TEST_F(GeometryChoiceTest, TheFATBonusNeedsAFATAtEitherCopy) {
    struct Case {
        std::string what;
        std::vector<std::int64_t> fatAt;  // sectors that start with a valid first FAT entry
        bool cutShort;                    // the media ends three bytes into the first copy
        int score;
    };
    // The hint at sector 10 puts the FAT copies at sectors 42 and 50 and the data at 58. Read as a
    // main boot sector it scores 2, and a valid first entry in either copy adds 4. Two valid
    // copies still give 6, not 10.
    const std::vector<Case> cases = {
        {"no FAT", {}, false, 2},
        {"first copy", {10 + 32}, false, 6},
        {"second copy only", {10 + 32 + 8}, false, 6},
        {"both copies: the bonus is given once", {10 + 32, 10 + 32 + 8}, false, 6},
        {"three bytes of a FAT at the media end", {}, true, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes media(256 * 512, 0);
        for (const std::int64_t sector : c.fatAt) place(media, sector * 512, Bytes{0xF8, 0xFF, 0xFF, 0x0F});
        if (c.cutShort) {
            // Cutting at sector 42 and adding three bytes leaves a FAT entry that cannot be read
            // in full. It must count as no FAT, without stopping the choice.
            media.resize((10 + 32) * 512);
            media.insert(media.end(), {0xF8, 0xFF, 0xFF});  // the fourth byte is past the media end
        }
        const ChoiceRun run = choose({}, {entry(5, 100)}, "FAT", {fat32Hint(10)}, {}, media);
        EXPECT_EQ(run.choice.bootScores.at(Geometry{3, 58}).score, c.score);
    }
}

TEST_F(GeometryChoiceTest, AnIntactMainBootSectorAndItsBackupAddUpWithoutTheBackupLine) {
    const Geometry g{3, 48};
    const std::vector<CarvedFile> files = {fileAt(at(g, 5), 3000), fileAt(at(g, 9), 3000)};
    const ChoiceRun run =
        choose(files, {entry(5, 3000), entry(9, 3000)}, "FAT", {fat32Hint(0), fat32Hint(6)}, {}, mediaWithFAT(0, true));
    ASSERT_EQ(run.choice.geometry, g);
    // The hint at 0 gives 2 as a main boot sector, the one at 6 gives 1 as its backup, and each
    // adds 4 for the same FAT at sector 32, 11 in all. Since the main copy was seen, the log has
    // no line about damage.
    EXPECT_EQ(run.choice.bootScores.at(g).score, 2 + 4 + 1 + 4);
    EXPECT_EQ(run.log, (std::vector<std::string>{"FAT volume rebuilt: data from sector 48, 4 KiB clusters."}));
}

// The ref {999, 7} puts cluster 7 at sector 999, while the boot sector puts it at 48 + 5 * 8 = 88.
// That contradiction rejects a FAT volume. An exFAT run accepts the same ref, because exFAT
// directories hold no "." entries and such a ref says nothing about the volume.
TEST_F(GeometryChoiceTest, BootEvidenceAloneIsEnoughUnlessDotEntriesContradictIt) {
    VolumeHint exfat = fat32Hint(0);
    exfat.exfat = true;
    exfat.shift = 6;
    struct Case {
        std::string what;
        std::string_view kind;
        VolumeHint hint;
        std::vector<SelfRef> selfRefs;
        bool accepted;
    };
    const Geometry fatGeometry{3, 48};
    const std::vector<Case> cases = {
        {"exFAT run", "exFAT", exfat, {SelfRef{999, 7}}, true},
        {"FAT run without dot entries", "FAT", fat32Hint(0), {}, true},
        {"FAT run with a dot entry elsewhere", "FAT", fat32Hint(0), {SelfRef{999, 7}}, false},
        {"FAT run with a fitting dot entry", "FAT", fat32Hint(0), {SelfRef{clusterSector(fatGeometry, 7), 7}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // No carved file at all: nothing but the boot sector speaks for the geometry.
        const ChoiceRun run = choose({}, {entry(5, 3000)}, c.kind, {c.hint}, c.selfRefs, mediaWithFAT(0, true));
        EXPECT_EQ(run.choice.geometry.has_value(), c.accepted);
        // EXPECT_EQ does not stop the test, and the rejected case has no geometry to look into, so
        // the data start is read only where one is expected.
        if (c.accepted) {
            EXPECT_EQ(run.choice.geometry->dataStart, 48);
        }
    }
}

TEST_F(GeometryChoiceTest, HintsOfTheOtherKindAreIgnored) {
    VolumeHint exfat = fat32Hint(0);
    exfat.exfat = true;
    // The same hint without the exFAT flag is accepted in the test above. Here it is dropped
    // before scoring, so there are no boot scores, and with no files either the run stays silent.
    const ChoiceRun run = choose({}, {entry(5, 3000)}, "FAT", {exfat}, {}, mediaWithFAT(0, true));
    EXPECT_FALSE(run.choice.geometry);
    EXPECT_TRUE(run.choice.bootScores.empty());
    EXPECT_TRUE(run.log.empty());
}

TEST_F(GeometryChoiceTest, ClusterSizesInTheLog) {
    struct Case {
        int shift;
        bool italian;
        std::string line;
    };
    // The size shown is 512 << shift: in bytes for shift 0, in KiB from shift 1 on, so shift 6
    // reads as 32 KiB.
    const std::vector<Case> cases = {
        {0, false, "exFAT volume rebuilt: data from sector 100, 512 bytes clusters."},
        {1, false, "exFAT volume rebuilt: data from sector 100, 1 KiB clusters."},
        {6, false, "exFAT volume rebuilt: data from sector 100, 32 KiB clusters."},
        {0, true, "Volume exFAT ricostruito: dati dal settore 100, cluster da 512 byte."},
        {6, true, "Volume exFAT ricostruito: dati dal settore 100, cluster da 32 KiB."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        L10n::overrideLanguage(c.italian);
        const Geometry g{c.shift, 100};
        const std::vector<CarvedFile> files = {fileAt(at(g, 2), 100), fileAt(at(g, 4), 100)};
        const ChoiceRun run = choose(files, {entry(2, 100), entry(4, 100)}, "exFAT");
        ASSERT_EQ(run.choice.geometry, g);
        EXPECT_EQ(run.log, std::vector<std::string>{c.line});
    }
}

TEST_F(GeometryChoiceTest, ExFATVotesReachLargerClustersThanFAT) {
    // 256 KiB clusters (shift 9): only exFAT volumes have them, and only the exFAT run votes for them.
    const Geometry g{9, 100};
    const std::vector<CarvedFile> files = {fileAt(at(g, 2), 100), fileAt(at(g, 4), 100)};
    const std::vector<DirEntry> entries = {entry(2, 100), entry(4, 100)};
    EXPECT_EQ(choose(files, entries, "exFAT").choice.geometry, g);
    EXPECT_FALSE(choose(files, entries, "FAT").choice.geometry);
}

// ---- The pruned candidate search against the exhaustive one

// Layouts made to give many competing candidates: two volumes sharing the card, files of a few
// sizes at their clusters, entries that place them or nothing, boot sectors and "." entries for one
// volume or the other, estimated files. Each must end in the same choice whichever search runs.
TEST_F(GeometryChoiceTest, PrunedAndExhaustiveSearchesChooseAlike) {
    // The fixed seed makes a failing layout repeatable with the same build. All random values come
    // from this one sequence, so adding, removing or moving a pick() call changes the layouts
    // after it.
    std::mt19937_64 random(20261216);
    auto pick = [&](std::int64_t low, std::int64_t high) {
        return std::uniform_int_distribution<std::int64_t>(low, high)(random);
    };
    int chosen = 0;
    for (int layout = 0; layout < 60; ++layout) {
        SCOPED_TRACE("layout " + std::to_string(layout));
        const bool exfat = layout % 3 == 0;
        const Geometry volumes[] = {{static_cast<int>(pick(0, 4)), pick(40, 400)},
                                    {static_cast<int>(pick(0, 4)), pick(40, 400)}};
        std::vector<CarvedFile> files;
        std::vector<DirEntry> entries;
        // The two small sizes differ by less than 65,535, so their files can also fit each other's
        // entries and give false votes. The large size is at least 66,000 above them, so an entry
        // of exactly that size never fits a small file.
        const std::int64_t sizes[] = {pick(100, 4000), pick(100, 4000), pick(70'000, 90'000)};
        const int count = static_cast<int>(pick(2, 60));
        for (int i = 0; i < count; ++i) {
            // About three files in four belong to the first volume, which usually gives it the
            // lead while the second still competes.
            const Geometry& g = volumes[pick(0, 3) == 0 ? 1 : 0];
            const auto cluster = static_cast<std::uint32_t>(2 + i * pick(1, 300));
            // About one file in ten lies at a random sector instead of its cluster, and about one
            // in ten has an estimated size.
            CarvedFile f =
                fileAt(pick(0, 9) == 0 ? pick(0, 400'000) * 512 : at(g, cluster), sizes[pick(0, 2)], pick(0, 9) == 0);
            if (pick(0, 9) == 0) f.extents = std::vector<Extent>{{f.offset, f.size}};
            if (pick(0, 4) != 0) {
                // These values cross the limits of the matching rules: clusters 0 and 1 must be
                // skipped, a size may exceed the file's by more than 65,535, and a directory
                // sector may lie up to 80 sectors before the data start, past the 64 that are
                // always allowed.
                DirEntry e = entry(pick(0, 9) == 0 ? static_cast<std::uint32_t>(pick(0, 200)) : cluster,
                                   f.size + pick(0, 1) * pick(0, 70'000), clusterSector(g, 2) + pick(-80, 400));
                e.exfat = exfat;
                e.contiguous = exfat && pick(0, 1);
                e.deleted = pick(0, 3) == 0;
                entries.push_back(e);
            }
            files.push_back(f);
        }
        if (entries.empty()) entries.push_back(entry(2, 100));
        // Sorting after the entries are made is harmless, since entries refer to clusters and not
        // to file numbers. The stable sort keeps files at equal offsets in their order of
        // creation.
        std::stable_sort(files.begin(), files.end(),
                         [](const CarvedFile& a, const CarvedFile& b) { return a.offset < b.offset; });

        std::vector<VolumeHint> hints;
        for (int h = static_cast<int>(pick(0, 2)); h > 0; --h) {
            const Geometry& g = volumes[pick(0, 1)];
            VolumeHint hint;
            hint.exfat = exfat;
            hint.shift = g.shift;
            hint.dataOffsetSectors = pick(0, 1) ? g.dataStart : pick(0, g.dataStart);
            // The two values always add up to the volume's data start. Half of the hints describe
            // a volume that begins at sector 0, the others one that begins further on.
            hint.bootSector = g.dataStart - hint.dataOffsetSectors;
            hint.fatOffsetSectors = 1;
            hint.fatSectors = 1;
            hint.fatCopies = 1;
            hint.clusterCount = 100'000;
            // 32 stays below the minimum of 64 sectors before the data and changes nothing, while
            // 65 to 300 widens the range where directory sectors are accepted.
            hint.rootSectors = pick(0, 1) ? 32 : pick(65, 300);
            hint.rootCluster = 2;
            hint.sectorBytes = 512;
            hints.push_back(hint);
        }
        std::vector<SelfRef> selfRefs;
        for (int r = static_cast<int>(pick(0, 3)); r > 0; --r) {
            const auto cluster = static_cast<std::uint32_t>(pick(2, 60));
            // About two refs in three fit one of the volumes; the others point to a random sector
            // and may contradict both.
            selfRefs.push_back({pick(0, 2) ? clusterSector(volumes[pick(0, 1)], cluster) : pick(0, 5000), cluster});
        }

        const auto kind = exfat ? kExFATKind : kFATKind;
        auto reader = readerOver(Bytes(4096, 0));
        std::vector<std::string> prunedLog, exhaustiveLog;
        // Without a search argument chooseGeometry uses the pruned search. Both calls get the same
        // inputs and separate logs, so any difference comes from the search alone.
        const GeometryChoice pruned = chooseGeometry(files, entries, kind, hints, selfRefs, *reader,
                                                     [&](const std::string& l) { prunedLog.push_back(l); });
        const GeometryChoice exhaustive = chooseGeometry(
            files, entries, kind, hints, selfRefs, *reader, [&](const std::string& l) { exhaustiveLog.push_back(l); },
            CandidateSearch::exhaustive);
        ASSERT_EQ(pruned.geometry, exhaustive.geometry);
        EXPECT_EQ(pruned.matches, exhaustive.matches);
        EXPECT_EQ(prunedLog, exhaustiveLog);
        if (pruned.geometry && !pruned.matches.empty()) ++chosen;
    }
    // Two searches that find nothing also agree. This count makes sure that the comparison covered
    // enough layouts where files were really placed.
    EXPECT_GT(chosen, 10) << "too few layouts where a geometry placed files";
}

}  // namespace
}  // namespace tessora
