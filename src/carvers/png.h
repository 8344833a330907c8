#pragma once

#include <cstdint>
#include <optional>

#include "core/block_reader.h"
#include "core/records.h"

namespace tessora::Carvers {

/// A PNG image delimited by walking its chunks to IEND; none when it does not end within 1 GiB and the media.
std::optional<CarvedFile> png(BlockReader& reader, std::int64_t offset);

}  // namespace tessora::Carvers
