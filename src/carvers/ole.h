#pragma once

#include <cstdint>
#include <optional>

#include "core/block_reader.h"
#include "core/records.h"

namespace tessora::Carvers {

/// A compound document (Word, Excel, PowerPoint, Outlook) sized by the highest sector its allocation tables use.
std::optional<CarvedFile> ole(BlockReader& reader, std::int64_t offset);

}  // namespace tessora::Carvers
