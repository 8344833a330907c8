/*
 * Finishes exFAT entry sets that stop at the last sector of a folder's cluster. Each cut is turned
 * from a media sector into a cluster number, the folder's next cluster is looked up, and its first
 * sector supplies the rest of the set. Finished folders and files are appended to the caller's
 * lists, and a file is also paired with the carved file that starts at its first cluster.
 */
#include "engine/exfat_sets.h"

#include <algorithm>
#include <limits>

#include "engine/directory_pass.h"

namespace tessora {
namespace {

// The largest cluster shift any volume has (exFAT's 32 MiB clusters).
constexpr int kMaxGeometryShift = 16;

}  // namespace

int finishExFATCutSets(const std::vector<ExFATCutSet>& cuts, const Geometry& geometry, std::int64_t clusterCount,
                       const DirectoryTree::NextCluster& next, const SectorReader& read,
                       const std::vector<CarvedFile>& files, std::vector<DirEntry>& entries,
                       std::vector<DirNode>& nodes, std::vector<GeometryMatch>& matches) {
    if (cuts.empty() || !read || geometry.shift < 0 || geometry.shift > kMaxGeometryShift) return 0;
    const std::int64_t clusterSectors = std::int64_t{1} << geometry.shift;
    // Capped at the 32-bit maximum so that the casts to a cluster number below lose nothing.
    const std::int64_t lastCluster =
        std::min<std::int64_t>(clusterCount + 1, std::numeric_limits<std::uint32_t>::max());
    const OffsetIndex index = offsetIndex(files);

    int finished = 0;
    for (const ExFATCutSet& cut : cuts) {
        const std::int64_t dataSector = cut.lastSector - geometry.dataStart;     // from the start of cluster 2
        // With shift 3 a cluster has 8 sectors: data sector 7 passes and gives cluster 2, while
        // data sector 6 is skipped.
        if (dataSector < 0 || (dataSector + 1) % clusterSectors != 0) continue;  // not the end of a cluster
        const std::int64_t cluster = (dataSector >> geometry.shift) + 2;
        if (cluster > lastCluster) continue;
        // A folder written without a FAT chain has none to follow: its clusters follow each other.
        std::int64_t following = cluster + 1;
        if (next) {
            const auto value = next(static_cast<std::uint32_t>(cluster));
            // An end mark, a free cluster or an unreadable value falls outside this range and
            // leaves the cluster after as the one to read.
            if (value && *value >= 2 && *value <= lastCluster) following = *value;
        }
        if (following > lastCluster) continue;
        const auto set = finishCutSet(cut, read(clusterSector(geometry, following)));
        if (!set) continue;
        const ExFATFile& f = set->file;
        if (set->directory) {
            nodes.push_back(DirNode{f.sector, f.name, f.cluster, f.deleted, f.size, f.contiguous});
            ++finished;
            continue;
        }
        DirEntry e = exfatEntry(f);
        if (const auto byte = clusterByteOffset(geometry, e.cluster)) {
            if (const auto found = index.find(*byte); found != index.end()) {
                const CarvedFile& file = files[found->second];
                // An estimated size proves nothing, so the entry's contiguous flag decides
                // instead. The match takes `entries.size()` as its index, so the entry must be
                // appended right after, with nothing in between.
                if (file.sizeEstimated ? e.contiguous : sizeFits(e.size, file.size))
                    matches.push_back({entries.size(), found->second});
            }
        }
        entries.push_back(std::move(e));
        ++finished;
    }
    return finished;
}

}  // namespace tessora
