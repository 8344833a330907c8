#pragma once

// Files that only a directory entry still describes: a format no carver knows, a start that was
// overwritten, a cluster number that lost its upper half. Where the entry's position holds plausible
// data, a file is made from the entry alone.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

enum class ContentVerdict { match, mismatch, undecided };

/// Whether the first bytes of a file fit its lower-case extension; undecided for fewer than 12
/// bytes and for extensions without a known signature.
ContentVerdict contentCheck(std::string_view extension, std::span<const std::uint8_t> bytes);

/// The highest upper cluster half a deleted FAT32 entry can have lost on a media of `mediaSize`
/// bytes; 0 when the media has too few clusters for any.
std::int64_t maxUpperHalf(const Geometry& geometry, std::int64_t mediaSize);

/// What the directory-only step works with, besides the file and entry lists.
struct DirectoryOnlyContext {
    BlockReader& reader;
    const LogCallback& log;
    FATCache& cache;
    const std::vector<ExFATBitmap>& bitmaps;
    const Geometry& geometry;
    const std::optional<VolumeHint>& hint;  ///< none: no allocation can be read
    std::int64_t maxHigh = 0;               ///< 0 when relinking did not run
    std::string_view kind;                  ///< "FAT" or "exFAT"
    std::function<std::string(std::int64_t sector)> folderOf;
    const CancelFlag* cancel = nullptr;  ///< stops the step when set; none: nothing stops it
};

struct DirectoryOnlyResult {
    int added = 0;       ///< files made from entries
    int fragmented = 0;  ///< carved files given a list of pieces here
};

/// Adds a file for each entry that matches no carved file and whose position holds plausible data,
/// marks deleted carved files that run into a newer live file as partly overwritten, and gives
/// unnamed carved files that start at such an entry's cluster its pieces. Logs its two lines. Raises
/// RecoveryError::cancelled when `context.cancel` is set.
DirectoryOnlyResult recoverDirectoryOnly(const DirectoryOnlyContext& context, std::vector<CarvedFile>& files,
                                         const std::vector<DirEntry>& entries,
                                         const std::vector<GeometryMatch>& matches);

}  // namespace tessora
