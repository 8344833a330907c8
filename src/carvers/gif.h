#pragma once

#include <cstdint>
#include <optional>

#include "core/block_reader.h"
#include "core/records.h"

namespace tessora::Carvers {

/// A GIF image delimited by walking its blocks to the trailer; none without a frame or an end within 512 MiB.
std::optional<CarvedFile> gif(BlockReader& reader, std::int64_t offset);

}  // namespace tessora::Carvers
