#pragma once

#include <cstdint>
#include <optional>

#include "core/block_reader.h"
#include "core/records.h"

namespace tessora::Carvers {

/// A ZIP archive or a ZIP-based document (Office Open XML, OpenDocument, EPUB) delimited by walking its records to the end of the central directory.
std::optional<CarvedFile> zip(BlockReader& reader, std::int64_t offset);

}  // namespace tessora::Carvers
