#include "carvers/unreadable_cut.h"

#include <algorithm>
#include <vector>

#include "carvers/dispatch.h"
#include "core/units.h"

namespace tessora::Carvers {
namespace {

// The dispatch rule looks at a sector's first eight bytes.
constexpr std::int64_t kSignatureBytes = 8;
// Sectors that start with four zero bytes hold no file's start (the content scan passes them by): the
// slack of a cluster, free space. So many of them after an unreadable stretch are looked across for the
// next file.
constexpr std::int64_t kLongestZeroLedRun = 4 * MiB;

bool zeroLed(const std::uint8_t* sector) {
    return sector[0] == 0 && sector[1] == 0 && sector[2] == 0 && sector[3] == 0;
}

// The first sector from `at`, before `to`, that does not start with four zeros (up to kLongestZeroLedRun
// on); none when there is none.
std::optional<std::int64_t> firstSectorWithData(BlockReader& reader, std::int64_t at, std::int64_t to) {
    const std::int64_t end = std::min(to, at + kLongestZeroLedRun);
    while (at < end) {
        const auto window = reader.view(at, kSignatureBytes);
        if (static_cast<std::int64_t>(window.size()) < kSignatureBytes) return std::nullopt;
        for (std::size_t i = 0; i + kSignatureBytes <= window.size() && at < end; i += kSectorSize, at += kSectorSize)
            if (!zeroLed(window.data() + i)) return at;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> fileAfterUnreadable(BlockReader& reader, std::int64_t from, std::int64_t to) {
    // Each stretch is looked at once, so the walk is bounded by the reader's unreadable stretches in range.
    for (auto lost = reader.unreadableAfter(from, to); lost; lost = reader.unreadableAfter(lost->end, to)) {
        const auto next = firstSectorWithData(reader, roundUpToSector(lost->end), to);
        if (!next) return std::nullopt;
        const std::vector<std::uint8_t> head = reader.read(*next, kSignatureBytes);
        if (static_cast<std::int64_t>(head.size()) == kSignatureBytes &&
            dispatchSector(head.data()) != CarverKind::none)
            return *next;
        if (lost->end >= to) return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace tessora::Carvers
