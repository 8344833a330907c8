#pragma once

// Records as the engine's passes hand them on, for tests that start a pass from them.

#include <cstdint>
#include <string>
#include <utility>

#include "core/records.h"
#include "filesystems/fat_directory.h"

namespace tessora::testing {

/// A carved file of `size` bytes at `offset`, with the extension and label a carver gives it.
inline CarvedFile carvedFile(std::int64_t offset, std::int64_t size, std::string ext = {}, std::string typeLabel = {}) {
    CarvedFile file;
    file.offset = offset;
    file.size = size;
    file.ext = std::move(ext);
    file.typeLabel = std::move(typeLabel);
    return file;
}

/// A directory entry of a file `name` of `size` bytes from `cluster`, stored in media sector `sector`.
inline DirEntry dirEntry(std::string name, std::uint32_t cluster, std::int64_t size, std::int64_t sector = 5000) {
    DirEntry entry;
    entry.sector = sector;
    entry.name = std::move(name);
    entry.cluster = cluster;
    entry.size = size;
    return entry;
}

/// A directory entry that names the subdirectory `name` at `cluster`, stored in media sector `sector`.
inline DirNode dirNode(std::string name, std::uint32_t cluster, std::int64_t sector, bool deleted = false) {
    DirNode node;
    node.sector = sector;
    node.name = std::move(name);
    node.cluster = cluster;
    node.deleted = deleted;
    return node;
}

}  // namespace tessora::testing
