/*
 * Answers two questions about the volume behind a path that may not exist yet: how much space is
 * free and what it is mounted from. Both lookups first climb to an existing ancestor with
 * nearestExisting(). The mount source is then found by matching that ancestor's device number
 * against the mountinfo table, which mountSource() parses from plain text without touching the
 * file system.
 */
#include "app/volumes.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

namespace tessora::Volumes {
namespace {

/// The table of mounts as the running process sees them (its own mount namespace).
constexpr const char* kMountInfoPath = "/proc/self/mountinfo";

bool existsAt(const std::filesystem::path& path) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link counts as existing even when its target is
    // gone.
    return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string_view> splitSpaces(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    while (start < line.size()) {
        const std::size_t end = line.find(' ', start);
        const std::size_t stop = end == std::string_view::npos ? line.size() : end;
        // Runs of spaces yield no empty fields, so field positions stay fixed.
        if (stop > start) fields.push_back(line.substr(start, stop - start));
        start = stop + 1;
    }
    return fields;
}

// mountinfo escapes space, tab, newline and backslash in paths as three octal digits.
std::string unescaped(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A backslash without three characters after it is copied as it stands.
        if (text[i] == '\\' && i + 3 < text.size()) {
            int value = 0;
            bool octal = true;
            for (std::size_t k = 1; k <= 3; ++k) {
                if (text[i + k] < '0' || text[i + k] > '7') {
                    octal = false;
                    break;
                }
                // For "\040" the value goes 0, 4, 32, which is a space.
                value = value * 8 + (text[i + k] - '0');
            }
            if (octal) {
                out.push_back(static_cast<char>(value));
                // Together with the loop's own increment this skips all four characters of the
                // escape.
                i += 3;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

std::optional<unsigned> parseNumber(std::string_view text) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Trailing characters count as failure, so "8x" is rejected instead of read as 8.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::filesystem::path nearestExisting(const std::filesystem::path& location) {
    std::filesystem::path path = location;
    while (!existsAt(path) && path != "/" && !path.empty()) {
        const std::filesystem::path parent = path.parent_path();
        if (parent == path) break;
        path = parent;
    }
    // A relative path can run out of parents: "a/b" with no "a" climbs to "a", then to the empty
    // path, which stands for the current folder.
    return path.empty() ? std::filesystem::path(".") : path;
}

std::int64_t freeSpace(const std::filesystem::path& location) {
    struct statvfs info {};
    if (::statvfs(nearestExisting(location).c_str(), &info) != 0) return 0;
    // Both factors are widened before multiplying, so the product is computed in 64 bits.
    return static_cast<std::int64_t>(info.f_bavail) * static_cast<std::int64_t>(info.f_frsize);
}

std::optional<std::string> mountSource(std::string_view mountinfo, dev_t device) {
    std::size_t start = 0;
    while (start < mountinfo.size()) {
        std::size_t end = mountinfo.find('\n', start);
        if (end == std::string_view::npos) end = mountinfo.size();
        const std::vector<std::string_view> fields = splitSpaces(mountinfo.substr(start, end - start));
        start = end + 1;
        // id parent major:minor root mount-point options [optional fields...] - type source super-options
        if (fields.size() < 3) continue;
        const std::string_view numbers = fields[2];
        const std::size_t colon = numbers.find(':');
        if (colon == std::string_view::npos) continue;
        const auto major = parseNumber(numbers.substr(0, colon));
        const auto minor = parseNumber(numbers.substr(colon + 1));
        if (!major || !minor || makedev(*major, *minor) != device) continue;
        // The number of optional fields varies, so the source is located from the "-" separator.
        // In "25 1 8:2 / / rw - ext4 /dev/sda2 rw" the separator is field 6 and the source field
        // 8. The bound guarantees that field i + 2 exists; a matching line without a separator is
        // passed over and the search goes on.
        for (std::size_t i = 3; i + 2 < fields.size(); ++i)
            if (fields[i] == "-") return unescaped(fields[i + 2]);
    }
    return std::nullopt;
}

std::optional<std::string> volumeDevice(const std::filesystem::path& location) {
    struct stat st {};
    if (::stat(nearestExisting(location).c_str(), &st) != 0) return std::nullopt;
    std::ifstream table(kMountInfoPath);
    if (!table) return std::nullopt;
    std::ostringstream text;
    text << table.rdbuf();
    // The temporary string outlives the call, and the result is a string of its own, so no view
    // into the table escapes.
    return mountSource(text.str(), st.st_dev);
}

}  // namespace tessora::Volumes
