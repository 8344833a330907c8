#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "core/block_reader.h"
#include "core/records.h"
#include "filesystems/boot_sector.h"
#include "filesystems/exfat_scanner.h"
#include "filesystems/fat_directory.h"

namespace tessora {

/// FAT blocks read so far, which FAT copy is believed, and a window of the exFAT allocation bitmap;
/// emptied at the start of every metadata run.
struct FATCache {
    std::map<std::int64_t, std::vector<std::uint8_t>> fatBlocks;  ///< keyed by 64 KiB-aligned offset
    std::vector<bool> fatCopyTrusted;                             ///< empty, or one flag per copy
    std::int64_t bitmapCacheStart = -1;                           ///< media offset of bitmapCache; -1: none
    std::vector<std::uint8_t> bitmapCache;
    void clear() {
        fatBlocks.clear();
        fatCopyTrusted.clear();
        bitmapCacheStart = -1;
        bitmapCache.clear();
    }
};

/// The FAT entry at media byte `offset` (`width` 2 or 4 bytes; FAT32 values masked to 28 bits); none
/// when it cannot be read.
std::optional<std::uint32_t> readFATEntry(BlockReader& reader, FATCache& cache, std::int64_t offset, int width,
                                          bool exfat);

/// The FAT value of `cluster` after arbitrating between the volume's two FAT copies; none on failure.
std::optional<std::uint32_t> nextCluster(BlockReader& reader, FATCache& cache, std::uint32_t cluster,
                                         const VolumeHint& hint, const Geometry& geometry);

enum class ClusterState { free, allocated, undecided };

/// What the allocation readers need of one volume: the media, the caches of the run, the boot sector
/// behind the chosen geometry, and the exFAT allocation bitmaps seen on the media.
struct VolumeAllocation {
    BlockReader& reader;
    FATCache& cache;
    const VolumeHint& hint;
    const Geometry& geometry;
    const std::vector<ExFATBitmap>& bitmaps;
};

/// A file may span at most this many clusters.
inline constexpr std::int64_t kMaxFileClusters = 8'000'000;

/// Whether `cluster` is free or allocated: from the FAT, or on exFAT from the volume's allocation
/// bitmap; undecided when neither can tell.
ClusterState clusterState(const VolumeAllocation& volume, std::uint32_t cluster);

/// The pieces of a file of `size` bytes whose FAT chain starts at `first`; none unless the chain
/// holds exactly the clusters the size needs and then ends.
std::optional<std::vector<Extent>> chainExtents(const VolumeAllocation& volume, std::uint32_t first, std::int64_t size);

/// The best guess for a deleted file of `size` bytes at `first`: `first` and the free clusters after
/// it, as many as the size needs; none when `first` is not free or the clusters cannot be told.
std::optional<std::vector<Extent>> freeClusterExtents(const VolumeAllocation& volume, std::uint32_t first,
                                                      std::int64_t size);

/// A file's pieces and whether they come from its FAT chain (else from free clusters: a guess).
struct FragmentList {
    std::vector<Extent> extents;
    bool fromChain = false;
};

/// The pieces of the file that `entry` describes, starting at cluster `first`: the chain of a live
/// entry (or of an exFAT entry without the contiguous flag), free clusters for a deleted one whose
/// chain is gone. None for a contiguous exFAT entry.
std::optional<FragmentList> fragmentList(const VolumeAllocation& volume, const DirEntry& entry, std::uint32_t first);

}  // namespace tessora
