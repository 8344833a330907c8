/*
 * Reduces names and folder strings to single path components that can be created one by one below
 * a destination.
 */
#include "core/safe_paths.h"

namespace tessora {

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
        // ".." passes the filter above and is renamed, not resolved: "a/../b" gives "a", "__",
        // "b".
        parts.push_back(safeComponent(part));
    }
    return parts;
}

}  // namespace tessora
