#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/block_reader.h"

namespace tessora::testing {

/// A reader over `bytes` held in an anonymous in-memory file (memfd), so the real positional reads run.
std::shared_ptr<BlockReader> readerOver(std::span<const std::uint8_t> bytes, std::int64_t blockSize = 512);

/// Places `bytes` at `offset` in `media`, growing it when needed.
void place(std::vector<std::uint8_t>& media, std::int64_t offset, std::span<const std::uint8_t> bytes);

}  // namespace tessora::testing
