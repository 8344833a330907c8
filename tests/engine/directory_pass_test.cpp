#include "engine/directory_pass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/l10n.h"
#include "engine/recovery_engine.h"
#include "support/byte_builder.h"
#include "support/fat_card.h"
#include "support/fat_entries.h"
#include "support/jpeg_builder.h"
#include "support/memory_media.h"
#include "support/records.h"
#include "support/test_files.h"

namespace tessora {
namespace {

using testing::ByteBuilder;
using testing::dirEntry;
using testing::dirNode;
using testing::place;
using testing::readerOver;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono;

// Midnight at the start of the day. Tests that only rank or compare dates need no time of day.
Date dayOf(int year, unsigned month, unsigned day) {
    return sys_days{std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day}};
}

// The label is a marker no real type produces: a test that still finds "carver's label" on a file
// knows the pass left its type alone.
CarvedFile fileAt(std::int64_t offset, std::int64_t size, std::string ext = "jpg") {
    return testing::carvedFile(offset, size, std::move(ext), "carver's label");
}

// Sets the label language anew before each test, because the override outlives the test that made
// it: TypeLabels ends with the other language switched on.
class English : public ::testing::Test {
protected:
    void SetUp() override { L10n::overrideLanguage(false); }
};

// ---- Labels and extensions

TEST_F(English, TypeLabels) {
    // The lookup expects a lower-case extension. "jpg" is known, while "JPG" drops to the fallback
    // for unknown types and gives "File JPG". With no extension at all the fallback is the bare
    // word "File".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"jpg", "JPEG photo"},    {"jpeg", "JPEG photo"},
        {"png", "PNG image"},     {"gif", "GIF image"},
        {"bmp", "BMP image"},     {"heic", "HEIC photo"},
        {"tif", "TIFF image"},    {"tiff", "TIFF image"},
        {"cr2", "RAW photo"},     {"raf", "RAW photo"},
        {"rw2", "RAW photo"},     {"mov", "Video MOV"},
        {"3gp", "Video 3GP"},     {"wmv", "Video WMV"},
        {"flac", "Audio FLAC"},   {"aac", "Audio AAC"},
        {"pdf", "PDF document"},  {"docx", "Word document"},
        {"rtf", "Word document"}, {"csv", "Spreadsheet"},
        {"xlsx", "Spreadsheet"},  {"odp", "Presentation"},
        {"txt", "Text"},          {"7z", "7Z archive"},
        {"rar", "RAR archive"},   {"", "File"},
        {"xyz", "File XYZ"},      {"JPG", "File JPG"},
    };
    for (const auto& [ext, label] : cases) EXPECT_EQ(typeLabelFor(ext), label) << ext;

    // Nothing switches this back at the end of the test; the next test of this fixture does so in
    // SetUp.
    L10n::overrideLanguage(true);
    EXPECT_EQ(typeLabelFor("zip"), "Archivio ZIP");
    EXPECT_EQ(typeLabelFor("doc"), "Documento Word");
    EXPECT_EQ(typeLabelFor("mp4"), "Video MP4");
    EXPECT_EQ(typeLabelFor("xls"), "Foglio di calcolo");
}

TEST(LowerExtensionOf, TextAfterTheLastDot) {
    // A dot counts only with something usable on both sides: ".profile" has nothing before it,
    // "name." nothing after it, and in "x.y/z" the text after the dot holds a slash. All of these
    // give an empty extension, and "a.tar.GZ" gives just its last part, in lower case.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"REPORT.DOCX", "docx"}, {"a.tar.GZ", "gz"}, {"README", ""}, {".profile", ""},
        {"name.", ""},           {"..", ""},         {"x.y/z", ""},  {"Vacanze al mare 2021.jpeg", "jpeg"},
    };
    for (const auto& [name, ext] : cases) EXPECT_EQ(lowerExtensionOf(name), ext) << name;
}

// ---- Folders

// Clusters of 4 KiB from sector 100: cluster c starts at sector 100 + (c - 2) * 8.
const Geometry kGeometry{3, 100};
// The media sector `within` sectors into the cluster. For example sectorOf(10, 3) is 100 + 8 * 8 +
// 3 = 167. `within` should stay between 0 and 7, or the sector falls in a neighbouring cluster.
std::int64_t sectorOf(std::uint32_t cluster, int within = 0) { return clusterSector(kGeometry, cluster) + within; }

// With neither a volume hint nor a FAT reader the tree can rely on the nodes alone, so each folder
// is known by its first cluster. Root cluster 0 stands for a root that has no cluster.
DirectoryTree treeWithoutHint(const std::vector<DirNode>& nodes, std::uint32_t root = 2) {
    DirectoryTree tree(kGeometry, std::nullopt, root, nullptr);
    tree.build(nodes);
    return tree;
}

// A FAT given as a map; clusters not in it fail to read.
DirectoryTree::NextCluster chain(std::map<std::uint32_t, std::uint32_t> fat) {
    // The map is moved into the returned function, which outlives the temporary it was made from.
    // A missing cluster gives nullopt, an unreadable FAT entry, which is not the same as the value
    // 0 of a free cluster.
    return [fat = std::move(fat)](std::uint32_t c) -> std::optional<std::uint32_t> {
        const auto it = fat.find(c);
        if (it == fat.end()) return std::nullopt;
        return it->second;
    };
}

TEST(DirectoryTree, NestedFoldersFollowTheDirectoriesThatHoldEachEntry) {
    // The child comes before its parent on purpose: the result must not depend on the order of the
    // nodes. "2021" starts at cluster 20 and is listed in sector 167, which lies in cluster 10,
    // the first cluster of PHOTOS.
    DirectoryTree tree = treeWithoutHint({
        dirNode("2021", 20, sectorOf(10, 3)),   // inside PHOTOS
        dirNode("PHOTOS", 10, sectorOf(2, 1)),  // inside the root
        dirNode("a/b:c", 30, sectorOf(20)),     // inside 2021
    });
    EXPECT_EQ(tree.folderOf(sectorOf(2, 5)), "");
    EXPECT_EQ(tree.folderOf(sectorOf(10)), "PHOTOS");
    EXPECT_EQ(tree.folderOf(sectorOf(20, 7)), "PHOTOS/2021");
    // Slash and colon become underscores. A slash left in the name would read as one more folder
    // level in the joined path.
    EXPECT_EQ(tree.folderOf(sectorOf(30)), "PHOTOS/2021/a_b_c");
    // Without a boot sector only a directory's first cluster is known to be its own.
    EXPECT_EQ(tree.folderOf(sectorOf(21)), "");
    // Sector 99 lies before the data area, so it belongs to no cluster and no folder.
    EXPECT_EQ(tree.folderOf(99), "");
}

TEST(DirectoryTree, UnnamedDirectoriesAddNoComponentAndCutThePathAbove) {
    // Cluster 30 is listed in 20, and 20 in TOP, yet the path of 30 is "padded" and not
    // "TOP/padded": the climb stops at the first folder whose name is empty, blank or made of
    // dots. Blanks around a usable name are trimmed.
    DirectoryTree tree = treeWithoutHint({
        dirNode("TOP", 10, sectorOf(2)),
        dirNode(".", 20, sectorOf(10)),
        dirNode("  padded  ", 30, sectorOf(20)),
        dirNode("..", 40, sectorOf(10)),
        dirNode("   ", 50, sectorOf(40)),
    });
    EXPECT_EQ(tree.folderOf(sectorOf(20)), "");
    EXPECT_EQ(tree.folderOf(sectorOf(30)), "padded");
    EXPECT_EQ(tree.folderOf(sectorOf(40)), "");
    EXPECT_EQ(tree.folderOf(sectorOf(50)), "");
}

TEST(DirectoryTree, LiveDirectoriesNameTheirClusterBeforeDeletedOnes) {
    // Both nodes claim cluster 10, and the deleted one is given first, so a rule that simply kept
    // the first node would answer "OLD".
    DirectoryTree tree = treeWithoutHint({dirNode("OLD", 10, sectorOf(2), true), dirNode("NEW", 10, sectorOf(2))});
    EXPECT_EQ(tree.folderOf(sectorOf(10)), "NEW");
}

TEST(DirectoryTree, DeletedDirectoriesStillNameTheirFirstClusterButNotTheirChain) {
    VolumeHint hint;
    hint.clusterCount = 1000;
    // The FAT still links 10 to 11 here, so an empty folder for cluster 11 shows that the link of
    // a deleted folder is not used, and not merely that it is missing.
    DirectoryTree tree(kGeometry, hint, 0, chain({{10, 11}, {11, 0x0FFFFFFF}, {20, 21}, {21, 0x0FFFFFFF}}));
    // Both folders are listed at sector 50, before the data area. They have no parent folder
    // there, and their paths are just their own names.
    tree.build({dirNode("GONE", 10, 50, true), dirNode("LIVE", 20, 50)});
    EXPECT_EQ(tree.folderOf(sectorOf(10)), "GONE");
    EXPECT_EQ(tree.folderOf(sectorOf(11)), "");  // its chain was cleared when it was deleted
    EXPECT_EQ(tree.folderOf(sectorOf(21)), "LIVE");
}

TEST(DirectoryTree, WithoutABootSectorOnlyFirstClustersAreKnown) {
    DirNode contiguous = dirNode("RUN", 20, 50);
    // The run is three clusters long, 20 to 22, and the FAT below links 2 to 3 and 10 to 11.
    // Neither the length nor the links may be used without a boot sector, so clusters 3, 11 and 21
    // stay without an owner.
    contiguous.contiguous = true;
    contiguous.size = 3 * 4096;
    DirectoryTree tree(kGeometry, std::nullopt, 2, chain({{2, 3}, {10, 11}, {11, 0x0FFFFFFF}}));
    tree.build({dirNode("DIR", 10, 50), contiguous});
    EXPECT_EQ(tree.ownerOfSector(sectorOf(2)), 2u);
    EXPECT_EQ(tree.ownerOfSector(sectorOf(10)), 10u);
    EXPECT_EQ(tree.ownerOfSector(sectorOf(20)), 20u);
    EXPECT_EQ(tree.ownerOfSector(sectorOf(3)), std::nullopt);
    EXPECT_EQ(tree.ownerOfSector(sectorOf(11)), std::nullopt);
    EXPECT_EQ(tree.ownerOfSector(sectorOf(21)), std::nullopt);
}

