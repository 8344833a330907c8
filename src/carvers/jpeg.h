#pragma once

#include <cstdint>
#include <optional>

#include "core/block_reader.h"
#include "core/records.h"

namespace tessora::Carvers {

/// A JPEG starting at `offset`, delimited by walking its markers and scan data to the first
/// end-of-image after a scan; none when the bytes are not a complete JPEG within 128 MiB.
std::optional<CarvedFile> jpeg(BlockReader& reader, std::int64_t offset);

}  // namespace tessora::Carvers
