#pragma once

#include <cstdint>
#include <optional>

#include "core/block_reader.h"
#include "core/records.h"

namespace tessora::Carvers {

/// FLAC ("fLaC", STREAMINFO and the other metadata blocks) delimited by walking its frames: each frame
/// header's CRC-8, its subframes decoded to their last bit and the frame's CRC-16, up to the sample
/// count of STREAMINFO, or to the last frame that checks when the count is not given.
std::optional<CarvedFile> flac(BlockReader& reader, std::int64_t offset);

/// The same for a file at `offset` whose "fLaC" stream begins at `streamAt`, behind a tag (ID3v2).
std::optional<CarvedFile> flacFrom(BlockReader& reader, std::int64_t offset, std::int64_t streamAt);

}  // namespace tessora::Carvers
