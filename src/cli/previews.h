#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "core/block_reader.h"
#include "core/cancel_flag.h"
#include "core/records.h"

namespace tessora::cli {

/// The kind a preview stands for: the extension, with "+" for a file in two or more pieces.
std::string previewKind(const CarvedFile& file);

/// Writes a PNG preview of the first file of each kind into `folder` (created with its parents) and
/// prints one line per kind, through the desktop module's decoders. Returns false, after printing the
/// error line, when the module cannot be loaded or the folder cannot be created; a preview that cannot
/// be made or written does not stop the run. Once `cancel` is set, the preview being made stops at once
/// and no other is made.
bool writePreviews(const std::vector<CarvedFile>& files, const std::shared_ptr<const BlockReader>& reader,
                   const std::string& folder, std::ostream& out, const CancelFlag* cancel = nullptr);

}  // namespace tessora::cli
