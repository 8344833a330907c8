#pragma once

#include <cstdint>
#include <optional>

#include "core/block_reader.h"
#include "core/records.h"

namespace tessora::Carvers {

/// An MPEG program stream (ISO/IEC 11172-1 or 13818-1 pack headers; DVD ".vob" and camcorder ".mod"
/// files are the same format) walked by its packs, system headers and PES packets: the file ends after
/// the program end code, or where the chain of start codes stops or a pack's clock goes back; truncated
/// at the media's end when that cuts a unit short. At least three packs. "vob" when the first pack is a
/// DVD navigation pack, "mpg" otherwise.
std::optional<CarvedFile> mpegPS(BlockReader& reader, std::int64_t offset);

}  // namespace tessora::Carvers
