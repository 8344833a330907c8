#include "carvers/ole.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/l10n.h"
#include "support/byte_builder.h"
#include "support/memory_media.h"
#include "support/test_files.h"

namespace tessora {
namespace {

using testing::ByteBuilder;

constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr std::uint32_t kFree = 0xFFFFFFFF;
constexpr std::uint32_t kFATSector = 0xFFFFFFFD;
constexpr std::uint32_t kDIFATSector = 0xFFFFFFFC;
constexpr std::uint32_t kNoEntry = 0xFFFFFFFF;

// Tree links of a directory entry: the entry numbers of its siblings and of its storage's first child.
struct Links {
    std::uint32_t left = kNoEntry;
    std::uint32_t right = kNoEntry;
    std::uint32_t child = kNoEntry;
};

// Lays out a compound file sector by sector. Sector n lies at (n + 1) * sectorSize; the FAT marks
// sectors 0..lastUsed as used (FAT and DIFAT sectors with their markers, the directory sectors as one
// chain in list order, the rest as one chain) and every later entry free. Sectors without a structure
// hold filler bytes.
struct Compound {
    unsigned shift = 9;
    std::uint32_t lastUsed = 9;
    std::vector<std::uint32_t> fatSectors{0};
    // FAT sector numbers written in the header (default: the first 109 of fatSectors); the rest go
    // to the DIFAT sectors, (sectorSize / 4 - 1) each, unused words free.
    std::optional<std::vector<std::uint32_t>> headerList;
    std::vector<std::uint32_t> difatSectors;
    std::vector<std::vector<std::uint32_t>> difatLists;  // explicit lists per DIFAT sector, if given
    std::vector<std::uint32_t> directorySectors{1};
    std::vector<std::string> names{"Root Entry", "WordDocument"};
    // The directory tree, one entry per name; by default entry 0 is the root storage whose children
    // are all later entries, each the right sibling of the one before.
    std::optional<std::vector<Links>> links;

    std::int64_t sectorSize() const { return std::int64_t{1} << shift; }
    std::size_t perSector() const { return static_cast<std::size_t>(sectorSize() / 4); }

