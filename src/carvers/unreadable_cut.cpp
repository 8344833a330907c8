#include "carvers/unreadable_cut.h"

#include <vector>

#include "carvers/dispatch.h"
#include "core/units.h"

namespace tessora::Carvers {
namespace {

// The dispatch rule looks at a sector's first eight bytes.
constexpr std::int64_t kSignatureBytes = 8;

}  // namespace

std::optional<std::int64_t> fileAfterUnreadable(BlockReader& reader, std::int64_t from, std::int64_t to) {
    // Each stretch is looked at once, so the walk is bounded by the reader's unreadable stretches in range.
    for (auto lost = reader.unreadableAfter(from, to); lost; lost = reader.unreadableAfter(lost->end, to)) {
        const std::int64_t next = roundUpToSector(lost->end);
        if (next >= to) return std::nullopt;
        const std::vector<std::uint8_t> head = reader.read(next, kSignatureBytes);
        if (static_cast<std::int64_t>(head.size()) == kSignatureBytes &&
            dispatchSector(head.data()) != CarverKind::none)
            return next;
        if (lost->end >= to) return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace tessora::Carvers
