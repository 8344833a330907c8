#pragma once

#include <cstdint>
#include <optional>

#include "core/block_reader.h"
#include "core/records.h"

namespace tessora::Carvers {

/// A JPEG starting at `offset`, delimited by walking its markers and scan data to the first
/// end-of-image after a scan; none when the bytes are not a JPEG within 128 MiB. Without its end it is
/// kept "truncated": up to the media's end when that cuts it inside or after its first scan, and up to
/// another file when the walk went over unreadable bytes into it.
std::optional<CarvedFile> jpeg(BlockReader& reader, std::int64_t offset);

}  // namespace tessora::Carvers
