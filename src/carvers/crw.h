#pragma once

#include <cstdint>
#include <optional>

#include "core/block_reader.h"
#include "core/records.h"

namespace tessora::Carvers {

/// A Canon CRW photo (CIFF: "II", header length, "HEAPCCDR", then the root heap to the end of the file),
/// sized by the record table that ends its root heap: the table's offset, in the heap's last four bytes,
/// points back at a table whose records all lie before it. Open-ended (size 0, estimated) when no such
/// table follows within the largest CRW size or before the media's end.
std::optional<CarvedFile> crw(BlockReader& reader, std::int64_t offset);

}  // namespace tessora::Carvers
