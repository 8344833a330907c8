#include "filesystems/fat_directory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "filesystems/boot_sector.h"
#include "filesystems/exfat_scanner.h"
#include "support/byte_builder.h"
#include "support/fat_card.h"
#include "support/fat_entries.h"

namespace tessora {
namespace {

using testing::ByteBuilder;
using Bytes = std::vector<std::uint8_t>;

using testing::fat::checksumOf;
using testing::fat::kDate20210715;
using testing::fat::kTime143520;
using testing::fat::longEntry;
using testing::fat::longName;
using testing::fat::sectorOf;
using testing::fat::Short;
using testing::fat::operator+;

void sniff(FATDirectoryTables& tables, const Bytes& sector, std::int64_t number) {
    sniffFATSector(tables, ByteSpan(sector), number);
}

std::tm localFields(Date date) {
    const std::time_t t = std::chrono::system_clock::to_time_t(date);
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

void expectLocal(const std::optional<Date>& date, int year, int month, int day, int hour, int minute, int second) {
    ASSERT_TRUE(date.has_value());
    const std::tm tm = localFields(*date);
    EXPECT_EQ(tm.tm_year + 1900, year);
    EXPECT_EQ(tm.tm_mon + 1, month);
    EXPECT_EQ(tm.tm_mday, day);
    EXPECT_EQ(tm.tm_hour, hour);
    EXPECT_EQ(tm.tm_min, minute);
    EXPECT_EQ(tm.tm_sec, second);
}

std::vector<std::string> entryNames(const FATDirectoryTables& tables) {
    std::vector<std::string> names;
    for (const auto& e : tables.dirEntries) names.push_back(e.name);
    return names;
}

// --- One short entry ------------------------------------------------------------------------------

TEST(SniffFATSector, ShortEntryBecomesAFileRecord) {
    FATDirectoryTables tables;
    sniff(tables, sectorOf({Short{}.build()}), 7000);

    ASSERT_EQ(tables.dirEntries.size(), 1u);
    const DirEntry& e = tables.dirEntries[0];
    EXPECT_EQ(e.sector, 7000);
    EXPECT_EQ(e.name, "PHOTO.JPG");
    EXPECT_EQ(e.cluster, 100u);
    EXPECT_EQ(e.size, 5000);
    EXPECT_FALSE(e.deleted);
    EXPECT_FALSE(e.exfat);
    EXPECT_FALSE(e.contiguous);
    EXPECT_TRUE(e.nearHigh.empty());
    expectLocal(e.modified, 2021, 7, 15, 14, 35, 20);
    EXPECT_EQ(tables.lfnNextSector, 7001);
    EXPECT_TRUE(tables.fatDirNodes.empty());
    EXPECT_TRUE(tables.selfRefs.empty());
}

TEST(SniffFATSector, ShortNameSpelling) {
    struct Case {
        std::string stored;
        std::uint8_t caseFlags;
        std::string name;
        bool deleted;
    };
    const Case cases[] = {
        {"PHOTO   JPG", 0x18, "photo.jpg", false},
        {"PHOTO   JPG", 0x08, "photo.JPG", false},
        {"PHOTO   JPG", 0x10, "PHOTO.jpg", false},
        {"\xE5HOTO   JPG", 0x00, "_HOTO.JPG", true},  // deleted: the first letter is lost
        {"\xE5HOTO   JPG", 0x18, "_hoto.jpg", true},
        {"\x05"
         "BC     TXT",
         0x00,
         "\xC3\x95"
         "BC.TXT",
         false},                                 // 0x05 stands for a real 0xE5 (Õ)
        {"README     ", 0x00, "README", false},  // no extension, no dot
        {"A       B  ", 0x00, "A.B", false},
        {"DSC_0001JPG", 0x00, "DSC_0001.JPG", false},
        // Code page 850, not Latin-1: È is 0xD4, É is 0x90 (a C1 control character in Latin-1), à is
        // 0x85 (next line in Latin-1, white space: it must not be trimmed), 0xFF the no-break space.
        {"PERCH\xD4  JPG", 0x00, "PERCH\xC3\x88.JPG", false},
        {"\x90T\x90     JPG", 0x00, "\xC3\x89T\xC3\x89.JPG", false},
        {"\x90T\x90     TXT", 0x08, "\xC3\xA9t\xC3\xA9.TXT", false},  // É lower-cased to é
        {"VOIL\x85   \x85  ", 0x18, "voil\xC3\xA0.\xC3\xA0", false},
        {"NBSP\xFF   TXT", 0x00, "NBSP.TXT", false},
        {"\xE5\x90T\x90    JPG", 0x00, "_\xC3\x89T\xC3\x89.JPG", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FATDirectoryTables tables;
        Short s;
        s.name = c.stored;
        s.caseFlags = c.caseFlags;
        sniff(tables, sectorOf({s.build()}), 10);
        ASSERT_EQ(tables.dirEntries.size(), 1u);
        EXPECT_EQ(tables.dirEntries[0].name, c.name);
        EXPECT_EQ(tables.dirEntries[0].deleted, c.deleted);
    }
}

TEST(SniffFATSector, NoShortNameByteDecodesToAControlCharacter) {
    for (int byte = 0x80; byte <= 0xFF; ++byte) {
        SCOPED_TRACE(byte);
        Short s;
        s.name = std::string("A") + static_cast<char>(byte) + "B     JPG";
        FATDirectoryTables tables;
        sniff(tables, sectorOf({s.build()}), 10);
        ASSERT_EQ(tables.dirEntries.size(), 1u);
        const std::string& name = tables.dirEntries[0].name;
        ASSERT_GE(name.size(), 8u);
        for (std::size_t i = 0; i < name.size(); ++i) {
            const auto c = static_cast<std::uint8_t>(name[i]);
            EXPECT_TRUE(c >= 0x20 && c != 0x7F) << "byte " << i << " of " << name;
            // U+0080..U+009F are C2 80..C2 9F in UTF-8.
            if (c == 0xC2 && i + 1 < name.size()) {
                EXPECT_GE(static_cast<std::uint8_t>(name[i + 1]), 0xA0) << name;
            }
        }
    }
}

TEST(SniffFATSector, DirectoriesBecomeNodesWithTheirClusterHalves) {
    Short live;
    live.name = "PHOTOS     ";
    live.attributes = 0x10;
    live.size = 0;
    live.cluster = 0x0003'0010;  // upper half at offset 20, lower at 26
    Short gone = live;
    gone.name = "\xE5LD        ";
    gone.cluster = 77;
    FATDirectoryTables tables;
    sniff(tables, sectorOf({live.build(), gone.build()}), 40);

    EXPECT_TRUE(tables.dirEntries.empty());
    ASSERT_EQ(tables.fatDirNodes.size(), 2u);
    const DirNode& a = tables.fatDirNodes[0];
    EXPECT_EQ(a.sector, 40);
    EXPECT_EQ(a.name, "PHOTOS");
    EXPECT_EQ(a.cluster, 0x0003'0010u);
    EXPECT_FALSE(a.deleted);
    EXPECT_EQ(a.size, 0);
    EXPECT_FALSE(a.contiguous);
    EXPECT_EQ(tables.fatDirNodes[1].name, "_LD");
    EXPECT_TRUE(tables.fatDirNodes[1].deleted);
}

// Entries the sector test accepts but that name nothing to recover: the sector still counts as a
// directory sector (the long-name continuation moves on) and nothing is recorded for them.
TEST(SniffFATSector, LabelsEmptyFilesAndLowClustersAreSkipped) {
    Short label;
    label.name = "MY CARD    ";  // a volume label may hold a space: not a valid 8.3 name, so class 0
    label.attributes = 0x08;
    Short labelValid = label;
    labelValid.name = "MYCARD     ";
    Short empty;
    empty.size = 0;
    Short noCluster;
    noCluster.cluster = 1;
    Short dirNoCluster;
    dirNoCluster.attributes = 0x10;
    dirNoCluster.size = 0;
    dirNoCluster.cluster = 0;

    FATDirectoryTables tables;
    sniff(tables, sectorOf({labelValid.build(), empty.build(), noCluster.build(), dirNoCluster.build()}), 5);
    EXPECT_TRUE(tables.dirEntries.empty());
    EXPECT_TRUE(tables.fatDirNodes.empty());
    EXPECT_EQ(tables.lfnNextSector, 6);

    // The label with a space fails the name test, and the whole sector with it.
    FATDirectoryTables rejected;
    sniff(rejected, sectorOf({label.build(), Short{}.build()}), 5);
    EXPECT_TRUE(rejected.dirEntries.empty());
    EXPECT_EQ(rejected.lfnNextSector, -1);
}

// A file entry whose first cluster lies past the media's end under any geometry (one-sector
// clusters from sector 0) names data that cannot be read: it is not kept. Folders are kept for the
// paths they give.
TEST(SniffFATSector, FilesWhoseDataBeginsPastTheMediaAreNotKept) {
    const std::int64_t mediaSize = 100 * 512 + 1;  // 101 sectors, the last one partial
    EXPECT_EQ(clusterLimitFor(mediaSize), 103u);
    EXPECT_EQ(clusterLimitFor(0), 2u);
    EXPECT_EQ(clusterLimitFor(std::int64_t{1} << 50), 0xFFFFFFFFu);

    Short lastSector;
    lastSector.name = "LAST    JPG";
    lastSector.cluster = 102;  // sector 100 at the earliest: in the media
    Short past = lastSector;
    past.name = "PAST    JPG";
    past.cluster = 103;
    Short deletedPast = past;
    deletedPast.name =
        "\xE5"
        "AST2   JPG";
    Short folder;
    folder.name = "DCIM       ";
    folder.attributes = 0x10;
    folder.size = 0;
    folder.cluster = 5000;

    FATDirectoryTables tables;
    tables.clusterLimit = clusterLimitFor(mediaSize);
    sniff(tables, sectorOf({lastSector.build(), past.build(), deletedPast.build(), folder.build()}), 7);
    EXPECT_EQ(entryNames(tables), (std::vector<std::string>{"LAST.JPG"}));
    ASSERT_EQ(tables.fatDirNodes.size(), 1u);
    EXPECT_EQ(tables.fatDirNodes[0].name, "DCIM");
}

// Bytes the entry table takes: its slots and what its entries hold outside them.
std::int64_t tableBytes(const std::vector<DirEntry>& entries) {
    std::int64_t bytes = static_cast<std::int64_t>(entries.capacity() * sizeof(DirEntry));
    for (const DirEntry& e : entries) {
        if (e.name.capacity() > std::string().capacity()) bytes += static_cast<std::int64_t>(e.name.capacity()) + 1;
        bytes += static_cast<std::int64_t>(e.nearHigh.capacity() * sizeof(std::uint32_t));
    }
    return bytes;
}

// A card of 64 MiB whose every sector is a directory sector of 16 file entries, two million of them,
// each naming a cluster of the media and a size of its own. Kept whole they would take three times the
// card; the table keeps, for each cluster, the entry the metadata pass prefers there, and stays well
// under the card's size.
TEST(SniffFATSector, ACardDenseWithEntriesKeepsThePreferredEntryOfEachCluster) {
    constexpr std::int64_t kMediaBytes = 64 << 20;
    constexpr std::int64_t kSectors = kMediaBytes / 512;
    FATDirectoryTables tables;
    tables.clusterLimit = clusterLimitFor(kMediaBytes);
    std::uint32_t state = 12345;
    for (std::int64_t sector = 0; sector < kSectors; ++sector) {
        std::vector<Bytes> entries;
        for (int i = 0; i < 16; ++i) {
            state = state * 1103515245u + 12345u;
            Short entry;
            entry.name = "F" + std::to_string(1'000'000 + (sector * 16 + i) % 9'000'000).substr(0, 7) + "TXT";
            entry.cluster = 65'536 + (state >> 8) % (kSectors - 65'536);
            entry.size = 1 + (state >> 4) % 100'000;
            entries.push_back(entry.build());
        }
        sniff(tables, sectorOf(entries), sector);
    }
    // A live entry beats a deleted newer one at its cluster; among live ones the newest wins.
    Short live;
    live.name = "LIVE    TXT";
    live.cluster = 70'000;
    live.date = kDate20210715 + 2;  // newer than the entries above
    Short older = live;
    older.name = "OLDER   TXT";
    older.date = kDate20210715 - 1;
    Short deletedNewer = live;
    deletedNewer.name = "\xE5NEWER  TXT";
    deletedNewer.date = kDate20210715 + 3;
    sniff(tables, sectorOf({older.build(), deletedNewer.build(), live.build()}), kSectors);

    const std::vector<DirEntry>& kept = tables.dirEntries;
    EXPECT_LE(kept.size(), static_cast<std::size_t>(kSectors) * 2);
    EXPECT_LE(tableBytes(kept), kMediaBytes / 3);
    // Once more, as the next sector might have thinned them: one entry per cluster, and of those of
    // cluster 70,000 the live, newest one.
    thinEntries(tables.dirEntries);
    std::vector<std::uint32_t> clusters;
    for (const DirEntry& e : kept) clusters.push_back(e.cluster);
    std::sort(clusters.begin(), clusters.end());
    EXPECT_EQ(std::adjacent_find(clusters.begin(), clusters.end()), clusters.end()) << "two entries of one cluster";
    const auto at70000 = std::find_if(kept.begin(), kept.end(), [](const DirEntry& e) { return e.cluster == 70'000; });
    ASSERT_NE(at70000, kept.end());
    EXPECT_EQ(at70000->name, "LIVE.TXT");
}

// Thinning keeps one entry per cluster, the preferred one, in the order the entries were met; deleted
// entries that may have lost their upper half stand for their cluster only with the same candidates.
TEST(ThinEntries, KeepsThePreferredEntryOfEachClusterInItsPlace) {
    const auto entry = [](std::string name, std::uint32_t cluster, bool deleted, int day,
                          std::vector<std::uint32_t> near = {}) {
        DirEntry e;
        e.name = std::move(name);
        e.cluster = cluster;
        e.size = 1000;
        e.deleted = deleted;
        if (day > 0) e.modified = Date(std::chrono::hours(24 * day));
        e.nearHigh = std::move(near);
        return e;
    };
    std::vector<DirEntry> entries = {
        entry("deleted-newest", 0x20000, true, 9), entry("live-old", 0x20000, false, 1),
        entry("live-new", 0x20000, false, 5),      entry("alone", 0x30000, true, 0),
        entry("low-a", 40, true, 3, {2}),          entry("low-b", 40, true, 4, {3}),
        entry("low-c", 40, true, 5, {2}),          entry("no-date", 0x40000, false, 0),
        entry("dated", 0x40000, false, 2),         entry("first", 0x50000, false, 2),
        entry("second", 0x50000, false, 2),
    };
    thinEntries(entries);
    std::vector<std::string> names;
    for (const DirEntry& e : entries) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"live-new", "alone", "low-b", "low-c", "dated", "first"}));
}

TEST(ThinNodes, KeepsTheFirstLiveFolderOfEachClusterElseTheFirstDeletedOne) {
    const auto node = [](std::string name, std::uint32_t cluster, bool deleted) {
        DirNode n;
        n.name = std::move(name);
        n.cluster = cluster;
        n.deleted = deleted;
        return n;
    };
    std::vector<DirNode> nodes = {node("old", 10, true),    node("DCIM", 10, false), node("copy", 10, false),
                                  node("gone", 20, true),   node("gone2", 20, true), node("Music", 30, false),
                                  node("backup", 30, false)};
    thinNodes(nodes);
    std::vector<std::string> names;
    for (const DirNode& n : nodes) names.push_back(n.name);
    EXPECT_EQ(names, (std::vector<std::string>{"DCIM", "gone", "Music"}));
}

TEST(SniffFATSector, EntriesAfterTheEndMarkerAreNotRead) {
    // An end-of-directory entry, then zeros: entries 0 and 1 only.
    Short second;
    second.name = "SECOND  JPG";
    FATDirectoryTables tables;
    sniff(tables, sectorOf({Short{}.build(), second.build()}), 3);
    EXPECT_EQ(entryNames(tables), (std::vector<std::string>{"PHOTO.JPG", "SECOND.JPG"}));

    // All 16 entries in use, no end marker.
    std::vector<Bytes> full;
    for (int i = 0; i < 16; ++i) {
        Short s;
        s.name = "FILE" + std::to_string(10 + i) + "  TXT";
        full.push_back(s.build());
    }
    FATDirectoryTables all;
    sniff(all, sectorOf(full), 3);
    EXPECT_EQ(all.dirEntries.size(), 16u);
    EXPECT_EQ(all.dirEntries.back().name, "FILE25.TXT");
}

// --- The sector test, one field at a time ---------------------------------------------------------

// A valid sector of four entries (a long name and its short entry, then a second file); each case
// spoils one byte of it. Whatever the position, nothing of the sector may be recorded, and the
// tables, including a long name waiting from the previous sector, stay as they were.
TEST(SniffFATSector, OneBadFieldRejectsTheWholeSector) {
    Short first;
    first.name = "IMG_0001JPG";
    const auto valid =
        sectorOf(longName(u"IMG_0001 copy.jpg", first.name) + std::vector<Bytes>{first.build(), Short{}.build()});
    struct Case {
        const char* what;
        std::size_t offset;
        std::vector<std::uint8_t> bytes;
    };
    const auto le16 = [](int v) { return std::vector<std::uint8_t>{std::uint8_t(v), std::uint8_t(v >> 8)}; };
    const auto date = [&](int month, int day) { return le16((41 << 9) | (month << 5) | day); };
    const auto time = [&](int hour, int minute, int twoSeconds) {
        return le16((hour << 11) | (minute << 5) | twoSeconds);
    };
    constexpr std::size_t e2 = 2 * 32;  // short entry IMG_0001.JPG
    constexpr std::size_t e3 = 3 * 32;  // short entry PHOTO.JPG
    const Case cases[] = {
        {"month 13", e3 + 24, date(13, 15)},
        {"month 0", e3 + 24, date(0, 15)},
        {"day 0", e3 + 24, date(7, 0)},
        {"hour 24", e3 + 22, time(24, 0, 0)},
        {"minute 60", e3 + 22, time(14, 60, 0)},
        {"seconds 60", e3 + 22, time(14, 35, 30)},
        {"attribute bit 0x40", e3 + 11, {0x60}},
        {"attribute bit 0x80", e3 + 11, {0xA0}},
        {"directory with a size", e3 + 11, {0x10}},
        {"lower-case letter in the name", e3 + 1, {'h'}},
        {"space before the name", e3 + 0, {' '}},
        {"letter after a space in the base", e3 + 6, {'X'}},
        {"letter after a space in the extension", e2 + 8, {'J', ' ', 'G'}},
        {"dot inside the name", e3 + 2, {'.'}},
        {"control byte in the name", e3 + 3, {0x01}},
        {"long-name type byte", 0 + 12, {0x01}},
        {"long-name cluster low byte", 32 + 26, {0x01}},
        {"long-name cluster high byte", 32 + 27, {0x01}},
        {"long-name ordinal 0", 32 + 0, {0x00 | 0x40}},
        {"long-name ordinal 21", 32 + 0, {21}},
        {"long-name sequence with bit 7", 0, {0x81}},
        {"byte after the end marker", 500, {0x01}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bad = valid;
        std::copy(c.bytes.begin(), c.bytes.end(), bad.begin() + static_cast<std::ptrdiff_t>(c.offset));
        FATDirectoryTables tables;
        tables.lfnParts.push_back(LongNamePart{0x41, 0x12, "waiting"});
        tables.lfnNextSector = 900;
        sniff(tables, bad, 900);
        EXPECT_TRUE(tables.dirEntries.empty());
        EXPECT_TRUE(tables.fatDirNodes.empty());
        ASSERT_EQ(tables.lfnParts.size(), 1u);
        EXPECT_EQ(tables.lfnParts[0].text, "waiting");
        EXPECT_EQ(tables.lfnNextSector, 900);
    }
    // The unspoilt sector is accepted, with its long name.
    FATDirectoryTables tables;
    sniff(tables, valid, 900);
    EXPECT_EQ(entryNames(tables), (std::vector<std::string>{"IMG_0001 copy.jpg", "PHOTO.JPG"}));
}

TEST(SniffFATSector, ZeroDatesAndDeletedLongNamePartsPassTheTest) {
    // A date of 0 means "no date"; a deleted long-name part; a 0xE5 first byte in the sector.
    Short undated;
    undated.date = 0;
    undated.time = 0;
    FATDirectoryTables tables;
    sniff(tables, sectorOf({longEntry(0xE5, 0x33, u"gone"), undated.build()}), 12);
    ASSERT_EQ(tables.dirEntries.size(), 1u);
    EXPECT_FALSE(tables.dirEntries[0].modified.has_value());
}

TEST(SniffFATSector, SectorsWithoutShortEntriesAreRejected) {
    std::vector<Bytes> parts;
    for (int i = 16; i >= 1; --i) parts.push_back(longEntry(static_cast<std::uint8_t>(i), 0x42, u"abcdefghijklm"));
    FATDirectoryTables tables;
    sniff(tables, sectorOf(parts), 8);
    EXPECT_TRUE(tables.lfnParts.empty());
    EXPECT_EQ(tables.lfnNextSector, -1);

    // Long-name entries, then the end marker: no short entry either.
    sniff(tables, sectorOf(longName(u"Only a long name.txt", "ONLYAL~1TXT")), 8);
    EXPECT_TRUE(tables.lfnParts.empty());
    EXPECT_EQ(tables.lfnNextSector, -1);

    // Zero and random sectors.
    sniff(tables, Bytes(512, 0), 9);
    std::uint32_t state = 12345;
    for (int n = 0; n < 20000; ++n) {
        Bytes random(512);
        for (auto& byte : random) {
            state = state * 1664525u + 1013904223u;
            byte = static_cast<std::uint8_t>(state >> 24);
        }
        sniff(tables, random, 10 + n);
    }
    EXPECT_TRUE(tables.dirEntries.empty());
    EXPECT_TRUE(tables.fatDirNodes.empty());
    EXPECT_TRUE(tables.selfRefs.empty());
    EXPECT_EQ(tables.lfnNextSector, -1);
}

TEST(SniffFATSector, ShortSpansAreIgnored) {
    const Bytes sector = sectorOf({Short{}.build()});
    FATDirectoryTables tables;
    sniffFATSector(tables, ByteSpan(sector).first(511), 1);
    EXPECT_TRUE(tables.dirEntries.empty());
    EXPECT_EQ(tables.lfnNextSector, -1);
}

// --- Long names -------------------------------------------------------------------------------

constexpr std::string_view kVacanze11 = "VACANZ~1JPE";

Short vacanzeShort() {
    Short s;
    s.name = std::string(kVacanze11);
    return s;
}

// The two long-name entries fill the last two slots of sector s; the short entry opens sector s + 1.
std::pair<Bytes, Bytes> vacanzeAcrossSectors(const Short& shortEntry,
                                             const std::vector<Bytes>& parts = longName(u"Vacanze al mare 2021.jpeg",
                                                                                        kVacanze11)) {
    std::vector<Bytes> first;
    for (int i = 0; i < 14; ++i) {
        Short filler;
        filler.name = "FILL" + std::to_string(10 + i) + "  BIN";
        first.push_back(filler.build());
    }
    first = first + parts;
    return {sectorOf(first), sectorOf({shortEntry.build()})};
}

TEST(LongNames, ContinueIntoTheDirectlyFollowingSectorOnly) {
    const auto [s0, s1] = vacanzeAcrossSectors(vacanzeShort());
    {
        FATDirectoryTables tables;
        sniff(tables, s0, 500);
        EXPECT_EQ(tables.lfnParts.size(), 2u);
        EXPECT_EQ(tables.lfnNextSector, 501);
        sniff(tables, s1, 501);
        ASSERT_EQ(tables.dirEntries.size(), 15u);
        EXPECT_EQ(tables.dirEntries.back().name, "Vacanze al mare 2021.jpeg");
        EXPECT_EQ(tables.dirEntries.back().sector, 501);
        EXPECT_TRUE(tables.lfnParts.empty());
    }
    for (std::int64_t next : {502, 499, 500}) {
        SCOPED_TRACE(next);
        FATDirectoryTables tables;
        sniff(tables, s0, 500);
        sniff(tables, s1, next);
        EXPECT_EQ(tables.dirEntries.back().name, "VACANZ~1.JPE");
    }
    // A non-directory sector in between breaks the name too.
    FATDirectoryTables tables;
    sniff(tables, s0, 500);
    sniff(tables, Bytes(512, 0xAB), 501);
    sniff(tables, s1, 502);
    EXPECT_EQ(tables.dirEntries.back().name, "VACANZ~1.JPE");
}

// --- Long names cut at the end of a sector -------------------------------------------------------

TEST(LongNames, AFullSectorThatEndsInsideANameLeavesItOpen) {
    const auto [s0, s1] = vacanzeAcrossSectors(vacanzeShort());
    FATDirectoryTables tables;
    sniff(tables, s0, 500);
    ASSERT_EQ(tables.openLongNames.size(), 1u);
    EXPECT_EQ(tables.openLongNames[0].sector, 500);
    ASSERT_EQ(tables.openLongNames[0].parts.size(), 2u);
    EXPECT_EQ(tables.openLongNames[0].parts[0].ordinal, 0x42);
    EXPECT_EQ(tables.openLongNames[0].parts[1].text, "Vacanze al ma");

    // A sector that ends with a short entry, or whose entries stop before its end, leaves none.
    sniff(tables, s1, 501);
    sniff(tables, sectorOf(longName(u"Vacanze al mare 2021.jpeg", kVacanze11)), 502);
    EXPECT_EQ(tables.openLongNames.size(), 1u);
}

// Where the directory's next cluster begins, the rest of a name left open at a cluster's end.
TEST(LongNames, FinishingAnOpenNameInTheSectorThatContinuesIt) {
    constexpr std::string_view kShort11 = "VACANZ~1JPE";
    const std::u16string text = u"Vacanze al mare 2021 foto 17.jpeg";  // 33 characters: 3 parts
    const std::vector<Bytes> parts = longName(text, kShort11);         // stored 3 (last), 2, 1
    const std::string name = "Vacanze al mare 2021 foto 17.jpeg";

    // The parts a full sector leaves open when it ends with `tail`.
    auto openAfter = [](const std::vector<Bytes>& tail) {
        std::vector<Bytes> sector;
        for (std::size_t i = tail.size(); i < 16; ++i) {
            Short filler;
            filler.name = "FILL" + std::to_string(10 + i) + "  BIN";
            sector.push_back(filler.build());
        }
        FATDirectoryTables tables;
        sniff(tables, sectorOf(sector + tail), 100);
        return tables.openLongNames.empty() ? std::vector<LongNamePart>{} : tables.openLongNames[0].parts;
    };
    auto deletedCopy = [](std::vector<Bytes> entries) {
        for (Bytes& e : entries) e[0] = 0xE5;
        return entries;
    };
    Short file = vacanzeShort();
    file.name = std::string(kShort11);
    file.cluster = 0x0001'2345;
    file.size = 777'777;
    Short folder = file;
    folder.attributes = 0x10;
    folder.size = 0;
    Short empty = file;
    empty.size = 0;
    Short other = file;
    other.name = "ANOTHE~1JPE";
    const std::vector<Bytes> otherName = longName(u"Another name.jpeg", other.name);

    struct Case {
        std::string what;
        std::vector<LongNamePart> open;
        Bytes sector;
        std::optional<FinishedLongName> want;
    };
    const FinishedLongName finished{name, 0x0001'2345, 777'777, false, false};
    const std::vector<Case> cases = {
        {"two parts open, the third and the short entry here", openAfter({parts[0], parts[1]}),
         sectorOf({parts[2], file.build()}), finished},
        {"every part open, the short entry opens the sector", openAfter(parts), sectorOf({file.build()}), finished},
        {"a folder", openAfter({parts[0]}), sectorOf({parts[1], parts[2], folder.build()}),
         FinishedLongName{name, 0x0001'2345, 0, true, false}},
        {"a deleted file", openAfter(deletedCopy({parts[0], parts[1]})),
         sectorOf(deletedCopy({parts[2], file.build()})), FinishedLongName{name, 0x0001'2345, 777'777, false, true}},
        {"another name begins first", openAfter({parts[0], parts[1]}),
         sectorOf(otherName + std::vector<Bytes>{other.build()}), std::nullopt},
        {"the short entry of another name", openAfter({parts[0], parts[1]}), sectorOf({parts[2], other.build()}),
         std::nullopt},
        {"a part missing", openAfter({parts[0]}), sectorOf({parts[2], file.build()}), std::nullopt},
        {"a file without bytes", openAfter({parts[0], parts[1]}), sectorOf({parts[2], empty.build()}), std::nullopt},
        {"no directory sector", openAfter({parts[0], parts[1]}), Bytes(512, 0xAB), std::nullopt},
        {"nothing open", {}, sectorOf({parts[2], file.build()}), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto got = finishLongName(c.open, ByteSpan(c.sector));
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (!got) continue;
        EXPECT_EQ(got->name, c.want->name);
        EXPECT_EQ(got->cluster, c.want->cluster);
        EXPECT_EQ(got->size, c.want->size);
        EXPECT_EQ(got->directory, c.want->directory);
        EXPECT_EQ(got->deleted, c.want->deleted);
    }
}

TEST(LongNames, ChecksumAndOrderAreCheckedOnLiveEntriesOnly) {
    const std::u16string name = u"Vacanze al mare 2021.jpeg";
    auto wrongChecksum = longName(name, kVacanze11);
    for (auto& part : wrongChecksum) part[13] ^= 0x5A;
    auto mixedChecksums = longName(name, kVacanze11);
    mixedChecksums[1][13] ^= 0x5A;
    auto noLastBit = longName(name, kVacanze11);
    noLastBit[0][0] &= 0x3F;
    auto swapped = longName(name, kVacanze11);
    std::swap(swapped[0][0], swapped[1][0]);  // ordinals 1 then 0x42
    auto deletedParts = longName(name, kVacanze11);
    for (auto& part : deletedParts) part[0] = 0xE5;

    Short deleted = vacanzeShort();
    deleted.name[0] = '\xE5';

    struct Case {
        const char* what;
        std::vector<Bytes> parts;
        bool deletedEntry;
        std::string name;
    };
    const Case cases[] = {
        {"live, intact", longName(name, kVacanze11), false, "Vacanze al mare 2021.jpeg"},
        {"live, wrong checksum", wrongChecksum, false, "VACANZ~1.JPE"},
        {"live, parts disagree", mixedChecksums, false, "VACANZ~1.JPE"},
        {"live, first part without 0x40", noLastBit, false, "VACANZ~1.JPE"},
        {"live, ordinals out of order", swapped, false, "VACANZ~1.JPE"},
        // Deleting rewrote the first name byte, so the stored checksum no longer fits it.
        {"deleted, all parts deleted", deletedParts, true, "Vacanze al mare 2021.jpeg"},
        {"deleted, one checksum that fits nothing", wrongChecksum, true, "Vacanze al mare 2021.jpeg"},
        {"deleted, parts disagree", mixedChecksums, true, "_ACANZ~1.JPE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Short entry = c.deletedEntry ? deleted : vacanzeShort();
        FATDirectoryTables tables;
        sniff(tables, sectorOf(c.parts + std::vector<Bytes>{entry.build()}), 1);
        ASSERT_EQ(tables.dirEntries.size(), 1u);
        EXPECT_EQ(tables.dirEntries[0].name, c.name);
        EXPECT_EQ(tables.dirEntries[0].deleted, c.deletedEntry);
    }
}

TEST(LongNames, ExtensionMustAgreeWithTheShortOne) {
    struct Case {
        std::u16string longText;  // ASCII only: the same text as `longName` below
        std::string shortName;
        bool accepted;
    };
    const Case cases[] = {
        {u"report.pdf", "REPORT~1TXT", false},
        {u"report.pdf", "REPORT~1PDF", true},
        {u"Vacanze.JPEG", "VACANZE JPE", true},    // first three characters, case ignored
        {u"archive.tar.gz", "ARCHIV~1GZ ", true},  // the last dot counts
        {u"archive.tar.gz", "ARCHIV~1TAR", false},
        {u"Makefile.local", "MAKEFI~1   ", false},
        {u"Makefile", "MAKEFILE   ", true},  // no dot, no extension
        {u".profile", "PROFIL~1   ", true},  // a leading only dot starts no extension
        {u".profile", "PROFIL~1PRO", false},
        {u"notes.", "NOTES      ", true},  // a trailing dot leaves an empty extension
        {u"x.Ab", "X       AB ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shortName);
        Short s;
        s.name = c.shortName;
        FATDirectoryTables tables;
        sniff(tables, sectorOf(longName(c.longText, c.shortName) + std::vector<Bytes>{s.build()}), 1);
        ASSERT_EQ(tables.dirEntries.size(), 1u);
        std::string longUtf8;
        for (char16_t unit : c.longText) longUtf8 += static_cast<char>(unit);
        EXPECT_EQ(tables.dirEntries[0].name == longUtf8, c.accepted) << tables.dirEntries[0].name;
    }
}

// `entries` after a short entry HEAD.TXT, laid out over as many consecutive sectors as they need
// from sector `first` on.
void sniffAfterHead(FATDirectoryTables& tables, const std::vector<Bytes>& entries, std::int64_t first) {
    Short head;
    head.name = "HEAD    TXT";
    const auto all = std::vector<Bytes>{head.build()} + entries;
    for (std::size_t at = 0; at < all.size(); at += 16, ++first) {
        const std::size_t end = std::min(all.size(), at + 16);
        sniff(tables,
              sectorOf(std::vector<Bytes>(all.begin() + static_cast<std::ptrdiff_t>(at),
                                          all.begin() + static_cast<std::ptrdiff_t>(end))),
              first);
    }
}

// A name of 20 parts that begins a sector fills it with long-name entries: the sector is kept as the
// name's beginning and the next one finishes it. Deleted, the same name goes on from the sector
// before.
TEST(LongNames, SectorsOfLongNameEntriesOnlyGoOnWithTheirName) {
    std::u16string text;
    while (text.size() < 250) text += u"Gita in montagna con gli amici, ";
    text.resize(246);
    text += u".jpg";
    std::string utf8;
    for (const char16_t unit : text) utf8 += static_cast<char>(unit);
    const auto parts = longName(text, "GITAIN~1JPG");
    ASSERT_EQ(parts.size(), 20u);
    Short file;
    file.name = "GITAIN~1JPG";
    const std::vector<Bytes> first(parts.begin(), parts.begin() + 16);
    const std::vector<Bytes> rest = std::vector<Bytes>(parts.begin() + 16, parts.end()) +
                                    std::vector<Bytes>{file.build()};

    FATDirectoryTables live;
    sniff(live, sectorOf(first), 8);
    sniff(live, sectorOf(rest), 9);
    ASSERT_EQ(live.dirEntries.size(), 1u);
    EXPECT_EQ(live.dirEntries[0].name, utf8);

    // Deleted: every sequence byte is E5, so only the sector before can tell the name goes on.
    std::vector<Bytes> deleted = parts;
    for (Bytes& part : deleted) part[0] = 0xE5;
    Short gone = file;
    gone.name[0] = '\xE5';
    Short head;
    head.name = "HEAD    TXT";
    const std::vector<Bytes> all = std::vector<Bytes>(15, head.build()) + deleted + std::vector<Bytes>{gone.build()};
    FATDirectoryTables tables;
    for (std::size_t at = 0, sector = 20; at < all.size(); at += 16, ++sector) {
        const std::size_t end = std::min(all.size(), at + 16);
        sniff(tables,
              sectorOf(std::vector<Bytes>(all.begin() + static_cast<std::ptrdiff_t>(at),
                                          all.begin() + static_cast<std::ptrdiff_t>(end))),
              static_cast<std::int64_t>(sector));
    }
    ASSERT_EQ(tables.dirEntries.size(), 16u);
    EXPECT_EQ(tables.dirEntries.back().name, utf8);
    EXPECT_TRUE(tables.dirEntries.back().deleted);
    EXPECT_FALSE(tables.dirEntries.back().firstLetterLost);

    // Met on its own, with nothing open before it, the middle sector records nothing.
    FATDirectoryTables alone;
    sniff(alone, sectorOf(std::vector<Bytes>(deleted.begin() + 1, deleted.begin() + 17)), 40);
    EXPECT_TRUE(alone.lfnParts.empty());
    EXPECT_EQ(alone.lfnNextSector, -1);
}

// A deleted entry loses its first byte to the deletion mark; when its long name cannot be taken
// (here only its first part is left, which has no extension), the checksum in that part gives the
// byte back.
TEST(LongNames, TheChecksumOfADeletedEntrysLongNameGivesBackItsFirstLetter) {
    const auto parts = longName(u"IMG_1003 al lago.jpg", "IMG_1003JPG");
    ASSERT_EQ(parts.size(), 2u);
    Bytes firstPart = parts[1];  // characters 1-13, stored right before the short entry
    firstPart[0] = 0xE5;
    Short gone;
    gone.name = "\xE5MG_1003JPG";
    FATDirectoryTables tables;
    sniff(tables, sectorOf({firstPart, gone.build()}), 8);
    ASSERT_EQ(tables.dirEntries.size(), 1u);
    EXPECT_EQ(tables.dirEntries[0].name, "IMG_1003.JPG");
    EXPECT_FALSE(tables.dirEntries[0].firstLetterLost);

    // Another name's part before it: its checksum gives a letter its text does not start with.
    const auto other = longName(u"Tramonto sul mare.jpg", "TRAMON~1JPG");
    Bytes otherPart = other.back();
    otherPart[0] = 0xE5;
    FATDirectoryTables mixed;
    sniff(mixed, sectorOf({otherPart, gone.build()}), 8);
    ASSERT_EQ(mixed.dirEntries.size(), 1u);
    EXPECT_EQ(mixed.dirEntries[0].name, "_MG_1003.JPG");
    EXPECT_TRUE(mixed.dirEntries[0].firstLetterLost);

    // No long name at all: the letter stays lost.
    FATDirectoryTables bare;
    sniff(bare, sectorOf({gone.build()}), 8);
    ASSERT_EQ(bare.dirEntries.size(), 1u);
    EXPECT_EQ(bare.dirEntries[0].name, "_MG_1003.JPG");
    EXPECT_TRUE(bare.dirEntries[0].firstLetterLost);
}

TEST(LongNames, UnacceptableNamesFallBackToTheShortName) {
    struct Case {
        const char* what;
        std::u16string text;
        std::string name;
    };
    const Case cases[] = {
        {"slash", u"a/b.jpg", "AB~1.JPG"},
        {"backslash", u"a\\b.jpg", "AB~1.JPG"},
        {"control character", u"a\tb.jpg", "AB~1.JPG"},
        {"delete", u"a\u007Fb.jpg", "AB~1.JPG"},
        {"C1 control character", u"a\u0090b.jpg", "AB~1.JPG"},
        {"next line", u"a\u0085b.jpg", "AB~1.JPG"},
        {"no-break space is a character", u"a\u00A0b.jpg",
         "a\xC2\xA0"
         "b.jpg"},
        {"256 characters", std::u16string(252, u'n') + u".jpg", "AB~1.JPG"},
        // 255 characters in 20 parts is the longest name there is.
        {"255 characters", std::u16string(251, u'n') + u".jpg", std::string(251, 'n') + ".jpg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Short s;
        s.name = "AB~1    JPG";
        FATDirectoryTables tables;
        sniffAfterHead(tables, longName(c.text, s.name) + std::vector<Bytes>{s.build()}, 1);
        ASSERT_EQ(tables.dirEntries.size(), 2u);
        EXPECT_EQ(tables.dirEntries[1].name, c.name);
    }
}

TEST(LongNames, EmptyNameFallsBackToTheShortName) {
    Short s;
    s.name = "EMPTY   TXT";
    FATDirectoryTables tables;
    sniff(tables, sectorOf({longEntry(0x41, checksumOf(s.name), u""), s.build()}), 1);
    ASSERT_EQ(tables.dirEntries.size(), 1u);
    EXPECT_EQ(tables.dirEntries[0].name, "EMPTY.TXT");
    ASSERT_EQ(tables.lfnParts.size(), 0u);
}

TEST(LongNames, UTF16IsDecodedAndRepaired) {
    struct Case {
        const char* what;
        std::u16string text;
        std::string name;
    };
    const Case cases[] = {
        {"accents", u"Café menù.txt", "Caf\xC3\xA9 men\xC3\xB9.txt"},
        {"surrogate pair", u"\U0001F600 smile.txt", "\xF0\x9F\x98\x80 smile.txt"},
        {"lone high surrogate", std::u16string(u"a") + char16_t(0xD83D) + u"b.txt",
         "a\xEF\xBF\xBD"
         "b.txt"},
        {"lone low surrogate", std::u16string(u"a") + char16_t(0xDE00) + u"b.txt",
         "a\xEF\xBF\xBD"
         "b.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Short s;
        s.name = "NAME~1  TXT";
        FATDirectoryTables tables;
        sniff(tables, sectorOf(longName(c.text, s.name) + std::vector<Bytes>{s.build()}), 1);
        ASSERT_EQ(tables.dirEntries.size(), 1u);
        EXPECT_EQ(tables.dirEntries[0].name, c.name);
    }

    // A part's text ends at the first 0x0000 or 0xFFFF unit; what follows is not read. The parts
    // are looked at in a sector that ends on them, before a short entry clears them.
    Bytes zeroCut = longEntry(0x41, 0x10, u"abcdefghijklm");
    zeroCut[3] = 0;  // unit 2 ('b') becomes 0x0000
    zeroCut[4] = 0;
    Bytes ffffCut = longEntry(0x01, 0x10, u"abcdefghijklm");
    ffffCut[14] = 0xFF;  // unit 6 ('f') becomes 0xFFFF
    ffffCut[15] = 0xFF;
    Short head;
    head.name = "HEAD    TXT";
    FATDirectoryTables tables;
    sniff(tables, sectorOf({head.build(), zeroCut, ffffCut}), 1);
    ASSERT_EQ(tables.lfnParts.size(), 2u);
    EXPECT_EQ(tables.lfnParts[0].text, "a");
    EXPECT_EQ(tables.lfnParts[0].ordinal, 0x41);
    EXPECT_EQ(tables.lfnParts[0].checksum, 0x10);
    EXPECT_EQ(tables.lfnParts[1].text, "abcde");
    EXPECT_EQ(tables.lfnParts[1].ordinal, 0x01);
}

TEST(LongNames, PartsLiveUntilTheNextShortEntry) {
    Short head;
    head.name = "HEAD    TXT";
    const auto parts = longName(u"Vacanze al mare 2021.jpeg", kVacanze11);

    // A new last-part entry starts over: the stray part before it is dropped.
    {
        FATDirectoryTables tables;
        sniff(tables,
              sectorOf(std::vector<Bytes>{longEntry(0x01, 0x77, u"stray")} + parts +
                       std::vector<Bytes>{vacanzeShort().build()}),
              1);
        ASSERT_EQ(tables.dirEntries.size(), 1u);
        EXPECT_EQ(tables.dirEntries[0].name, "Vacanze al mare 2021.jpeg");
    }
    // A deleted part (0xE5 has bit 0x40 set) does not start over.
    {
        FATDirectoryTables tables;
        sniff(tables, sectorOf({head.build(), longEntry(0x01, 0x77, u"x"), longEntry(0xE5, 0x77, u"y")}), 1);
        EXPECT_EQ(tables.lfnParts.size(), 2u);
    }
    // Any short entry ends the parts, also one that records nothing: "..", a label, an empty file.
    Short dotdot;
    dotdot.name = "..         ";
    dotdot.attributes = 0x10;
    dotdot.size = 0;
    Short label;
    label.name = "CARD       ";
    label.attributes = 0x08;
    Short empty = vacanzeShort();
    empty.size = 0;
    for (const Short& between : {dotdot, label, empty}) {
        SCOPED_TRACE(between.name);
        FATDirectoryTables tables;
        sniff(tables, sectorOf(parts + std::vector<Bytes>{between.build(), vacanzeShort().build()}), 1);
        ASSERT_FALSE(tables.dirEntries.empty());
        EXPECT_EQ(tables.dirEntries.back().name, "VACANZ~1.JPE");
    }
}

TEST(LongNames, NameDirectories) {
    Short dir;
    dir.name = "PHOTOS     ";
    dir.attributes = 0x10;
    dir.size = 0;
    FATDirectoryTables tables;
    sniff(tables, sectorOf(longName(u"Photos", dir.name) + std::vector<Bytes>{dir.build()}), 1);
    ASSERT_EQ(tables.fatDirNodes.size(), 1u);
    EXPECT_EQ(tables.fatDirNodes[0].name, "Photos");
}

// --- "." entries and cluster halves ----------------------------------------------------------------

TEST(SniffFATSector, DotEntryAtTheStartNamesTheDirectoryCluster) {
    auto dot = [](std::uint32_t cluster, std::uint8_t attributes = 0x10) {
        Short s;
        s.name = ".          ";
        s.attributes = attributes;
        s.size = 0;
        s.cluster = cluster;
        return s.build();
    };
    Short dotdot;
    dotdot.name = "..         ";
    dotdot.attributes = 0x10;
    dotdot.size = 0;
    dotdot.cluster = 2;

    FATDirectoryTables tables;
    sniff(tables, sectorOf({dot(523), dotdot.build(), Short{}.build()}), 4000);
    sniff(tables, sectorOf({dot(0x0002'0005), dotdot.build()}), 4100);  // upper half read too
    sniff(tables, sectorOf({Short{}.build(), Short{}.build(), Short{}.build(), dot(600)}), 4200);  // not entry 0
    sniff(tables, sectorOf({dot(700, 0x20), Short{}.build()}), 4300);                              // not a directory
    sniff(tables, sectorOf({dot(1), dotdot.build()}), 4400);                                       // cluster below 2
    sniff(tables, sectorOf({dot(0), dotdot.build()}), 4500);

    EXPECT_EQ(tables.selfRefs, (std::vector<SelfRef>{{4000, 523}, {4100, 0x0002'0005}}));
    EXPECT_TRUE(tables.fatDirNodes.empty()) << "'.' and '..' are no subdirectories";
}

TEST(SniffFATSector, DeletedEntriesBorrowTheUpperClusterHalvesOfLiveNeighbours) {
    auto file = [](std::string name, std::uint32_t cluster, bool deleted) {
        Short s;
        s.name = std::move(name);
        if (deleted) s.name[0] = '\xE5';
        s.cluster = cluster;
        return s.build();
    };
    {
        FATDirectoryTables tables;
        sniff(tables,
              sectorOf({file("LIVE1   JPG", 5 * 65536 + 10, false), file("GONE1   JPG", 291, true),
                        file("LIVE2   JPG", 5 * 65536 + 20, false), file("GONE2   JPG", 3 * 65536 + 1, true)}),
              1);
        ASSERT_EQ(tables.dirEntries.size(), 4u);
        EXPECT_EQ(tables.dirEntries[1].nearHigh, (std::vector<std::uint32_t>{5}));
        EXPECT_TRUE(tables.dirEntries[0].nearHigh.empty());
        EXPECT_TRUE(tables.dirEntries[3].nearHigh.empty()) << "its upper half survived";
    }
    {
        // Several upper halves: ascending, each once.
        FATDirectoryTables tables;
        sniff(tables,
              sectorOf({file("LIVE1   JPG", 9 * 65536, false), file("GONE1   JPG", 291, true),
                        file("LIVE2   JPG", 2 * 65536 + 20, false), file("LIVE3   JPG", 9 * 65536 + 5, false)}),
              1);
        EXPECT_EQ(tables.dirEntries[1].nearHigh, (std::vector<std::uint32_t>{2, 9}));
    }
    {
        // Live entries in the low clusters contribute 0; entries of earlier sectors contribute nothing.
        FATDirectoryTables tables;
        sniff(tables, sectorOf({file("LIVE1   JPG", 9 * 65536, false)}), 1);
        sniff(tables, sectorOf({file("LIVE1   JPG", 40, false), file("GONE1   JPG", 291, true)}), 2);
        EXPECT_EQ(tables.dirEntries[2].nearHigh, (std::vector<std::uint32_t>{0}));
    }
    {
        // No live file in the sector: nothing to borrow. Live directories do not count.
        Short dir;
        dir.name = "DCIM       ";
        dir.attributes = 0x10;
        dir.size = 0;
        dir.cluster = 4 * 65536;
        FATDirectoryTables tables;
        sniff(tables, sectorOf({dir.build(), file("GONE1   JPG", 291, true)}), 1);
        EXPECT_TRUE(tables.dirEntries[0].nearHigh.empty());
    }
}

// --- Helpers ----------------------------------------------------------------------------------

TEST(ShortNameClass, Classes) {
    using K = ShortNameClass;
    struct Case {
        std::string name;
        ShortNameClass expected;
    };
    const Case cases[] = {
        {".          ", K::dot},      {"..         ", K::dotDot},        {"...        ", K::invalid},
        {". X        ", K::invalid},  {"PHOTO   JPG", K::valid},         {"PHOTO      ", K::valid},
        {"A          ", K::valid},    {"12345678123", K::valid},         {"\xE5HOTO   JPG", K::valid},
        {"\x05HOTO   JPG", K::valid}, {"!#$%&'()-@^", K::valid},         {"_`{}~   \x80\xFF ", K::valid},
        {"        JPG", K::invalid},  {"PHO TO  JPG", K::invalid},       {"PHOTO   J G", K::invalid},
        {"PHOTO    PG", K::invalid},  {"photo   JPG", K::invalid},       {"PHOTO   jpg", K::invalid},
        {"PHO.O   JPG", K::invalid},  {"PHO+O   JPG", K::invalid},       {"PHO\"O   JPG", K::invalid},
        {"PHO*O   JPG", K::invalid},  {"\x05\x05      JPG", K::invalid}, {std::string("PH\0TO   JPG", 11), K::invalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Short s;
        s.name = c.name;
        const Bytes entry = s.build();
        EXPECT_EQ(shortNameClass(ByteSpan(entry)), c.expected);
    }
}

TEST(LfnChecksum, MatchesWhatMtoolsWrote) {
    // Checksums copied from long-name entries written by mtools for these short names.
    EXPECT_EQ(checksumOf("VACANZ~1JPE"), 0x11);
    EXPECT_EQ(checksumOf("DELETE~1TXT"), 0xA7);
    EXPECT_EQ(checksumOf("PHOTOS     "), 0x44);
}

TEST(DosDate, ValidAndInvalidDates) {
    expectLocal(dosDate(kDate20210715, kTime143520), 2021, 7, 15, 14, 35, 20);
    expectLocal(dosDate((0 << 9) | (1 << 5) | 1, 0), 1980, 1, 1, 0, 0, 0);
    expectLocal(dosDate((127 << 9) | (12 << 5) | 31, (23 << 11) | (59 << 5) | 29), 2107, 12, 31, 23, 59, 58);
    expectLocal(dosDate((44 << 9) | (2 << 5) | 29, (6 << 11) | (7 << 5) | 1), 2024, 2, 29, 6, 7, 2);

    EXPECT_FALSE(dosDate(0, kTime143520).has_value());
    EXPECT_FALSE(dosDate((41 << 9) | (0 << 5) | 15, 0).has_value());   // month 0
    EXPECT_FALSE(dosDate((41 << 9) | (13 << 5) | 15, 0).has_value());  // month 13
    EXPECT_FALSE(dosDate((41 << 9) | (15 << 5) | 15, 0).has_value());  // month 15
    EXPECT_FALSE(dosDate((41 << 9) | (7 << 5) | 0, 0).has_value());    // day 0
}

// Sets the process's time zone for the life of the object.
class ZoneOverride {
public:
    explicit ZoneOverride(const char* zone) {
        if (const char* old = getenv("TZ")) old_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ZoneOverride() {
        if (old_)
            setenv("TZ", old_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> old_;
};

TEST(DosDate, DaylightSavingTimeFollowsTheDate) {
    // Central European time: noon is 11:00 UTC in January and 10:00 UTC in July. The directory
    // holds the clock time of the camera, so the offset in force on that date applies.
    const ZoneOverride zone("CET-1CEST,M3.5.0,M10.5.0/3");
    const auto seconds = [](std::optional<Date> d) {
        return std::chrono::duration_cast<std::chrono::seconds>(d.value().time_since_epoch()).count();
    };
    EXPECT_EQ(seconds(dosDate((43 << 9) | (1 << 5) | 15, 12 << 11)), 1673780400);  // 2023-01-15 11:00 UTC
    EXPECT_EQ(seconds(dosDate((43 << 9) | (7 << 5) | 15, 12 << 11)), 1689415200);  // 2023-07-15 10:00 UTC
}

// The conversion gives what mktime gives, hour by hour through every year a FAT date can hold, in
// zones whose clocks change (twice a year, by half an hour, at midnight, back and forth for Ramadan),
// the hours the clocks skip or show twice included.
TEST(DosDate, AgreesWithMktimeEveryHourOfEveryYear) {
    std::vector<const char*> zones = {"UTC0", "CET-1CEST,M3.5.0,M10.5.0/3"};
    for (const char* name :
         {"Europe/Rome", "America/New_York", "Australia/Lord_Howe", "America/Sao_Paulo", "Africa/Casablanca"})
        if (std::filesystem::exists(std::filesystem::path("/usr/share/zoneinfo") / name)) zones.push_back(name);
    for (const char* name : zones) {
        SCOPED_TRACE(name);
        const ZoneOverride zone(name);
        int differing = 0;
        for (int year = 1980; year <= 2107; ++year) {
            for (int month = 1; month <= 12; ++month) {
                for (int day = 1; day <= 31; ++day) {
                    for (int hour = 0; hour < 24; ++hour) {
                        const int minute = (day * 7 + hour) % 60;
                        const auto date = static_cast<std::uint16_t>(((year - 1980) << 9) | (month << 5) | day);
                        const auto time = static_cast<std::uint16_t>((hour << 11) | (minute << 5) | 29);
                        std::tm tm{};
                        tm.tm_year = year - 1900;
                        tm.tm_mon = month - 1;
                        tm.tm_mday = day;
                        tm.tm_hour = hour;
                        tm.tm_min = minute;
                        tm.tm_sec = 58;
                        tm.tm_isdst = -1;
                        const std::time_t expected = std::mktime(&tm);
                        const auto got = dosDate(date, time);
                        if (!got || std::chrono::system_clock::to_time_t(*got) != expected) ++differing;
                    }
                }
            }
        }
        EXPECT_EQ(differing, 0);
    }
}

TEST(Utf16ToUtf8, PairsAndRepairs) {
    const std::vector<std::uint16_t> units = {0x0041, 0x00E9, 0x20AC, 0xD83D, 0xDE00, 0xDC00, 0xD800, 0x0042, 0xD800};
    EXPECT_EQ(utf16ToUTF8(units),
              "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\xEF\xBF\xBD"
              "B\xEF\xBF\xBD");
    EXPECT_EQ(utf16ToUTF8({}), "");
}

// --- A real volume ----------------------------------------------------------------------------

Bytes contentFor(const std::string& name, std::size_t size) {
    std::uint32_t state = static_cast<std::uint32_t>(std::hash<std::string>()(name));
    Bytes out(size);
    for (auto& byte : out) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<std::uint8_t>(state >> 16);
    }
    return out;
}

struct VolumeCase {
    const char* label;
    const char* mkfsOptions;
    int kibibytes;
};

class RealVolume : public ::testing::TestWithParam<VolumeCase> {
protected:
    void SetUp() override {
        if (!testing::FATCard::toolsInstalled()) GTEST_SKIP() << "mkfs.fat or mtools missing";
    }

    // Copies a file of `size` generated bytes to `path` on the image, dated 2021-07-15 10:20:30.
    void copy(const std::string& path, std::size_t size) {
        const Bytes content = contentFor(path, size);
        ASSERT_TRUE(card_.copy(content, path));
        files_[path.substr(path.rfind('/') + 1)] = content;
    }
    std::string image() const { return card_.image().string(); }

    testing::FATCard card_;
    std::map<std::string, Bytes> files_;  // by file name
};

TEST_P(RealVolume, EverySectorFedInOrder) {
    const VolumeCase& c = GetParam();
    const auto mkfs = card_.format(c.mkfsOptions, c.kibibytes);
    ASSERT_TRUE(mkfs);
    const auto layout = testing::parseMkfsLayout(*mkfs);
    ASSERT_TRUE(layout) << *mkfs;

    ASSERT_TRUE(card_.makeFolder("Photos"));
    ASSERT_TRUE(card_.makeFolder("Photos/2021"));
    copy("photo.jpg", 1234);  // lower case: case flags, no long name
    copy("Photos/2021/Vacanze al mare 2021.jpeg", 5000);
    copy("Photos/Caf\xC3\xA9 men\xC3\xB9.txt", 3000);
    // Enough long names to cross sector ends. The clusters are large enough to hold each directory
    // whole: a long name continues only into the next sector of the media, and a directory that
    // outgrows its first cluster goes on in a cluster after the files' data.
    std::vector<std::string> holiday;
    for (int i = 10; i < 22; ++i) {
        holiday.push_back("Holiday picture number " + std::to_string(i) + ".jpg");
        copy("Photos/2021/" + holiday.back(), 100 + static_cast<std::size_t>(i));
    }
    copy("Photos/gone.txt", 777);
    copy("Photos/Deleted long name.txt", 700);
    ASSERT_TRUE(card_.remove("Photos/gone.txt"));
    ASSERT_TRUE(card_.remove("Photos/Deleted long name.txt"));

    // As the content scan does: the directory sniffer, then the scanner, for every sector.
    std::ifstream in(image(), std::ios::binary);
    FATDirectoryTables tables;
    ExFATScanner scanner;
    Bytes chunk(1 << 20);
    std::int64_t sectorNumber = 0;
    while (in.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(chunk.size())) ||
           in.gcount() > 0) {
        ASSERT_EQ(in.gcount() % 512, 0);
        for (std::streamsize at = 0; at < in.gcount(); at += 512, ++sectorNumber) {
            const ByteSpan sector(chunk.data() + at, 512);
            sniffFATSector(tables, sector, sectorNumber);
            scanner.feedSector(sector, sectorNumber);
        }
    }
    ASSERT_EQ(sectorNumber * 512, static_cast<std::int64_t>(std::filesystem::file_size(image())));

    // The boot sector, and on FAT32 its backup copy six sectors on.
    const int k = layout->sectorBytes / 512;
    ASSERT_FALSE(scanner.volumes.empty());
    const VolumeHint& hint = scanner.volumes[0];
    EXPECT_EQ(hint.bootSector, 0);
    EXPECT_FALSE(hint.exfat);
    EXPECT_EQ(512 << hint.shift, layout->sectorBytes * layout->sectorsPerCluster);
    EXPECT_EQ(hint.fatOffsetSectors, layout->reserved * k);
    EXPECT_EQ(hint.fatSectors, layout->fatSectors * k);
    EXPECT_EQ(hint.fatCopies, layout->fatCount);
    EXPECT_EQ(hint.rootSectors, layout->rootSectors * k);
    EXPECT_EQ(hint.dataOffsetSectors,
              (layout->reserved + layout->fatCount * layout->fatSectors + layout->rootSectors) * k);
    EXPECT_EQ(hint.clusterCount, layout->clusters);
    EXPECT_EQ(hint.fatEntryBytes, layout->fatBits == 12 ? 0 : layout->fatBits / 8);
    EXPECT_EQ(hint.rootCluster, layout->fatBits == 32 ? 2u : 0u);
    if (layout->fatBits == 32) {
        ASSERT_EQ(scanner.volumes.size(), 2u);
        VolumeHint backup = scanner.volumes[1];
        EXPECT_EQ(backup.bootSector, 6 * k);
        backup.bootSector = 0;
        EXPECT_EQ(backup, hint);
    } else {
        EXPECT_EQ(scanner.volumes.size(), 1u);
    }

    // Names, sizes and deletion marks of every file.
    using Row = std::tuple<std::string, std::int64_t, bool>;
    std::vector<Row> rows;
    for (const auto& e : tables.dirEntries) rows.emplace_back(e.name, e.size, e.deleted);
    std::vector<Row> expected = {
        {"photo.jpg", 1234, false},
        {"Vacanze al mare 2021.jpeg", 5000, false},
        {"Caf\xC3\xA9 men\xC3\xB9.txt", 3000, false},
        {"_one.txt", 777, true},
        {"Deleted long name.txt", 700, true},
    };
    for (int i = 10; i < 22; ++i) expected.emplace_back(holiday[static_cast<std::size_t>(i - 10)], 100 + i, false);
    std::sort(rows.begin(), rows.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(rows, expected);

    std::vector<std::pair<std::string, bool>> dirs;
    for (const auto& d : tables.fatDirNodes) dirs.emplace_back(d.name, d.deleted);
    EXPECT_EQ(dirs, (std::vector<std::pair<std::string, bool>>{{"Photos", false}, {"2021", false}}));

    // Under the boot sector's geometry every entry's cluster holds that file's bytes, and every
    // "." entry lies at its own cluster.
    const Geometry geometry{hint.shift, hint.bootSector + hint.dataOffsetSectors};
    for (const auto& e : tables.dirEntries) {
        SCOPED_TRACE(e.name);
        expectLocal(e.modified, 2021, 7, 15, 10, 20, 30);
        const std::string key = e.deleted ? (e.name == "_one.txt" ? "gone.txt" : e.name) : e.name;
        ASSERT_EQ(files_.count(key), 1u);
        Bytes stored(static_cast<std::size_t>(e.size));
        std::ifstream file(image(), std::ios::binary);
        file.seekg(clusterSector(geometry, e.cluster) * 512);
        ASSERT_TRUE(file.read(reinterpret_cast<char*>(stored.data()), e.size));
        EXPECT_EQ(stored, files_[key]);
    }
    EXPECT_EQ(tables.selfRefs.size(), 2u);
    for (const auto& ref : tables.selfRefs) EXPECT_EQ(clusterSector(geometry, ref.cluster), ref.sector);
    for (const auto& d : tables.fatDirNodes) {
        const auto self = std::find_if(tables.selfRefs.begin(), tables.selfRefs.end(),
                                       [&](const SelfRef& r) { return r.cluster == d.cluster; });
        EXPECT_NE(self, tables.selfRefs.end()) << d.name;
    }
}

INSTANTIATE_TEST_SUITE_P(MkfsFat, RealVolume,
                         ::testing::Values(VolumeCase{"fat12_1k_sectors", "-F 12 -S 1024 -s 2", 1440},
                                           VolumeCase{"fat16_2k_sectors", "-F 16 -S 2048 -s 2", 40000},
                                           VolumeCase{"fat32", "-F 32 -s 4", 140000}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace tessora
