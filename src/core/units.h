#pragma once

#include <cstdint>

namespace tessora {

// Binary size units, in bytes.
inline constexpr std::int64_t KiB = 1024;
inline constexpr std::int64_t MiB = 1024 * KiB;
inline constexpr std::int64_t GiB = 1024 * MiB;

/// The 512-byte unit in which the media is examined and in which the file-system code counts sectors,
/// whatever a volume's own sector size.
inline constexpr std::int64_t kSectorSize = 512;
/// log2 of kSectorSize.
inline constexpr int kSectorShift = 9;
static_assert(std::int64_t{1} << kSectorShift == kSectorSize);

/// The smallest multiple of kSectorSize at or above `value` (for value >= 0).
constexpr std::int64_t roundUpToSector(std::int64_t value) {
    return (value + kSectorSize - 1) / kSectorSize * kSectorSize;
}

}  // namespace tessora
