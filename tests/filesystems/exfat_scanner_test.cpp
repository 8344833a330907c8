#include "filesystems/exfat_scanner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/byte_builder.h"
#include "support/test_files.h"

namespace tessora {
namespace {

using testing::ByteBuilder;
using testing::ScopedTimeZone;
using Bytes = std::vector<std::uint8_t>;

// A FAT32 boot sector (4 KiB clusters, data 2,032 sectors after it) with a chosen bytes-per-sector.
Bytes fat32Boot(std::uint16_t bytesPerSector = 512) {
    ByteBuilder b;
    b.u8(0xEB).u8(0x58).u8(0x90).text("MSWIN4.1");  // 0: jump, 3: OEM name
    b.le16(bytesPerSector).u8(8).le16(32).u8(2);    // 11: bytes/sector, sectors/cluster, reserved, FATs
    b.le16(0).le16(0).u8(0xF8).le16(0);             // 17: root entries, total16, media, FAT size 16
    b.le16(63).le16(255).le32(0);                   // 24: geometry, hidden sectors
    b.le32(1'000'000).le32(1000);                   // 32: total sectors, FAT size
    b.le16(0).le16(0).le32(2);                      // 40: flags, version, root cluster
    b.fill(510 - b.size(), 0);
    b.u8(0x55).u8(0xAA);
    return b.build();
}

// An exFAT boot sector: FAT at 128, cluster heap at 4,096, 32 KiB clusters.
Bytes exfatBoot() {
    ByteBuilder b;
    b.u8(0xEB).u8(0x76).u8(0x90).text("EXFAT   ");  // 0: jump, 3: file-system name
    b.fill(64 - b.size(), 0);                       // 11: zero where FAT has its parameter block
    b.le32(0).le32(0).le32(1'000'000).le32(0);      // 64: partition offset, volume length
    b.le32(128).le32(1024).le32(4096);              // 80: FAT offset, FAT length, heap offset
    b.le32(100'000).le32(5);                        // 92: cluster count, root cluster
    b.le32(0x1234'5678).le16(0x0100).le16(0);       // 100: serial, revision, flags
    b.u8(9).u8(6).u8(1);                            // 108: sector shift, cluster shift, FATs
    b.fill(510 - b.size(), 0);
    b.u8(0x55).u8(0xAA);
    return b.build();
}

// An exFAT entry set: a file entry, a stream extension entry and as many name entries as the name
// needs (or `nameEntries`), with its checksum. Fields left as they are describe PHOTO.JPG of
// 3,000,000 bytes from cluster 5, contiguous, modified 2021-07-15 10:20:30 at UTC+02:00.
struct EntrySet {
    std::u16string name = u"PHOTO.JPG";
    std::uint32_t cluster = 5;
    std::uint64_t size = 3'000'000;
    std::uint16_t attributes = 0x20;  // archive
    std::uint32_t timestamp = dosStamp(2021, 7, 15, 10, 20, 30);
    std::uint8_t utcOffset = 0x88;    // valid, +8 quarter hours
    std::uint8_t streamFlags = 0x03;  // allocation possible, no FAT chain
    int nameEntries = -1;             // -1: enough for the name
    int nameLength = -1;              // -1: the name's length
    bool deleted = false;
    bool checksumOK = true;

    static std::uint32_t dosStamp(int year, int month, int day, int hour, int minute, int second) {
        return static_cast<std::uint32_t>((year - 1980) << 25 | month << 21 | day << 16 | hour << 11 | minute << 5 |
                                          second / 2);
    }

    Bytes build() const {
        const int names = nameEntries >= 0 ? nameEntries : static_cast<int>((name.size() + 14) / 15);
        const std::uint8_t inUse = deleted ? 0x00 : 0x80;
        ByteBuilder b;
        b.u8(0x05 | inUse).u8(static_cast<std::uint8_t>(1 + names)).le16(0);  // 0: type, count, checksum
        b.le16(attributes).le16(0);                                           // 4: attributes, reserved
        b.le32(timestamp).le32(timestamp).le32(timestamp);                    // 8: created, modified, accessed
        b.u8(0).u8(0).u8(utcOffset).u8(utcOffset).u8(utcOffset);              // 20: 10 ms fields, UTC offsets
        b.fill(32 - b.size(), 0);
        b.u8(0x40 | inUse).u8(streamFlags).u8(0);                                               // 0: type, flags
        b.u8(static_cast<std::uint8_t>(nameLength >= 0 ? nameLength : name.size()));            // 3: name length
        b.le16(0).le16(0);                                                                      // 4: name hash
        b.le32(static_cast<std::uint32_t>(size)).le32(static_cast<std::uint32_t>(size >> 32));  // 8: valid length
        b.le32(0).le32(cluster);  // 16: reserved, 20: first cluster
        b.le32(static_cast<std::uint32_t>(size)).le32(static_cast<std::uint32_t>(size >> 32));  // 24: data length
        for (int k = 0; k < names; ++k) {
            b.u8(0x41 | inUse).u8(0);
            for (std::size_t u = 0; u < 15; ++u) {
                const std::size_t at = static_cast<std::size_t>(k) * 15 + u;
                b.le16(at < name.size() ? static_cast<std::uint16_t>(name[at]) : 0);
            }
        }
        Bytes set = b.build();
        std::uint16_t sum = 0;
        for (std::size_t i = 0; i < set.size(); ++i) {
            if (i == 2 || i == 3) continue;
            const std::uint8_t v = i % 32 == 0 ? static_cast<std::uint8_t>(set[i] | 0x80) : set[i];
            sum = static_cast<std::uint16_t>(((sum >> 1) | (std::uint32_t{sum} << 15)) + v);
        }
        if (!checksumOK) sum ^= 0x0100;
        set[2] = static_cast<std::uint8_t>(sum);
        set[3] = static_cast<std::uint8_t>(sum >> 8);
        return set;
    }
};

Bytes photoEntrySet() { return EntrySet{}.build(); }

// An allocation bitmap entry.
Bytes bitmapEntry(std::uint32_t cluster, std::uint64_t length, std::uint8_t flags = 0) {
    ByteBuilder b;
    b.u8(0x81).u8(flags).fill(18, 0).le32(cluster);
    b.le32(static_cast<std::uint32_t>(length)).le32(static_cast<std::uint32_t>(length >> 32));
    return b.build();
}

// Entries laid one after the other from slot `firstSlot` of a run of sectors, zeros around them.
std::vector<Bytes> sectorsOf(const std::vector<Bytes>& entries, std::size_t firstSlot = 0) {
    Bytes all(firstSlot * 32, 0);
    for (const Bytes& e : entries) all.insert(all.end(), e.begin(), e.end());
    all.resize((all.size() + 511) / 512 * 512, 0);
    std::vector<Bytes> sectors;
    for (std::size_t at = 0; at < all.size(); at += 512) sectors.emplace_back(all.begin() + at, all.begin() + at + 512);
    return sectors;
}

// Feeds `sectors` as consecutive sectors from `first` to a new scanner.
ExFATScanner scanned(const std::vector<Bytes>& sectors, std::int64_t first = 700) {
    ExFATScanner scanner;
    for (std::size_t i = 0; i < sectors.size(); ++i)
        scanner.feedSector(ByteSpan(sectors[i]), first + static_cast<std::int64_t>(i));
    return scanner;
}

// The point in time of a civil date and time at a fixed offset from UTC.
Date at(int year, unsigned month, unsigned day, int hour, int minute, int second, int offsetMinutes) {
    using namespace std::chrono;
    const sys_days date{std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day}};
    return date + hours{hour} + minutes{minute} + seconds{second} - minutes{offsetMinutes};
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

void feed(ExFATScanner& scanner, const Bytes& sector, std::int64_t number) {
    scanner.feedSector(ByteSpan(sector), number);
}

TEST(ExFATScanner, KeepsEveryBootSectorInMediaOrder) {
    ExFATScanner scanner;
    feed(scanner, fat32Boot(), 2048);
    feed(scanner, Bytes(512, 0), 2049);
    feed(scanner, fat32Boot(), 2054);  // the backup copy: recorded as well
    feed(scanner, exfatBoot(), 900'000);
    feed(scanner, exfatBoot(), 900'012);

    ASSERT_EQ(scanner.volumes.size(), 4u);
    const std::int64_t sectors[] = {2048, 2054, 900'000, 900'012};
    const bool exfat[] = {false, false, true, true};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(scanner.volumes[i].bootSector, sectors[i]);
        EXPECT_EQ(scanner.volumes[i].exfat, exfat[i]);
    }
    EXPECT_EQ(scanner.volumes[0].dataOffsetSectors, 2032);
    EXPECT_EQ(scanner.volumes[2].dataOffsetSectors, 4096);
    EXPECT_EQ(scanner.volumes[3].shift, 6);
}

TEST(ExFATScanner, OnlySignedSectorsAreBootSectors) {
    ExFATScanner scanner;
    Bytes unsigned_ = fat32Boot();
    unsigned_[511] = 0;
    feed(scanner, unsigned_, 1);
    Bytes noJump = fat32Boot();
    noJump[0] = 0x00;
    feed(scanner, noJump, 2);
    feed(scanner, fat32Boot(), 3);
    ASSERT_EQ(scanner.volumes.size(), 1u);
    EXPECT_EQ(scanner.volumes[0].bootSector, 3);
}

// A sector with the jump and the 55 AA signature but invalid parameters (bytes per sector 3,000
// here) is no volume, whatever its entry slots hold.
TEST(ExFATScanner, SignedSectorsWithInvalidParametersAreNoVolume) {
    Bytes sector = fat32Boot(3000);
    const Bytes set = photoEntrySet();
    std::copy(set.begin(), set.end(), sector.begin() + 32);
    ExFATScanner scanner;
    feed(scanner, sector, 10);
    EXPECT_TRUE(scanner.volumes.empty());
    EXPECT_TRUE(scanner.files.empty());
    feed(scanner, fat32Boot(), 11);
    ASSERT_EQ(scanner.volumes.size(), 1u);
    EXPECT_EQ(scanner.volumes[0].bootSector, 11);
}

TEST(ExFATScanner, ReadsALiveEntrySet) {
    const ExFATScanner scanner = scanned(sectorsOf({photoEntrySet()}, 3));
    ASSERT_EQ(scanner.files.size(), 1u);
    EXPECT_TRUE(scanner.directories.empty());
    const ExFATFile& f = scanner.files[0];
    EXPECT_EQ(f.sector, 700);
    EXPECT_EQ(f.name, "PHOTO.JPG");
    EXPECT_EQ(f.cluster, 5u);
    EXPECT_EQ(f.size, 3'000'000);
    EXPECT_EQ(f.modified, at(2021, 7, 15, 10, 20, 30, 120));
    EXPECT_FALSE(f.deleted);
    EXPECT_TRUE(f.contiguous);
}

// Deleting a file clears the in-use bit of every entry of its set and leaves the checksum as it was.
TEST(ExFATScanner, ReadsADeletedEntrySetByItsLiveChecksum) {
    EntrySet set;
    set.deleted = true;
    set.streamFlags = 0x01;  // with a FAT chain
    const ExFATScanner scanner = scanned(sectorsOf({set.build()}));
    ASSERT_EQ(scanner.files.size(), 1u);
    EXPECT_TRUE(scanner.files[0].deleted);
    EXPECT_FALSE(scanner.files[0].contiguous);
    EXPECT_EQ(scanner.files[0].name, "PHOTO.JPG");
}

TEST(ExFATScanner, KeepsSetsInTheirOrderAndSectors) {
    EntrySet second;
    second.name = u"CLIP.MP4";
    second.cluster = 900;
    EntrySet folder;
    folder.name = u"DCIM";
    folder.attributes = 0x10;
    folder.size = 32768;
    // 3 + 3 + 3 entries from slot 10: the second set ends sector 700, the folder opens 701.
    const ExFATScanner scanner =
        scanned(sectorsOf({photoEntrySet(), second.build(), folder.build(), photoEntrySet()}, 10));
    ASSERT_EQ(scanner.files.size(), 3u);
    EXPECT_EQ(scanner.files[0].name, "PHOTO.JPG");
    EXPECT_EQ(scanner.files[1].name, "CLIP.MP4");
    EXPECT_EQ(scanner.files[1].cluster, 900u);
    EXPECT_EQ(scanner.files[2].sector, 701);
    ASSERT_EQ(scanner.directories.size(), 1u);
    EXPECT_EQ(scanner.directories[0].name, "DCIM");
    EXPECT_EQ(scanner.directories[0].sector, 701);
}

// A set that starts in the last slot of a sector finishes in the next one, but only when the next
// sector fed is the one that follows on the media.
TEST(ExFATScanner, SetsCrossIntoTheFollowingSectorOnly) {
    const std::vector<Bytes> sectors = sectorsOf({photoEntrySet()}, 15);
    ASSERT_EQ(sectors.size(), 2u);

    const ExFATScanner following = scanned(sectors, 4000);
    ASSERT_EQ(following.files.size(), 1u);
    EXPECT_EQ(following.files[0].sector, 4000);
    EXPECT_EQ(following.files[0].name, "PHOTO.JPG");

    ExFATScanner gap;
    feed(gap, sectors[0], 4000);
    feed(gap, sectors[1], 4002);  // 4001 was claimed by a carver
    EXPECT_TRUE(gap.files.empty());

    // A boot sector in between is not read as entries, and the set does not survive it.
    ExFATScanner bootBetween;
    feed(bootBetween, sectors[0], 4000);
    feed(bootBetween, exfatBoot(), 4001);
    feed(bootBetween, sectors[1], 4002);
    EXPECT_TRUE(bootBetween.files.empty());
    EXPECT_EQ(bootBetween.volumes.size(), 1u);
}

// A set that the next sector fed does not continue is kept as cut, whether that sector lies
// elsewhere or follows without its entries, and so is the set the last sector fed ended inside:
// a folder's next cluster need not follow its last one on the media.
TEST(ExFATScanner, KeepsSetsTheNextSectorFedDoesNotContinue) {
    const std::vector<Bytes> sectors = sectorsOf({photoEntrySet()}, 15);
    ASSERT_EQ(sectors.size(), 2u);
    const Bytes empty(512, 0);
    for (const std::int64_t nextFed : {4001, 4009}) {
        SCOPED_TRACE(nextFed);
        ExFATScanner scanner;
        feed(scanner, sectors[0], 4000);
        feed(scanner, empty, nextFed);
        EXPECT_TRUE(scanner.files.empty());
        ASSERT_EQ(scanner.cutSets.size(), 1u);
        const ExFATCutSet& cut = scanner.cutSets[0];
        EXPECT_EQ(cut.sector, 4000);
        EXPECT_EQ(cut.lastSector, 4000);
        EXPECT_EQ(cut.need, 3);
        EXPECT_EQ(cut.entries, Bytes(sectors[0].begin() + 15 * 32, sectors[0].end()));
        EXPECT_EQ(scanner.unfinishedSets().size(), 1u);
    }

    ExFATScanner lastFed;
    feed(lastFed, sectors[0], 4000);
    EXPECT_TRUE(lastFed.cutSets.empty());
    ASSERT_EQ(lastFed.unfinishedSets().size(), 1u);
    EXPECT_EQ(lastFed.unfinishedSets()[0].lastSector, 4000);

    // A set that went on as it should leaves nothing unfinished.
    EXPECT_TRUE(scanned(sectors, 4000).unfinishedSets().empty());
}

// A cut set finishes with the entries that open another sector only under every check a whole set
// passes.
TEST(ExFATScanner, FinishesCutSetsWithTheEntriesThatContinueThem) {
    EntrySet folder;
    folder.name = u"100CANON";
    folder.attributes = 0x10;
    folder.size = 0;
    for (const bool directory : {false, true}) {
        SCOPED_TRACE(directory);
        const std::vector<Bytes> sectors = sectorsOf({directory ? folder.build() : photoEntrySet()}, 15);
        ExFATScanner scanner;
        feed(scanner, sectors[0], 4000);
        const std::vector<ExFATCutSet> cuts = scanner.unfinishedSets();
        ASSERT_EQ(cuts.size(), 1u);
        const auto set = finishCutSet(cuts[0], sectors[1]);
        ASSERT_TRUE(set.has_value());
        EXPECT_EQ(set->directory, directory);
        EXPECT_EQ(set->file.sector, 4000);
        EXPECT_EQ(set->file.name, directory ? "100CANON" : "PHOTO.JPG");
        EXPECT_EQ(set->file.cluster, 5u);
    }

    const std::vector<Bytes> sectors = sectorsOf({photoEntrySet()}, 15);
    ExFATScanner scanner;
    feed(scanner, sectors[0], 4000);
    const ExFATCutSet cut = scanner.unfinishedSets().at(0);
    struct Case {
        const char* what;
        std::size_t at;
        std::uint8_t value;
    };
    for (const Case& c : {Case{"deleted stream entry", 0, 0x40}, Case{"name entry first", 0, 0xC1},
                          Case{"name changed: checksum", 40, 'X'}, Case{"no name entry", 32, 0x00}}) {
        SCOPED_TRACE(c.what);
        Bytes next = sectors[1];
        next[c.at] = c.value;
        EXPECT_FALSE(finishCutSet(cut, next).has_value());
    }
    EXPECT_FALSE(finishCutSet(cut, Bytes(512, 0)).has_value());
    EXPECT_FALSE(finishCutSet(cut, Bytes(40, 0xC0)).has_value());  // the media's end cuts the sector short
}

// An entry that does not continue the pending set ends it and is read on its own.
TEST(ExFATScanner, AnEntryOutOfPlaceEndsTheSet) {
    Bytes set = photoEntrySet();
    const Bytes live = set;

    // Live file entry, deleted stream entry: dropped, and the deleted stream entry starts nothing.
    set[32] = 0x40;
    set[64] = 0x41;
    EXPECT_TRUE(scanned(sectorsOf({set})).files.empty());

    // A deleted file entry followed by live entries.
    Bytes deletedHead = live;
    deletedHead[0] = 0x05;
    EXPECT_TRUE(scanned(sectorsOf({deletedHead})).files.empty());

    // A name entry where the stream entry belongs, or a second stream entry where a name belongs.
    const Bytes head(live.begin(), live.begin() + 32), stream(live.begin() + 32, live.begin() + 64),
        name(live.begin() + 64, live.end());
    for (const Bytes& shuffled : {head + name + stream, head + stream + stream}) {
        EXPECT_TRUE(scanned(sectorsOf({shuffled})).files.empty());
    }

    // A new file entry in the middle of a set starts a set of its own.
    const ExFATScanner restarted = scanned(sectorsOf({head, live}));
    ASSERT_EQ(restarted.files.size(), 1u);
    EXPECT_EQ(restarted.files[0].name, "PHOTO.JPG");
}

TEST(ExFATScanner, DropsSetsThatCannotBeRight) {
    struct Case {
        const char* what;
        void (*spoil)(EntrySet&);
    };
    const Case cases[] = {
        {"checksum", [](EntrySet& s) { s.checksumOK = false; }},
        {"name length 0", [](EntrySet& s) { s.nameLength = 0; }},
        {"20 characters in one name entry",
         [](EntrySet& s) { s.name = u"IMG_20210715_102030.J", s.name.pop_back(), s.nameEntries = 1; }},
        {"cluster 1", [](EntrySet& s) { s.cluster = 1; }},
        {"cluster 0", [](EntrySet& s) { s.cluster = 0; }},
        {"empty file", [](EntrySet& s) { s.size = 0; }},
        {"2^44 bytes", [](EntrySet& s) { s.size = std::uint64_t{1} << 44; }},
        {"control character", [](EntrySet& s) { s.name = u"PHOTO\tA.JPG"; }},
        {"NUL inside the length", [](EntrySet& s) { s.nameLength = 12; }},
        {"slash", [](EntrySet& s) { s.name = u"DCIM/PHOTO.JPG"; }},
        {"secondary count 1", [](EntrySet& s) { s.nameEntries = 0, s.nameLength = 0; }},
        {"secondary count 19", [](EntrySet& s) { s.name = std::u16string(255, u'a'), s.nameEntries = 18; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EntrySet set;
        c.spoil(set);
        // A good set right after shows that the scanner is not left in a bad state.
        const Bytes spoiled = set.build();
        const ExFATScanner scanner = scanned(sectorsOf({spoiled, photoEntrySet()}, 1));
        ASSERT_EQ(scanner.files.size(), 1u);
        EXPECT_EQ(scanner.files[0].sector, 700 + static_cast<std::int64_t>(32 + spoiled.size()) / 512);
        EXPECT_EQ(scanner.files[0].name, "PHOTO.JPG");
        EXPECT_TRUE(scanner.directories.empty());
    }
    EntrySet almostTooLarge;
    almostTooLarge.size = (std::uint64_t{1} << 44) - 1;
    const ExFATScanner scanner = scanned(sectorsOf({almostTooLarge.build()}));
    ASSERT_EQ(scanner.files.size(), 1u);
    EXPECT_EQ(scanner.files[0].size, (std::int64_t{1} << 44) - 1);
}

TEST(ExFATScanner, EmptyDataOnlyForDirectories) {
    EntrySet emptyFolder;
    emptyFolder.name = u"Nuova cartella";
    emptyFolder.attributes = 0x10;
    emptyFolder.size = 0;
    EntrySet emptyFile;
    emptyFile.size = 0;
    const ExFATScanner scanner = scanned(sectorsOf({emptyFile.build(), emptyFolder.build()}));
    EXPECT_TRUE(scanner.files.empty());
    ASSERT_EQ(scanner.directories.size(), 1u);
    EXPECT_EQ(scanner.directories[0].name, "Nuova cartella");
    EXPECT_EQ(scanner.directories[0].size, 0);
}

// Names are read from as many name entries as their length needs, and decoded from UTF-16 with
// invalid code units replaced.
TEST(ExFATScanner, ReadsNamesOfAnyLengthAndScript) {
    const std::u16string longName = std::u16string(251, u'x') + u".jpg";  // the longest exFAT allows
    struct Case {
        std::u16string name;
        int nameEntries;
        std::string expected;
    };
    const Case cases[] = {
        {u"IMG_20210715_1020.JPG", 2, "IMG_20210715_1020.JPG"},  // 21 characters: 2 name entries
        {u"123456789012345", 1, "123456789012345"},              // exactly one full entry
        {longName, 17, std::string(251, 'x') + ".jpg"},
        {u"Été à Zürich.jpg", 2, "Été à Zürich.jpg"},
        {u"写真.jpg", 1, "写真.jpg"},
        {u"\U0001F600.png", 1, "\U0001F600.png"},                                 // a surrogate pair
        {std::u16string(u"a") + char16_t(0xD800) + u"b.jpg", 1, "a\uFFFDb.jpg"},  // a lone surrogate
        {u"spazio finale ", 1, "spazio finale "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EntrySet set;
        set.name = c.name;
        ASSERT_EQ(static_cast<int>((c.name.size() + 14) / 15), c.nameEntries);
        const ExFATScanner scanner = scanned(sectorsOf({set.build()}, 5));
        ASSERT_EQ(scanner.files.size(), 1u);
        EXPECT_EQ(scanner.files[0].name, c.expected);
    }
    // More name entries than the length needs: the units after the length are not read.
    EntrySet padded;
    padded.nameEntries = 3;
    const ExFATScanner scanner = scanned(sectorsOf({padded.build()}));
    ASSERT_EQ(scanner.files.size(), 1u);
    EXPECT_EQ(scanner.files[0].name, "PHOTO.JPG");
}

TEST(ExFATScanner, RecordsEachAllocationBitmapOnce) {
    const std::vector<Bytes> rootDirectory =
        sectorsOf({bitmapEntry(2, 3815), bitmapEntry(3, 3815, 1), photoEntrySet()});
    ExFATScanner scanner = scanned(rootDirectory, 100);
    // A second copy of the root directory further on repeats both bitmaps.
    feed(scanner, rootDirectory[0], 5000);
    ASSERT_EQ(scanner.bitmaps.size(), 2u);
    EXPECT_EQ(scanner.bitmaps[0], (ExFATBitmap{2, 3815}));
    EXPECT_EQ(scanner.bitmaps[1], (ExFATBitmap{3, 3815}));
    EXPECT_EQ(scanner.files.size(), 2u);  // the files are not deduplicated

    struct Case {
        const char* what;
        Bytes entry;
    };
    Bytes reserved = bitmapEntry(2, 100);
    reserved[18] = 1;
    Bytes lastReserved = bitmapEntry(2, 100);
    lastReserved[19] = 0xAB;  // byte 19 is not examined
    const Case rejected[] = {
        {"flags 2", bitmapEntry(2, 100, 2)},
        {"reserved byte", reserved},
        {"cluster 1", bitmapEntry(1, 100)},
        {"length 0", bitmapEntry(2, 0)},
        {"length 2^29", bitmapEntry(2, std::uint64_t{1} << 29)},
        {"deleted",
         [] {
             Bytes e = bitmapEntry(2, 100);
             e[0] = 0x01;
             return e;
         }()},
    };
    for (const Case& c : rejected) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(scanned(sectorsOf({c.entry})).bitmaps.empty());
    }
    const ExFATScanner accepted = scanned(sectorsOf({lastReserved, bitmapEntry(9, (std::uint64_t{1} << 29) - 1)}));
    ASSERT_EQ(accepted.bitmaps.size(), 2u);
    EXPECT_EQ(accepted.bitmaps[1], (ExFATBitmap{9, (std::int64_t{1} << 29) - 1}));
}

TEST(ExFATTimestamp, ReadsTheStampInTheZoneItNames) {
    const std::uint32_t stamp = EntrySet::dosStamp(2021, 7, 15, 10, 20, 30);
    struct Case {
        std::uint8_t utc;
        int offsetMinutes;
    };
    const Case cases[] = {
        {0x84, 60},    // +4 quarter hours: UTC+01:00
        {0x80, 0},     // UTC
        {0xBF, 945},   // +63 quarter hours, the largest
        {0xF0, -240},  // -16 quarter hours: UTC-04:00
        {0xDE, -510},  // -34: UTC-08:30
        {0xC0, -960},  // -64, the smallest
    };
    ScopedTimeZone zone("XYZ-3");  // local time would say UTC+03:00: none of the cases may use it
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.utc));
        EXPECT_EQ(exfatTimestamp(stamp, c.utc), at(2021, 7, 15, 10, 20, 30, c.offsetMinutes));
    }
}

// Without a valid offset the stamp is local time, as FAT's are.
TEST(ExFATTimestamp, ReadsTheStampAsLocalTimeWithoutAnOffset) {
    const std::uint32_t stamp = EntrySet::dosStamp(2021, 7, 15, 10, 20, 30);
    {
        ScopedTimeZone zone("XYZ-3");
        EXPECT_EQ(exfatTimestamp(stamp, 0x00), at(2021, 7, 15, 10, 20, 30, 180));
        EXPECT_EQ(exfatTimestamp(stamp, 0x04), at(2021, 7, 15, 10, 20, 30, 180));  // bit 7 clear: not used
    }
    ScopedTimeZone zone("UTC0");
    EXPECT_EQ(exfatTimestamp(stamp, 0x00), at(2021, 7, 15, 10, 20, 30, 0));
}

// The stamp counts 2-second steps; the 10 ms field adds 0 to 1.99 s (an odd second, and hundredths).
TEST(ExFATTimestamp, TheTenMillisecondFieldAddsUpToTwoSeconds) {
    ScopedTimeZone zone("XYZ-3");
    const std::uint32_t stamp = EntrySet::dosStamp(2021, 7, 15, 10, 20, 30);
    const Date even = at(2021, 7, 15, 10, 20, 30, 0);
    EXPECT_EQ(exfatTimestamp(stamp, 0x80, 0), even);
    EXPECT_EQ(exfatTimestamp(stamp, 0x80, 100), even + std::chrono::seconds(1));
    EXPECT_EQ(exfatTimestamp(stamp, 0x80, 199), even + std::chrono::milliseconds(1990));
    EXPECT_EQ(exfatTimestamp(stamp, 0x00, 125), at(2021, 7, 15, 10, 20, 30, 180) + std::chrono::milliseconds(1250));
    EXPECT_EQ(exfatTimestamp(stamp, 0x80, 200), even);  // out of range: left out
}

TEST(ExFATTimestamp, RejectsZeroAndFieldsOutOfRange) {
    ScopedTimeZone zone("UTC0");
    EXPECT_EQ(exfatTimestamp(0, 0x80), std::nullopt);
    EXPECT_EQ(exfatTimestamp(0, 0x00), std::nullopt);
    const std::uint32_t bad[] = {
        EntrySet::dosStamp(2021, 0, 15, 10, 20, 30), EntrySet::dosStamp(2021, 13, 15, 10, 20, 30),
        EntrySet::dosStamp(2021, 7, 0, 10, 20, 30),  EntrySet::dosStamp(2021, 7, 15, 24, 20, 30),
        EntrySet::dosStamp(2021, 7, 15, 10, 60, 30),
    };
    for (const std::uint32_t stamp : bad) {
        SCOPED_TRACE(stamp);
        EXPECT_EQ(exfatTimestamp(stamp, 0x80), std::nullopt);
        EXPECT_EQ(exfatTimestamp(stamp, 0x00), std::nullopt);
    }
    // The oldest and the newest stamps, and the largest second field (31 × 2 = 62 s).
    EXPECT_EQ(exfatTimestamp(EntrySet::dosStamp(1980, 1, 1, 0, 0, 0), 0x80), at(1980, 1, 1, 0, 0, 0, 0));
    EXPECT_EQ(exfatTimestamp(EntrySet::dosStamp(2107, 12, 31, 23, 59, 58), 0x80), at(2107, 12, 31, 23, 59, 58, 0));
    EXPECT_EQ(exfatTimestamp(EntrySet::dosStamp(2021, 7, 15, 10, 20, 62), 0x80), at(2021, 7, 15, 10, 21, 2, 0));
}

// A file whose date cannot be read is still a file.
TEST(ExFATScanner, KeepsFilesWithoutADate) {
    EntrySet undated;
    undated.timestamp = EntrySet::dosStamp(2021, 14, 15, 10, 20, 30);
    EntrySet zero;
    zero.timestamp = 0;
    const ExFATScanner scanner = scanned(sectorsOf({undated.build(), zero.build()}));
    ASSERT_EQ(scanner.files.size(), 2u);
    EXPECT_EQ(scanner.files[0].modified, std::nullopt);
    EXPECT_EQ(scanner.files[1].modified, std::nullopt);
}

}  // namespace
}  // namespace tessora
