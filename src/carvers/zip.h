#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "carvers/scan_memo.h"
#include "core/block_reader.h"
#include "core/records.h"

namespace tessora::Carvers {

/// A ZIP archive or a ZIP-based document (Office Open XML, OpenDocument, EPUB) delimited by walking its records to the
/// end of the central directory. `memo`, when given, carries what earlier calls of the same scan found out about the
/// bytes ahead.
std::optional<CarvedFile> zip(BlockReader& reader, std::int64_t offset, ScanMemo* memo = nullptr);

/// The extension of an archive's kind from its central directory's `names`, in order, and the start of
/// its first member's contents (`mimetype`, read when that member is named "mimetype"): "docx", "xlsx",
/// "pptx", "epub", "odt", "ods", "odp" or "zip".
std::string_view zipKind(const std::vector<std::string>& names, std::string_view mimetype);

}  // namespace tessora::Carvers
