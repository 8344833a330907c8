#include "carvers/iso_media.h"

namespace tessora::Carvers {
namespace {

// A detached "moov" box is believed only with a plausible size and a known first child.
constexpr std::uint32_t kMinProbeBoxSize = 32;
constexpr std::uint32_t kMaxProbeBoxSize = 268'435'456;

}  // namespace

bool looksLikeDetachedMoov(ByteSpan head) {
    if (static_cast<std::int64_t>(head.size()) < kMoovProbeBytes) return false;
    const std::uint32_t size = readBE32(head, 0);
    if (readLE32(head, 4) != fourCC("moov") || size < kMinProbeBoxSize || size > kMaxProbeBoxSize) return false;
    const std::uint32_t child = readLE32(head, 12);
    return child == fourCC("mvhd") || child == fourCC("trak") || child == fourCC("udta") || child == fourCC("meta") ||
           child == fourCC("iods");
}

}  // namespace tessora::Carvers
