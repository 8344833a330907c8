#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessora {

/// A single path component that cannot leave its folder: "/" and NUL become "_", "." becomes "_",
/// ".." becomes "__" and an empty name becomes "_".
std::string safeComponent(std::string_view name);

/// The components of a relative folder taken from the media, each made safe; empty and "." parts
/// are dropped, so an absolute path is read as relative to the destination.
std::vector<std::string> safeFolderComponents(std::string_view folder);

}  // namespace tessora
