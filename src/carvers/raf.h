#pragma once

#include <cstdint>
#include <optional>

#include "core/block_reader.h"
#include "core/records.h"

namespace tessora::Carvers {

/// A Fujifilm RAF photo sized from the offsets and lengths in its fixed header.
std::optional<CarvedFile> raf(BlockReader& reader, std::int64_t offset);

}  // namespace tessora::Carvers
