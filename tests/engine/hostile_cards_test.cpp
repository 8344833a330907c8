// Whole scans of FAT32 cards crafted to make the metadata passes work without end: chains that loop
// through the whole volume under thousands of entries, entries whose files would cover the card many
// times over. The scan's reads are counted: a pass that walked a chain once per entry would read the
// FAT thousands of times.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/byte_ranges.h"
#include "core/cancel_flag.h"
#include "core/l10n.h"
#include "engine/recovery_engine.h"
#include "support/byte_builder.h"
#include "support/fat_entries.h"
#include "support/memory_media.h"

namespace tessora {
namespace {

using testing::ByteBuilder;
using Bytes = std::vector<std::uint8_t>;

// A FAT32 volume of 512-byte clusters at the start of the media: its boot sector, one FAT copy, the
// data area. The FAT is written by the test.
struct Card {
    static constexpr std::int64_t kReserved = 32;
    std::int64_t clusters = 0;
    std::int64_t fatSectors = 0;

    explicit Card(std::int64_t clusterCount)
        : clusters(clusterCount), fatSectors(((clusterCount + 2) * 4 + 511) / 512) {}

    std::int64_t dataStart() const { return kReserved + fatSectors; }
    std::int64_t size() const { return (dataStart() + clusters) * 512; }
    std::int64_t clusterOffset(std::int64_t cluster) const { return (dataStart() + cluster - 2) * 512; }

