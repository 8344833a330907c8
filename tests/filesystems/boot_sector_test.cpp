/*
 * Tests for the boot-sector reader, which turns the first 512 bytes of a FAT or exFAT volume into
 * a VolumeHint or rejects them. Two builder structs hold valid default fields and serialise them
 * to bytes; a test changes the fields it cares about, builds the sector, passes it to the reader
 * and checks the hint or its absence. The positions and sizes in a hint are expected in units of
 * 512 bytes whatever the volume's own sector size, while cluster counts stay unscaled. The last
 * test covers the cheaper signature check on its own.
 */
#include "filesystems/boot_sector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/byte_builder.h"

namespace tessora {
namespace {

using testing::ByteBuilder;
using Bytes = std::vector<std::uint8_t>;

// A FAT boot sector. The defaults describe a FAT32 volume of 1,000,000 sectors of 512 bytes with
// 4 KiB clusters, 32 reserved sectors and two FATs of 1,000 sectors.
struct FatBoot {
    std::uint8_t jump = 0xEB;
    std::uint16_t bytesPerSector = 512;
    std::uint8_t sectorsPerCluster = 8;
    std::uint16_t reserved = 32;
    std::uint8_t fats = 2;
    std::uint16_t rootEntries = 0;
    // Zero here and in fatSize16 makes the reader take the 32-bit fields instead; a nonzero 16-bit
    // value wins over its 32-bit partner.
    std::uint16_t total16 = 0;
    std::uint8_t media = 0xF8;
    std::uint16_t fatSize16 = 0;
    std::uint32_t total32 = 1'000'000;
    std::uint32_t fatSize32 = 1000;
    std::uint32_t rootCluster = 2;
    std::uint8_t signature0 = 0x55;
    std::uint8_t signature1 = 0xAA;

    // Writes the fields in on-disk order, so each offset noted at the right depends on the widths
    // of everything before it. The result is 512 bytes even when bytesPerSector says 4096, because
    // the reader needs no more than that.
    Bytes build() const {
        ByteBuilder b;
        b.u8(jump).u8(0x58).u8(0x90);  // 0: jump over the parameter block, nop
        b.text("MSWIN4.1");            // 3: OEM name
        b.le16(bytesPerSector);        // 11
        b.u8(sectorsPerCluster);       // 13
        b.le16(reserved);              // 14
        b.u8(fats);                    // 16
        b.le16(rootEntries);           // 17
        b.le16(total16);               // 19
        b.u8(media);                   // 21
        b.le16(fatSize16);             // 22
        b.le16(63).le16(255);          // 24: sectors per track, heads
        b.le32(0);                     // 28: hidden sectors
        b.le32(total32);               // 32
        b.le32(fatSize32);             // 36: FAT32 sectors per FAT (FAT12/16: drive number, serial...)
        b.le16(0).le16(0);             // 40: flags, version
        b.le32(rootCluster);           // 44: FAT32 root directory cluster
        // The fill length comes from what is already written: 48 bytes so far, so 462 more, which
        // puts the signature at offsets 510 and 511.
        b.fill(510 - b.size(), 0xF4);  // boot code
        b.u8(signature0).u8(signature1);
        return b.build();
    }
};

// An exFAT boot sector. The defaults: 512-byte sectors, 32 KiB clusters, FAT at sector 128.
struct ExFatBoot {
    std::uint32_t fatOffset = 128;
    std::uint32_t fatLength = 1024;
    std::uint32_t heapOffset = 4096;
    std::uint32_t clusterCount = 100'000;
    std::uint32_t rootCluster = 5;
    // Both shifts are powers of two: 1 << 9 is 512 bytes per sector, and 1 << 6 is 64 sectors per
    // cluster.
    std::uint8_t bytesShift = 9;
    std::uint8_t clusterShift = 6;
    std::uint8_t fats = 1;

