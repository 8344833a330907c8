#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "core/bytes.h"

namespace tessora {

/// What one FAT12/16/32 or exFAT boot sector says about its volume. Sector counts are in 512-byte
/// units, whatever the volume's own sector size.
struct VolumeHint {
    std::int64_t bootSector = 0;  ///< media sector at which the boot sector was seen
    bool exfat = false;
    int shift = 0;                       ///< cluster bytes = 512 << shift
    std::int64_t dataOffsetSectors = 0;  ///< first sector of cluster 2, relative to bootSector
    std::int64_t fatOffsetSectors = 0;   ///< first sector of the first FAT, relative to bootSector
    int fatEntryBytes = 0;               ///< 4 (FAT32, exFAT), 2 (FAT16) or 0 (FAT12: 1.5 bytes)
    std::int64_t clusterCount = 0;       ///< valid clusters are 2 .. clusterCount + 1
    std::int64_t rootSectors = 0;        ///< fixed root directory area (FAT12/16), else 0
    std::uint32_t rootCluster = 0;       ///< first cluster of the root directory (FAT32, exFAT), else 0
    std::int64_t fatSectors = 0;         ///< sectors of one FAT copy
    int fatCopies = 0;
    int sectorBytes = 512;  ///< the volume's own sector size: 512, 1024, 2048 or 4096
    friend bool operator==(const VolumeHint&, const VolumeHint&) = default;
};

/// Bits of one FAT entry: 32, 16 or 12; 0 when the hint gives no FAT to read.
inline int fatEntryBits(const VolumeHint& hint) {
    if (hint.fatEntryBytes == 4 || hint.fatEntryBytes == 2) return hint.fatEntryBytes * 8;
    return hint.fatEntryBytes == 0 && !hint.exfat && hint.fatSectors > 0 ? 12 : 0;
}

/// Where a volume's clusters lie on the media.
struct Geometry {
    int shift = 0;               ///< cluster bytes = 512 << shift
    std::int64_t dataStart = 0;  ///< absolute media sector of cluster 2
    friend bool operator==(const Geometry&, const Geometry&) = default;
};

struct GeometryHash {
    std::size_t operator()(const Geometry& g) const { return std::hash<std::int64_t>()(g.dataStart * 64 + g.shift); }
};

/// Boot sectors carry the signature 55 AA at byte 510 and a jump instruction (EB or E9) at byte 0.
bool hasBootSignature(ByteSpan sector);

/// Whether a sector begins like a FAT copy of any width: the media descriptor (F0..FF), then FF FF, the
/// marks of clusters 0 and 1. A sector of nothing but FF bytes (erased flash) does not.
bool looksLikeFATStart(ByteSpan sector);

/// The hint of a FAT or exFAT boot sector seen at media sector `sector`; none for anything else.
std::optional<VolumeHint> readBootSector(ByteSpan sector, std::int64_t sectorNumber);

/// Media sector of cluster `cluster` (>= 2) under `geometry`.
inline std::int64_t clusterSector(const Geometry& geometry, std::int64_t cluster) {
    return geometry.dataStart + ((cluster - 2) << geometry.shift);
}

}  // namespace tessora
