#pragma once

#include <cstdint>
#include <optional>

#include "core/bytes.h"

namespace tessora::Carvers {

/// Bytes the detached "moov" test looks at: the box's size and type, then its first child's size and type.
inline constexpr std::int64_t kMoovProbeBytes = 16;

/// True when `head` starts a "moov" box (ISO/IEC 14496-12) of plausible size whose first child is one a
/// movie box begins with; false for fewer than kMoovProbeBytes bytes.
bool looksLikeDetachedMoov(ByteSpan head);

/// Where the boxes of one video lie, positions relative to the file's start.
struct MP4Layout {
    std::optional<std::int64_t> moovOffset;  ///< first "moov" box; none when no "moov" was walked
    std::int64_t moovSize = 0;               ///< size of that box; 0 when none
    std::optional<std::int64_t> mdatOffset;  ///< first "mdat" box; none when none
    std::int64_t contiguousEnd = 0;          ///< where the walk of contiguous boxes ended
    bool needsMoov = false;                  ///< media data without an index, neither truncated nor open-ended
};

}  // namespace tessora::Carvers
