#pragma once

#include <cstdint>
#include <optional>

#include "core/block_reader.h"
#include "core/records.h"

namespace tessora::Carvers {

/// Ogg audio (RFC 3533 pages carrying Vorbis, Opus or FLAC) delimited by following the pages of its
/// streams, each checked by its CRC, to the end-of-stream page of every stream; ".opus" for Opus,
/// ".ogg" otherwise.
std::optional<CarvedFile> ogg(BlockReader& reader, std::int64_t offset);

}  // namespace tessora::Carvers
