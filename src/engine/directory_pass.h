#pragma once

// The file-system metadata pass and its pieces that stand on their own: which directory owns which
// cluster and the folder paths that follow, the choice of one directory entry per carved file, the
// relinking of deleted entries that lost half their cluster number, and what a matched file takes
// from its entry.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/block_reader.h"
#include "core/cancel_flag.h"
#include "core/records.h"
#include "engine/callbacks.h"
#include "filesystems/boot_sector.h"
#include "filesystems/exfat_scanner.h"
#include "filesystems/fat_directory.h"
#include "filesystems/fat_table.h"
#include "filesystems/geometry.h"

namespace tessora {

/// The localised type label for a lower-case extension ("jpg" gives "JPEG photo" in English).
std::string typeLabelFor(std::string_view extension);

/// The lower-cased text after the last dot of a file name; empty when there is none, or when the
/// only dot starts the name.
std::string lowerExtensionOf(std::string_view name);

/// Which directory each cluster of a volume belongs to, and the folder path of each directory.
class DirectoryTree {
public:
    /// The FAT value of a cluster (the next cluster of its chain), or none when it cannot be read.
    using NextCluster = std::function<std::optional<std::uint32_t>(std::uint32_t cluster)>;

    /// Folder paths keep at most this many components: the deepest ones.
    static constexpr int kMaxDepth = 32;
    /// A directory's cluster chain is followed for at most this many clusters.
    static constexpr int kMaxChainSteps = 4096;

    /// `hint` is the boot sector behind `geometry`, if any: without it only the first cluster of each
    /// directory can be placed. `next` is asked only when there is a hint.
    DirectoryTree(const Geometry& geometry, std::optional<VolumeHint> hint, std::uint32_t rootCluster,
                  NextCluster next);

    /// Claims the root directory's clusters, then those of every node, live directories first.
    void build(const std::vector<DirNode>& nodes);
    /// Gives the clusters of the directory starting at `first` to it, unless another already has them.
    void claimDirectory(std::uint32_t first, std::int64_t size, bool contiguous, bool follow);

    /// First cluster of the directory whose clusters hold media sector `sector`.
    std::optional<std::uint32_t> ownerOfSector(std::int64_t sector) const;
    /// The '/'-separated folder of the directory that holds `sector`; empty for the root, or when no
    /// known directory owns the sector.
    std::string folderOf(std::int64_t sector);

private:
    std::string pathOf(std::uint32_t directory, int level);