    std::vector<std::uint8_t> build() const {
        const std::int64_t ss = sectorSize();
        std::uint32_t highest = lastUsed;
        for (const auto& list : {fatSectors, difatSectors, directorySectors})
            for (auto n : list) highest = std::max(highest, n);
        std::vector<std::uint8_t> file((std::int64_t{highest} + 2) * ss, 0x5A);

        auto put32 = [&](std::int64_t at, std::uint32_t v) {
            for (int i = 0; i < 4; ++i) file[at + i] = std::uint8_t(v >> (8 * i));
        };
        auto sectorAt = [&](std::uint32_t n) { return (std::int64_t{n} + 1) * ss; };

        // Header sector.
        std::fill(file.begin(), file.begin() + ss, 0);
        ByteBuilder h;
        for (std::uint8_t b : {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1}) h.u8(b);  // signature
        h.fill(16, 0);                                                                    // class id
        h.le16(0x003E);                                                                   // minor version
        h.le16(shift == 12 ? 4 : 3);                                                      // major version
        h.le16(0xFFFE);                                                                   // byte order mark
        h.le16(std::uint16_t(shift));                                                     // sector shift
        h.le16(6);                                                                        // mini sector shift
        h.fill(6, 0);                                                                     // reserved
        h.le32(shift == 12 ? std::uint32_t(directorySectors.size()) : 0);                 // directory sectors (v4 only)
        h.le32(std::uint32_t(fatSectors.size()));                                         // FAT sectors
        h.le32(directorySectors.empty() ? kEndOfChain : directorySectors[0]);             // first directory sector
        h.le32(0);                                                                        // transaction signature
        h.le32(4096);                                                                     // mini stream cutoff
        h.le32(kEndOfChain);                                                              // first mini FAT sector
        h.le32(0);                                                                        // mini FAT sectors
        h.le32(difatSectors.empty() ? kEndOfChain : difatSectors[0]);                     // first DIFAT sector
        h.le32(std::uint32_t(difatSectors.size()));                                       // DIFAT sectors
        const auto inHeader = headerList.value_or(std::vector<std::uint32_t>(
            fatSectors.begin(), fatSectors.begin() + std::min<std::size_t>(109, fatSectors.size())));
        for (std::size_t i = 0; i < 109; ++i) h.le32(i < inHeader.size() ? inHeader[i] : kFree);  // DIFAT
        std::copy(h.build().begin(), h.build().end(), file.begin());

        // DIFAT sectors: the FAT sector numbers the header does not hold, then the link.
        std::size_t next = inHeader.size();
        for (std::size_t d = 0; d < difatSectors.size(); ++d) {
            const std::int64_t at = sectorAt(difatSectors[d]);
            for (std::size_t i = 0; i + 1 < perSector(); ++i) {
                std::uint32_t v = kFree;
                if (d < difatLists.size()) {
                    if (i < difatLists[d].size()) v = difatLists[d][i];
                } else if (next < fatSectors.size()) {
                    v = fatSectors[next++];
                }
                put32(at + 4 * std::int64_t(i), v);
            }
            put32(at + ss - 4, d + 1 < difatSectors.size() ? difatSectors[d + 1] : kEndOfChain);
        }

        // FAT: what each sector is.
        std::vector<std::uint32_t> fat(fatSectors.size() * perSector(), kFree);
        for (std::uint32_t n = 0; n <= lastUsed && n < fat.size(); ++n) fat[n] = n == lastUsed ? kEndOfChain : n + 1;
        for (auto n : fatSectors)
            if (n < fat.size()) fat[n] = kFATSector;
        for (auto n : difatSectors)
            if (n < fat.size()) fat[n] = kDIFATSector;
        for (std::size_t i = 0; i < directorySectors.size(); ++i)
            if (directorySectors[i] <= lastUsed)
                fat[directorySectors[i]] = i + 1 < directorySectors.size() ? directorySectors[i + 1] : kEndOfChain;
        for (std::size_t i = 0; i < fat.size(); ++i)
            put32(sectorAt(fatSectors[i / perSector()]) + 4 * std::int64_t(i % perSector()), fat[i]);

        // Directory entries, filling the directory sectors in order.
        const std::size_t perDirectorySector = static_cast<std::size_t>(ss / 128);
        for (auto n : directorySectors) std::fill_n(file.begin() + sectorAt(n), ss, 0);
        for (std::size_t e = 0; e < names.size(); ++e) {
            const std::int64_t at = sectorAt(directorySectors.at(e / perDirectorySector)) +
                                    128 * std::int64_t(e % perDirectorySector);
            for (std::size_t i = 0; i < names[e].size(); ++i) file[at + 2 * i] = std::uint8_t(names[e][i]);
            const auto nameBytes = std::uint16_t(2 * (names[e].size() + 1));
            file[at + 64] = std::uint8_t(nameBytes);
            file[at + 65] = std::uint8_t(nameBytes >> 8);
            Links tree;
            if (links) {
                tree = links->at(e);
            } else if (e == 0) {
                tree.child = names.size() > 1 ? 1 : kNoEntry;
            } else if (e + 1 < names.size()) {
                tree.right = std::uint32_t(e + 1);
            }
            file[at + 66] = e == 0 ? 5 : tree.child != kNoEntry ? 1 : 2;  // root, storages, streams
            put32(at + 68, tree.left);
            put32(at + 72, tree.right);
            put32(at + 76, tree.child);
        }
        return file;
    }

    std::int64_t expectedSize() const { return (std::int64_t{lastUsed} + 2) * sectorSize(); }
};

void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
    b[at] = std::uint8_t(v);
    b[at + 1] = std::uint8_t(v >> 8);
}
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = std::uint8_t(v >> (8 * i));
}

std::optional<CarvedFile> carveExact(const std::vector<std::uint8_t>& media, std::int64_t offset = 0) {
    auto reader = testing::readerOver(media);
    return Carvers::ole(*reader, offset);
}

// The file followed by unrelated bytes, so nothing depends on the media ending with the file.
std::optional<CarvedFile> carve(std::vector<std::uint8_t> file) {
    file.resize(file.size() + 8192, 0xC3);
    return carveExact(file);
}

class OLECarver : public ::testing::Test {
protected:
    void SetUp() override { L10n::overrideLanguage(false); }
};

