#include "filesystems/fat_search.h"

#include <algorithm>

#include "core/errors.h"
#include "core/units.h"

namespace tessora {
namespace {

// Highest cluster count each FAT width can address (the counts mkfs tools and the FAT32 layout allow).
constexpr std::int64_t kFAT12Clusters = 4084;
constexpr std::int64_t kFAT16Clusters = 65524;
constexpr std::int64_t kFAT32Clusters = 0x0FFFFFF5;
// Room before the first FAT copy's end and the data area that is not FAT: reserved sectors left by
// alignment, a FAT12/16 root directory (in sectors).
constexpr std::int64_t kFATAreaSlack = 65536;

struct Width {
    int entryBytes;  // as in VolumeHint: 0 for 12 bits
    int bits;
    std::int64_t maxClusters;
};

// The marks of clusters 0 and 1 each width writes after the media descriptor (F0..FF FF FF).
bool marksFit(const std::vector<std::uint8_t>& b, const Width& w, bool exfat) {
    if (b.size() < 8) return false;
    if (exfat) return std::all_of(b.begin() + 1, b.begin() + 8, [](std::uint8_t v) { return v == 0xFF; });
    if (w.bits == 16) return b[3] == 0xFF;
    if (w.bits == 32)
        return (b[3] == 0x0F || b[3] == 0xFF) && b[4] == 0xFF && b[5] == 0xFF && b[6] == 0xFF &&
               (b[7] == 0x0F || b[7] == 0xFF);
    return true;
}

}  // namespace

std::optional<VolumeHint> findFAT(BlockReader& reader, FATCache& cache, const FATSearch& search,
                                  const std::vector<DirEntry>& entries, const std::vector<std::size_t>& witnesses) {
    const Geometry& g = search.geometry;
    if (witnesses.empty() || g.shift < 0 || g.shift > 16 || g.dataStart < 1) return std::nullopt;
    const std::int64_t clustersOnMedia = (reader.size() / kSectorSize - g.dataStart) >> g.shift;
    if (clustersOnMedia < 1) return std::nullopt;

    std::vector<Width> widths;
    if (search.exfat) {
        widths = {{4, 32, 0xFFFFFFF5}};
    } else {
        widths = {{4, 32, kFAT32Clusters}, {2, 16, kFAT16Clusters}, {0, 12, kFAT12Clusters}};
    }
    // The FAT lies before the data area and cannot be larger than the media's clusters need.
    const std::int64_t fatSectorsAtMost = ((clustersOnMedia + 2) * 4 + kSectorSize - 1) / kSectorSize;
    const std::int64_t lowest = std::max<std::int64_t>(0, g.dataStart - 2 * fatSectorsAtMost - kFATAreaSlack);
    std::vector<std::int64_t> places;
    for (const std::int64_t s : search.starts)
        if (s >= lowest && s < g.dataStart) places.push_back(s);
    if (places.size() > kMaxFATCandidates) places.erase(places.begin(), places.end() - kMaxFATCandidates);

    // exFAT's allocation bitmap holds one bit per cluster: its length gives the cluster count.
    std::int64_t exfatClusters = clustersOnMedia;
    for (const ExFATBitmap& bitmap : search.bitmaps) {
        if (bitmap.length * 8 <= clustersOnMedia + 7) {
            exfatClusters = bitmap.length * 8;
            break;
        }
    }

    struct Found {
        VolumeHint hint;
        int intact = 0;
    };
    std::optional<Found> best;
    for (const std::int64_t s : places) {
        if (search.cancel && search.cancel->isCancelled()) throw RecoveryError::cancelled();
        const std::vector<std::uint8_t> first = reader.read(s * kSectorSize, 8);
        for (const Width& w : widths) {
            if (!marksFit(first, w, search.exfat)) continue;
            VolumeHint hint;
            hint.bootSector = s;
            hint.exfat = search.exfat;
            hint.shift = g.shift;
            hint.dataOffsetSectors = g.dataStart - s;
            hint.fatOffsetSectors = 0;
            hint.fatEntryBytes = w.entryBytes;
            hint.clusterCount = std::min(search.exfat ? exfatClusters : clustersOnMedia, w.maxClusters);
            hint.fatSectors = g.dataStart - s;
            hint.fatCopies = 1;
            cache.clear();
            const std::vector<ExFATBitmap> noBitmaps;
            const VolumeAllocation volume{reader, cache, hint, g, noBitmaps};
            int intact = 0;
            int broken = 0;
            for (const std::size_t e : witnesses) {
                const DirEntry& entry = entries[e];
                if (chainExtents(volume, entry.cluster, entry.size))
                    ++intact;
                else
                    ++broken;
            }
            if (intact < 1 || broken >= intact) continue;
            // The first copy found wins a tie: it is the one a volume reads.
            if (!best || intact > best->intact) best = Found{hint, intact};
        }
    }
    cache.clear();
    if (!best) return std::nullopt;

    // A second copy holds the same entries a FAT's length further on.
    VolumeHint& hint = best->hint;
    const std::int64_t s = hint.bootSector;
    const std::vector<std::uint8_t> firstSector = reader.read(s * kSectorSize, kSectorSize);
    for (const std::int64_t t : places) {
        if (t <= s) continue;
        if (reader.read(t * kSectorSize, kSectorSize) == firstSector) {
            hint.fatSectors = t - s;
            hint.fatCopies = 2;
            break;
        }
    }
    const std::int64_t afterFATs = s + hint.fatCopies * hint.fatSectors;
    if (!hint.exfat && hint.fatEntryBytes != 4 && afterFATs < g.dataStart) hint.rootSectors = g.dataStart - afterFATs;
    // A FAT cannot address more clusters than its entries.
    const int bits = fatEntryBits(hint);
    if (hint.fatCopies == 2)
        hint.clusterCount = std::min(hint.clusterCount, hint.fatSectors * kSectorSize * 8 / bits - 2);
    return hint;
}

}  // namespace tessora