TEST(DirectoryTree, DirectoriesThatHoldEachOtherEndTheirPath) {
    // A is listed inside B and B inside A, so a climb from either one never meets the root and has
    // to end by itself. The expected paths fix where it stops: after three names from cluster 10
    // and after two from cluster 20.
    DirectoryTree tree = treeWithoutHint({dirNode("A", 10, sectorOf(20)), dirNode("B", 20, sectorOf(10))});
    EXPECT_EQ(tree.folderOf(sectorOf(10)), "A/B/A");
    EXPECT_EQ(tree.folderOf(sectorOf(20)), "A/B");
}

TEST(DirectoryTree, PathsKeepTheDeepest32Folders) {
    std::vector<DirNode> nodes;
    std::string expected;
    for (std::uint32_t depth = 1; depth <= 40; ++depth) {
        // Depth 1 hangs from the root at cluster 2, and each deeper folder from the one before: D2
        // starts at cluster 102 and is listed in cluster 101.
        const std::uint32_t parent = depth == 1 ? 2 : 100 + depth - 1;
        nodes.push_back(dirNode("D" + std::to_string(depth), 100 + depth, sectorOf(parent)));
        // Of 40 names the deepest 32 are kept, which are D9 to D40. The cut falls at the top of
        // the path, so the folders nearest to the file survive.
        if (depth >= 9) expected += (expected.empty() ? "" : "/") + nodes.back().name;
    }
    DirectoryTree tree = treeWithoutHint(nodes);
    EXPECT_EQ(tree.folderOf(sectorOf(140)), expected);
}

TEST(DirectoryTree, ARootWithoutClusterLeavesTheRootAreaOutsideEveryFolder) {
    // FAT12/16: the root directory has its own area before the data; its entries lie below dataStart.
    DirectoryTree tree(kGeometry, std::nullopt, 0, nullptr);
    // DCIM starts at cluster 2 and is listed at sector 90, below the data start at 100. Had the
    // tree been given root cluster 2, that cluster would count as the root and DCIM would be lost
    // from both paths.
    tree.build({dirNode("DCIM", 2, 90), dirNode("100CANON", 3, sectorOf(2))});
    EXPECT_EQ(tree.folderOf(95), "");
    EXPECT_EQ(tree.folderOf(sectorOf(2)), "DCIM");
    EXPECT_EQ(tree.folderOf(sectorOf(3)), "DCIM/100CANON");
}

TEST(RootClusterWithoutBootSector, ARootAreaBeforeTheDataOrADotEntryAtCluster2LeaveTheRootWithoutCluster) {
    // kGeometry: data from sector 100; the root area may reach back to sector 36.
    struct Case {
        std::string what;
        std::vector<DirEntry> entries;
        std::vector<DirNode> nodes;
        std::vector<SelfRef> selfRefs;
        // The expected answer: 2 when the root can be an ordinary cluster chain, as on FAT32, and
        // 0 when it has no cluster of its own.
        std::uint32_t root;
    };
    // Anything listed in the 64 sectors before the data, 36 to 99 here, speaks for a separate root
    // area; 35 and 20 lie too far back to count. A "." entry counts only when it names cluster 2
    // and also sits at the start of cluster 2: such an entry opens a subfolder, so the root cannot
    // be there.
    const std::vector<Case> cases = {
        {"directories in the data area only",
         {dirEntry("A.JPG", 9, 10, sectorOf(3))},
         {dirNode("D", 3, sectorOf(2))},
         {{sectorOf(3), 3}},
         2},
        {"a file listed just before the data", {dirEntry("A.JPG", 9, 10, 99)}, {}, {}, 0},
        {"a folder listed at the far end of the root area", {}, {dirNode("DCIM", 2, 36)}, {}, 0},
        {"a directory sector further back", {dirEntry("A.JPG", 9, 10, 35)}, {dirNode("D", 3, 20)}, {}, 2},
        {"a \".\" entry opens cluster 2", {}, {}, {{sectorOf(2), 2}}, 0},
        {"a \".\" entry for cluster 2 where cluster 2 is not", {}, {}, {{sectorOf(3), 2}}, 2},
        {"a \".\" entry of another cluster where cluster 2 is", {}, {}, {{sectorOf(2), 7}}, 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rootClusterWithoutBootSector(kGeometry, c.entries, c.nodes, c.selfRefs), c.root) << c.what;
    }
}

// The FAT's place is left at its defaults, because these tests hand the tree a function that
// answers for the FAT. What matters is the cluster count: cluster numbers start at 2, so 1000
// clusters end at number 1001.
VolumeHint hintWithClusters(std::int64_t count, std::uint32_t rootCluster = 2) {
    VolumeHint h;
    h.shift = kGeometry.shift;
    h.clusterCount = count;
    h.rootCluster = rootCluster;
    h.fatEntryBytes = 4;
    return h;
}

TEST(DirectoryTree, WithABootSectorDirectoriesOwnTheirWholeChain) {
    DirectoryTree tree(kGeometry, hintWithClusters(1000), 2,
                       chain({{2, 3}, {3, 0x0FFFFFFF}, {10, 11}, {11, 15}, {15, 0x0FFFFFFF}}));
    // PHOTOS is listed in cluster 3, which belongs to the root only through the link from 2 to 3.
    // Its own chain jumps from 11 to 15, so cluster 12 must stay outside it although it comes next
    // on the media.
    tree.build({dirNode("PHOTOS", 10, sectorOf(3, 2))});
    EXPECT_EQ(tree.folderOf(sectorOf(15, 4)), "PHOTOS");
    EXPECT_EQ(tree.folderOf(sectorOf(11)), "PHOTOS");
    EXPECT_EQ(tree.folderOf(sectorOf(12)), "");
    EXPECT_EQ(tree.ownerOfSector(sectorOf(3)), 2u);  // the root's second cluster
}

