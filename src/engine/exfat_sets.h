#pragma once

#include <cstdint>
#include <vector>

#include "engine/directory_pass.h"
#include "filesystems/exfat_scanner.h"

namespace tessora {

/// Entry sets cut by the end of a folder's cluster go on in the folder's next cluster, which need not
/// follow on the media. For each of the `cuts` that ends the last sector of a cluster under
/// `geometry`, follows the folder's chain (`next`, over clusters 2 .. `clusterCount` + 1; the cluster
/// after for a folder without one) to the next cluster unless that is simply the one after (the
/// scanner read on into it), reads its first sector and finishes the set there. Files join `entries`,
/// tied to the carved file at their first cluster in `matches`; folders join `nodes`. Returns the
/// number of sets finished.
int finishExFATCutSets(const std::vector<ExFATCutSet>& cuts, const Geometry& geometry, std::int64_t clusterCount,
                       const DirectoryTree::NextCluster& next, const SectorReader& read,
                       const std::vector<CarvedFile>& files, std::vector<DirEntry>& entries,
                       std::vector<DirNode>& nodes, std::vector<GeometryMatch>& matches);

}  // namespace tessora
