#pragma once

#include <cstdint>
#include <optional>

#include "core/block_reader.h"
#include "core/records.h"

namespace tessora::Carvers {

/// A PDF document ended by its linearized length or by the last end-of-file marker of its incremental updates.
std::optional<CarvedFile> pdf(BlockReader& reader, std::int64_t offset);

}  // namespace tessora::Carvers