TEST_F(OLECarver, WordDocumentSizedByItsHighestUsedSector) {
    Compound doc;
    doc.lastUsed = 200;  // needs two FAT sectors of 128 entries
    doc.fatSectors = {0, 1};
    doc.directorySectors = {2};
    const auto found = carve(doc.build());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->offset, 0);
    EXPECT_EQ(found->size, 103'424);  // (200 + 2) * 512
    EXPECT_EQ(found->ext, "doc");
    EXPECT_EQ(found->typeLabel, "Word document");
    EXPECT_EQ(found->detail, "");
    EXPECT_FALSE(found->sizeEstimated);
    EXPECT_FALSE(found->truncated);
    EXPECT_EQ(found->knownPrefix, 0);
}

TEST_F(OLECarver, DeepInTheMediaWithTheFileEndingTheMedia) {
    Compound doc;
    doc.lastUsed = 60;
    const auto file = doc.build();
    const std::int64_t at = 4 * 1024 * 1024 + 512;  // past the reader's first window
    std::vector<std::uint8_t> media(at, 0x11);
    testing::place(media, at, file);
    ASSERT_EQ(media.size(), std::size_t(at) + file.size());
    const auto found = carveExact(media, at);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->offset, at);
    EXPECT_EQ(found->size, doc.expectedSize());

    media.pop_back();  // one byte short: the last sector is no longer in the media
    EXPECT_FALSE(carveExact(media, at));
}

TEST_F(OLECarver, TrailingFreeFATSectorsAreSkipped) {
    Compound doc;
    doc.lastUsed = 200;
    doc.fatSectors = {0, 1};
    doc.directorySectors = {2};
    Compound padded = doc;
    padded.fatSectors = {0, 1, 3, 4};  // the third and fourth FAT sectors map nothing
    const auto found = carve(padded.build());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size, 103'424);
    EXPECT_EQ(found->size, carve(doc.build())->size);
}

// The position in the FAT sector list, not the FAT sector's own number, says which sectors it maps.
TEST_F(OLECarver, FATSectorsCountInListOrder) {
    Compound doc;
    doc.lastUsed = 150;
    doc.fatSectors = {7, 2};  // the second FAT sector (at sector 2) maps sectors 128..255
    doc.directorySectors = {0};
    const auto found = carve(doc.build());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size, (150 + 2) * 512);
}

// Only 0xFFFFFFFF is free: an end-of-chain or FAT marker in the last place still ends the file.
TEST_F(OLECarver, MarkersOtherThanFreeCountAsUsed) {
    Compound doc;
    doc.lastUsed = 12;
    doc.fatSectors = {13};  // the FAT itself is the last sector
    doc.directorySectors = {0};
    auto found = carve(doc.build());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size, (13 + 2) * 512);

    // The last entry of the only FAT sector used: the file maps all 128 sectors.
    Compound full;
    full.lastUsed = 127;
    found = carve(full.build());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size, 129 * 512);
}

TEST_F(OLECarver, FourKilobyteSectors) {
    Compound xls;
    xls.shift = 12;
    xls.lastUsed = 1030;  // beyond the 1,024 entries of the first FAT sector
    xls.fatSectors = {0, 1};
    xls.directorySectors = {2};
    // 32 entries per directory sector: the deciding name is past the first 512 bytes.
    xls.names = {"Root Entry"};
    for (int i = 0; i < 20; ++i) xls.names.push_back("Stream" + std::to_string(i));
    xls.names.push_back("Workbook");
    const auto found = carve(xls.build());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size, (1030 + 2) * 4096);
    EXPECT_EQ(found->ext, "xls");
    EXPECT_EQ(found->typeLabel, "Excel spreadsheet");
}

TEST_F(OLECarver, FATListContinuedInDIFATSectors) {
    // 110 FAT sectors: 109 listed in the header, the last one in a DIFAT sector.
    Compound big;
    big.lastUsed = 109 * 128 + 5;
    big.fatSectors.clear();
    for (std::uint32_t n = 0; n < 110; ++n) big.fatSectors.push_back(n);
    big.difatSectors = {110};
    big.directorySectors = {111};
    ASSERT_EQ(big.fatSectors.size(), 110u);
    const auto found = carve(big.build());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size, big.expectedSize());

    // Without its DIFAT sector the list is one short.
    auto broken = big.build();
    put32(broken, 68, kEndOfChain);
    EXPECT_FALSE(carve(broken));
}

