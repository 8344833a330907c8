#pragma once

#include <cstdint>

#include "core/bytes.h"

namespace tessora::Carvers {

/// Bytes the detached "moov" test looks at: the box's size and type, then its first child's size and type.
inline constexpr std::int64_t kMoovProbeBytes = 16;

/// True when `head` starts a "moov" box (ISO/IEC 14496-12) of plausible size whose first child is one a
/// movie box begins with; false for fewer than kMoovProbeBytes bytes.
bool looksLikeDetachedMoov(ByteSpan head);

}  // namespace tessora::Carvers