TEST(DirectoryTree, ChainWalksStop) {
    struct Case {
        std::string what;
        std::map<std::uint32_t, std::uint32_t> fat;
        std::vector<std::uint32_t> owned, notOwned;
    };
    // Where a walk has to stop, the map mostly offers a further link that a walk going too far
    // would follow. In "at a free cluster" the entry of cluster 0 leads on to 12, so a walk that
    // took 0 for a cluster would end up owning 12. The count of 1000 makes 1001 the last valid
    // cluster: it is owned, 1002 is not.
    const std::vector<Case> cases = {
        {"loop back onto itself", {{10, 11}, {11, 10}}, {10, 11}, {}},
        {"into another directory's cluster", {{10, 11}, {11, 20}, {20, 21}}, {10, 11}, {21}},
        {"at a free cluster", {{10, 11}, {11, 0}, {0, 12}}, {10, 11}, {12}},
        {"at the value 1", {{10, 1}, {1, 12}}, {10}, {12}},
        {"past the last cluster", {{10, 1001}, {1001, 1002}, {1002, 12}}, {10, 1001}, {1002, 12}},
        {"at an unreadable entry", {{10, 11}}, {10, 11}, {12}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DirectoryTree tree(kGeometry, hintWithClusters(1000, 0), 0, chain(c.fat));
        // OTHER is given first and holds cluster 20, so the chain of DIR runs into a cluster that
        // already has an owner.
        tree.build({dirNode("OTHER", 20, sectorOf(20)), dirNode("DIR", 10, sectorOf(20))});
        for (const std::uint32_t cluster : c.owned) EXPECT_EQ(tree.ownerOfSector(sectorOf(cluster)), 10u) << cluster;
        // The test is "not 10" and not "no owner", because a cluster where DIR stops may rightly
        // belong to OTHER, as 21 does.
        for (const std::uint32_t cluster : c.notOwned) EXPECT_NE(tree.ownerOfSector(sectorOf(cluster)), 10u) << cluster;
    }
}

TEST(DirectoryTree, AnEndlessChainIsCutAfter4096Clusters) {
    // Each cluster links to the next, so nothing in the FAT ends the chain before the volume does.
    DirectoryTree tree(kGeometry, hintWithClusters(100000, 0), 0,
                       [](std::uint32_t c) -> std::optional<std::uint32_t> { return c + 1; });
    tree.build({dirNode("DIR", 10, 50)});
    // The limit counts the steps after the first cluster: the folder owns cluster 10 and the 4096
    // that follow, up to 4106, and 4107 is left out.
    EXPECT_EQ(tree.ownerOfSector(sectorOf(10 + 4096)), 10u);
    EXPECT_EQ(tree.ownerOfSector(sectorOf(10 + 4097)), std::nullopt);
}

TEST(DirectoryTree, ContiguousDirectoriesOwnTheirLengthWithoutReadingTheFAT) {
    // Fails the test as soon as it is called. A contiguous exFAT folder has no valid chain in the
    // FAT, so whatever is read there would be meaningless.
    const auto noFAT = [](std::uint32_t) -> std::optional<std::uint32_t> {
        ADD_FAILURE() << "the FAT was read";
        return std::nullopt;
    };
    DirectoryTree tree(kGeometry, hintWithClusters(100000, 0), 0, noFAT);
    DirNode three = dirNode("THREE", 10, 50);
    three.contiguous = true;
    // One byte more than two clusters, so the length has to be rounded up: clusters 10, 11 and 12
    // are owned and 13 is not.
    three.size = 2 * 4096 + 1;
    DirNode huge = dirNode("HUGE", 1000, 50);
    huge.contiguous = true;
    // About 2.4 million clusters, far more than the tree accepts for one folder. The limit here is
    // 4096 clusters with the first one included, 1000 to 5095, one fewer than for a chain that is
    // walked.
    huge.size = 10'000'000'000;
    tree.build({three, huge});
    EXPECT_EQ(tree.ownerOfSector(sectorOf(12)), 10u);
    EXPECT_EQ(tree.ownerOfSector(sectorOf(13)), std::nullopt);
    EXPECT_EQ(tree.ownerOfSector(sectorOf(1000 + 4095)), 1000u);
    EXPECT_EQ(tree.ownerOfSector(sectorOf(1000 + 4096)), std::nullopt);
}

// ---- Long names across a directory's clusters

TEST(JoinLongNamesAcrossClusters, FollowTheChainFromTheLastSectorOfACluster) {
    // kGeometry: clusters of 8 sectors from sector 100. The long name "Compleanno di Marta 17.jpg"
    // (two parts) leaves its first part open at the end of a sector; its second part and its short
    // entry open the sector `rest` stands for.
    namespace fat = testing::fat;
    using fat::operator+;
    const std::string longText = "Compleanno di Marta 17.jpg";
    // A long-name entry holds 13 characters, so these 26 fill exactly two. The parts come in the
    // order they have on the media, where the end of the name is stored first and the short entry
    // follows the last part.
    const auto parts = fat::longName(u"Compleanno di Marta 17.jpg", "COMPLE~1JPG");
    fat::Short file;
    file.name = "COMPLE~1JPG";
    file.cluster = 500;
    file.size = 4321;
    fat::Short folder = file;
    folder.attributes = 0x10;
    folder.size = 0;
    FATDirectoryTables sniffed;
    // Fifteen short entries and one long-name part fill the 16 slots of a 512-byte sector. The
    // sniffer therefore meets the end of the sector with the name unfinished and records it as
    // open, which gives the join genuine input.
    sniffFATSector(sniffed, fat::sectorOf(std::vector<Bytes>(15, fat::Short{}.build()) + std::vector<Bytes>{parts[0]}),
                   sectorOf(10, 7));
    ASSERT_EQ(sniffed.openLongNames.size(), 1u);
    const std::vector<LongNamePart> open = sniffed.openLongNames[0].parts;
    constexpr std::uint32_t kEnd = 0x0FFFFFFF;

    struct Case {
        std::string what;
        // Replaces the sector the sniffer saw, so that one open name can be tried at different
        // places in its cluster.
        std::int64_t openSector;
        std::map<std::uint32_t, std::uint32_t> fat;
        bool isFolder;
        std::vector<DirEntry> entries;  // names expected after the join in `want`
        // Must be as long as `entries`, since the two are compared index by index.
        std::vector<std::string> want;
        int joined;
    };
    const DirEntry shortOne = dirEntry("COMPLE~1.JPG", 500, 4321, sectorOf(40));
    // The first case joins; the cases after the folder's name each break one condition and must
    // leave every name as it was. The name may be handed over only from the last sector of a
    // cluster, along a readable link to a valid cluster elsewhere, and only when the first entry
    // recorded for that sector agrees with the short entry on the media. B.JPG shows that later
    // entries of the same sector are not touched.
    const std::vector<Case> cases = {
        {"the next cluster lies elsewhere",
         sectorOf(10, 7),
         {{10, 40}, {40, kEnd}},
         false,
         {dirEntry("A.JPG", 9, 1, sectorOf(10, 7)), shortOne, dirEntry("B.JPG", 9, 1, sectorOf(40))},
         {"A.JPG", longText, "B.JPG"},
         1},
        {"a folder's name", sectorOf(10, 7), {{10, 40}}, true, {}, {}, 1},
        {"the next cluster is the one after: the sniffer read on into it",
         sectorOf(10, 7),
         {{10, 11}},
         false,
         {dirEntry("COMPLE~1.JPG", 500, 4321, sectorOf(11))},
         {"COMPLE~1.JPG"},
         0},
        {"not the last sector of its cluster", sectorOf(10, 6), {{10, 40}}, false, {shortOne}, {"COMPLE~1.JPG"}, 0},
        {"the chain ends there", sectorOf(10, 7), {{10, kEnd}}, false, {shortOne}, {"COMPLE~1.JPG"}, 0},
        {"the FAT cannot be read", sectorOf(10, 7), {}, false, {shortOne}, {"COMPLE~1.JPG"}, 0},
        {"past the volume's last cluster", sectorOf(10, 7), {{10, 1002}}, false, {shortOne}, {"COMPLE~1.JPG"}, 0},
        {"the sector's first file is another one",
         sectorOf(10, 7),
         {{10, 40}},
         false,
         {dirEntry("OTHER.JPG", 77, 4321, sectorOf(40)), shortOne},
         {"OTHER.JPG", "COMPLE~1.JPG"},
         0},
        {"a file of another size",
         sectorOf(10, 7),
         {{10, 40}},
         false,
         {dirEntry("COMPLE~1.JPG", 500, 999, sectorOf(40))},
         {"COMPLE~1.JPG"},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Sector 11 holds the same continuation as sector 40. The case of the adjacent cluster
        // thus has everything needed for a join, and its result of 0 comes from the rule and not
        // from missing data.
        const std::map<std::int64_t, Bytes> media = {
            {sectorOf(40), fat::sectorOf({parts[1], (c.isFolder ? folder : file).build()})},
            {sectorOf(11), fat::sectorOf({parts[1], file.build()})},
        };
        const SectorReader read = [&](std::int64_t sector) {
            const auto found = media.find(sector);
            // Sectors not listed read as zeros, and a FAT directory ends at an entry that starts
            // with zero, so no name can go on there.
            return found == media.end() ? Bytes(512, 0) : found->second;
        };
        std::vector<DirEntry> entries = c.entries;
        // Both folders are listed in sector 40. The second one shows that a join renames one
        // folder and not every folder of the sector.
        std::vector<DirNode> nodes = {dirNode("COMPLE~1", 500, sectorOf(40)), dirNode("LATER", 600, sectorOf(40))};
        const std::vector<OpenLongName> openNames = {{c.openSector, open}};
        EXPECT_EQ(joinLongNamesAcrossClusters(openNames, kGeometry, 1000, chain(c.fat), read, entries, nodes),
                  c.joined);
        for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i].name, c.want[i]) << i;
        // The attribute of the short entry on the media decides which table is renamed: when it
        // describes a file, the node with the same name and cluster keeps its short name.
        EXPECT_EQ(nodes[0].name, c.isFolder ? longText : "COMPLE~1");
        EXPECT_EQ(nodes[1].name, "LATER");
    }
}

TEST(JoinLongNamesAcrossClusters, AWholeClusterOfLongNameEntriesIsWalkedThrough) {
    // One-sector clusters from sector 100: a name of 19 parts begins at the end of cluster 10, fills
    // all of cluster 40 and ends with its short entry in cluster 70.
    namespace fat = testing::fat;
    using fat::operator+;
    // With one sector per cluster, every cluster ends after 16 entries.
    const Geometry geometry{0, 100};
    std::u16string longText;
    while (longText.size() < 236) longText += u"Relazione del viaggio in Sardegna, ";
    // 236 characters and the four of ".txt" make 240. At 13 per entry that is 18 full parts and a
    // rest, so 19.
    longText.resize(236);
    longText += u".txt";
    const auto parts = fat::longName(longText, "RELAZI~1TXT");
    ASSERT_EQ(parts.size(), 19u);
    fat::Short file;
    file.name = "RELAZI~1TXT";
    file.cluster = 500;
    file.size = 4321;
    // The name is cut as 3 + 16 + 0: three parts close the first cluster behind 13 short entries,
    // sixteen fill the middle one completely, and the last cluster opens straight with the short
    // entry.
    const std::vector<Bytes> first(parts.begin(), parts.begin() + 3);
    const std::vector<Bytes> middle(parts.begin() + 3, parts.end());
    FATDirectoryTables sniffed;
    sniffFATSector(sniffed, fat::sectorOf(std::vector<Bytes>(13, fat::Short{}.build()) + first),
                   clusterSector(geometry, 10));
    ASSERT_EQ(sniffed.openLongNames.size(), 1u);
    const std::map<std::int64_t, Bytes> media = {{clusterSector(geometry, 40), fat::sectorOf(middle)},
                                                 {clusterSector(geometry, 70), fat::sectorOf({file.build()})}};
    const SectorReader read = [&](std::int64_t sector) {
        const auto found = media.find(sector);
        return found == media.end() ? Bytes(512, 0) : found->second;
    };
    // The entry as the sniffer would have left it, under its short name. The join finds it by
    // following 10 to 40 to 70, two links on from where the name began.
    std::vector<DirEntry> entries = {dirEntry("RELAZI~1.TXT", 500, 4321, clusterSector(geometry, 70))};
    std::vector<DirNode> nodes;
    EXPECT_EQ(joinLongNamesAcrossClusters(sniffed.openLongNames, geometry, 1000,
                                          chain({{10, 40}, {40, 70}, {70, 0x0FFFFFFF}}), read, entries, nodes),
              1);
    std::string want;
    // The text is plain ASCII, so dropping the upper byte of each character gives its UTF-8 form.
    for (const char16_t c : longText) want += static_cast<char>(c);
    EXPECT_EQ(entries[0].name, want);

    // The middle cluster alone, met by the sniffer with nothing open before it, records nothing.
    FATDirectoryTables alone;
    // The part that marks the beginning of a long name is in the cluster before, so these parts
    // belong to nothing the sniffer could have opened.
    sniffFATSector(alone, fat::sectorOf(middle), clusterSector(geometry, 40));
    EXPECT_TRUE(alone.openLongNames.empty());
    EXPECT_TRUE(alone.dirEntries.empty());
}

// ---- One entry per file