    Bytes bootSector() const {
        ByteBuilder b;
        b.bytes({0xEB, 0x58, 0x90}).text("MSDOS5.0");                // 0: jump, OEM name
        b.le16(512).u8(1).le16(kReserved).u8(1);                     // 11: sector, cluster, reserved, FATs
        b.le16(0).le16(0).u8(0xF8).le16(0);                          // 17: root entries, sectors, media, FAT16
        b.le16(63).le16(255).le32(0);                                // 24: geometry, hidden sectors
        b.le32(static_cast<std::uint32_t>(dataStart() + clusters));  // 32: total sectors
        b.le32(static_cast<std::uint32_t>(fatSectors));              // 36: sectors per FAT
        b.le16(0).le16(0).le32(2).le16(1).le16(6);                   // 40: flags, version, root, FSInfo, backup
        b.fill(12, 0).u8(0x80).u8(0).u8(0x29).le32(0x12345678);      // 52: reserved, drive, signature, serial
        b.text("NO NAME    ").text("FAT32   ");                      // 71: label, file system
        b.fill(510 - b.size(), 0).bytes({0x55, 0xAA});
        return b.build();
    }
};

// A directory sector of 16 short entries named NOTEnnnn.TXT, from entry `first` on.
Bytes entrySector(int first, const std::vector<std::uint32_t>& clusters, const std::vector<std::uint32_t>& sizes,
                  bool deleted) {
    std::vector<Bytes> entries;
    for (int i = 0; i < 16; ++i) {
        testing::fat::Short entry;
        char name[12];
        std::snprintf(name, sizeof name, "NOTE%04dTXT", first + i);
        entry.name = name;
        if (deleted) entry.name[0] = static_cast<char>(0xE5);
        entry.cluster = clusters[static_cast<std::size_t>(first + i)];
        entry.size = sizes[static_cast<std::size_t>(first + i)];
        entries.push_back(entry.build());
    }
    return testing::fat::sectorOf(entries);
}

struct CountedScan {
    std::vector<CarvedFile> files;
    std::int64_t bytesRead = 0;
    std::vector<std::string> log;
};

CountedScan scanCounted(testing::MemoryFile& media) {
    CountedScan scan;
    auto reader = media.reader();
    reader->setPositionalRead([&scan](int fd, void* buffer, std::size_t count, std::int64_t offset) {
        const ssize_t got = ::pread(fd, buffer, count, offset);
        if (got > 0) scan.bytesRead += got;
        return got;
    });
    RecoveryEngine engine(reader, [&scan](const std::string& line) { scan.log.push_back(line); });
    scan.files = engine.scan(nullptr, CancelFlag());
    return scan;
}

// 2,048 live entries, each of text and each claiming nearly the whole volume, at clusters of one chain
// that runs through all 1.1 million clusters and back to its start. Its 4.3 MiB FAT is more than the
// scan keeps of it: walked once per entry (as far as the entry's size asks, a million clusters), it
// would be read 2,048 times, and walked for each entry to the 8 million clusters a file may have, for
// hours. The scan reads the media once and the FAT once more; the first note keeps the clusters the
// others claim too.
TEST(HostileCards, AChainThatLoopsUnderThousandsOfEntriesIsFollowedOnce) {
    L10n::overrideLanguage(false);
    const Card card(1'100'000);
    testing::MemoryFile media(card.size());
    media.write(0, card.bootSector());
    ByteBuilder fat;
    fat.le32(0x0FFFFFF8).le32(0x0FFFFFFF).le32(0x0FFFFFFF);  // clusters 0 and 1, the root directory at 2
    for (std::int64_t c = 3; c < card.clusters + 2; ++c)
        fat.le32(static_cast<std::uint32_t>(c + 1 < card.clusters + 2 ? c + 1 : 3));
    media.write(Card::kReserved * 512, fat.build());

    constexpr int kEntries = 2048;
    std::vector<std::uint32_t> clusters;
    std::vector<std::uint32_t> sizes;
    for (int i = 0; i < kEntries; ++i) {
        clusters.push_back(static_cast<std::uint32_t>(3 + i * 523));
        sizes.push_back(static_cast<std::uint32_t>((card.clusters - 2000) * 512));
    }
    const std::string note(512, 'n');
    for (int i = 0; i < kEntries; ++i)
        media.write(card.clusterOffset(clusters[static_cast<std::size_t>(i)]), Bytes(note.begin(), note.end()));
    // The directory sectors lie past the notes' first clusters, inside the chain's clusters.
    for (int s = 0; s < kEntries / 16; ++s)
        media.write(card.clusterOffset(1'090'000 + s), entrySector(s * 16, clusters, sizes, false));

    const CountedScan scan = scanCounted(media);
    EXPECT_LE(scan.bytesRead, 2 * card.size());
    std::int64_t listed = 0;
    for (const CarvedFile& file : scan.files) listed += file.size;
    EXPECT_LE(listed, card.size());
    ASSERT_FALSE(scan.files.empty());
    EXPECT_EQ(scan.files.front().originalName, "NOTE0000.TXT");
}

// Live and deleted entries from every part of the volume, of every size up to the volume's, some of
// whose chains run into each other: what the scan lists from them never holds a byte twice, nor more
// than the card.
TEST(HostileCards, EntriesPointingEverywhereListNoMoreThanTheCard) {
    L10n::overrideLanguage(false);
    const Card card(120'000);
    testing::MemoryFile media(card.size());
    media.write(0, card.bootSector());
    // Chains of 100 clusters each from cluster 3 on; every fifth one then leads into the next chain's
    // middle, and the last ones are free.
    ByteBuilder fat;
    fat.le32(0x0FFFFFF8).le32(0x0FFFFFFF).le32(0x0FFFFFFF);
    for (std::int64_t c = 3; c < card.clusters + 2; ++c) {
        std::uint32_t value = static_cast<std::uint32_t>(c + 1);
        const std::int64_t chain = (c - 3) / 100;
        if ((c - 3) % 100 == 99) value = chain % 5 == 4 ? static_cast<std::uint32_t>(c + 51) : 0x0FFFFFFF;
        if (c >= 100'003) value = 0;
        fat.le32(value);
    }
    media.write(Card::kReserved * 512, fat.build());
    const Bytes text(4096, 't');
    for (std::int64_t c = 3; c < 118'000; c += 8) media.write(card.clusterOffset(c), text);

    constexpr int kEntries = 1024;
    std::vector<std::uint32_t> clusters;
    std::vector<std::uint32_t> sizes;
    for (int i = 0; i < kEntries; ++i) {
        clusters.push_back(static_cast<std::uint32_t>(3 + (i * 7919) % 117'000));
        sizes.push_back(static_cast<std::uint32_t>(((i * 104'729) % (card.clusters - 10) + 1) * 512));
    }
    for (int s = 0; s < kEntries / 16; ++s)
        media.write(card.clusterOffset(119'000 + s), entrySector(s * 16, clusters, sizes, s % 2 == 1));

    const CountedScan scan = scanCounted(media);
    ByteRanges held;
    std::int64_t listed = 0;
    for (const CarvedFile& file : scan.files) {
        for (const Extent& piece : file.pieces()) {
            EXPECT_EQ(held.overlap(piece.offset, piece.offset + piece.length), 0) << file.outputName;
            held.add(piece.offset, piece.offset + piece.length);
            listed += piece.length;
        }
    }
    EXPECT_GE(scan.files.size(), 2u);
    EXPECT_LE(listed, card.size());
    EXPECT_LE(scan.bytesRead, 4 * card.size());
}

}  // namespace
}  // namespace tessora
