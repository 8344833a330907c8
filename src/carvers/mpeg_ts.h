#pragma once

#include <cstdint>
#include <optional>

#include "carvers/scan_memo.h"
#include "core/block_reader.h"
#include "core/records.h"

namespace tessora::Carvers {

/// An MPEG transport stream (ISO/IEC 13818-1) that starts with a PAT or SDT packet: 188-byte packets
/// (".ts") or 192-byte packets with a 4-byte arrival time code before each (the AVCHD/Blu-ray layout
/// camcorders write as ".mts"). The file ends after the last whole packet of the run whose sync bytes,
/// continuity counters and PIDs agree with the tables it carries (or, truncated, at the media's end
/// inside a last packet); at least 32 packets, with a PAT and the PMTs it lists seen near the start and
/// their CRCs right. Within a scan (`memo`), the
/// packets all candidates walk before their tables are complete are bounded by the bytes scanned.
std::optional<CarvedFile> mpegTS(BlockReader& reader, std::int64_t offset, ScanMemo* memo = nullptr);

}  // namespace tessora::Carvers
