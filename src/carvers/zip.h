#pragma once

#include <cstdint>
#include <optional>

#include "carvers/scan_memo.h"
#include "core/block_reader.h"
#include "core/records.h"

namespace tessora::Carvers {

/// A ZIP archive or a ZIP-based document (Office Open XML, OpenDocument, EPUB) delimited by walking its records to the
/// end of the central directory. `memo`, when given, carries what earlier calls of the same scan found out about the
/// bytes ahead.
std::optional<CarvedFile> zip(BlockReader& reader, std::int64_t offset, ScanMemo* memo = nullptr);

}  // namespace tessora::Carvers
