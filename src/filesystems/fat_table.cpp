#include "filesystems/fat_table.h"

#include <algorithm>
#include <bit>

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

// Clusters a file of `size` bytes needs; none outside 1 .. kMaxFileClusters or beyond the volume's
// cluster count: no file holds more clusters than its volume has.
std::optional<std::int64_t> clustersNeeded(const VolumeAllocation& volume, std::int64_t size) {
    const Geometry& geometry = volume.geometry;
    if (size < 1 || geometry.shift < 0 || geometry.shift > 16) return std::nullopt;
    const std::int64_t bytes = clusterBytes(geometry);
    const std::int64_t needed = size / bytes + (size % bytes != 0 ? 1 : 0);
    if (needed > kMaxFileClusters || needed > volume.hint.clusterCount) return std::nullopt;
    return needed;
}

// Consecutive clusters: (first cluster, count).
struct ClusterRun {
    std::int64_t first = 0;
    std::int64_t count = 0;
};

// Adds `count` clusters from `cluster` to `runs`, merged with the last run when they follow it.
void addClusters(std::vector<ClusterRun>& runs, std::int64_t cluster, std::int64_t count) {
    if (!runs.empty() && runs.back().first + runs.back().count == cluster)
        runs.back().count += count;
    else
        runs.push_back({cluster, count});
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

// The memo of `volume`'s chains, emptied when it belonged to another volume.
ChainMemo& chainMemo(const VolumeAllocation& volume) {
    ChainMemo& memo = volume.cache.chains;
    const VolumeKey key{volume.hint, volume.geometry};
    if (memo.volume != key) {
        memo.runs.clear();
        memo.volume = key;
    }
    return memo;
}

// The memo run holding `cluster` and the cluster's index in it.
struct RunPlace {
    std::map<std::uint32_t, ChainMemo::Run>::iterator run;
    std::int64_t index = 0;
};

std::optional<RunPlace> placeOf(ChainMemo& memo, std::uint32_t cluster) {
    auto run = memo.runs.upper_bound(cluster);
    if (run == memo.runs.begin()) return std::nullopt;
    --run;
    const std::int64_t index = std::int64_t{cluster} - run->first;
    if (index >= run->second.count) return std::nullopt;
    return RunPlace{run, index};
}

// ---- Free clusters, by blocks

constexpr std::int64_t kWordBits = 64;
constexpr std::int64_t kBlockWords = FreeClusterMap::kBlockClusters / kWordBits;
static_assert(FreeClusterMap::kBlockClusters % kWordBits == 0);

FreeClusterMap& freeMap(const VolumeAllocation& volume) {
    FreeClusterMap& map = volume.cache.freeClusters;
    const VolumeKey key{volume.hint, volume.geometry};
    if (map.volume != key) {
        map = {};
        map.volume = key;
    }
    return map;
}

std::int64_t blockCount(const VolumeHint& hint) {
    return (hint.clusterCount + FreeClusterMap::kBlockClusters - 1) / FreeClusterMap::kBlockClusters;
}

std::int64_t blockStart(std::int64_t number) { return 2 + number * FreeClusterMap::kBlockClusters; }

bool bitSet(const std::vector<std::uint64_t>& bits, std::int64_t i) {
    return !bits.empty() && ((bits[static_cast<std::size_t>(i / kWordBits)] >> (i % kWordBits)) & 1) != 0;
}

// Clears the free bits of [from, to) (clusters) in `block`, which starts at cluster `start`.
void clearFree(FreeClusterMap& map, FreeClusterMap::Block& block, std::int64_t start, std::int64_t from,
               std::int64_t to) {
    for (std::int64_t c = std::max(from, start); c < std::min(to, start + FreeClusterMap::kBlockClusters); ++c) {
        const std::int64_t i = c - start;
        std::uint64_t& word = block.free[static_cast<std::size_t>(i / kWordBits)];
        const std::uint64_t bit = std::uint64_t{1} << (i % kWordBits);
        if ((word & bit) == 0) continue;
        word &= ~bit;
        --block.freeCount;
        --map.freeInBlocks;
    }
}

// Block `number` of the map, read from the FAT or the bitmap the first time it is asked for.
FreeClusterMap::Block& blockOf(const VolumeAllocation& volume, FreeClusterMap& map, std::int64_t number) {
    if (const auto found = map.blocks.find(number); found != map.blocks.end()) return found->second;
    FreeClusterMap::Block block;
    block.free.assign(static_cast<std::size_t>(kBlockWords), 0);
    const std::int64_t start = blockStart(number);
    const std::int64_t end = std::min(start + FreeClusterMap::kBlockClusters, volume.hint.clusterCount + 2);
    for (std::int64_t c = start; c < end; ++c) {
        const std::int64_t i = c - start;
        const std::uint64_t bit = std::uint64_t{1} << (i % kWordBits);
        const ClusterState state = clusterState(volume, static_cast<std::uint32_t>(c));
        if (state == ClusterState::free) {
            block.free[static_cast<std::size_t>(i / kWordBits)] |= bit;
            ++block.freeCount;
        } else if (state == ClusterState::undecided) {
            if (block.undecided.empty()) block.undecided.assign(static_cast<std::size_t>(kBlockWords), 0);
            block.undecided[static_cast<std::size_t>(i / kWordBits)] |= bit;
        }
    }
    map.freeInBlocks += block.freeCount;
    FreeClusterMap::Block& stored = map.blocks.emplace(number, std::move(block)).first->second;
    for (std::int64_t at = start; at < end;) {
        if (const auto range = map.taken.find(at)) {
            clearFree(map, stored, start, at, range->end);
            at = range->end;
        } else {
            at = map.taken.nextStart(at);
        }
    }
    return stored;
}

// Adds to `runs` the free clusters of [from, to), in order, until `counted` reaches `needed`. False when
// a cluster whose state cannot be read comes first: the guess cannot be told.
bool collectFree(const VolumeAllocation& volume, FreeClusterMap& map, std::int64_t from, std::int64_t to,
                 std::int64_t needed, std::int64_t& counted, std::vector<ClusterRun>& runs) {
    std::int64_t c = from;
    while (c < to && counted < needed) {
        const std::int64_t number = (c - 2) / FreeClusterMap::kBlockClusters;
        const std::int64_t start = blockStart(number);
        const std::int64_t stop = std::min(to, start + FreeClusterMap::kBlockClusters);
        const FreeClusterMap::Block& block = blockOf(volume, map, number);
        if (block.freeCount == 0 && block.undecided.empty()) {
            c = stop;
            continue;
        }
        while (c < stop && counted < needed) {
            const std::int64_t i = c - start;
            const auto w = static_cast<std::size_t>(i / kWordBits);
            const int low = static_cast<int>(i % kWordBits);
            const std::int64_t span = std::min<std::int64_t>(kWordBits - low, stop - c);
            const std::uint64_t mask = (span == kWordBits ? ~std::uint64_t{0} : ((std::uint64_t{1} << span) - 1))
                                       << low;
            std::uint64_t freeBits = block.free[w] & mask;
            const std::uint64_t unknown = block.undecided.empty() ? 0 : block.undecided[w] & mask;
            if (unknown != 0) {
                // Only the free clusters before the first unknown one can be taken.
                const int u = std::countr_zero(unknown);
                freeBits &= (std::uint64_t{1} << u) - 1;
            }
            while (freeBits != 0 && counted < needed) {
                const int first = std::countr_zero(freeBits);
                const int length = std::countr_one(freeBits >> first);
                const std::int64_t take = std::min<std::int64_t>(length, needed - counted);
                const std::int64_t cluster = start + static_cast<std::int64_t>(w) * kWordBits + first;
                addClusters(runs, cluster, take);
                counted += take;
                freeBits &= length + first >= kWordBits ? 0 : ~((std::uint64_t{1} << (first + length)) - 1);
            }
            if (unknown != 0 && counted < needed) return false;
            c += span;
        }
    }
    return true;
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

std::optional<std::int64_t> chainLength(const VolumeAllocation& volume, std::uint32_t first) {
    if (fatEntryBits(volume.hint) < 1 || !inVolume(first, volume.hint)) return std::nullopt;
    ChainMemo& memo = chainMemo(volume);
    if (const auto known = placeOf(memo, first)) {
        const std::int64_t toEnd = known->run->second.toEnd;
        return toEnd >= 0 ? std::optional(toEnd - known->index) : std::nullopt;
    }
    const std::uint32_t end = endOfChain(volume.hint);
    // The runs this walk adds, in chain order, while they wait for the length of what follows them.
    std::vector<std::map<std::uint32_t, ChainMemo::Run>::iterator> walked;
    std::int64_t after = ChainMemo::kBroken;  // clusters from where the walk stops to the end mark
    std::uint32_t at = first;
    // Each cluster joins the memo once: a walk meets a cluster it took before (a loop) or one an earlier
    // walk took, so that no walk goes beyond the volume's cluster count.
    for (std::int64_t step = 0; step <= volume.hint.clusterCount && inVolume(at, volume.hint); ++step) {
        if (const auto place = placeOf(memo, at)) {
            if (place->run->second.toEnd >= 0) after = place->run->second.toEnd - place->index;
            break;  // kWalking: this chain loops; kBroken: it leads where an earlier one failed
        }
        const auto value = nextCluster(volume.reader, volume.cache, at, volume.hint, volume.geometry);
        if (!value) break;
        if (!walked.empty() && std::int64_t{walked.back()->first} + walked.back()->second.count == at) {
            ++walked.back()->second.count;
            walked.back()->second.next = *value;
        } else {
            walked.push_back(memo.runs.emplace(at, ChainMemo::Run{1, *value, ChainMemo::kWalking}).first);
        }
        if (*value >= end) {
            after = 0;
            break;
        }
        at = *value;
    }
    std::int64_t toEnd = after;
    for (auto run = walked.rbegin(); run != walked.rend(); ++run) {
        if (toEnd != ChainMemo::kBroken) toEnd += (*run)->second.count;
        (*run)->second.toEnd = toEnd;
    }
    if (walked.empty() || walked.front()->second.toEnd < 0) return std::nullopt;
    return walked.front()->second.toEnd;
}

std::optional<std::vector<Extent>> chainExtents(const VolumeAllocation& volume, std::uint32_t first,
                                                std::int64_t size) {
    if (fatEntryBits(volume.hint) < 1) return std::nullopt;
    const auto needed = clustersNeeded(volume, size);
    if (!needed) return std::nullopt;
    const auto length = chainLength(volume, first);
    if (!length || *length != *needed) return std::nullopt;  // the chain ends before or after the size
    ChainMemo& memo = chainMemo(volume);
    std::vector<ClusterRun> runs;
    std::uint32_t at = first;
    for (std::int64_t remaining = *needed; remaining > 0;) {
        const auto place = placeOf(memo, at);
        if (!place) return std::nullopt;
        const std::int64_t take = std::min(place->run->second.count - place->index, remaining);
        addClusters(runs, at, take);
        remaining -= take;
        at = place->run->second.next;
    }
    return runsToExtents(volume, runs, size);
}

std::optional<std::vector<Extent>> freeClusterExtents(const VolumeAllocation& volume, std::uint32_t first,
                                                      std::int64_t size) {
    const auto needed = clustersNeeded(volume, size);
    if (!needed || !inVolume(first, volume.hint)) return std::nullopt;
    FreeClusterMap& map = freeMap(volume);
    if (static_cast<std::int64_t>(map.blocks.size()) == blockCount(volume.hint) && *needed > map.freeInBlocks)
        return std::nullopt;  // more than the volume has free
    const std::int64_t number = (std::int64_t{first} - 2) / FreeClusterMap::kBlockClusters;
    if (!bitSet(blockOf(volume, map, number).free, first - blockStart(number))) return std::nullopt;
    std::vector<ClusterRun> runs;
    std::int64_t counted = 0;
    // The allocator that wrote the file went on from cluster 2 when it reached the volume's end.
    const std::int64_t end = volume.hint.clusterCount + 2;
    if (!collectFree(volume, map, first, end, *needed, counted, runs) ||
        !collectFree(volume, map, 2, first, *needed, counted, runs) || counted < *needed)
        return std::nullopt;
    return runsToExtents(volume, runs, size);
}

void takeClusters(const VolumeAllocation& volume, std::int64_t first, std::int64_t count) {
    const std::int64_t from = std::max<std::int64_t>(first, 2);
    const std::int64_t to = std::min(first + count, volume.hint.clusterCount + 2);
    if (from >= to) return;
    FreeClusterMap& map = freeMap(volume);
    map.taken.add(from, to);
    const auto firstBlock = map.blocks.lower_bound((from - 2) / FreeClusterMap::kBlockClusters);
    for (auto block = firstBlock; block != map.blocks.end() && blockStart(block->first) < to; ++block)
        clearFree(map, block->second, blockStart(block->first), from, to);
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
