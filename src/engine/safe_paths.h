#pragma once

#include <cstddef>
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

/// The folder made of safeFolderComponents joined by "/": the folder a file really goes to.
std::string safeFolder(std::string_view folder);

/// The longest start of `text` of at most `maxBytes` bytes that does not split a UTF-8 character.
std::string cutUTF8(std::string_view text, std::size_t maxBytes);

/// `name` shortened to at most `maxBytes` bytes, keeping its extension (the part from the last
/// dot, when that dot is not the first character) and cutting the stem on a character boundary.
std::string fitName(std::string_view name, std::size_t maxBytes);

/// The k-th variant of `name`: stem + "_" + k + extension, the stem shortened so that the whole
/// stays within `maxBytes` bytes.
std::string numberedName(std::string_view name, int k, std::size_t maxBytes);

}  // namespace tessora
