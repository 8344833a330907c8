#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "carvers/scan_memo.h"
#include "core/block_reader.h"
#include "core/records.h"

namespace tessora::Carvers {

/// A PDF document ended by its linearized length or by the last end-of-file marker of its incremental updates.
/// `memo`, when given, carries what earlier calls of the same scan found out about the bytes ahead.
std::optional<CarvedFile> pdf(BlockReader& reader, std::int64_t offset, ScanMemo* memo = nullptr);

/// Whether the bytes after an end-of-file marker (line ends and spaces already skipped) open more of the
/// same document: an object header "<digits> <digits> obj", a cross-reference table "xref", or a comment
/// "%". Only the start of `text` matters.
bool pdfUpdateFollows(std::span<const std::uint8_t> text);

}  // namespace tessora::Carvers
