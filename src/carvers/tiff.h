#pragma once

#include <cstdint>
#include <optional>

#include "core/block_reader.h"
#include "core/records.h"

namespace tessora::Carvers {

/// A TIFF image or TIFF-based camera RAW photo, sized by the furthest byte its directories reference; open-ended (with
/// knownPrefix) when they do not account for the picture data.
std::optional<CarvedFile> tiff(BlockReader& reader, std::int64_t offset);

}  // namespace tessora::Carvers