TEST_F(OLECarver, DIFATChainOfSeveralSectors) {
    // The header stops at a marker after one number; two chained DIFAT sectors give the others,
    // each stopping at a marker of its own.
    Compound doc;
    doc.lastUsed = 4 * 128 + 9;
    doc.fatSectors = {0, 1, 2, 3, 4};
    doc.headerList = std::vector<std::uint32_t>{0};
    doc.difatSectors = {5, 6};
    doc.difatLists = {{1, 2}, {3, 4}};
    doc.directorySectors = {7};
    const auto found = carve(doc.build());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size, doc.expectedSize());
    EXPECT_EQ(found->ext, "doc");
}

TEST_F(OLECarver, FullDIFATSectorEndsWithItsLink) {
    // 129 FAT sectors: one in the header, 127 filling the first DIFAT sector, whose last word links to
    // the second DIFAT sector holding the last one. Only the first two FAT sectors map used sectors.
    Compound doc;
    doc.fatSectors.clear();
    for (std::uint32_t n = 0; n < 129; ++n) doc.fatSectors.push_back(n);
    doc.headerList = std::vector<std::uint32_t>{0};
    doc.difatSectors = {129, 130};
    doc.directorySectors = {131};
    doc.lastUsed = 131;
    const auto found = carve(doc.build());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size, doc.expectedSize());
}

TEST_F(OLECarver, KindFromTheNamesOfTheRootStreams) {
    struct Case {
        std::vector<std::string> names;
        std::string ext, english, italian;
    };
    const std::vector<Case> cases = {
        {{"Root Entry", "WordDocument", "1Table"}, "doc", "Word document", "Documento Word"},
        {{"Root Entry", "Workbook"}, "xls", "Excel spreadsheet", "Foglio Excel"},
        {{"Root Entry", "Book"}, "xls", "Excel spreadsheet", "Foglio Excel"},
        {{"Root Entry", "PowerPoint Document", "Current User"},
         "ppt",
         "PowerPoint presentation",
         "Presentazione PowerPoint"},
        {{"Root Entry", "__nameid_version1.0", "__substg1.0_0037001F"}, "msg", "Outlook message", "Messaggio Outlook"},
        {{"Root Entry", "Contents"}, "doc", "Office document", "Documento Office"},
        {{"Root Entry", "Bookmarks", "WordDocument2"}, "doc", "Office document", "Documento Office"},
        // Earlier rows of the table win, whatever the entry order.
        {{"Root Entry", "Workbook", "WordDocument"}, "doc", "Word document", "Documento Word"},
        {{"__substg1.0_1000001F", "PowerPoint Document"}, "ppt", "PowerPoint presentation", "Presentazione PowerPoint"},
    };
    for (const auto& c : cases) {
        Compound file;
        file.names = c.names;
        const auto bytes = file.build();
        L10n::overrideLanguage(false);
        auto found = carve(bytes);
        ASSERT_TRUE(found) << c.names[1];
        EXPECT_EQ(found->ext, c.ext) << c.names[1];
        EXPECT_EQ(found->typeLabel, c.english) << c.names[1];
        EXPECT_EQ(found->size, file.expectedSize()) << c.names[1];
        L10n::overrideLanguage(true);
        found = carve(bytes);
        ASSERT_TRUE(found) << c.names[1];
        EXPECT_EQ(found->typeLabel, c.italian) << c.names[1];
    }
}

