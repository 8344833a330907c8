#include "filesystems/exfat_scanner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/byte_builder.h"

namespace tessora {
namespace {

using testing::ByteBuilder;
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

// An exFAT file entry set for PHOTO.JPG (file, stream extension, one name entry) with its checksum.
Bytes photoEntrySet() {
    ByteBuilder b;
    b.u8(0x85).u8(2).le16(0).le16(0x20).fill(27, 0);  // file entry: type, count, checksum, attributes
    b.u8(0xC0).u8(0x03).u8(0).u8(9).fill(16, 0);      // stream: flags, name length 9
    b.le32(5).le32(3'000'000).le32(0);                // 20: cluster, 24: data length
    b.u8(0xC1).u8(0);
    for (char c : std::string("PHOTO.JPG")) b.le16(static_cast<std::uint16_t>(c));
    b.fill(12, 0);
    Bytes set = b.build();
    std::uint16_t sum = 0;
    for (std::size_t i = 0; i < set.size(); ++i)
        if (i != 2 && i != 3) sum = static_cast<std::uint16_t>(((sum >> 1) | (sum << 15)) + set[i]);
    set[2] = static_cast<std::uint8_t>(sum);
    set[3] = static_cast<std::uint8_t>(sum >> 8);
    return set;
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
    feed(scanner, fat32Boot(), 11);
    ASSERT_EQ(scanner.volumes.size(), 1u);
    EXPECT_EQ(scanner.volumes[0].bootSector, 11);
}

}  // namespace
}  // namespace tessora
