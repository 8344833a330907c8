#pragma once

#include <cstdint>
#include <optional>

#include "core/block_reader.h"

namespace tessora::Carvers {

/// Where a carve that runs on over [from, to) (a JPEG walking its scans to the end marker, a PDF looking
/// for its last end-of-file marker) must end because it went over unreadable bytes into another file: the
/// first sector after an unreadable stretch of the range, zero-led sectors (a cluster's slack, free space)
/// passed over, whose first bytes select a carver as they would for the content scan, when that sector
/// starts before `to`. None when no such sector lies in the range.
std::optional<std::int64_t> fileAfterUnreadable(BlockReader& reader, std::int64_t from, std::int64_t to);

}  // namespace tessora::Carvers
