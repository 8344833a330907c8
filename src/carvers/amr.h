#pragma once

#include <cstdint>
#include <optional>

#include "core/block_reader.h"
#include "core/records.h"

namespace tessora::Carvers {

/// AMR and AMR-WB speech in the single-channel storage format of RFC 4867 ("#!AMR\n", "#!AMR-WB\n"),
/// delimited by walking its frames to the first that does not fit the format; at least 10 frames.
std::optional<CarvedFile> amr(BlockReader& reader, std::int64_t offset);

}  // namespace tessora::Carvers
