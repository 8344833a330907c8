#pragma once

#include <cstdint>
#include <optional>

#include "core/block_reader.h"
#include "core/records.h"

namespace tessora::Carvers {

/// A Windows bitmap whose size comes from its file header; none when the header is implausible or the file runs past
/// the media.
std::optional<CarvedFile> bmp(BlockReader& reader, std::int64_t offset);

}  // namespace tessora::Carvers
