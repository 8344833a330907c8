#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/records.h"

namespace tessora {

/// What a lower-case file extension stands for.
struct FileKind {
    std::string_view ext;
    CarvedFile::Category category;
    /// The label of a file that a carver recognised by its content; empty when no carver yields `ext`.
    std::string_view italian;
    std::string_view english;
    /// The coarser label of a file known only by its name; empty for the generic "File " + EXT.
    std::string_view nameItalian;
    std::string_view nameEnglish;
};

/// Every extension the system knows, each once.
std::span<const FileKind> fileKinds();

/// The row of `ext`, compared exactly (lower case); null for an extension the table does not hold.
const FileKind* findFileKind(std::string_view ext);

/// Gives `file` the extension `ext` and the carver's label of it in the current language; `ext`
/// must be a row with a carver's label.
void setFileKind(CarvedFile& file, std::string_view ext);

/// A carved file of `size` bytes at `offset`, of kind `ext` (as `setFileKind`), with its detail text.
CarvedFile fileOfKind(std::int64_t offset, std::int64_t size, std::string_view ext, std::string detail);

}  // namespace tessora