    Bytes build() const {
        ByteBuilder b;
        b.u8(0xEB).u8(0x76).u8(0x90);  // 0: jump, nop
        b.text("EXFAT   ");            // 3: file-system name
        // Covers offsets 11 to 63, so the next field lands on 64.
        b.fill(53, 0);                 // 11: where FAT keeps its parameter block: must be zero
        b.le32(0).le32(0);             // 64: partition offset
        // A 64-bit little-endian value written as two halves, low half first.
        b.le32(1'000'000).le32(0);     // 72: volume length
        b.le32(fatOffset);             // 80
        b.le32(fatLength);             // 84
        b.le32(heapOffset);            // 88
        b.le32(clusterCount);          // 92
        b.le32(rootCluster);           // 96
        b.le32(0x1234'5678);           // 100: serial number
        b.le16(0x0100);                // 104: revision 1.0
        b.le16(0);                     // 106: volume flags
        b.u8(bytesShift);              // 108
        b.u8(clusterShift);            // 109
        b.u8(fats);                    // 110
        b.u8(0x80);                    // 111: drive select
        b.u8(0);                       // 112: percent in use
        b.fill(510 - b.size(), 0xF4);  // reserved, boot code
        b.u8(0x55).u8(0xAA);
        return b.build();
    }
};

// Building the sector inside the call is fine: a temporary vector lives until the full expression
// ends, so the span stays valid while the reader runs.
std::optional<VolumeHint> read(const Bytes& sector, std::int64_t at = 2048) {
    return readBootSector(ByteSpan(sector), at);
}

TEST(ReadBootSector, Fat32) {
    const auto hint = read(FatBoot{}.build());
    ASSERT_TRUE(hint);
    VolumeHint expected;
    expected.bootSector = 2048;
    expected.exfat = false;
    // 8 sectors of 512 bytes make 4 KiB, which is 2^3 units of 512.
    expected.shift = 3;
    // The data area follows the reserved sectors and both FAT copies: 2032. A FAT32 root directory
    // lives in clusters, so it adds nothing here.
    expected.dataOffsetSectors = 32 + 2 * 1000;
    expected.fatOffsetSectors = 32;
    expected.fatEntryBytes = 4;
    expected.clusterCount = (1'000'000 - 2032) / 8;  // 124,746
    expected.rootSectors = 0;
    expected.rootCluster = 2;
    expected.fatSectors = 1000;
    expected.fatCopies = 2;
    expected.sectorBytes = 512;
    EXPECT_EQ(*hint, expected);
    EXPECT_EQ(hint->clusterCount, 124'746);
}

TEST(ReadBootSector, LargeSectorsCountInHalfKiBUnits) {
    FatBoot boot;
    boot.bytesPerSector = 4096;
    boot.sectorsPerCluster = 1;
    const auto hint = read(boot.build());
    ASSERT_TRUE(hint);
    EXPECT_EQ(hint->shift, 3);
    // One 4096-byte sector is eight 512-byte units, so data sector 2032 becomes 16256.
    EXPECT_EQ(hint->dataOffsetSectors, 2032 * 8);
    EXPECT_EQ(hint->fatOffsetSectors, 32 * 8);
    EXPECT_EQ(hint->fatSectors, 1000 * 8);
    EXPECT_EQ(hint->clusterCount, 1'000'000 - 2032);  // clusters are counted, not scaled
    EXPECT_EQ(hint->fatEntryBytes, 4);
    EXPECT_EQ(hint->sectorBytes, 4096);
}

TEST(ReadBootSector, Fat16RootAreaAndSixteenBitFields) {
    FatBoot boot;
    boot.bytesPerSector = 2048;
    boot.sectorsPerCluster = 4;
    boot.reserved = 4;
    boot.rootEntries = 512;  // 512 × 32 bytes = 8 sectors of 2048
    boot.fatSize16 = 16;
    boot.fatSize32 = 999;  // ignored: the 16-bit field is set
    boot.total16 = 60'000;
    boot.total32 = 7'777'777;        // ignored likewise
    boot.rootCluster = 0x2020'2020;  // FAT16 keeps other data here: not a root cluster
    // In volume sectors the data starts at 4 + 2 × 16 + 8 = 44. That leaves 59,956 sectors, or
    // 14,989 clusters of 4, a count in the FAT16 range.
    const auto hint = read(boot.build());
    ASSERT_TRUE(hint);
    EXPECT_EQ(hint->rootSectors, 8 * 4);
    EXPECT_EQ(hint->rootCluster, 0u);
    EXPECT_EQ(hint->fatOffsetSectors, 4 * 4);
    EXPECT_EQ(hint->fatSectors, 16 * 4);
    EXPECT_EQ(hint->dataOffsetSectors, (4 + 2 * 16 + 8) * 4);
    EXPECT_EQ(hint->clusterCount, (60'000 - 44) / 4);
    EXPECT_EQ(hint->fatEntryBytes, 2);
    // 4 sectors of 2048 bytes are 8 KiB, or 2^4 units of 512.
    EXPECT_EQ(hint->shift, 4);
}

TEST(ReadBootSector, RootAreaRoundsUpToWholeSectors) {
    FatBoot boot;
    boot.rootEntries = 17;  // 544 bytes: two sectors of 512
    boot.fatSize16 = 10;
    boot.total16 = 20'000;
    boot.sectorsPerCluster = 1;
    boot.fats = 1;
    boot.reserved = 1;
    const auto hint = read(boot.build());
    ASSERT_TRUE(hint);
    EXPECT_EQ(hint->rootSectors, 2);
    EXPECT_EQ(hint->dataOffsetSectors, 1 + 10 + 2);
}

// The entry width depends on the number of clusters, not on which size fields are filled in. The
// cases sit on both sides of each limit: 4085 is the first FAT16 count and 65525 the first FAT32
// count. Below 4085 the volume is still accepted, but the width is reported as 0.
TEST(ReadBootSector, FatWidthFollowsTheClusterCount) {
    struct Case {
        std::uint32_t clusters;
        int width;
    };
    for (const Case c : {Case{4084, 0}, Case{4085, 2}, Case{65524, 2}, Case{65525, 4}, Case{1, 0}}) {
        SCOPED_TRACE(c.clusters);
        FatBoot boot;
        boot.sectorsPerCluster = 1;
        boot.reserved = 1;
        boot.fats = 1;
        boot.fatSize32 = 1;
        // One reserved sector and a one-sector FAT put the data at sector 2, and one sector per
        // cluster makes the remaining sectors equal the cluster count.
        boot.total32 = 2 + c.clusters;  // data from sector 2
        const auto hint = read(boot.build());
        ASSERT_TRUE(hint);
        EXPECT_EQ(hint->clusterCount, c.clusters);
        EXPECT_EQ(hint->fatEntryBytes, c.width);
    }
    // A partial cluster at the end does not count.
    FatBoot boot;
    // The 7 spare sectors are one short of a cluster: 40,007 / 8 rounds down to 5000.
    boot.total32 = 2032 + 8 * 5000 + 7;
    EXPECT_EQ(read(boot.build())->clusterCount, 5000);
}

// The shift combines both sizes: log2 of bytes per sector, minus 9, plus log2 of sectors per
// cluster. For 4096 × 128 that is 12 - 9 + 7 = 10.
TEST(ReadBootSector, ClusterShift) {
    struct Case {
        std::uint16_t bytesPerSector;
        std::uint8_t sectorsPerCluster;
        int shift;
    };
    for (const Case c : {Case{512, 1, 0}, Case{512, 2, 1}, Case{512, 128, 7}, Case{1024, 1, 1}, Case{1024, 64, 7},
                         Case{2048, 2, 3}, Case{4096, 128, 10}}) {
        SCOPED_TRACE(::testing::PrintToString(c.bytesPerSector) + " x " +
                     ::testing::PrintToString(c.sectorsPerCluster));
        FatBoot boot;
        boot.bytesPerSector = c.bytesPerSector;
        boot.sectorsPerCluster = c.sectorsPerCluster;
        boot.total32 = 4'000'000;
        const auto hint = read(boot.build());
        ASSERT_TRUE(hint);
        EXPECT_EQ(hint->shift, c.shift);
    }
}

TEST(ReadBootSector, FatRejections) {
    struct Case {
        const char* what;
        void (*spoil)(FatBoot&);
    };
    // Each entry spoils one field of the default sector, whose data starts at sector 2032. With
    // the 16-bit fields at zero, clearing fatSize32 or total32 leaves no size at all, and a total
    // of 2032 + 7 gives 7 / 8 = 0 clusters.
    const Case cases[] = {
        {"no 55 at 510", [](FatBoot& b) { b.signature0 = 0x54; }},
        {"no AA at 511", [](FatBoot& b) { b.signature1 = 0xAB; }},
        {"jump EA", [](FatBoot& b) { b.jump = 0xEA; }},
        {"jump E8", [](FatBoot& b) { b.jump = 0xE8; }},
        {"jump 00", [](FatBoot& b) { b.jump = 0x00; }},
        {"3000 bytes per sector", [](FatBoot& b) { b.bytesPerSector = 3000; }},
        {"256 bytes per sector", [](FatBoot& b) { b.bytesPerSector = 256; }},
        {"8192 bytes per sector", [](FatBoot& b) { b.bytesPerSector = 8192; }},
        {"0 bytes per sector", [](FatBoot& b) { b.bytesPerSector = 0; }},
        {"0 sectors per cluster", [](FatBoot& b) { b.sectorsPerCluster = 0; }},
        {"3 sectors per cluster", [](FatBoot& b) { b.sectorsPerCluster = 3; }},
        {"96 sectors per cluster", [](FatBoot& b) { b.sectorsPerCluster = 96; }},
        {"no reserved sectors", [](FatBoot& b) { b.reserved = 0; }},
        {"no FATs", [](FatBoot& b) { b.fats = 0; }},
        {"3 FATs", [](FatBoot& b) { b.fats = 3; }},
        {"media EF", [](FatBoot& b) { b.media = 0xEF; }},
        {"media 00", [](FatBoot& b) { b.media = 0x00; }},
        {"no FAT size", [](FatBoot& b) { b.fatSize32 = 0; }},
        {"no total", [](FatBoot& b) { b.total32 = 0; }},
        {"total ends where data starts", [](FatBoot& b) { b.total32 = 2032; }},
        {"total ends before data", [](FatBoot& b) { b.total32 = 100; }},
        {"less than one cluster of data", [](FatBoot& b) { b.total32 = 2032 + 7; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FatBoot boot;
        // The unspoiled sector has to pass first, so that a later rejection can only come from the
        // spoiled field.
        ASSERT_TRUE(read(boot.build()));
        c.spoil(boot);
        EXPECT_FALSE(read(boot.build()));
    }
}

TEST(ReadBootSector, BothJumpInstructions) {
    for (std::uint8_t jump : {std::uint8_t{0xEB}, std::uint8_t{0xE9}}) {
        FatBoot boot;
        boot.jump = jump;
        // The cast prints the opcode as a number; a uint8_t would be streamed as a character.
        EXPECT_TRUE(read(boot.build())) << int(jump);
    }
    // One whole cluster of data is enough.
    FatBoot boot;
    // One sector more than the rejected 2032 + 7, which pins the limit from the accepted side.
    boot.total32 = 2032 + 8;
    EXPECT_EQ(read(boot.build())->clusterCount, 1);
}

TEST(ReadBootSector, ShortBuffersAreNoBootSectors) {
    const Bytes sector = FatBoot{}.build();
    // An otherwise valid sector that lacks only its last byte, the AA of the signature.
    EXPECT_FALSE(readBootSector(ByteSpan(sector).first(511), 0));
    EXPECT_FALSE(readBootSector(ByteSpan(), 0));
}

TEST(ReadBootSector, ExFat) {
    // An offset other than the helper's default shows that bootSector comes from the argument.
    const auto hint = read(ExFatBoot{}.build(), 77);
    ASSERT_TRUE(hint);
    VolumeHint expected;
    expected.bootSector = 77;
    expected.exfat = true;
    expected.shift = 6;
    expected.dataOffsetSectors = 4096;
    expected.fatOffsetSectors = 128;
    expected.fatEntryBytes = 4;
    expected.clusterCount = 100'000;
    expected.rootSectors = 0;
    expected.rootCluster = 5;
    expected.fatSectors = 1024;
    expected.fatCopies = 1;
    expected.sectorBytes = 512;
    EXPECT_EQ(*hint, expected);
}

TEST(ReadBootSector, ExFatLargeSectors) {
    ExFatBoot boot;
    boot.bytesShift = 12;
    boot.clusterShift = 13;  // 32 MiB clusters, the largest exFAT allows
    boot.fats = 2;
    const auto hint = read(boot.build());
    ASSERT_TRUE(hint);
    // The sector shift contributes 12 - 9 = 3, so cluster shift 13 gives 16. The same 3 scales the
    // sector offsets below.
    EXPECT_EQ(hint->shift, 3 + 13);
    EXPECT_EQ(hint->dataOffsetSectors, 4096 << 3);
    EXPECT_EQ(hint->fatOffsetSectors, 128 << 3);
    EXPECT_EQ(hint->fatSectors, 1024 << 3);
    EXPECT_EQ(hint->clusterCount, 100'000);
    EXPECT_EQ(hint->fatCopies, 2);
    EXPECT_EQ(hint->sectorBytes, 4096);
}

TEST(ReadBootSector, ExFatRejections) {
    struct Case {
        const char* what;
        void (*spoil)(ExFatBoot&);
    };
    // Sector shifts must lie in 9 to 12, and the two shifts may add up to at most 25: 12 + 14 and
    // 9 + 17 both give 26. The FAT must start before the cluster heap and no earlier than sector
    // 24, since the main and backup boot regions take 12 sectors each.
    const Case cases[] = {
        {"sector shift 8", [](ExFatBoot& b) { b.bytesShift = 8; }},
        {"sector shift 13", [](ExFatBoot& b) { b.bytesShift = 13; }},
        {"sector shift 12, cluster shift 14", [](ExFatBoot& b) { b.bytesShift = 12, b.clusterShift = 14; }},
        {"sector shift 9, cluster shift 17", [](ExFatBoot& b) { b.clusterShift = 17; }},
        {"no clusters", [](ExFatBoot& b) { b.clusterCount = 0; }},
        {"FAT at the heap", [](ExFatBoot& b) { b.fatOffset = b.heapOffset; }},
        {"FAT after the heap", [](ExFatBoot& b) { b.fatOffset = b.heapOffset + 1; }},
        {"FAT inside the boot region", [](ExFatBoot& b) { b.fatOffset = 23; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ExFatBoot boot;
        c.spoil(boot);
        EXPECT_FALSE(read(boot.build()));
    }
    // The limits themselves are accepted.
    ExFatBoot edge;
    // 9 + 16 = 25 is the largest allowed sum, 24 the first sector after the boot regions, and the
    // heap starts just one sector beyond the FAT's start.
    edge.clusterShift = 16;
    edge.fatOffset = 24;
    edge.heapOffset = 25;
    EXPECT_TRUE(read(edge.build()));
}

// The name decides which rules apply: an exFAT sector is not read as FAT (its FAT fields are zero),
// and a broken exFAT sector does not fall back to FAT rules even when its FAT fields would pass.
TEST(ReadBootSector, TheNameChoosesTheRules) {
    Bytes exfatWithFatFields = FatBoot{}.build();
    const std::string name = "EXFAT   ";
    // The name overwrites the 8-byte OEM field exactly. Under exFAT rules the sector then fails:
    // offsets 11 to 63 are not all zero, and the sector shift at 108 falls in the 0xF4 fill,
    // giving 244.
    std::copy(name.begin(), name.end(), exfatWithFatFields.begin() + 3);
    EXPECT_FALSE(read(exfatWithFatFields));

    Bytes fatNamedLikeExfat = FatBoot{}.build();
    // Shares only the first four letters with the exFAT name, so a match on a shorter prefix would
    // send this sector to the wrong rules. Padding to 8 characters keeps the parameter block at
    // offset 11.
    const std::string oem = "EXFA    ";
    std::copy(oem.begin(), oem.end(), fatNamedLikeExfat.begin() + 3);
    const auto hint = read(fatNamedLikeExfat);
    ASSERT_TRUE(hint);
    EXPECT_FALSE(hint->exfat);
}

TEST(HasBootSignature, JumpAndSignature) {
    // Every other byte stays zero throughout, so this check looks at neither the name nor the
    // parameter block.
    Bytes sector(512, 0);
    EXPECT_FALSE(hasBootSignature(sector));
    sector[510] = 0x55;
    sector[511] = 0xAA;
    // The signature alone is not enough while the first byte is still 0.
    EXPECT_FALSE(hasBootSignature(sector));
    sector[0] = 0xE9;
    EXPECT_TRUE(hasBootSignature(sector));
    sector[0] = 0xEB;
    EXPECT_TRUE(hasBootSignature(sector));
    // The same sector cut to 511 bytes is refused, as a full 512 are required.
    EXPECT_FALSE(hasBootSignature(ByteSpan(sector).first(511)));
}

}  // namespace
}  // namespace tessora