TEST_F(OLECarver, NameLengthField) {
    // "WordDocument" is 12 units: its length field is 26 with the terminator.
    struct Case {
        std::uint16_t nameBytes;
        std::string ext, label;
    };
    const std::vector<Case> cases = {
        {26, "doc", "Word document"},   {25, "doc", "Word document"},    // odd: rounded up to 12 units
        {24, "doc", "Office document"},                                  // 11 units, "WordDocumen"
        {27, "doc", "Office document"},                                  // 13 units: takes the terminator into the name
        {0, "doc", "Office document"},  {66, "doc", "Office document"},  // longer than the name field
    };
    for (const auto& c : cases) {
        Compound doc;
        auto bytes = doc.build();
        put16(bytes, 2 * 512 + 128 + 64, c.nameBytes);  // second entry of the directory at sector 1
        const auto found = carve(bytes);
        ASSERT_TRUE(found) << c.nameBytes;
        EXPECT_EQ(found->ext, c.ext) << c.nameBytes;
        EXPECT_EQ(found->typeLabel, c.label) << c.nameBytes;
    }

    // A 32-unit name with a 64-byte length: 31 units are read and matched.
    Compound outlook;
    outlook.names = {"Root Entry", "__substg1.0_0037001F_and_more_x"};
    ASSERT_EQ(outlook.names[1].size(), 31u);
    EXPECT_EQ(carve(outlook.build())->ext, "msg");
}

TEST_F(OLECarver, DirectoryFollowedAlongItsChain) {
    // Four entries per directory sector: the deciding name is the first entry of the second or third
    // sector of the chain, the way LibreOffice writes Word and PowerPoint files.
    const std::vector<std::string> twoSectors = {"Root Entry", "CompObj", "Ole", "1Table", "WordDocument"};
    const std::vector<std::string> threeSectors = {"Root Entry", "CompObj", "Ole",  "Current User",       "Pictures",
                                                   "Data",       "Text",    "Font", "PowerPoint Document"};
    struct Case {
        const char* what;
        std::vector<std::string> names;
        std::vector<std::uint32_t> directorySectors;
        std::optional<std::pair<std::uint32_t, std::uint32_t>> fatEntry;  // {sector, value} written over the FAT
        std::string label;
    };
    const std::vector<Case> cases = {
        {"second sector next to the first", twoSectors, {1, 2}, {}, "Word document"},
        {"chain order, not sector order", twoSectors, {6, 2}, {}, "Word document"},
        {"third sector", threeSectors, {3, 8, 1}, {}, "PowerPoint presentation"},
        {"chain ends after the first sector", twoSectors, {1, 2}, {{1, kEndOfChain}}, "Office document"},
        {"chain marks the first sector free", twoSectors, {1, 2}, {{1, kFree}}, "Office document"},
        {"chain leaves the file", twoSectors, {1, 12}, {}, "Office document"},
        {"chain loops back to its start", twoSectors, {1, 2}, {{2, 1}}, "Word document"},
        {"chain loops on its first sector", twoSectors, {1, 2}, {{1, 1}}, "Office document"},
    };
    for (const auto& c : cases) {
        Compound doc;
        doc.names = c.names;
        doc.directorySectors = c.directorySectors;
        auto bytes = doc.build();
        if (c.fatEntry) put32(bytes, 512 + 4 * c.fatEntry->first, c.fatEntry->second);
        const auto found = carve(bytes);
        ASSERT_TRUE(found) << c.what;
        EXPECT_EQ(found->ext, c.label == "PowerPoint presentation" ? "ppt" : "doc") << c.what;
        EXPECT_EQ(found->typeLabel, c.label) << c.what;
        EXPECT_EQ(found->size, doc.expectedSize()) << c.what;
    }
}

TEST_F(OLECarver, DirectoryChainIsReadForAtMost4096Sectors) {
    // A chain of 4,097 directory sectors, four entries each, all of them streams of the root.
    for (const bool inLast : {false, true}) {
        Compound doc;
        doc.directorySectors.clear();
        for (std::uint32_t n = 1; n <= 4097; ++n) doc.directorySectors.push_back(n);
        doc.fatSectors.clear();
        for (std::uint32_t n = 4098; n < 4098 + 33; ++n) doc.fatSectors.push_back(n);  // 33 * 128 entries
        doc.lastUsed = 4098 + 32;
        doc.names.assign(4097 * 4, "Data");
        doc.names[0] = "Root Entry";
        // The last entry of sector 4,096 of the chain, or the first of sector 4,097.
        doc.names[inLast ? 4096 * 4 : 4096 * 4 - 1] = "WordDocument";
        const auto found = carve(doc.build());
        ASSERT_TRUE(found) << inLast;
        EXPECT_EQ(found->size, doc.expectedSize()) << inLast;
        EXPECT_EQ(found->typeLabel, inLast ? "Office document" : "Word document") << inLast;
    }
}

