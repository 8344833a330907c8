#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "core/block_reader.h"
#include "core/byte_ranges.h"
#include "core/records.h"
#include "filesystems/boot_sector.h"
#include "filesystems/exfat_scanner.h"
#include "filesystems/fat_directory.h"

namespace tessora {

/// The volume a memo of the chain walks or of the free clusters belongs to.
struct VolumeKey {
    VolumeHint hint;
    Geometry geometry;
    friend bool operator==(const VolumeKey&, const VolumeKey&) = default;
};

/// What the chain walks of one volume found, so that every cluster's FAT entry is followed once per
/// metadata run however many directory entries lead into the same chain (a chain that loops, or
/// thousands of entries pointing into one long chain, cost one walk).
struct ChainMemo {
    /// Clusters `first` .. `first + count - 1` of one chain, each followed by the next; the last one's
    /// FAT value is `next`. `toEnd` counts the clusters from `first` to the chain's end mark, or is
    /// kBroken when the chain loops or leads out of the volume.
    struct Run {
        std::uint32_t count = 0;
        std::uint32_t next = 0;
        std::int64_t toEnd = 0;
    };
    static constexpr std::int64_t kBroken = -1;
    static constexpr std::int64_t kWalking = -2;  ///< in the walk under way: meeting it again is a loop
    std::map<std::uint32_t, Run> runs;            ///< by first cluster; no two overlap
    std::optional<VolumeKey> volume;
};

/// The clusters a free-cluster guess may take, read from the FAT or the exFAT bitmap in blocks as the
/// guesses reach them, each block once per metadata run, less the clusters handed to files since
/// (takeClusters).
struct FreeClusterMap {
    static constexpr std::int64_t kBlockClusters = 4096;
    struct Block {
        std::vector<std::uint64_t> free;       ///< one bit per cluster: free and not taken
        std::vector<std::uint64_t> undecided;  ///< one bit per cluster whose state cannot be read; empty: none
        std::int64_t freeCount = 0;
    };
    std::map<std::int64_t, Block> blocks;  ///< by block number: clusters from 2 + number * kBlockClusters
    ByteRanges taken;                      ///< clusters taken, applied to the blocks read later
    std::int64_t freeInBlocks = 0;         ///< the free clusters of the blocks read
    std::optional<VolumeKey> volume;
};

/// FAT blocks read so far, which FAT copy is believed, a window of the exFAT allocation bitmap, and
/// what the chain walks and free-cluster guesses learnt; emptied at the start of every metadata run.
struct FATCache {
    std::map<std::int64_t, std::vector<std::uint8_t>> fatBlocks;  ///< keyed by 64 KiB-aligned offset
    std::vector<bool> fatCopyTrusted;                             ///< empty, or one flag per copy
    std::int64_t bitmapCacheStart = -1;                           ///< media offset of bitmapCache; -1: none
    std::vector<std::uint8_t> bitmapCache;
    ChainMemo chains;
    FreeClusterMap freeClusters;
    void clear() {
        fatBlocks.clear();
        fatCopyTrusted.clear();
        bitmapCacheStart = -1;
        bitmapCache.clear();
        chains = {};
        freeClusters = {};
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
/// holds exactly the clusters the size needs and then ends. A chain is followed at most once per
/// volume and run (`volume.cache`), never further than the volume's cluster count, and one that
/// loops is known as such when it meets itself.
std::optional<std::vector<Extent>> chainExtents(const VolumeAllocation& volume, std::uint32_t first, std::int64_t size);

/// The clusters of the chain starting at `first` up to its end mark; none when it loops, leads out of
/// the volume or cannot be read. Walks only what no earlier walk of the run walked.
std::optional<std::int64_t> chainLength(const VolumeAllocation& volume, std::uint32_t first);

/// The best guess for a deleted file of `size` bytes at `first`: `first` and the free clusters after
/// it, as many as the size needs, passing over the clusters taken by takeClusters; none when `first`
/// is not free or taken, when the clusters cannot be told, or when the volume has too few free ones.
/// Each cluster's state is read once per run.
std::optional<std::vector<Extent>> freeClusterExtents(const VolumeAllocation& volume, std::uint32_t first,
                                                      std::int64_t size);

/// Clusters `first` .. `first + count - 1` were given to a file: no later free-cluster guess of the
/// run takes them.
void takeClusters(const VolumeAllocation& volume, std::int64_t first, std::int64_t count);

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
