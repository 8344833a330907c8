#pragma once

#include <cstdint>
#include <optional>

#include "carvers/scan_memo.h"
#include "core/block_reader.h"
#include "core/bytes.h"
#include "core/records.h"

namespace tessora::Carvers {

/// A compound document (Word, Excel, PowerPoint, Outlook) sized by the highest sector its allocation tables use.
/// `memo`, when given, carries what earlier calls of the same scan found out about the bytes ahead.
std::optional<CarvedFile> ole(BlockReader& reader, std::int64_t offset, ScanMemo* memo = nullptr);

/// Sets the extension and type label of `file` from the names in its `directory` (the directory's sectors in
/// chain order): Word, Excel, PowerPoint, Outlook, else a generic Office document.
void describeOLE(CarvedFile& file, ByteSpan directory);

}  // namespace tessora::Carvers
