#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "core/block_reader.h"

namespace tessora::fuzzing {

/// A reader over `bytes`, held in an anonymous in-memory file (memfd) so that the real positional
/// reads run. The file is created once and rewritten on every call: only one reader returned by this
/// function may be in use at a time.
std::unique_ptr<BlockReader> mediaOver(std::span<const std::uint8_t> bytes, std::int64_t blockSize = 512);

}  // namespace tessora::fuzzing
