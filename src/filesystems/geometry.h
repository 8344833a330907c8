#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/block_reader.h"
#include "core/cancel_flag.h"
#include "core/records.h"
#include "filesystems/boot_sector.h"
#include "filesystems/fat_directory.h"

namespace tessora {

/// A directory entry tied to the carved file that starts where the entry's first cluster lies.
struct GeometryMatch {
    std::size_t entry = 0;  ///< index in the entry list
    std::size_t file = 0;   ///< index in the file list
    friend bool operator==(const GeometryMatch&, const GeometryMatch&) = default;
};

/// Carved files by their byte offset; where two files share an offset the later one wins.
using OffsetIndex = std::unordered_map<std::int64_t, std::size_t>;

/// The evidence boot sectors give for one geometry, and the hint that gave it last.
struct BootScore {
    int score = 0;
    VolumeHint hint;
};
using BootScores = std::unordered_map<Geometry, BootScore, GeometryHash>;

/// What the geometry choice found for one run of the metadata pass.
struct GeometryChoice {
    std::optional<Geometry> geometry;    ///< none when nothing could be placed with certainty
    std::vector<GeometryMatch> matches;  ///< under `geometry`, in entry order
    BootScores bootScores;               ///< every geometry a boot sector pointed at
};

/// The two kinds of directory the metadata pass runs over, as they appear in log lines.
inline constexpr std::string_view kFATKind = "FAT";
inline constexpr std::string_view kExFATKind = "exFAT";

/// Sectors before the data start where directory sectors may still lie, in the root area of a FAT12
/// or FAT16 volume, when no boot sector gives that area's size.
inline constexpr std::int64_t kRootAreaAllowance = 64;

/// The carved file of a directory entry may be shorter than the entry says by less than this.
inline constexpr std::int64_t kSizeSlack = 65'535;

OffsetIndex offsetIndex(const std::vector<CarvedFile>& files);

/// True when a carved file of `fileSize` bytes can be the file a directory says has `entrySize`:
/// never longer, and shorter by at most kSizeSlack.
bool sizeFits(std::int64_t entrySize, std::int64_t fileSize);

/// Byte offset of `cluster` under `geometry`; none for clusters below 2 or positions that cannot exist.
std::optional<std::int64_t> clusterByteOffset(const Geometry& geometry, std::int64_t cluster);

/// The entries whose first cluster lies exactly at a carved file of a fitting size under `geometry`,
/// in entry order. A file whose size was estimated fits only a contiguous exFAT entry.
std::vector<GeometryMatch> matchesAt(const Geometry& geometry, const std::vector<DirEntry>& entries,
                                     const std::vector<CarvedFile>& files, const OffsetIndex& index);

/// How the candidates of the geometry choice are scored: `pruned` gives up on a candidate as soon as
/// it can no longer beat the best one so far, `exhaustive` looks up every entry under every
/// candidate. Both choose the same geometry with the same matches.
enum class CandidateSearch { pruned, exhaustive };

/// Chooses where the clusters of the volume that `entries` come from lie, from the boot sectors seen
/// (`hints`, both kinds; only those of `kind` count), the "." entries (`selfRefs`, FAT only) and a
/// vote of every entry against every carved file of a fitting size. Reads the first FAT entries of
/// candidate volumes through `reader`; logs the chosen volume, or why none was chosen, through `log`.
/// `kind` is kFATKind or kExFATKind. `looseEnds`, when given, marks (by file index) the files whose
/// carved size says nothing of where their bytes end, such as videos whose index is missing: a
/// candidate is never rejected because such a file would run into the next matched one. Raises
/// RecoveryError::cancelled when `cancel` (if given) is set.
GeometryChoice chooseGeometry(const std::vector<CarvedFile>& files, const std::vector<DirEntry>& entries,
                              std::string_view kind, const std::vector<VolumeHint>& hints,
                              const std::vector<SelfRef>& selfRefs, BlockReader& reader,
                              const std::function<void(const std::string&)>& log,
                              CandidateSearch search = CandidateSearch::pruned,
                              const std::vector<bool>* looseEnds = nullptr, const CancelFlag* cancel = nullptr);

}  // namespace tessora
