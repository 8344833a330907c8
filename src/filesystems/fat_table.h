#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "core/block_reader.h"
#include "filesystems/boot_sector.h"

namespace tessora {

/// FAT blocks read so far and which FAT copy is believed; emptied at the start of every metadata run.
struct FATCache {
    std::map<std::int64_t, std::vector<std::uint8_t>> fatBlocks;  ///< keyed by 64 KiB-aligned offset
    std::vector<bool> fatCopyTrusted;                             ///< empty, or one flag per copy
    void clear() {
        fatBlocks.clear();
        fatCopyTrusted.clear();
    }
};

/// The FAT entry at media byte `offset` (`width` 2 or 4 bytes; FAT32 values masked to 28 bits); none
/// when it cannot be read.
std::optional<std::uint32_t> readFATEntry(BlockReader& reader, FATCache& cache, std::int64_t offset, int width,
                                          bool exfat);

/// The FAT value of `cluster` after arbitrating between the volume's two FAT copies; none on failure.
std::optional<std::uint32_t> nextCluster(BlockReader& reader, FATCache& cache, std::uint32_t cluster,
                                         const VolumeHint& hint, const Geometry& geometry);

}  // namespace tessora
