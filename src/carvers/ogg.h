#pragma once

#include <cstdint>
#include <optional>

#include "core/block_reader.h"
#include "core/records.h"

namespace tessora::Carvers {

/// Ogg (RFC 3533 pages carrying Vorbis, Opus, FLAC, and Theora video) delimited by following the pages
/// of its streams, each checked by its CRC, to the end-of-stream page of every stream; ".ogv" with a
/// Theora stream, else ".opus" for Opus and ".ogg" for the others.
std::optional<CarvedFile> ogg(BlockReader& reader, std::int64_t offset);

}  // namespace tessora::Carvers
