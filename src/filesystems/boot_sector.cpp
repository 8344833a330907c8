/*
 * Turns one raw sector into a VolumeHint by checking the signature, choosing the exFAT or the FAT
 * reader by the file system name field, and rejecting parameters that cannot describe a volume.
 * Both readers work in the volume's own sectors and convert to 512-byte units while filling the
 * hint, with offsets relative to the boot sector. The functions keep no state between calls, and a
 * separate test recognises sectors that may begin a FAT copy.
 */
#include "filesystems/boot_sector.h"

#include <algorithm>
#include <cstring>

#include "filesystems/fat_layout.h"

namespace tessora {

namespace {

using namespace fat_layout;

bool isPowerOfTwo(std::uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// FAT12/16/32: the BIOS parameter block. Every count below is in the volume's own sectors until
// the final conversion to 512-byte units.
std::optional<VolumeHint> readFATBootSector(ByteSpan b, std::int64_t sectorNumber) {
    const std::uint32_t bytesPerSector = readLE16(b, kBytesPerSector);
    const std::uint32_t sectorsPerCluster = b[kSectorsPerCluster];
    const std::int64_t reserved = readLE16(b, kReservedSectors);
    const int fatCount = b[kFATCount];
    const std::int64_t rootEntries = readLE16(b, kRootEntries);
    const std::uint8_t media = b[kMediaDescriptor];
    // A zero 16-bit count means that the value is in the 32-bit field; the sector total below
    // follows the same rule.
    std::int64_t fatSectors = readLE16(b, kFATSectors16);
    if (fatSectors == 0) fatSectors = readLE32(b, kFATSectors32);
    std::int64_t total = readLE16(b, kTotalSectors16);
    if (total == 0) total = readLE32(b, kTotalSectors32);

    if (bytesPerSector != 512 && bytesPerSector != 1024 && bytesPerSector != 2048 && bytesPerSector != 4096)
        return std::nullopt;
    // Rejecting zero sectors per cluster here also protects the division that yields the cluster
    // count.
    if (!isPowerOfTwo(sectorsPerCluster) || reserved == 0 || (fatCount != 1 && fatCount != 2) || media < 0xF0 ||
        fatSectors == 0 || total == 0)
        return std::nullopt;

    // Rounded up to whole sectors: 512 entries take 16384 bytes, or 32 sectors of 512. With no
    // fixed root entries this is 0.
    const std::int64_t rootSectors = (rootEntries * 32 + bytesPerSector - 1) / bytesPerSector;
    const std::int64_t firstData = fatCount * fatSectors + reserved + rootSectors;
    if (total <= firstData || total - firstData < sectorsPerCluster) return std::nullopt;
    const std::int64_t clusters = (total - firstData) / sectorsPerCluster;
    const std::int64_t scale = bytesPerSector / kSectorSize;

    VolumeHint hint;
    hint.bootSector = sectorNumber;
    hint.exfat = false;
    // Both factors are powers of two, so the loop ends on an exact match: 8 sectors of 2048 bytes
    // give 8 * 4 = 32 units and shift 5.
    const std::int64_t clusterUnits = sectorsPerCluster * scale;
    while ((std::int64_t{1} << hint.shift) < clusterUnits) ++hint.shift;
    hint.dataOffsetSectors = firstData * scale;
    hint.fatOffsetSectors = reserved * scale;
    // The cluster count alone decides the FAT width: 4084 clusters are FAT12 (0), 4085 are FAT16
    // (2) and 65525 are FAT32 (4).
    hint.fatEntryBytes = clusters < 4085 ? 0 : clusters < 65525 ? 2 : 4;
    hint.clusterCount = clusters;
    hint.rootSectors = rootSectors * scale;
    hint.rootCluster = rootEntries == 0 ? readLE32(b, kRootCluster32) : 0;
    hint.fatSectors = fatSectors * scale;
    hint.fatCopies = fatCount;
    hint.sectorBytes = static_cast<int>(bytesPerSector);
    return hint;
}

// exFAT: sizes are powers of two given as shifts; offsets count volume sectors.
std::optional<VolumeHint> readExFATBootSector(ByteSpan b, std::int64_t sectorNumber) {
    const int bytesShift = b[kExFATBytesPerSectorShift];
    const int clusterShift = b[kExFATSectorsPerClusterShift];
    const std::int64_t fatOffsetVolumeSectors = readLE32(b, kExFATFATOffset);
    const std::int64_t fatLengthVolumeSectors = readLE32(b, kExFATFATLength);
    const std::int64_t heapOffsetVolumeSectors = readLE32(b, kExFATHeapOffset);
    const std::int64_t clusterCount = readLE32(b, kExFATClusterCount);
    const std::uint32_t rootCluster = readLE32(b, kExFATRootCluster);

    // Sectors run from 512 to 4096 bytes and a cluster holds at most 2^25 bytes (32 MiB), so
    // 512-byte sectors allow a cluster shift of up to 16.
    if (bytesShift < 9 || bytesShift > 12 || clusterShift > 25 - bytesShift) return std::nullopt;
    // The main and backup boot regions take 12 sectors each, so no FAT can start before sector 24.
    if (clusterCount == 0 || fatOffsetVolumeSectors >= heapOffsetVolumeSectors || fatOffsetVolumeSectors < 24)
        return std::nullopt;

    const int units = bytesShift - kSectorShift;  // log2 of the volume sector in 512-byte units
    VolumeHint hint;
    hint.bootSector = sectorNumber;
    hint.exfat = true;
    hint.shift = units + clusterShift;
    hint.dataOffsetSectors = heapOffsetVolumeSectors << units;
    hint.fatOffsetSectors = fatOffsetVolumeSectors << units;
    hint.fatEntryBytes = 4;
    hint.clusterCount = clusterCount;
    hint.rootSectors = 0;
    hint.rootCluster = rootCluster;
    hint.fatSectors = fatLengthVolumeSectors << units;
    hint.fatCopies = b[kExFATFATCount];
    hint.sectorBytes = 1 << bytesShift;
    return hint;
}

}  // namespace

bool hasBootSignature(ByteSpan sector) {
    // The size test must come first, as it guards the indexing. OR with 2 maps E9 to EB and leaves
    // EB unchanged, so one comparison accepts both jumps.
    return sector.size() >= kSectorBytes && sector[kSignature] == 0x55 && sector[kSignature + 1] == 0xAA &&
           (sector[kJump] | 2) == 0xEB;
}

bool looksLikeFATStart(ByteSpan sector) {
    if (sector.size() < kSectorBytes || sector[0] < 0xF0 || sector[1] != 0xFF || sector[2] != 0xFF) return false;
    // F8 followed only by FF bytes still passes through the second test; a first byte of FF needs
    // some other value after byte 2.
    return std::any_of(sector.begin() + 3, sector.begin() + kSectorBytes, [](std::uint8_t b) { return b != 0xFF; }) ||
           sector[0] != 0xFF;
}

std::optional<VolumeHint> readBootSector(ByteSpan sector, std::int64_t sectorNumber) {
    // The readers index fixed offsets without checking the length; this call guarantees them a
    // full sector.
    if (!hasBootSignature(sector)) return std::nullopt;
    // An exFAT sector that fails its checks gives no hint and is not tried as FAT.
    if (std::memcmp(sector.data() + kFileSystemName, "EXFAT", 5) == 0) return readExFATBootSector(sector, sectorNumber);
    return readFATBootSector(sector, sectorNumber);
}

}  // namespace tessora
