#pragma once

#include <cstdint>
#include <optional>

#include "core/block_reader.h"
#include "core/records.h"

namespace tessora::Carvers {

/// Whether four header bytes open an ADTS frame: the 12-bit sync and the layer bits 00 that MPEG audio
/// layers I–III never carry.
constexpr bool adtsSync(const std::uint8_t* b) { return b[0] == 0xFF && (b[1] & 0xF6) == 0xF0; }

/// AAC in ADTS frames (ISO/IEC 13818-7, 14496-3) delimited by walking its frames, each with the first
/// frame's fixed header; at least 24 frames.
std::optional<CarvedFile> adts(BlockReader& reader, std::int64_t offset);

/// The same for a file at `offset` whose frames begin at `framesAt`, behind a tag (ID3v2).
std::optional<CarvedFile> adtsFrom(BlockReader& reader, std::int64_t offset, std::int64_t framesAt);

}  // namespace tessora::Carvers
