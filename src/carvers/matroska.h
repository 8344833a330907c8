#pragma once

#include <cstdint>
#include <optional>

#include "core/block_reader.h"
#include "core/records.h"

namespace tessora::Carvers {

/// A Matroska or WebM file (EBML header with DocType "matroska" or "webm", then one Segment) sized by its
/// Segment; a Segment of unknown size (written to a pipe, or live) ends exactly after the last element of
/// its own that the walk of its children meets, and is open-ended only when that walk passes the limit.
/// Named .mkv/.webm, or .mka/.weba when it holds sound and no picture.
std::optional<CarvedFile> matroska(BlockReader& reader, std::int64_t offset);

}  // namespace tessora::Carvers
