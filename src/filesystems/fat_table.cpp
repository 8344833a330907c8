#include "filesystems/fat_table.h"

#include <algorithm>

#include "core/units.h"

namespace tessora {
namespace {

// FAT entries are read in blocks of 64 KiB, plus a few bytes so that an entry straddling the end
// of a block is still whole.
constexpr std::int64_t kFATBlockBytes = 64 * KiB;
constexpr std::int64_t kFATBlockReadBytes = kFATBlockBytes + 8;
constexpr std::size_t kMaxFATBlocks = 64;

constexpr std::uint32_t kFAT32ValueMask = 0x0FFFFFFF;

// The allocation bitmap is read in windows of 64 KiB starting at a 4 KiB boundary.
constexpr std::int64_t kBitmapWindowBytes = 64 * KiB;
constexpr std::int64_t kBitmapWindowAlign = 4 * KiB;

// The first value that marks a bad cluster; every value from it on is bad or an end of chain.
std::uint32_t badClusterMark(const VolumeHint& hint) {
    if (hint.exfat) return 0xFFFFFFF7;
    const int bits = fatEntryBits(hint);
    return bits == 12 ? 0xFF7 : bits == 16 ? 0xFFF7 : 0x0FFFFFF7;
}

// The first value that ends a chain.
std::uint32_t endOfChain(const VolumeHint& hint) {
    if (hint.exfat) return 0xFFFFFFFF;
    const int bits = fatEntryBits(hint);
    return bits == 12 ? 0xFF8 : bits == 16 ? 0xFFF8 : 0x0FFFFFF8;
}

// Where the entry of `cluster` starts in a FAT copy: FAT12 packs two entries into three bytes.
std::int64_t entryOffsetInFAT(std::uint32_t cluster, int bits) {
    return bits == 12 ? std::int64_t{cluster} + cluster / 2 : std::int64_t{cluster} * (bits / 8);
}

// A FAT12 entry from the two bytes holding it: an even cluster's takes the low 12 bits, an odd
// cluster's the high 12.
std::optional<std::uint32_t> unpacked(std::optional<std::uint32_t> twoBytes, std::uint32_t cluster, int bits) {
    if (!twoBytes || bits != 12) return twoBytes;
    return cluster % 2 == 1 ? *twoBytes >> 4 : *twoBytes & 0xFFF;
}

bool inVolume(std::int64_t cluster, const VolumeHint& hint) { return cluster >= 2 && cluster < hint.clusterCount + 2; }

std::int64_t clusterBytes(const Geometry& geometry) { return kSectorSize << geometry.shift; }

// Clusters a file of `size` bytes needs; none outside 1 .. kMaxFileClusters.
std::optional<std::int64_t> clustersNeeded(const Geometry& geometry, std::int64_t size) {
    if (size < 1 || geometry.shift < 0 || geometry.shift > 16) return std::nullopt;
    const std::int64_t bytes = clusterBytes(geometry);
    const std::int64_t needed = size / bytes + (size % bytes != 0 ? 1 : 0);
    if (needed > kMaxFileClusters) return std::nullopt;
    return needed;
}

// Consecutive clusters: (first cluster, count).
struct ClusterRun {
    std::int64_t first = 0;
    std::int64_t count = 0;
};

void addCluster(std::vector<ClusterRun>& runs, std::int64_t cluster) {
    if (!runs.empty() && runs.back().first + runs.back().count == cluster)
        ++runs.back().count;
    else
        runs.push_back({cluster, 1});
}

// The runs as media pieces holding `size` bytes; none when a piece would end beyond the media.
std::optional<std::vector<Extent>> runsToExtents(const VolumeAllocation& volume, const std::vector<ClusterRun>& runs,
                                                 std::int64_t size) {
    const std::int64_t mediaSize = volume.reader.size();
    std::vector<Extent> extents;
    std::int64_t remaining = size;
    for (const ClusterRun& run : runs) {
        const std::int64_t offset = clusterSector(volume.geometry, run.first) * kSectorSize;
        const std::int64_t length = std::min(remaining, run.count * clusterBytes(volume.geometry));
        if (offset < 0 || offset > mediaSize || length > mediaSize - offset) return std::nullopt;
        extents.push_back({offset, length});
        remaining -= length;
    }
    return extents;
}

ClusterState bitmapState(const VolumeAllocation& volume, std::uint32_t cluster) {
    const VolumeHint& hint = volume.hint;
    const std::int64_t bitmapBytes = (hint.clusterCount + 7) / 8;
    const auto bitmap = std::find_if(volume.bitmaps.begin(), volume.bitmaps.end(),
                                     [&](const ExFATBitmap& b) { return b.length == bitmapBytes; });
    if (bitmap == volume.bitmaps.end() || bitmap->cluster < 2) return ClusterState::undecided;
    const std::int64_t at = clusterSector(volume.geometry, bitmap->cluster) * kSectorSize +
                            (std::int64_t{cluster} - 2) / 8;
    if (at < 0) return ClusterState::undecided;
    FATCache& cache = volume.cache;
    const bool cached = cache.bitmapCacheStart >= 0 && at >= cache.bitmapCacheStart &&
                        at < cache.bitmapCacheStart + static_cast<std::int64_t>(cache.bitmapCache.size());
    if (!cached) {
        cache.bitmapCacheStart = at - at % kBitmapWindowAlign;
        cache.bitmapCache = volume.reader.read(cache.bitmapCacheStart, kBitmapWindowBytes);
        if (at >= cache.bitmapCacheStart + static_cast<std::int64_t>(cache.bitmapCache.size())) {
            cache.bitmapCacheStart = -1;
            return ClusterState::undecided;
        }
    }
    const std::uint8_t byte = cache.bitmapCache[static_cast<std::size_t>(at - cache.bitmapCacheStart)];
    return (byte >> ((cluster - 2) & 7)) & 1 ? ClusterState::allocated : ClusterState::free;
}

// Free, a cluster of the volume, or a bad/end mark. A copy whose value is anything else for a
// cluster has been damaged there.
bool plausibleValue(std::uint32_t value, const VolumeHint& hint) {
    if (value == 0 || value >= badClusterMark(hint)) return true;
    return value >= 2 && static_cast<std::int64_t>(value) <= hint.clusterCount + 1;
}

// A FAT copy starts with the media descriptor (F0..FF) followed by FF FF.
bool copyStartsValid(BlockReader& reader, std::int64_t offset) {
    const auto bytes = reader.read(offset, 4);
    return bytes.size() == 4 && bytes[0] >= 0xF0 && bytes[1] == 0xFF && bytes[2] == 0xFF;
}

}  // namespace

std::optional<std::uint32_t> readFATEntry(BlockReader& reader, FATCache& cache, std::int64_t offset, int width,
                                          bool exfat) {
    if (offset < 0 || (width != 2 && width != 4)) return std::nullopt;
    const std::int64_t block = offset - offset % kFATBlockBytes;
    auto found = cache.fatBlocks.find(block);
    if (found == cache.fatBlocks.end()) {
        if (cache.fatBlocks.size() > kMaxFATBlocks) cache.fatBlocks.clear();
        found = cache.fatBlocks.emplace(block, reader.read(block, kFATBlockReadBytes)).first;
    }
    const std::vector<std::uint8_t>& bytes = found->second;
    const auto at = static_cast<std::size_t>(offset - block);
    if (!rangeInside(ByteSpan(bytes), at, static_cast<std::size_t>(width))) return std::nullopt;
    std::uint32_t value = 0;
    for (int i = width - 1; i >= 0; --i) value = (value << 8) | bytes[at + static_cast<std::size_t>(i)];
    if (width == 4 && !exfat) value &= kFAT32ValueMask;
    return value;
}

std::optional<std::uint32_t> nextCluster(BlockReader& reader, FATCache& cache, std::uint32_t cluster,
                                         const VolumeHint& hint, const Geometry& geometry) {
    const int bits = fatEntryBits(hint);
    if (bits < 1) return std::nullopt;
    const int width = bits == 12 ? 2 : bits / 8;  // bytes read for one entry

    // The FAT is found from the volume start that the chosen geometry implies, which need not be
    // where the boot sector was seen (a backup copy, or an image cut before the volume).
    std::int64_t volumeStartSector = 0;
    std::int64_t firstCopySector = 0;
    std::int64_t firstCopy = 0;
    std::int64_t entryOffset = 0;
    if (__builtin_sub_overflow(geometry.dataStart, hint.dataOffsetSectors, &volumeStartSector) ||
        __builtin_add_overflow(volumeStartSector, hint.fatOffsetSectors, &firstCopySector) ||
        __builtin_mul_overflow(firstCopySector, kSectorSize, &firstCopy) ||
        __builtin_add_overflow(firstCopy, entryOffsetInFAT(cluster, bits), &entryOffset))
        return std::nullopt;
    const auto a = unpacked(readFATEntry(reader, cache, entryOffset, width, hint.exfat), cluster, bits);
    std::int64_t copyBytes = 0;
    std::int64_t secondEntry = 0;
    if (hint.fatCopies < 2 || hint.fatSectors <= 0 ||
        __builtin_mul_overflow(hint.fatSectors, kSectorSize, &copyBytes) ||
        __builtin_add_overflow(entryOffset, copyBytes, &secondEntry))
        return a;

    const auto b = unpacked(readFATEntry(reader, cache, secondEntry, width, hint.exfat), cluster, bits);
    if (!a) return b;
    if (!b || *a == *b) return a;

    // The copies disagree: believe the one whose value can exist, else the copy that still starts
    // like a FAT.
    const bool aPlausible = plausibleValue(*a, hint);
    const bool bPlausible = plausibleValue(*b, hint);
    if (aPlausible != bPlausible) return aPlausible ? a : b;
    if (cache.fatCopyTrusted.empty()) {
        cache.fatCopyTrusted = {copyStartsValid(reader, firstCopy), copyStartsValid(reader, firstCopy + copyBytes)};
    }
    if (cache.fatCopyTrusted[0]) return a;
    if (cache.fatCopyTrusted.size() > 1 && cache.fatCopyTrusted[1]) return b;
    return a;
}

ClusterState clusterState(const VolumeAllocation& volume, std::uint32_t cluster) {
    if (!inVolume(cluster, volume.hint)) return ClusterState::undecided;
    if (volume.hint.exfat) return bitmapState(volume, cluster);
    const auto value = nextCluster(volume.reader, volume.cache, cluster, volume.hint, volume.geometry);
    if (!value) return ClusterState::undecided;
    return *value == 0 ? ClusterState::free : ClusterState::allocated;
}

std::optional<std::vector<Extent>> chainExtents(const VolumeAllocation& volume, std::uint32_t first,
                                                std::int64_t size) {
    if (fatEntryBits(volume.hint) < 1) return std::nullopt;
    const auto needed = clustersNeeded(volume.geometry, size);
    if (!needed) return std::nullopt;
    const std::uint32_t end = endOfChain(volume.hint);
    std::vector<ClusterRun> runs;
    std::uint32_t at = first;
    // A chain that loops never ends by itself: after `needed` clusters an end mark must follow.
    for (std::int64_t i = 1; i <= *needed; ++i) {
        if (!inVolume(at, volume.hint)) return std::nullopt;
        const auto next = nextCluster(volume.reader, volume.cache, at, volume.hint, volume.geometry);
        if (!next) return std::nullopt;
        addCluster(runs, at);
        if (i < *needed) {
            if (*next >= end) return std::nullopt;  // the chain ends before the size does
            at = *next;
        } else if (*next < end) {
            return std::nullopt;  // the chain goes on beyond the size
        }
    }
    return runsToExtents(volume, runs, size);
}

std::optional<std::vector<Extent>> freeClusterExtents(const VolumeAllocation& volume, std::uint32_t first,
                                                      std::int64_t size) {
    const auto needed = clustersNeeded(volume.geometry, size);
    if (!needed) return std::nullopt;
    if (clusterState(volume, first) != ClusterState::free) return std::nullopt;
    std::vector<ClusterRun> runs;
    std::int64_t counted = 0;
    // The allocator that wrote the file went on from cluster 2 when it reached the volume's end.
    const std::int64_t last = volume.hint.clusterCount + 1;
    for (std::int64_t step = 0; step < volume.hint.clusterCount && counted < *needed; ++step) {
        const std::int64_t c = first + step <= last ? first + step : first + step - volume.hint.clusterCount;
        const ClusterState state = clusterState(volume, static_cast<std::uint32_t>(c));
        if (state == ClusterState::undecided) return std::nullopt;
        if (state == ClusterState::free) {
            addCluster(runs, c);
            ++counted;
        }
    }
    if (counted < *needed) return std::nullopt;
    return runsToExtents(volume, runs, size);
}

std::optional<FragmentList> fragmentList(const VolumeAllocation& volume, const DirEntry& entry, std::uint32_t first) {
    bool guess = entry.deleted;
    if (entry.exfat) {
        if (entry.contiguous) return std::nullopt;  // one piece, whatever the FAT says
        if (auto chain = chainExtents(volume, first, entry.size)) return FragmentList{std::move(*chain), true};
        if (!entry.deleted) return std::nullopt;
        guess = true;
    } else if (!guess) {
        if (auto chain = chainExtents(volume, first, entry.size)) return FragmentList{std::move(*chain), true};
        return std::nullopt;
    }
    if (auto free = freeClusterExtents(volume, first, entry.size)) return FragmentList{std::move(*free), false};
    return std::nullopt;
}

}  // namespace tessora
