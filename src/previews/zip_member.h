#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/units.h"
#include "previews/stated_picture.h"

namespace tessora {

/// Where one member of a ZIP archive keeps its data, from the archive's central directory and the
/// member's local header (APPNOTE.TXT 4.3.7, 4.3.12 and 4.3.16).
struct ZipMember {
    std::int64_t dataOffset = 0;  ///< of its stored or compressed data, from the archive's start
    std::int64_t compressedBytes = 0;
    std::int64_t uncompressedBytes = 0;
    std::uint16_t method = 0;  ///< 0 stored, 8 deflated
};

/// A central directory larger than this is not read.
inline constexpr std::int64_t kZipDirectoryBytes = 16 * MiB;

/// The member of the ZIP archive of `size` bytes that `read` gives whose name is the first of `names`
/// the archive holds; none when it holds none of them unencrypted, or its end record, central directory
/// or local header is missing or out of place. ZIP64 archives are not read.
std::optional<ZipMember> findZipMember(const ReadAt& read, std::int64_t size, std::span<const std::string_view> names);

}  // namespace tessora
