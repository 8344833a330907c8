#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/units.h"

namespace tessora {

/// How much of an AVI is read to find its first frame.
inline constexpr std::int64_t kAVIPreviewBytes = 16 * MiB;
/// Chunks walked at most before giving up.
inline constexpr int kAVIPreviewChunks = 200000;
/// Frame chunks this small are headers or empty frames, not pictures.
inline constexpr std::uint32_t kAVISmallestFrame = 256;

/// The data of the first video frame chunk ("..dc" or "..db", more than 256 bytes) that lies whole
/// within `bytes`, the start of an AVI file; none when the bytes are no AVI or hold no such frame.
std::optional<std::span<const std::uint8_t>> firstAVIFrame(std::span<const std::uint8_t> bytes);

}  // namespace tessora
