#include "engine/safe_paths.h"

namespace tessora {
namespace {

/// Splits `name` at its extension's dot; the extension is empty when there is none.
std::pair<std::string_view, std::string_view> stemAndExtension(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {name, {}};
    return {name.substr(0, dot), name.substr(dot)};
}

/// `stem` cut to leave room for `tail`, then `tail`; the whole name cut when the tail alone is too long.
std::string joinWithin(std::string_view stem, const std::string& tail, std::size_t maxBytes) {
    // An extension longer than the room it leaves is not worth keeping: the name is cut as a whole.
    if (tail.size() >= maxBytes) return cutUTF8(std::string(stem) + tail, maxBytes);
    return cutUTF8(stem, maxBytes - tail.size()) + tail;
}

}  // namespace

std::string safeComponent(std::string_view name) {
    if (name.empty() || name == ".") return "_";
    if (name == "..") return "__";
    std::string safe(name);
    for (char& c : safe)
        if (c == '/' || c == '\0') c = '_';
    return safe;
}

std::vector<std::string> safeFolderComponents(std::string_view folder) {
    std::vector<std::string> parts;
    while (!folder.empty()) {
        const auto slash = folder.find('/');
        const std::string_view part = folder.substr(0, slash);
        folder = slash == std::string_view::npos ? std::string_view() : folder.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        parts.push_back(safeComponent(part));
    }
    return parts;
}

std::string safeFolder(std::string_view folder) {
    std::string joined;
    for (const std::string& part : safeFolderComponents(folder)) {
        if (!joined.empty()) joined += '/';
        joined += part;
    }
    return joined;
}

std::string cutUTF8(std::string_view text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return std::string(text);
    std::size_t end = maxBytes;
    // Back up over continuation bytes (10xxxxxx) to the start of the character that does not fit.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end));
}

std::string fitName(std::string_view name, std::size_t maxBytes) {
    if (name.size() <= maxBytes) return std::string(name);
    const auto [stem, extension] = stemAndExtension(name);
    return joinWithin(stem, std::string(extension), maxBytes);
}

std::string numberedName(std::string_view name, int k, std::size_t maxBytes) {
    const auto [stem, extension] = stemAndExtension(name);
    return joinWithin(stem, "_" + std::to_string(k) + std::string(extension), maxBytes);
}

}  // namespace tessora
