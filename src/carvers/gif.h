#pragma once

#include <cstdint>
#include <optional>

#include "carvers/scan_memo.h"
#include "core/block_reader.h"
#include "core/records.h"

namespace tessora::Carvers {

/// A GIF image delimited by walking its blocks to the trailer; none without a frame or an end within 512 MiB.
/// `memo`, when given, carries what earlier calls of the same scan found out about the bytes ahead.
std::optional<CarvedFile> gif(BlockReader& reader, std::int64_t offset, ScanMemo* memo = nullptr);

}  // namespace tessora::Carvers