    Geometry geometry_;
    std::optional<VolumeHint> hint_;
    std::uint32_t rootCluster_;
    NextCluster next_;
    std::unordered_map<std::int64_t, std::uint32_t> clusterOwner_;
    std::unordered_map<std::uint32_t, DirNode> dirByCluster_;
    std::unordered_map<std::uint32_t, std::string> pathCache_;
};

/// The first cluster of the root directory of a FAT volume placed without a boot sector: 2, where
/// FAT32 keeps it, unless the volume shows a root area of its own before the data as FAT12 and FAT16
/// have (a directory sector of `entries` or `nodes` just before the data start), or a "." entry,
/// which only subdirectories have, opens cluster 2. Then 0: the root owns no cluster.
std::uint32_t rootClusterWithoutBootSector(const Geometry& geometry, const std::vector<DirEntry>& entries,
                                           const std::vector<DirNode>& nodes, const std::vector<SelfRef>& selfRefs);

/// Reads the 512-byte media sector `sector` (fewer bytes at the media's end).
using SectorReader = std::function<std::vector<std::uint8_t>(std::int64_t sector)>;

/// A long name cut by the end of a directory cluster goes on in the directory's next cluster, which
/// need not follow on the media. For each of the `open` names that ends the last sector of a cluster
/// under `geometry`, follows the chain (`next`, over clusters 2 .. `clusterCount` + 1) to the next
/// cluster unless that is simply the one after (the sniffer read on into it), reads its first sector
/// and gives the finished name to the file of `entries` or the folder of `nodes` it belongs to (both
/// as the FAT sniffer recorded them). Returns the number of names completed.
int joinLongNamesAcrossClusters(const std::vector<OpenLongName>& open, const Geometry& geometry,
                                std::int64_t clusterCount, const DirectoryTree::NextCluster& next,
                                const SectorReader& read, std::vector<DirEntry>& entries, std::vector<DirNode>& nodes);

/// One entry per matched file (file index -> entry index): a live entry beats a deleted one; among
/// equals the later modification date wins, and the first match when the dates are the same.
std::map<std::size_t, std::size_t> chooseEntries(const std::vector<GeometryMatch>& matches,
                                                 const std::vector<DirEntry>& entries);

/// Deleted FAT entries whose cluster is below 65,536 may have lost the upper half of their cluster
/// number. Tries each upper half that can exist on a media of `mediaSize` bytes and ties an unmatched
/// entry to the first carved file of a fitting size and of the entry's kind found there that no entry
/// matches yet (an exact match is never overridden): the entry's cluster is completed and the pair
/// appended to `matches`. Returns the number of entries relinked. Raises RecoveryError::cancelled when
/// `cancel` (if given) is set.
int relinkDeletedEntries(std::vector<DirEntry>& entries, const std::vector<CarvedFile>& files, const OffsetIndex& index,
                         const Geometry& geometry, std::int64_t mediaSize, std::vector<GeometryMatch>& matches,
                         const CancelFlag* cancel = nullptr);

/// Whether a file carved as `carvedExtension` can be the file a directory entry names `entryExtension`
/// (both lower case): the same extension, or two of one format family (jpg and jpeg; a ZIP and the
/// documents built on it; the formats of one container).
bool sameKind(std::string_view entryExtension, std::string_view carvedExtension);

/// Deleted FAT folders whose entry lost the upper half of its cluster number (Windows clears it) take
/// the full number from their own "." entry (`selfRefs`): the one "." entry whose cluster has the same
/// lower half and lies where `geometry` puts that cluster. Returns the number of folders relinked.
int relinkDeletedFolders(std::vector<DirNode>& nodes, const std::vector<SelfRef>& selfRefs, const Geometry& geometry);

/// The ranges of `hidden` (a file's carved range, which the content scan left to it) that `pieces`
/// do not cover, in order.
std::vector<Extent> gapsBetween(const Extent& hidden, const std::vector<Extent>& pieces);

/// What a file takes from the directory entry that names it: name, date, folder, the entry's
/// extension when the carver could only tell the container (zip, doc, tif), and the entry's size when
/// the carver had to estimate it (never beyond the media's end).
void applyDirectoryEntry(CarvedFile& file, const DirEntry& entry, std::string folder, std::int64_t mediaSize);

/// What the metadata pass works with: the media, the log, what the content scan gathered, and the
/// cache of the FAT blocks it reads.
struct DirectoryPassContext {
    BlockReader& reader;
    const LogCallback& log;
    const FATDirectoryTables& fatDirectory;
    const ExFATScanner& volumes;
    FATCache& fatCache;
    /// The content scan over a range the scan left to one file; none: gaps are not rescanned.
    RangeScan rescan = nullptr;
    /// Offsets of the files whose carved size says nothing of where their bytes end.
    const std::set<std::int64_t>* looseEnds = nullptr;
    /// Stops the pass when set; none: nothing stops it.
    const CancelFlag* cancel = nullptr;
};

/// The exFAT file records of `volumes` as directory entries.
std::vector<DirEntry> exfatEntries(const ExFATScanner& volumes);

/// One exFAT file record as a directory entry of the metadata pass.
DirEntry exfatEntry(const ExFATFile& file);

/// The file-system metadata pass over one kind of directory (kFATKind or kExFATKind): chooses the
/// volume's geometry, ties `entries` to the carved files, and gives the matched files their original
/// names, dates and folders. Empties `context.fatCache` first. Changes `files` in place; raises only
/// RecoveryError::cancelled, when `context.cancel` is set.
void directoryPass(const DirectoryPassContext& context, std::vector<CarvedFile>& files, std::vector<DirEntry> entries,
                   std::string_view kind);

}  // namespace tessora