TEST_F(OLECarver, OnlyStreamsOfTheRootStorageDecide) {
    // The directory is a tree: the root's first child, then siblings to the left and right; a storage's
    // own streams hang below its child link. Embedded objects are storages with streams of their own.
    struct Case {
        const char* what;
        std::vector<std::string> names;
        std::vector<Links> links;
        std::string ext, label;
    };
    const Links none;
    const std::vector<Case> cases = {
        {"workbook with an embedded Word document",
         {"Root Entry", "Workbook", "MBD0001", "WordDocument"},
         {{.child = 1}, {.right = 2}, {.child = 3}, none},
         "xls",
         "Excel spreadsheet"},
        {"message with an embedded Word attachment",
         {"Root Entry", "__substg1.0_0037001F", "__attach_version1.0_#00000000", "__substg1.0_3701000D",
          "WordDocument"},
         {{.child = 1}, {.right = 2}, {.child = 3}, {.child = 4}, none},
         "msg",
         "Outlook message"},
        {"balanced tree reached through left siblings",
         {"Root Entry", "1Table", "CompObj", "Data", "WordDocument"},
         {{.child = 2}, {.left = 4}, {.left = 1, .right = 3}, none, none},
         "doc",
         "Word document"},
        {"entry that no link reaches",
         {"Root Entry", "CompObj", "WordDocument"},
         {{.child = 1}, none, none},
         "doc",
         "Office document"},
        {"sibling links that loop",
         {"Root Entry", "CompObj", "Data", "PowerPoint Document"},
         {{.child = 1}, {.right = 2}, {.left = 1, .right = 3}, {.left = 2, .right = 0}},
         "ppt",
         "PowerPoint presentation"},
        {"root's child beyond the directory",
         {"Root Entry", "WordDocument"},
         {{.child = 9}, none},
         "doc",
         "Office document"},
        {"root without children", {"Root Entry", "WordDocument"}, {none, none}, "doc", "Office document"},
    };
    for (const auto& c : cases) {
        Compound doc;
        doc.names = c.names;
        doc.links = c.links;
        doc.directorySectors = {1, 2};
        const auto found = carve(doc.build());
        ASSERT_TRUE(found) << c.what;
        EXPECT_EQ(found->ext, c.ext) << c.what;
        EXPECT_EQ(found->typeLabel, c.label) << c.what;
    }
}

TEST_F(OLECarver, DirectoryOutOfReachGivesGenericDocument) {
    // No directory sector, and one past the file's end.
    Compound doc;
    auto found = carve(doc.build());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->typeLabel, "Word document");
    for (std::uint32_t directory : {kEndOfChain, 0xFFFFFFFAu, doc.lastUsed + 1, 0xFFFFFFF9u}) {
        auto bytes = doc.build();
        put32(bytes, 48, directory);
        found = carve(bytes);
        ASSERT_TRUE(found) << directory;
        EXPECT_EQ(found->typeLabel, "Office document") << directory;
        EXPECT_EQ(found->size, doc.expectedSize()) << directory;
    }

    // The directory's last sector is the file's last sector: still read.
    Compound last;
    last.lastUsed = 5;
    last.directorySectors = {5};
    found = carve(last.build());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->typeLabel, "Word document");
}

