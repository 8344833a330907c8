#pragma once

#include "core/block_reader.h"
#include "core/records.h"

namespace tessora {

/// Gives `file`'s detail the remark on how many of its bytes `reader` could not read and gave as zeros,
/// in place of an earlier such remark; no remark when all its bytes were read.
void noteUnreadable(CarvedFile& file, const BlockReader& reader);

}  // namespace tessora
