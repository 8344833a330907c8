#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "media/disk_access.h"

namespace tessora::DiskAccess {
namespace {

namespace fs = std::filesystem;

/// A mount table field with its octal escapes (\040 for a space) undone.
std::string unescaped(const std::string& field) {
    const auto octal = [](char c) { return c >= '0' && c <= '7'; };
    std::string text;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) && octal(field[i + 2]) &&
            octal(field[i + 3])) {
            text += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            text += field[i];
        }
    }
    return text;
}

/// Whether `path` is `folder` or lies below it.
bool below(const fs::path& path, const fs::path& folder) {
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (f->empty()) continue;
        if (p == path.end() || *p != *f) return false;
    }
    return true;
}

/// The source of the mount that holds `path` (the device or file it was mounted from), from the
/// process's mount table; empty when none is named.
std::string mountSource(const fs::path& path) {
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    std::string source;
    std::size_t longest = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::vector<std::string> words;
        for (std::string word; fields >> word;) words.push_back(word);
        const auto dash = std::find(words.begin(), words.end(), "-");
        if (words.size() < 5 || dash == words.end() || dash + 2 >= words.end()) continue;
        const fs::path point = unescaped(words[4]);
        const std::size_t depth = static_cast<std::size_t>(std::distance(point.begin(), point.end()));
        if (below(path, point) && depth >= longest) {
            longest = depth;
            source = unescaped(*(dash + 2));
        }
    }
    return source;
}

/// The sysfs folder of block device `device`; empty when it has none.
fs::path sysfsOf(dev_t device) {
    std::error_code error;
    const fs::path link = "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
    const fs::path folder = fs::canonical(link, error);
    return error ? fs::path() : folder;
}

/// The device itself and, when it is a partition, the whole disk it belongs to.
std::vector<fs::path> deviceAndDisk(dev_t device) {
    std::vector<fs::path> folders;
    const fs::path folder = sysfsOf(device);
    if (folder.empty()) return folders;
    folders.push_back(folder);
    if (fs::exists(folder / "partition")) folders.push_back(folder.parent_path());
    return folders;
}

std::string firstLine(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

}  // namespace

std::optional<std::int64_t> listedSize(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISBLK(status.st_mode)) return std::nullopt;
    const fs::path folder = sysfsOf(status.st_rdev);
    if (folder.empty()) return std::nullopt;
    // sysfs counts 512-byte sectors whatever the device's own block size.
    const std::string sectors = firstLine(folder / "size");
    if (sectors.empty() || !std::all_of(sectors.begin(), sectors.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        sectors.size() > 15)
        return std::nullopt;
    const std::int64_t bytes = std::stoll(sectors) * 512;
    return bytes > 0 ? std::optional(bytes) : std::nullopt;
}

bool writesOnto(const std::string& path, std::optional<dev_t> device, const std::optional<std::string>& image) {
    std::error_code error;
    fs::path existing = fs::absolute(path, error);
    if (error) return false;
    while (!existing.empty() && !fs::exists(existing, error)) existing = existing.parent_path();
    existing = fs::canonical(existing, error);
    if (error) return false;

    // The devices the path's file system lies on: its own number, and the mount's source (a FUSE mount
    // such as exFAT's names its block device there only).
    std::vector<dev_t> holders;
    struct stat status {};
    if (::stat(existing.c_str(), &status) == 0) holders.push_back(status.st_dev);
    const std::string source = mountSource(existing);
    struct stat sourceStatus {};
    if (!source.empty() && source.front() == '/' && ::stat(source.c_str(), &sourceStatus) == 0) {
        if (S_ISBLK(sourceStatus.st_mode)) holders.push_back(sourceStatus.st_rdev);
        // A file mounted directly (FUSE tools accept images): the image itself.
        if (image && S_ISREG(sourceStatus.st_mode) && fs::equivalent(source, *image, error)) return true;
    }

    const fs::path sourceDisk = device ? sysfsOf(*device) : fs::path();
    const fs::path imagePath = image ? fs::canonical(*image, error) : fs::path();
    for (const dev_t holder : holders) {
        for (const fs::path& folder : deviceAndDisk(holder)) {
            if (!sourceDisk.empty() && folder == sourceDisk) return true;
            // A loop device (or its partition) reading the image being scanned.
            if (!imagePath.empty()) {
                const std::string backing = firstLine(folder / "loop" / "backing_file");
                if (!backing.empty() && fs::path(backing) == imagePath) return true;
            }
        }
    }
    return false;
}

}  // namespace tessora::DiskAccess
