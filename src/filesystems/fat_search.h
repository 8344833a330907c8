#pragma once

// A volume whose boot sector is gone still has its FAT: where the content says the clusters lie (the
// voted geometry), the FAT copies are found by their first entries and confirmed by the chains of the
// files that are known to be alive.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/block_reader.h"
#include "core/cancel_flag.h"
#include "filesystems/boot_sector.h"
#include "filesystems/exfat_scanner.h"
#include "filesystems/fat_directory.h"
#include "filesystems/fat_table.h"

namespace tessora {

/// What the search for a volume's FAT knows of the volume.
struct FATSearch {
    Geometry geometry;                        ///< where its clusters lie
    bool exfat = false;                       ///< an exFAT volume: 32-bit entries with exFAT's marks
    const std::vector<std::int64_t>& starts;  ///< sectors that begin like a FAT copy, ascending
    const std::vector<ExFATBitmap>& bitmaps;  ///< exFAT allocation bitmaps seen on the media
    const CancelFlag* cancel = nullptr;       ///< stops the search when set (RecoveryError::cancelled)
};

/// Live files that a FAT found here must agree with, at most.
inline constexpr std::size_t kMaxFATWitnesses = 64;
/// Places where a FAT may begin that are tried, at most: the nearest to the data area.
inline constexpr std::size_t kMaxFATCandidates = 64;

/// The volume description under which the FAT found before `search.geometry`'s data area holds the
/// intact chains of most of `witnesses` (indices into `entries` of live entries matched to files);
/// none when no place where a FAT may begin gives a single intact chain, or more fail than hold. The
/// hint places the FAT as a boot sector would (its `bootSector` is the first copy's sector, no real
/// boot sector); its `rootCluster` is 0.
std::optional<VolumeHint> findFAT(BlockReader& reader, FATCache& cache, const FATSearch& search,
                                  const std::vector<DirEntry>& entries, const std::vector<std::size_t>& witnesses);

}  // namespace tessora
