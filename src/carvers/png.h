#pragma once

#include <cstdint>
#include <optional>

#include "carvers/scan_memo.h"
#include "core/block_reader.h"
#include "core/records.h"

namespace tessora::Carvers {

/// A PNG image delimited by walking its chunks to IEND; none when it does not end within 1 GiB and the media.
/// `memo`, when given, carries what earlier calls of the same scan found out about the bytes ahead.
std::optional<CarvedFile> png(BlockReader& reader, std::int64_t offset, ScanMemo* memo = nullptr);

}  // namespace tessora::Carvers