TEST_F(OLECarver, RejectsOneBrokenField) {
    struct Case {
        const char* what;
        std::size_t at;
        int width;
        std::uint32_t value;
        std::uint32_t fatSectors = 1;
    };
    const std::vector<Case> cases = {
        {"signature last byte", 7, 1, 0xE0},
        {"signature first byte", 0, 1, 0xD1},
        {"byte order mark swapped", 28, 2, 0xFEFF},
        {"sector shift 10", 30, 2, 10},
        {"sector shift 8", 30, 2, 8},
        {"sector shift 16", 30, 2, 16},
        {"no FAT sectors", 44, 4, 0},
        {"FAT count beyond the header list", 44, 4, 2},
        {"first FAT sector a marker", 76, 4, kFree},
        {"FAT sector past the media end", 76, 4, 100'000},
        {"FAT sector at the last possible marker-free number", 76, 4, 0xFFFFFFF9},
        {"DIFAT sector past the media end", 68, 4, 100'000, 2},
    };
    // Plenty of media after the file, so that a misread header is not rejected only for running off the end.
    Compound doc;
    auto good = doc.build();
    good.resize(1024 * 1024, 0xC3);
    ASSERT_TRUE(carveExact(good));
    for (const auto& c : cases) {
        auto bytes = good;
        if (c.width == 1) bytes[c.at] = std::uint8_t(c.value);
        if (c.width == 2) put16(bytes, c.at, std::uint16_t(c.value));
        if (c.width == 4) put32(bytes, c.at, c.value);
        if (c.fatSectors != 1) put32(bytes, 44, c.fatSectors);  // so that the DIFAT chain is needed
        EXPECT_FALSE(carveExact(bytes)) << c.what;
    }
}

TEST_F(OLECarver, RejectsFilesTheFATCannotDelimit) {
    // Every FAT entry free.
    Compound doc;
    auto bytes = doc.build();
    std::fill_n(bytes.begin() + 512, 512, 0xFF);
    EXPECT_FALSE(carve(bytes));

    // All listed FAT sectors free, including trailing ones.
    Compound padded;
    padded.fatSectors = {0, 2};
    padded.directorySectors = {1};
    bytes = padded.build();
    std::fill_n(bytes.begin() + 512, 512, 0xFF);
    EXPECT_FALSE(carve(bytes));

    // Only two sectors: the header and the FAT sector marking itself.
    Compound tiny;
    tiny.lastUsed = 0;
    tiny.directorySectors = {};
    tiny.names = {};
    EXPECT_FALSE(carve(tiny.build()));
    tiny.lastUsed = 1;  // three sectors: the smallest file accepted
    const auto found = carve(tiny.build());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size, 3 * 512);
    EXPECT_EQ(found->typeLabel, "Office document");

    // The FAT maps a sector beyond the media.
    Compound truncated;
    truncated.lastUsed = 40;
    bytes = truncated.build();
    bytes.resize(std::size_t(truncated.expectedSize()) - 512);
    EXPECT_FALSE(carveExact(bytes));

    // Shorter than a header, and an offset outside the media.
    bytes = doc.build();
    EXPECT_FALSE(carveExact(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 511)));
    EXPECT_FALSE(carveExact(bytes, static_cast<std::int64_t>(bytes.size())));
    EXPECT_FALSE(carveExact(bytes, -512));
}

TEST_F(OLECarver, DIFATChainsThatNeverDeliverAreBounded) {
    // A DIFAT sector that holds no numbers and links to itself.
    Compound loop;
    loop.fatSectors = {0, 1};
    loop.headerList = std::vector<std::uint32_t>{0};
    loop.difatSectors = {2};
    loop.difatLists = {{}};
    loop.directorySectors = {3};
    auto bytes = loop.build();
    put32(bytes, 3 * 512 + 508, 2);
    EXPECT_FALSE(carve(bytes));

    // A chain that ends before all FAT sectors are known.
    Compound shortChain = loop;
    shortChain.difatLists = {{}};
    EXPECT_FALSE(carve(shortChain.build()));

    // The same chain delivering the missing number is accepted.
    Compound good = loop;
    good.difatLists = {{1}};
    EXPECT_TRUE(carve(good.build()));
}

