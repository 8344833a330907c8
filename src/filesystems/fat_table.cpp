#include "filesystems/fat_table.h"

namespace tessora {

std::optional<std::uint32_t> readFATEntry(BlockReader& /*reader*/, FATCache& /*cache*/, std::int64_t /*offset*/,
                                          int /*width*/, bool /*exfat*/) {
    return std::nullopt;
}

std::optional<std::uint32_t> nextCluster(BlockReader& /*reader*/, FATCache& /*cache*/, std::uint32_t /*cluster*/,
                                         const VolumeHint& /*hint*/, const Geometry& /*geometry*/) {
    return std::nullopt;
}

}  // namespace tessora