TEST(ChooseEntries, LiveBeatsDeletedThenTheLaterDateThenTheFirstMatch) {
    // Entries 0 and 1 compete for the same file. `chosen` is the index of the one that must win.
    struct Case {
        std::string what;
        bool deleted1, deleted2;
        std::optional<Date> date1, date2;
        std::size_t chosen;
    };
    const std::vector<Case> cases = {
        {"live 2021 over deleted 2023", true, false, dayOf(2023, 1, 1), dayOf(2021, 1, 1), 1},
        {"deleted never over live", false, true, dayOf(2021, 1, 1), dayOf(2023, 1, 1), 0},
        {"two deleted: later date", true, true, dayOf(2021, 1, 1), dayOf(2023, 1, 1), 1},
        {"two live: later date", false, false, dayOf(2023, 1, 1), dayOf(2021, 1, 1), 0},
        {"two without dates: first", true, true, std::nullopt, std::nullopt, 0},
        {"a date beats none", false, false, std::nullopt, dayOf(1990, 1, 1), 1},
        {"none never beats a date", false, false, dayOf(1990, 1, 1), std::nullopt, 0},
        {"equal dates: first", false, false, dayOf(2020, 5, 5), dayOf(2020, 5, 5), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<DirEntry> entries = {dirEntry("A.JPG", 10, 100), dirEntry("B.JPG", 10, 100),
                                         dirEntry("C.JPG", 20, 100)};
        entries[0].deleted = c.deleted1;
        entries[0].modified = c.date1;
        entries[1].deleted = c.deleted2;
        entries[1].modified = c.date2;
        // Each match is an entry index followed by a file index, and the result maps the file to
        // its entry. File 7 is claimed by entries 0 and 1, with the match of file 3 between them,
        // so the rivals need not stand side by side. Entry 2 has no rival and is kept as it is.
        const auto chosen = chooseEntries({{0, 7}, {2, 3}, {1, 7}}, entries);
        EXPECT_EQ(chosen, (std::map<std::size_t, std::size_t>{{3, 2}, {7, c.chosen}}));
    }
}

// ---- Relinking

TEST(RelinkDeletedEntries, CompletesTheClusterOfADeletedEntryFromTheFirstFittingUpperHalf) {
    // 3,000,000 clusters after the data start: upper halves 1 to 45 can exist.
    const Geometry g{0, 2048};
    // 3,000,000 divided by 65,536 is 45.8, so a cluster number on this media has an upper half of
    // at most 45.
    const std::int64_t mediaSize = (2048 + 3'000'000) * 512LL;
    auto at = [&](std::uint32_t cluster) { return clusterSector(g, cluster) * 512; };
    struct Case {
        std::string what;
        std::vector<CarvedFile> files;
        std::optional<std::uint32_t> cluster;  // none: not relinked
    };
    // 45 * 65,536 + 4660 = 2,953,780, which is still below 3,000,000. With 46 the number would be
    // 3,019,316, past the end.
    const std::uint32_t c45 = (45u << 16) | 4660;
    // The entry keeps just the lower half, 4660, and a size of 9000. Upper halves are tried
    // upwards from 1, so the file at half 3 wins although the one at half 5 is listed first. A
    // carved size of 9001 does not fit an entry of 9000, while a size of 1 does. Half 0 is the
    // number the entry already has, so it gives nothing to complete.
    const std::vector<Case> cases = {
        {"at the highest upper half", {fileAt(at(c45), 9000)}, c45},
        {"beyond it", {fileAt(at((46u << 16) | 4660), 9000)}, std::nullopt},
        {"the first fitting half wins",
         {fileAt(at((5u << 16) | 4660), 9000), fileAt(at((3u << 16) | 4660), 9000)},
         (3u << 16) | 4660},
        {"a file that does not fit is passed over",
         {fileAt(at((2u << 16) | 4660), 9001), fileAt(at((7u << 16) | 4660), 1)},
         (7u << 16) | 4660},
        {"never the low half itself", {fileAt(at(4660), 9000)}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<DirEntry> entries = {dirEntry("LOST.JPG", 4660, 9000)};
        entries[0].deleted = true;
        // Given so that the test can see it emptied once the cluster is complete. It does not
        // steer the choice: in the case with files at halves 3 and 5, half 3 is expected.
        entries[0].nearHigh = {5};
        std::vector<GeometryMatch> matches;
        const int relinked = relinkDeletedEntries(entries, c.files, offsetIndex(c.files), g, mediaSize, matches);
        if (c.cluster) {
            EXPECT_EQ(relinked, 1);
            EXPECT_EQ(entries[0].cluster, *c.cluster);
            EXPECT_TRUE(entries[0].nearHigh.empty());
            // The function adds the pair it found to the caller's matches, so later steps treat a
            // relinked entry like one that matched directly.
            ASSERT_EQ(matches.size(), 1u);
            EXPECT_EQ(c.files[matches[0].file].offset, at(*c.cluster));
        } else {
            EXPECT_EQ(relinked, 0);
            EXPECT_EQ(entries[0].cluster, 4660u);
            EXPECT_TRUE(matches.empty());
        }
    }
}

// A guessed upper half must lead to a file of the entry's kind that no entry names exactly: a deleted
// photo whose data is gone is never tied to another photo's file, nor to a video of a fitting size.
TEST(RelinkDeletedEntries, NeverTakesAFileAnotherEntryNamesNorOneOfAnotherKind) {
    const Geometry g{0, 2048};
    const std::int64_t mediaSize = (2048 + 3'000'000) * 512LL;
    const auto at = [&](std::uint32_t cluster) { return clusterSector(g, cluster) * 512; };
    const std::uint32_t named = (1u << 16) | 4660;
    const std::uint32_t video = (2u << 16) | 4660;
    const std::uint32_t jpeg = (3u << 16) | 4660;
    const std::vector<CarvedFile> files = {fileAt(at(named), 9000), fileAt(at(video), 9000, "mp4"),
                                           fileAt(at(jpeg), 9000, "jpeg")};
    std::vector<DirEntry> entries = {dirEntry("Gita in montagna.jpg", 4660, 9000),
                                     dirEntry("Compleanno Anna.jpg", named, 9000)};
    entries[0].deleted = true;
    std::vector<GeometryMatch> matches = {{1, 0}};  // the live entry names the first file exactly
    EXPECT_EQ(relinkDeletedEntries(entries, files, offsetIndex(files), g, mediaSize, matches), 1);
    EXPECT_EQ(entries[0].cluster, jpeg);  // jpeg is a jpg
    ASSERT_EQ(matches.size(), 2u);
    EXPECT_EQ(matches[1].file, 2u);

    EXPECT_TRUE(sameKind("mov", "mp4"));
    EXPECT_TRUE(sameKind("docx", "zip"));
    // Sound-only Matroska is carved as .mka/.weba; its entry may well say .mkv or .webm.
    EXPECT_TRUE(sameKind("webm", "weba"));
    EXPECT_TRUE(sameKind("mkv", "mka"));
    EXPECT_FALSE(sameKind("mkv", "mp4"));
    EXPECT_FALSE(sameKind("jpg", "mp4"));
    EXPECT_FALSE(sameKind("", "jpg"));
    // Opus in Ogg is often named ".ogg" or ".oga"; the carver names it ".opus".
    EXPECT_TRUE(sameKind("ogg", "opus"));
    EXPECT_TRUE(sameKind("oga", "ogg"));
    EXPECT_TRUE(sameKind("ogg", "ogv"));
    EXPECT_FALSE(sameKind("ogg", "flac"));
}

// Windows clears the upper half of a deleted folder's cluster; the folder's own "." entry, at the
// sector the geometry gives its full cluster, still holds it.
TEST(RelinkDeletedFolders, TakeTheFullClusterFromTheirOwnDotEntry) {
    const Geometry g{3, 2048};
    const std::uint32_t full = (2u << 16) | 300;
    // A folder's own "." entry as found on the media: in the first sector of the folder's cluster,
    // naming that same cluster.
    const auto dot = [&](std::uint32_t cluster) { return SelfRef{clusterSector(g, cluster), cluster}; };
    struct Case {
        const char* what;
        std::vector<SelfRef> selfRefs;
        bool deleted;
        std::uint32_t want;
    };
    // The full number is 2 * 65,536 + 300 = 131,372, and the deleted folder still says 300. It is
    // completed when exactly one dot entry has the lower half 300 and sits where its cluster
    // begins. A second candidate makes the choice a guess, and a dot entry at cluster 300 means
    // that the short number may already be right; in both cases the folder keeps 300.
    const std::vector<Case> cases = {
        {"one dot entry with the same lower half", {dot(full), dot(77)}, true, full},
        {"two: no telling which", {dot(full), dot((5u << 16) | 300)}, true, 300},
        {"a dot entry elsewhere than its cluster", {SelfRef{clusterSector(g, full) + 1, full}}, true, 300},
        {"a folder at the low cluster itself", {dot(full), dot(300)}, true, 300},
        {"a live folder keeps its cluster", {dot(full)}, false, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<DirNode> nodes = {dirNode("Vacanze", 300, 5000, c.deleted)};
        EXPECT_EQ(relinkDeletedFolders(nodes, c.selfRefs, g), c.want == full ? 1 : 0);
        EXPECT_EQ(nodes[0].cluster, c.want);
    }
}

TEST(GapsBetween, WhatThePiecesLeaveOfTheRange) {
    // Extents are offset and length, so the range runs from 1000 to 10,000. The pieces come
    // unsorted and the last one ends at 13,000, past the range. What is left is 3000 to 5000 and
    // 6000 to 9000.
    EXPECT_EQ(gapsBetween({1000, 9000}, {{5000, 1000}, {1000, 2000}, {9000, 4000}}),
              (std::vector<Extent>{{3000, 2000}, {6000, 3000}}));
    EXPECT_EQ(gapsBetween({1000, 1000}, {{1000, 1000}}), std::vector<Extent>{});
    EXPECT_EQ(gapsBetween({1000, 1000}, {}), (std::vector<Extent>{{1000, 1000}}));
}

TEST(RelinkDeletedEntries, OnlyUnmatchedDeletedEntriesWithALowClusterOnALargeEnoughMedia) {
    const Geometry g{0, 2048};
    // 65,536 + 300 = 65,836. An entry that says 300 can reach the file at this cluster by gaining
    // the upper half 1.
    const std::uint32_t full = (1u << 16) | 300;
    const std::vector<CarvedFile> files = {fileAt(clusterSector(g, full) * 512, 500)};
    const OffsetIndex index = offsetIndex(files);
    struct Case {
        std::string what;
        bool deleted;
        std::uint32_t cluster;
        bool alreadyMatched;
        bool estimated;
        // Clusters after the data start, from which the media size is computed. At least 65,536
        // are needed before an upper half of 1 is tried, and the last two cases stand on either
        // side of that limit.
        std::int64_t clustersOnMedia;
        int relinked;
    };
    const std::vector<Case> cases = {
        {"deleted, low cluster, large media", true, 300, false, false, 70000, 1},
        {"live entry", false, 300, false, false, 70000, 0},
        {"cluster with an upper half", true, full, false, false, 70000, 0},
        {"already matched", true, 300, true, false, 70000, 0},
        {"estimated file", true, 300, false, true, 70000, 0},
        {"65,535 clusters after the data start", true, 300, false, false, 65535, 0},
        {"65,536 clusters", true, 300, false, false, 65536, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A copy, because the case may mark the file as estimated. The offsets stay the same, so
        // the index built from the original list still fits.
        std::vector<CarvedFile> these = files;
        these[0].sizeEstimated = c.estimated;
        std::vector<DirEntry> entries = {dirEntry("X.JPG", c.cluster, 500)};
        entries[0].deleted = c.deleted;
        std::vector<GeometryMatch> matches;
        // Entry 0 is tied to file 0 in advance, as a direct match would have done.
        if (c.alreadyMatched) matches.push_back({0, 0});
        const std::int64_t mediaSize = (2048 + c.clustersOnMedia) * 512;
        EXPECT_EQ(relinkDeletedEntries(entries, these, index, g, mediaSize, matches), c.relinked);
    }
}

// ---- Applying an entry

TEST_F(English, AnEntryGivesNameDateFolderAndOnlyContainerExtensionsChange) {
    struct Case {
        std::string carved, name, ext, label;
    };
    // zip, doc and tif are containers that several formats share, so the entry's extension can say
    // more than the content did: a zip named REPORT.DOCX becomes a docx. The check ignores case,
    // as "ZIP" shows. For jpg and pdf the content is decisive and a differing name changes
    // nothing. Where the extension stays, the label stays too.
    const std::vector<Case> cases = {
        {"zip", "REPORT.DOCX", "docx", "Word document"}, {"doc", "Budget.XLS", "xls", "Spreadsheet"},
        {"tif", "DSC_0001.NEF", "nef", "RAW photo"},     {"ZIP", "slides.pptx", "pptx", "Presentation"},
        {"zip", "ARCHIVE", "zip", "carver's label"},     {"zip", "backup.zip", "zip", "carver's label"},
        {"jpg", "IMG.PNG", "jpg", "carver's label"},     {"pdf", "scan.doc", "pdf", "carver's label"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CarvedFile f = fileAt(4096, 1000, c.carved);
        DirEntry e = dirEntry(c.name, 10, 1000);
        e.modified = dayOf(2021, 7, 14);
        applyDirectoryEntry(f, e, "DCIM/100CANON", 1'000'000);
        EXPECT_EQ(f.originalName, c.name);
        EXPECT_EQ(f.nameSource, CarvedFile::NameSource::directory);
        EXPECT_EQ(f.modified, dayOf(2021, 7, 14));
        EXPECT_EQ(f.folder, "DCIM/100CANON");
        EXPECT_EQ(f.ext, c.ext);
        EXPECT_EQ(f.typeLabel, c.label);
        // The carver knew this size, so the entry must not replace it. Only estimated sizes give
        // way.
        EXPECT_EQ(f.size, 1000);
    }
    CarvedFile dated = fileAt(0, 10);
    dated.modified = dayOf(2000, 1, 1);
    applyDirectoryEntry(dated, dirEntry("A.JPG", 2, 10), "", 100);
    EXPECT_EQ(dated.modified, std::nullopt);  // an entry without a date clears the carver's
}

TEST_F(English, AnEstimatedSizeTakesTheEntrysSizeUpToTheMediaEnd) {
    struct Case {
        std::string detail, expected;
        std::int64_t entrySize, size;
    };
    // The file starts at 1,000,000 on a media of 7,000,000 bytes. An entry of 10,000,000 is
    // therefore cut to 6,000,000, and smaller ones are taken whole. The note about the estimate
    // leaves the detail together with one separator, whether it stands alone, at the end or in the
    // middle.
    const std::vector<Case> cases = {
        {"estimated size (file not finalized)", "", 10'000'000, 6'000'000},
        {"1920\u00D71080 \u00B7 estimated size (file not finalized)", "1920\u00D71080", 4'000'000, 4'000'000},
        {"H.264 \u00B7 estimated size \u00B7 30 fps", "H.264 \u00B7 30 fps", 1000, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.detail);
        CarvedFile f = fileAt(1'000'000, 512, "mp4");
        f.sizeEstimated = true;
        f.detail = c.detail;
        DirEntry e = dirEntry("CLIP.MP4", 10, c.entrySize);
        // The data of a contiguous entry is one run from its cluster, so the file's offset and the
        // entry's size are enough to tell where it ends.
        e.exfat = e.contiguous = true;
        applyDirectoryEntry(f, e, "", 7'000'000);
        EXPECT_EQ(f.size, c.size);
        EXPECT_FALSE(f.sizeEstimated);
        EXPECT_EQ(f.detail, c.expected);
    }
    // A file whose size is known keeps it.
    CarvedFile known = fileAt(0, 700);
    applyDirectoryEntry(known, dirEntry("A.JPG", 2, 900), "", 100'000);
    EXPECT_EQ(known.size, 700);
}

// ---- The pass on an engine

struct Pass {
    std::shared_ptr<BlockReader> reader;
    std::vector<std::string> log;
    // Declared last so that it is destroyed first: the engine holds a callback that writes into
    // `log`.
    std::unique_ptr<RecoveryEngine> engine;

    explicit Pass(const Bytes& media) : reader(readerOver(media)) {
        // The callback keeps the address of this object, so a Pass has to stay where it was built
        // and must not be moved.
        engine = std::make_unique<RecoveryEngine>(reader, [this](const std::string& line) { log.push_back(line); });
    }
};

// The numbers have to agree with each other: two FAT copies of 8 sectors from sector 32 end where
// the data begins, 32 + 2 * 8 = 48. Tests that build a media for this hint must write the FAT at
// these places.
VolumeHint fat32At0() {
    VolumeHint h;
    h.bootSector = 0;
    h.shift = 3;
    h.fatOffsetSectors = 32;
    h.fatSectors = 8;
    h.fatCopies = 2;
    h.dataOffsetSectors = 48;
    h.fatEntryBytes = 4;
    h.clusterCount = 100000;
    h.rootCluster = 2;
    return h;
}

TEST_F(English, WithoutEntriesThePassDoesNothingAtAll) {
    Pass pass(Bytes(4096, 0));
    // Something recognisable in the cache, so the test can tell that a pass without entries
    // returns before it clears or fills anything.
    pass.engine->fatCache.fatBlocks[0] = {1, 2, 3};
    pass.engine->volumes.volumes.push_back(fat32At0());
    std::vector<CarvedFile> files = {fileAt(512, 100)};
    pass.engine->directoryPass(files, {}, "FAT");
    EXPECT_TRUE(pass.log.empty());
    EXPECT_EQ(pass.engine->fatCache.fatBlocks.size(), 1u);
    EXPECT_FALSE(files[0].originalName);
}

TEST_F(English, AMatchedFileTakesItsEntryAndItsFolder) {
    // A FAT32 volume at sector 0 (4 KiB clusters from sector 48) whose FAT says: root 2 -> 3, and
    // DCIM at cluster 5 -> 9.
    Bytes media(80 * 512, 0);
    // Writes the link into both FAT copies, at sectors 32 and 40. Copies that differed would make
    // the result depend on which one is read.
    auto fatEntry = [&](std::uint32_t cluster, std::uint32_t value) {
        for (int copy = 0; copy < 2; ++copy)
            place(media, (32 + copy * 8) * 512 + cluster * 4, ByteBuilder().le32(value).build());
    };
    // Entries 0 and 1 are reserved in a FAT and describe no cluster; they are filled as on a
    // formatted volume.
    fatEntry(0, 0x0FFFFFF8);
    fatEntry(1, 0x0FFFFFFF);
    fatEntry(2, 3);
    fatEntry(3, 0x0FFFFFFF);
    fatEntry(5, 9);
    fatEntry(9, 0x0FFFFFFF);
    Pass pass(media);
    RecoveryEngine& engine = *pass.engine;
    const Geometry g{3, 48};
    engine.volumes.volumes.push_back(fat32At0());
    // Cluster 3 belongs to the root through the link from 2 to 3.
    engine.fatDirectory.fatDirNodes = {dirNode("DCIM", 5, clusterSector(g, 3) + 1)};  // in the root's 2nd cluster

    // Cluster 1234 lies far past the 80 sectors of this media. That does no harm, since the entry
    // is matched by the file's offset and size, not by its content. The second file lies before
    // the data area, and no entry can name it.
    std::vector<CarvedFile> files = {fileAt(clusterSector(g, 1234) * 512, 5000), fileAt(512, 100)};
    // The entry is listed in cluster 9, which is part of DCIM only through the link from 5 to 9.
    // The folder "DCIM" expected below thus proves that the chain was read from the media.
    std::vector<DirEntry> entries = {dirEntry("DSC01234.JPG", 1234, 5000, clusterSector(g, 9) + 2)};
    entries[0].modified = dayOf(2021, 7, 14);
    engine.directoryPass(files, entries, "FAT");

    EXPECT_EQ(pass.log, (std::vector<std::string>{"FAT volume rebuilt: data from sector 48, 4 KiB clusters.",
                                                  "Original names recovered from the FAT directory: 1."}));
    EXPECT_EQ(files[0].originalName, "DSC01234.JPG");
    EXPECT_EQ(files[0].nameSource, CarvedFile::NameSource::directory);
    EXPECT_EQ(files[0].modified, dayOf(2021, 7, 14));
    EXPECT_EQ(files[0].folder, "DCIM");
    EXPECT_FALSE(files[1].originalName);
}

TEST_F(English, AFileMatchedByTwoEntriesIsNamedByTheLiveOne) {
    Pass pass(Bytes(4096, 0));
    const Geometry g{0, 100};
    // No boot sector is given, so the layout has to follow from the files: clusters 10 and 20 are
    // found at sectors 108 and 118, which fits clusters of one sector with the data starting at
    // 100.
    std::vector<CarvedFile> files = {fileAt(clusterSector(g, 10) * 512, 300), fileAt(clusterSector(g, 20) * 512, 300)};
    // The deleted entry carries the later date on purpose. Being live weighs more than being
    // recent.
    std::vector<DirEntry> entries = {dirEntry("_LD.JPG", 10, 300), dirEntry("NEW.JPG", 10, 300),
                                     dirEntry("B.JPG", 20, 300)};
    entries[0].deleted = true;
    entries[0].modified = dayOf(2023, 1, 1);
    entries[1].modified = dayOf(2021, 1, 1);
    pass.engine->directoryPass(files, entries, "FAT");
    EXPECT_EQ(files[0].originalName, "NEW.JPG");
    EXPECT_EQ(files[1].originalName, "B.JPG");
    EXPECT_EQ(pass.log.back(), "Original names recovered from the FAT directory: 2.");
}

TEST_F(English, UnplaceableEntriesLeaveTheFilesAlone) {
    Pass pass(Bytes(4096, 0));
    const Geometry g{0, 100};
    std::vector<CarvedFile> files = {fileAt(clusterSector(g, 10) * 512, 300)};
    // One entry and one file fit together under many cluster sizes and data starts, and no boot
    // sector says which is true. The pass must then name nothing at all, since a wrong layout
    // would give wrong names.
    pass.engine->directoryPass(files, {dirEntry("A.JPG", 10, 300)}, "FAT");
    EXPECT_FALSE(files[0].originalName);
    EXPECT_EQ(pass.log, (std::vector<std::string>{"FAT directory entries found, but they cannot be matched to files "
                                                  "with certainty: using generated names."}));
}

TEST_F(English, RelinkedEntriesAreLoggedAfterTheVolume) {
    // 70,000 clusters of 512 bytes after sector 100: upper half 1 exists.
    const std::int64_t mediaSize = (100 + 70'000) * 512LL;
    // The pass takes the media size from the reader, so the zeros have to be there in full, about
    // 36 MB.
    Pass pass(Bytes(static_cast<std::size_t>(mediaSize), 0));
    const Geometry g{0, 100};
    // 65,536 + 50 = 65,586, within the 70,000 clusters. The deleted entry below says 50.
    const std::uint32_t full = (1u << 16) | 50;
    // The first two files fix the layout together with the live entries. Only then can the cluster
    // of the deleted entry be completed, which is why the volume comes first in the log.
    std::vector<CarvedFile> files = {fileAt(clusterSector(g, 10) * 512, 300), fileAt(clusterSector(g, 20) * 512, 300),
                                     fileAt(clusterSector(g, full) * 512, 2000)};
    std::vector<DirEntry> entries = {dirEntry("A.JPG", 10, 300), dirEntry("B.JPG", 20, 300),
                                     dirEntry("_OST.JPG", 50, 2000)};
    entries[2].deleted = true;
    pass.engine->directoryPass(files, entries, "FAT");
    EXPECT_EQ(pass.log, (std::vector<std::string>{"FAT volume rebuilt: data from sector 100, 512 bytes clusters.",
                                                  "Deleted entries with incomplete position relinked to their file: 1.",
                                                  "Original names recovered from the FAT directory: 3."}));
    EXPECT_EQ(files[2].originalName, "_OST.JPG");
    // The engine's own table is not changed by the pass.
    EXPECT_TRUE(pass.engine->fatDirectory.dirEntries.empty());
}

TEST_F(English, TheExFATRunNamesEstimatedFilesFromContiguousEntries) {
    Pass pass(Bytes(256 * 512, 0));
    RecoveryEngine& engine = *pass.engine;
    // Starts from the FAT32 hint and replaces what matters here: a shift of 6 gives 64 sectors, or
    // 32 KiB, per cluster.
    VolumeHint exfat = fat32At0();
    exfat.exfat = true;
    exfat.shift = 6;
    exfat.dataOffsetSectors = 40;
    engine.volumes.volumes.push_back(exfat);
    // Sector, name, first cluster, size, date, then deleted = false and contiguous = true. The
    // size is much larger than the media, so it will have to be cut.
    engine.volumes.files.push_back(ExFATFile{3000, "Clip.mp4", 4, 10'000'000, dayOf(2022, 2, 2), false, true});

    const Geometry g{6, 40};
    CarvedFile video = fileAt(clusterSector(g, 4) * 512, 512, "mp4");
    video.sizeEstimated = true;
    video.detail = "estimated size (file not finalized)";
    std::vector<CarvedFile> files = {video};
    engine.directoryPass(files, engine.exfatEntries(), "exFAT");
    EXPECT_EQ(files[0].originalName, "Clip.mp4");
    // Cluster 4 begins at sector 40 + 2 * 64 = 168. Of 256 sectors 88 remain, so the 10,000,000
    // bytes of the entry shrink to 45,056.
    EXPECT_EQ(files[0].size, 256 * 512 - files[0].offset);
    EXPECT_FALSE(files[0].sizeEstimated);
    EXPECT_EQ(files[0].detail, "");
    EXPECT_EQ(pass.log, (std::vector<std::string>{"exFAT volume rebuilt: data from sector 40, 32 KiB clusters.",
                                                  "Original names recovered from the exFAT directory: 1."}));
}

// ---- The whole scan

// An 8.3 directory entry: NAME(8) EXT(3), attribute 0x20, a date in 2021, cluster and size.
Bytes shortEntry(const std::string& name83, std::uint16_t cluster, std::uint32_t size) {
    // The name must be exactly 11 characters, padded with blanks and without a dot. The fields
    // have fixed places in the 32 bytes, and a shorter name would shift them all.
    ByteBuilder b;
    // The last of the four zero words is the upper half of the cluster, so this helper can
    // describe clusters up to 65,535.
    b.text(name83).u8(0x20).u8(0).u8(0).le16(0).le16(0).le16(0).le16(0);
    b.le16(0x5000);                                                 // 10:00:00
    // The year is counted from 1980 in the upper seven bits, followed by four bits for the month
    // and five for the day: 41 stands for 2021.
    b.le16(static_cast<std::uint16_t>((41 << 9) | (7 << 5) | 14));  // 2021-07-14
    b.le16(cluster).le32(size);
    return b.build();
}

// Returns the media and hands the two photos back through its parameters, so that tests can
// compare sizes. There is no boot sector: clusters 2 and 3 lie at sectors 8 and 16, and this
// distance is what gives the 4 KiB clusters.
Bytes twoPhotoCard(std::vector<std::uint8_t>& first, std::vector<std::uint8_t>& second) {
    // 4 KiB clusters from sector 8: cluster 2 at sector 8, cluster 3 at sector 16. The directory
    // sector lies at sector 2 (a root area before the data).
    first = testing::jpeg::complete(64, 48, 1500);
    second = testing::jpeg::complete(32, 32, 2500);
    Bytes media(32 * 512, 0);
    Bytes directory = shortEntry("IMG_0001JPG", 2, static_cast<std::uint32_t>(first.size()));
    const Bytes other = shortEntry("IMG_0002JPG", 3, static_cast<std::uint32_t>(second.size()));
    directory.insert(directory.end(), other.begin(), other.end());
    place(media, 2 * 512, directory);
    place(media, 8 * 512, first);
    place(media, 16 * 512, second);
    return media;
}

TEST_F(English, ScanNamesTheFilesItsDirectorySectorsDescribe) {
    Bytes first, second;
    Pass pass(twoPhotoCard(first, second));
    const auto files = pass.engine->scan(nullptr, CancelFlag());
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].outputName, "IMG_0001.JPG");
    EXPECT_EQ(files[1].outputName, "IMG_0002.JPG");
    EXPECT_EQ(files[0].size, static_cast<std::int64_t>(first.size()));
    ASSERT_TRUE(files[1].modified);
    // The scan reports its own count first and the directory pass adds its lines after it, so the
    // order is part of the expectation.
    EXPECT_EQ(pass.log, (std::vector<std::string>{"Scan complete: 2 files recognized by content, 2 directory entries.",
                                                  "FAT volume rebuilt: data from sector 8, 4 KiB clusters.",
                                                  "Original names recovered from the FAT directory: 2."}));
}

TEST_F(English, ContentOnlyScanKeepsGeneratedNames) {
    Bytes first, second;
    Pass pass(twoPhotoCard(first, second));
    ::setenv("TESSORA_SOLO_CONTENUTO", "", 1);
    const auto files = pass.engine->scan(nullptr, CancelFlag());
    ::unsetenv("TESSORA_SOLO_CONTENUTO");
    // The variable is removed before the first check that can end the test. It belongs to the
    // whole process, and a failed ASSERT in between would leave it set for the tests that follow.
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].outputName, "recovered_00001.jpg");
    EXPECT_FALSE(files[1].originalName);
    // Just the line that ends the scan: the directory pass did not even report that it found no
    // match.
    EXPECT_EQ(pass.log.size(), 1u);
}

// ---- Cards made by mkfs.fat and mtools

// Photos copied onto a real card, and what a scan of the card gives back for each.
class RealCard : public English {
protected:
    void SetUp() override {
        // The language has to be set here by hand, because this SetUp replaces the one of the base
        // class. A skip in SetUp also keeps the test body from running.
        English::SetUp();
        if (!testing::FATCard::toolsInstalled()) GTEST_SKIP() << "mkfs.fat or mtools missing";
    }

    // Formats the card anew, forgetting the photos put on it before.
    bool format(const std::string& mkfsOptions, int kibibytes) {
        // put() derives the size of each photo from how many are recorded, so a new card starts
        // again at the smallest. Records left from the card before would be searched for and not
        // found.
        put_.clear();
        return card.format(mkfsOptions, kibibytes).has_value();
    }

    // Copies a photo of a size of its own to `path` ("DCIM/100CANON/IMG_0001.JPG").
    void put(const std::string& path) {
        // The 131 bytes more for each photo make the size unique, which is what lets scan() know
        // it again. A test that wants sizes of its own must keep them different and fill `put_`
        // itself.
        const Bytes photo = testing::jpeg::complete(64, 48, 900 + 131 * put_.size());
        // A failed ASSERT leaves this function and not the test that called it, so a photo that
        // could not be copied is simply not recorded.
        ASSERT_TRUE(card.copy(photo, path)) << path;
        put_.emplace(static_cast<std::int64_t>(photo.size()), path);
    }

    // Scans the card and returns, for every photo put on it, the folder and name it came back with
    // ("folder/name", or "name" in the root; "?" when it was not found or not named).
    std::map<std::string, std::string> scan() {
        // Cleared so that `log` holds the lines of the last scan alone, since some tests scan
        // several cards.
        log.clear();
        RecoveryEngine engine(BlockReader::openImage(card.image().string()),
                              [this](const std::string& line) { log.push_back(line); });
        const std::vector<CarvedFile> files = engine.scan(nullptr, CancelFlag());
        std::map<std::string, std::string> found;
        for (const auto& [size, path] : put_) {
            // The size is the one link between a photo and its carved file. A photo carved too
            // short or too long counts as not found, so each comparison of paths also checks the
            // sizes.
            const auto file =
                std::find_if(files.begin(), files.end(), [&](const CarvedFile& f) { return f.size == size; });
            if (file == files.end() || !file->originalName) {
                found[path] = "?";
            } else {
                found[path] = file->folder.empty() ? *file->originalName : file->folder + "/" + *file->originalName;
            }
        }
        return found;
    }

    // What a scan should give: every photo under the path it was put at.
    std::map<std::string, std::string> asPut() const {
        std::map<std::string, std::string> expected;
        for (const auto& [size, path] : put_) expected[path] = path;
        return expected;
    }

    // The whole line has to be equal, numbers included; a part of it is not enough.
    bool logged(const std::string& line) const { return std::find(log.begin(), log.end(), line) != log.end(); }

    // Reuses the entry of the deleted file whose 8.3 name, first byte gone, is `rest` ("SC00002JPG"),
    // for an empty file named `name11`, as a camera reusing the slot would.
    void reuseDeletedEntry(const std::string& rest, const std::string& name11) {
        // The card must already have lost the file: deleting replaces the first byte of the name
        // with 0xE5, and that byte together with `rest` is what is searched for. The first place
        // in the image that fits is taken.
        const Bytes image = testing::readFile(card.image());
        const std::string name = "\xE5" + rest;
        const Bytes entry(name.begin(), name.end());
        const auto found = std::search(image.begin(), image.end(), entry.begin(), entry.end());
        ASSERT_NE(found, image.end()) << name;
        // Opened for reading as well as writing, since opening for writing alone would empty the
        // image.
        std::fstream file(card.image(), std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(found - image.begin());
        // Name, attribute and 20 zero bytes make the full 32 of an entry, so nothing of the
        // deleted file's cluster, size or date survives in the slot.
        const Bytes reused = ByteBuilder().text(name11).u8(0x20).fill(20, 0).build();
        file.write(reinterpret_cast<const char*>(reused.data()), static_cast<std::streamsize>(reused.size()));
    }

    testing::FATCard card;
    std::vector<std::string> log;

    std::map<std::int64_t, std::string> put_;  // photo size -> path on the card
};

// mtools, like cameras and Windows in Western Europe, writes short names in code page 850: an
// upper-case name that fits 8.3 gets no long name, and its accented letters are 850's bytes.
TEST_F(RealCard, ShortNamesAreReadInTheCardsCodePage) {
    ASSERT_TRUE(format("-F 16 -s 2", 8192));
    ASSERT_TRUE(card.makeFolder("NO\xC3\x8BL"));      // NOËL
    put("PERCH\xC3\x88.JPG");                         // PERCHÈ.JPG: È is 0xD4
    put("\xC3\x89T\xC3\x89.JPG");                     // ÉTÉ.JPG: É is 0x90, a C1 control in Latin-1
    put("NO\xC3\x8BL/\xC3\x80\xC3\x87\xC3\x99.JPG");  // NOËL/ÀÇÙ.JPG

    const Bytes image = testing::readFile(card.image());
    const auto holds = [&](std::string_view text) {
        const Bytes bytes(text.begin(), text.end());
        return std::search(image.begin(), image.end(), bytes.begin(), bytes.end()) != image.end();
    };
    // The test is worth something only if the card really holds these bytes and no long name.
    // Short names are padded with blanks to eight characters before the extension.
    ASSERT_TRUE(holds("PERCH\xD4  JPG"));
    ASSERT_TRUE(holds("\x90T\x90     JPG"));
    // The letters of PERCH as UTF-16, the form a long name would have. The length is given because
    // the text would otherwise end at its first zero byte.
    ASSERT_FALSE(holds(std::string_view("P\0E\0R\0C\0H\0", 10))) << "mtools wrote a long name";

    EXPECT_EQ(scan(), asPut());
}

// A FAT12 or FAT16 card whose boot sector is gone is placed by its files alone. Its root directory
// has an area of its own before the data, so cluster 2 holds the first folder made (DCIM), which must
// stay in the path.
TEST_F(RealCard, AFAT12Or16CardWithoutBootSectorKeepsItsFirstFolder) {
    const std::pair<std::string, int> volumes[] = {{"-F 12", 4096}, {"-F 16 -s 2", 8192}};
    for (const auto& [options, kibibytes] : volumes) {
        SCOPED_TRACE(options);
        ASSERT_TRUE(format(options, kibibytes));
        ASSERT_TRUE(card.makeFolder("DCIM"));
        ASSERT_TRUE(card.makeFolder("DCIM/100CANON"));
        put("DCIM/100CANON/IMG_0001.JPG");
        put("DCIM/100CANON/IMG_0002.JPG");
        put("DCIM/100CANON/IMG_0003.JPG");
        // A photo in the root, whose entry lies in the area before the data. That is the sign by
        // which the root is known to have no cluster.
        put("PHOTO.JPG");
        card.zero(0, 512);

        EXPECT_EQ(scan(), asPut());
        ASSERT_GE(log.size(), 2u);
        // Tests how the line begins, not the whole of it: the sector depends on how mkfs.fat laid
        // out the card.
        EXPECT_EQ(log[1].rfind("FAT volume rebuilt: data from sector ", 0), 0u) << log[1];
    }
}

// FAT32 keeps a backup of its boot sector 6 of its own sectors after the main one: 48 media sectors
// on a volume of 4 KiB sectors. With the main one wiped the backup alone places the volume.
TEST_F(RealCard, AFAT32CardWithLargeSectorsIsOpenedThroughItsBackupBootSector) {
    // One sector per cluster and about 66,000 sectors on either card, which leaves just enough
    // clusters for FAT32 once the FATs have taken their share.
    const std::pair<std::string, int> volumes[] = {{"-F 32 -S 2048 -s 1", 132'000}, {"-F 32 -S 4096 -s 1", 264'000}};
    for (const auto& [options, kibibytes] : volumes) {
        SCOPED_TRACE(options);
        // The text printed by mkfs.fat is needed here, so the card is formatted directly and the
        // records are cleared by hand.
        put_.clear();
        const auto mkfs = card.format(options, kibibytes);
        ASSERT_TRUE(mkfs);
        const auto layout = testing::parseMkfsLayout(*mkfs);
        ASSERT_TRUE(layout) << *mkfs;
        ASSERT_EQ(layout->fatBits, 32);
        // A volume with fewer clusters counts as FAT16 whatever it was formatted as, and the
        // backup boot sector would then not be tested.
        ASSERT_GE(layout->clusters, 65'525) << "too few clusters for FAT32";
        ASSERT_TRUE(card.makeFolder("DCIM"));
        ASSERT_TRUE(card.makeFolder("DCIM/100CANON"));
        put("DCIM/100CANON/IMG_0001.JPG");
        put("DCIM/100CANON/IMG_0002.JPG");
        put("PHOTO.JPG");
        // Wipes one sector of the volume's own size, 2048 or 4096 bytes. The backup is six such
        // sectors in and stays whole.
        card.zero(0, layout->sectorBytes);

        EXPECT_EQ(scan(), asPut());
        // The cluster size equals the sector size because of "-s 1", so the line ends with 2 KiB
        // or 4 KiB clusters.
        EXPECT_TRUE(logged("FAT volume rebuilt: data from sector " + std::to_string(layout->dataStart()) + ", " +
                           std::to_string(layout->sectorBytes / 1024) + " KiB clusters."));
        EXPECT_TRUE(
            logged("The main boot sector of the FAT volume (sector 0) is damaged: that is why the system "
                   "cannot open it. Using the backup copy."));
    }
}

// A folder filled with long-named photos on small clusters outgrows its first cluster while its
// photos fill the clusters after it, so it goes on in clusters placed after them; names whose
// entries run over such a cluster end must come back whole. The names take 2, 3 and 1 long-name
// entries (plus the short one), so the cluster ends fall at different points inside them.
TEST_F(RealCard, LongNamesRunAcrossTheNonAdjacentClustersOfTheirFolder) {
    const std::pair<std::string, int> volumes[] = {{"-F 16 -s 1", 8192}, {"-F 16 -s 2", 8192}, {"-F 32 -s 1", 40'000}};
    for (const auto& [options, kibibytes] : volumes) {
        SCOPED_TRACE(options);
        ASSERT_TRUE(format(options, kibibytes));
        ASSERT_TRUE(card.makeFolder("Vacanze 2021"));
        for (int i = 10; i < 40; ++i) {
            const std::string n = std::to_string(i);
            // The names have 26, 40 and 12 characters, so with 13 to a long-name entry and one
            // short entry each they take 3, 5 and 2 slots. Thirty photos fill 100 slots, or 3200
            // bytes: several clusters of 512 or 1024 bytes.
            const std::string names[] = {"Compleanno di Marta " + n + ".jpg",
                                         "Vacanze al mare 2021, foto numero " + n + ".jpg", "Cena " + n + ".jpeg"};
            put("Vacanze 2021/" + names[i % 3]);
        }
        EXPECT_EQ(scan(), asPut());
    }
}

// Names of 200 characters and more take 16 long-name entries or more: whole sectors hold nothing else,
// between the sector where the name begins and the one with its short entry, and the folder's
// clusters lie apart. (mtools grows a folder by one cluster at a time, too few slots for such a
// name on 512-byte clusters.)
TEST_F(RealCard, VeryLongNamesFillWholeSectorsWithLongNameEntries) {
    const std::pair<std::string, int> volumes[] = {{"-F 16 -s 2", 8192}, {"-F 16 -s 4", 16384}, {"-F 32 -s 2", 70'000}};
    for (const auto& [options, kibibytes] : volumes) {
        SCOPED_TRACE(options);
        ASSERT_TRUE(format(options, kibibytes));
        ASSERT_TRUE(card.makeFolder("Archivio"));
        for (int i = 10; i < 22; ++i) {
            const std::string n = std::to_string(i);
            std::string name = n + " relazione del viaggio in Sardegna con la famiglia, estate duemilaventuno";
            // 200 to 244 characters: 16 to 19 long-name entries.
            while (name.size() < 196 + 4 * static_cast<std::size_t>(i - 10)) name += ", spiaggia di Cala Gonone";
            // Cuts the padded text to an exact length, from 196 to 240 characters before the
            // extension. The number stands at the front, so the cut cannot make two names equal.
            name.resize(196 + 4 * static_cast<std::size_t>(i - 10));
            put("Archivio/" + name + ".jpg");
        }
        EXPECT_EQ(scan(), asPut());
    }
}

// A camera numbers its photos and writes them one after the other. Photos whose entries were
// deleted and then overwritten are found by content only; their numbered neighbours tell their names.
TEST_F(RealCard, UnnamedPhotosBetweenNumberedOnesGetInferredNames) {
    ASSERT_TRUE(format("-F 16 -s 4", 16384));
    ASSERT_TRUE(card.makeFolder("DCIM"));
    ASSERT_TRUE(card.makeFolder("DCIM/100NIKON"));
    for (int i = 1; i <= 6; ++i) put("DCIM/100NIKON/DSC0000" + std::to_string(i) + ".JPG");
    // Starts from every photo under its own path; the two without an entry are corrected below.
    std::map<std::string, std::string> expected = asPut();
    for (const std::string n : {"2", "5"}) ASSERT_TRUE(card.remove("DCIM/100NIKON/DSC0000" + n + ".JPG"));
    for (const std::string n : {"2", "5"}) {
        // The first letter is left out because deleting overwrote it. The new name has its blanks
        // written out to fill 11 characters.
        reuseDeletedEntry("SC0000" + n + "JPG", "NOTES" + n + "  TXT");
        // The key stays the path where the photo was put, since scan() reports under it. The value
        // is a bare name, as for a file in the root.
        expected["DCIM/100NIKON/DSC0000" + n + ".JPG"] = "DSC0000" + n + ".JPG";  // no folder: nothing tells it
    }
    EXPECT_EQ(scan(), expected);
    EXPECT_TRUE(logged("Names inferred from file numbering: 2.")) << ::testing::PrintToString(log);
}

// A camera's deleted photos: their 8.3 names lost their first letter, and no long name keeps it
// (mtools, like a camera, writes none for an upper-case 8.3 name). Their numbered neighbours in the
// folder give it back.
TEST_F(RealCard, DeletedPhotosTakeTheFirstLetterOfTheirNumberedNeighbours) {
    ASSERT_TRUE(format("-F 16 -s 4", 16384));
    ASSERT_TRUE(card.makeFolder("DCIM"));
    ASSERT_TRUE(card.makeFolder("DCIM/100CANON"));
    for (int i = 1; i <= 6; ++i) put("DCIM/100CANON/IMG_100" + std::to_string(i) + ".JPG");
    // Comes right after IMG_1006 in the folder, so its one numbered neighbour belongs to another
    // series.
    put("DCIM/100CANON/MVI_2001.JPG");
    ASSERT_TRUE(card.remove("DCIM/100CANON/IMG_1003.JPG"));
    ASSERT_TRUE(card.remove("DCIM/100CANON/IMG_1004.JPG"));
    // The last of its series, with just IMG_1005 to go by: one neighbour of the same series is
    // enough.
    ASSERT_TRUE(card.remove("DCIM/100CANON/IMG_1006.JPG"));
    ASSERT_TRUE(card.remove("DCIM/100CANON/MVI_2001.JPG"));
    std::map<std::string, std::string> expected = asPut();
    // Its neighbour before is of another series, and none comes after: nothing tells its letter.
    expected["DCIM/100CANON/MVI_2001.JPG"] = "DCIM/100CANON/_VI_2001.JPG";
    EXPECT_EQ(scan(), expected);
    EXPECT_TRUE(logged("Names inferred from file numbering: 3.")) << ::testing::PrintToString(log);
}

// Photos of many sizes keep no fixed step in clusters per number. Those whose entries were deleted
// and then reused lie between named ones, as many as the numbers missing there: they take them.
TEST_F(RealCard, UnnamedPhotosFillTheNumbersMissingBetweenTheirNamedNeighbours) {
    ASSERT_TRUE(format("-F 16 -s 2", 16384));
    ASSERT_TRUE(card.makeFolder("DCIM"));
    ASSERT_TRUE(card.makeFolder("DCIM/100NIKON"));
    // On clusters of 1 KiB these photos take very different numbers of clusters, so a name cannot
    // be computed from how far a photo lies from its neighbour.
    const int sizes[] = {1500, 7000, 3000, 12'000, 2500, 9000, 4000, 1800};
    std::map<std::string, std::string> expected;
    std::map<std::int64_t, std::string> bySize;
    for (int i = 1; i <= 8; ++i) {
        const std::string path = "DCIM/100NIKON/DSC0000" + std::to_string(i) + ".JPG";
        const Bytes photo = testing::jpeg::complete(64, 48, static_cast<std::size_t>(sizes[i - 1]));
        ASSERT_TRUE(card.copy(photo, path));
        // Recorded by hand in place of put(), which would choose the size itself. Without the
        // record scan() would not look for the photo.
        put_.emplace(static_cast<std::int64_t>(photo.size()), path);
        expected[path] = path;
    }
    // Two kinds of gap: 3 and 4 are missing together between 2 and 5, so two photos have to take
    // two numbers in order, and 6 is missing alone between 5 and 7.
    for (const std::string n : {"3", "4", "6"}) {
        ASSERT_TRUE(card.remove("DCIM/100NIKON/DSC0000" + n + ".JPG"));
        reuseDeletedEntry("SC0000" + n + "JPG", "NOTES" + n + "  TXT");
        expected["DCIM/100NIKON/DSC0000" + n + ".JPG"] = "DSC0000" + n + ".JPG";  // no folder: nothing tells it
    }
    EXPECT_EQ(scan(), expected);
    EXPECT_TRUE(logged("Names inferred from file numbering: 3.")) << ::testing::PrintToString(log);
}

// A movie whose media data size lost two bits claims megabytes past its end, over the photos behind it,
// and its own structure cannot tell where it ends (its index comes after the data). Its live entry's
// size wins, and the photos behind it come back with their names. A deleted entry's size does not cut
// a claim: a newer file may have taken its clusters.
TEST_F(RealCard, ALiveEntrysSizeWinsOverALargerClaimAndTheFilesItHidComeBack) {
    const Bytes index = ByteBuilder().be32(8 + 8 + 100).text("moov").be32(108).text("mvhd").fill(100, 0).build();
    const std::uint32_t dataSize = 8 + 30'000;
    const Bytes movie = ByteBuilder()
                            .be32(20)
                            .text("ftypisom")
                            .be32(0x200)
                            .text("isom")
                            .be32(dataSize)
                            .text("mdat")
                            .fill(30'000, 0x5A)
                            .bytes(index)
                            .build();
    for (const bool deleted : {false, true}) {
        SCOPED_TRACE(deleted ? "deleted entry" : "live entry");
        ASSERT_TRUE(format("-F 16 -s 4", 16384));
        put("IMG_0001.JPG");
        ASSERT_TRUE(card.copy(movie, "MVI_0002.MP4"));
        put("IMG_0003.JPG");
        put("IMG_0004.JPG");
        if (deleted) ASSERT_TRUE(card.remove("MVI_0002.MP4"));
        // The card's copy of the size field: one, 20 bytes into the movie.
        Bytes image = testing::readFile(card.image());
        const auto at = std::search(image.begin(), image.end(), movie.begin(), movie.begin() + 40);
        ASSERT_NE(at, image.end());
        const std::size_t field = static_cast<std::size_t>(at - image.begin()) + 20;
        const std::uint32_t damaged = dataSize ^ (1u << 24) ^ (1u << 25);  // past the card's end
        for (int i = 0; i < 4; ++i) image[field + i] = static_cast<std::uint8_t>(damaged >> (24 - 8 * i));
        std::ofstream(card.image(), std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));

        if (!deleted) EXPECT_EQ(scan(), asPut());
        RecoveryEngine engine(BlockReader::openImage(card.image().string()), nullptr);
        const std::vector<CarvedFile> files = engine.scan(nullptr, CancelFlag());
        const auto found = std::find_if(files.begin(), files.end(), [&](const CarvedFile& f) {
            return f.offset == static_cast<std::int64_t>(field) - 20;
        });
        ASSERT_NE(found, files.end());
        EXPECT_EQ(found->size, deleted ? std::int64_t(image.size()) - found->offset : std::int64_t(movie.size()));
        EXPECT_EQ(found->truncated, deleted);
        EXPECT_EQ(found->originalName.value_or("?"), deleted ? "?" : "MVI_0002.MP4");
    }
}

}  // namespace
}  // namespace tessora