TEST_F(OLECarver, FATSectorCountLimit) {
    // The list may name one FAT sector many times: here sector 0 maps the file and every later
    // position names sector 1, which maps nothing. A DIFAT sector full of 1s links to itself.
    Compound doc;
    doc.fatSectors = {0, 1};
    std::vector<std::uint32_t> header(109, 1);
    header[0] = 0;
    doc.headerList = header;
    doc.difatSectors = {2};
    doc.difatLists = {std::vector<std::uint32_t>(127, 1)};
    doc.directorySectors = {3};
    auto bytes = doc.build();
    put32(bytes, 3 * 512 + 508, 2);

    put32(bytes, 44, 100'000);
    const auto found = carve(bytes);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size, doc.expectedSize());

    put32(bytes, 44, 100'001);
    EXPECT_FALSE(carve(bytes));
}

// ---- Files written by LibreOffice ----

constexpr const char* kSoffice = "/usr/bin/soffice";

// A presentation and a spreadsheet holding an embedded text document, as flat OpenDocument files.
constexpr std::string_view kPresentation = R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" office:version="1.2"
 office:mimetype="application/vnd.oasis.opendocument.presentation">
 <office:body><office:presentation><draw:page draw:name="One">
  <draw:frame svg:x="2cm" svg:y="2cm" svg:width="10cm" svg:height="3cm"><draw:text-box><text:p>Recovered slide</text:p></draw:text-box></draw:frame>
 </draw:page></office:presentation></office:body>
</office:document>
)";
constexpr std::string_view kSpreadsheetWithText = R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0"
 office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.spreadsheet">
 <office:body><office:spreadsheet><table:table table:name="Sheet1">
  <table:shapes><draw:frame svg:x="1cm" svg:y="1cm" svg:width="8cm" svg:height="4cm"><draw:object>
   <office:document office:mimetype="application/vnd.oasis.opendocument.text" office:version="1.2">
    <office:body><office:text><text:p>Embedded text</text:p></office:text></office:body>
   </office:document>
  </draw:object></draw:frame></table:shapes>
  <table:table-row><table:table-cell office:value-type="float" office:value="1"><text:p>1</text:p></table:table-cell></table:table-row>
 </table:table></office:spreadsheet></office:body>
</office:document>
)";

void writeText(const std::filesystem::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

// LibreOffice takes seconds to start, so the suite converts its inputs once, with one private profile
// per conversion so that the three run side by side and never meet another user's instance.
class LibreOfficeFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!testing::toolInstalled(kSoffice)) return;
        folder_ = std::make_unique<testing::TempDir>("ole-libreoffice");
        const auto& dir = folder_->path();
        writeText(dir / "letter.txt", "Dear reader,\nthis letter was saved as a Word 97 document.\n");
        writeText(dir / "slides.fodp", kPresentation);
        writeText(dir / "table.csv", "month,total\nMay,12\nJune,17\n");
        writeText(dir / "embedded.fods", kSpreadsheetWithText);
        std::string command = "cd '" + dir.string() + "' && (";
        for (const auto& [format, inputs] :
             {std::pair{"doc", "letter.txt"}, {"ppt", "slides.fodp"}, {"xls", "table.csv embedded.fods"}}) {
            command += std::string(kSoffice) + " -env:UserInstallation=file://" + (dir / "profile-").string() + format +
                       " --headless --norestore --convert-to " + format + " --outdir out " + inputs + " & ";
        }
        command += "wait) >/dev/null 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    static void TearDownTestSuite() { folder_.reset(); }

    void SetUp() override {
        if (!testing::toolInstalled(kSoffice)) GTEST_SKIP() << "LibreOffice is not installed";
        L10n::overrideLanguage(false);
    }

    static std::vector<std::uint8_t> made(const char* name) {
        return testing::readFile(folder_->path() / "out" / name);
    }

    static inline std::unique_ptr<testing::TempDir> folder_;
};

TEST_F(LibreOfficeFiles, KindAndExactSize) {
    // LibreOffice puts "WordDocument" and "PowerPoint Document" in the second directory sector, and an
    // embedded text document's "WordDocument" in a storage of the workbook.
    struct Case {
        const char* file;
        std::string ext, label;
    };
    const Case cases[] = {
        {"letter.doc", "doc", "Word document"},
        {"slides.ppt", "ppt", "PowerPoint presentation"},
        {"table.xls", "xls", "Excel spreadsheet"},
        {"embedded.xls", "xls", "Excel spreadsheet"},
    };
    for (const Case& c : cases) {
        const auto file = made(c.file);
        ASSERT_GT(file.size(), 1536u) << c.file << " was not written";
        std::vector<std::uint8_t> media(4096, 0x77);
        testing::place(media, 2048, file);
        media.resize(media.size() + 8192, 0xC3);
        const auto found = carveExact(media, 2048);
        ASSERT_TRUE(found) << c.file;
        EXPECT_EQ(found->size, static_cast<std::int64_t>(file.size())) << c.file;
        EXPECT_EQ(found->ext, c.ext) << c.file;
        EXPECT_EQ(found->typeLabel, c.label) << c.file;
    }
}

}  // namespace
}  // namespace tessora
