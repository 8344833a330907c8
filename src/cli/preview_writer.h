#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "core/block_reader.h"
#include "core/cancel_flag.h"
#include "core/records.h"

namespace tessora::cli {

/// What writePreviews() does, with the decoders linked in: the desktop module's preview writer.
bool writePreviewFiles(const std::vector<CarvedFile>& files, const std::shared_ptr<const BlockReader>& reader,
                       const std::string& folder, std::ostream& out, const CancelFlag* cancel = nullptr);

}  // namespace tessora::cli
