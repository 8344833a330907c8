#pragma once

#include <cstdint>
#include <optional>

#include "core/block_reader.h"
#include "core/records.h"

namespace tessora::Carvers {

/// MPEG audio Layer III delimited by walking its frames (after an optional ID3v2 tag); at least 24 frames.
/// AAC frames or a FLAC stream behind the tag are carved as such (`adtsFrom`, `flacFrom`).
std::optional<CarvedFile> mp3(BlockReader& reader, std::int64_t offset);

}  // namespace tessora::Carvers
