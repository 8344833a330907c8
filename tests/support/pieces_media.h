#pragma once

// Media for the tests of files in pieces: a raw image laid out cluster by cluster, and a FAT32 card made by
// mkfs.fat whose FAT and root directory are wiped after the pieces are written into its data area.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "core/bytes.h"
#include "core/records.h"
#include "support/fixture_tool.h"

namespace tessora::testing {

using MediaBytes = std::vector<std::uint8_t>;

/// A raw image grown piece by piece on a grid of `cluster` bytes.
class PiecesMedia {
public:
    PiecesMedia(unsigned seed, std::size_t cluster) : random_(seed), cluster_(cluster) {}
    void noise(std::size_t clusters) {
        for (std::size_t i = 0; i < clusters * cluster_; ++i) bytes.push_back(static_cast<std::uint8_t>(random_()));
    }
    void zeros(std::size_t clusters) { bytes.resize(bytes.size() + clusters * cluster_, 0); }
    /// Random bytes up to the next cluster boundary.
    void align() {
        while (bytes.size() % cluster_ != 0) bytes.push_back(static_cast<std::uint8_t>(random_()));
    }
    /// Appends `data[from, to)`; returns where it begins.
    std::size_t append(const MediaBytes& data, std::size_t from, std::size_t to) {
        const std::size_t at = bytes.size();
        bytes.insert(bytes.end(), data.begin() + static_cast<std::ptrdiff_t>(from),
                     data.begin() + static_cast<std::ptrdiff_t>(to));
        return at;
    }
    std::size_t append(const MediaBytes& data) { return append(data, 0, data.size()); }
    MediaBytes bytes;

private:
    std::mt19937 random_;
    std::size_t cluster_;
};

/// The bytes `file` is written from: its pieces in order.
inline MediaBytes piecesOf(const MediaBytes& media, const CarvedFile& file) {
    MediaBytes out;
    for (const Extent& piece : file.pieces()) {
        if (piece.offset < 0 || piece.offset + piece.length > static_cast<std::int64_t>(media.size())) return {};
        out.insert(out.end(), media.begin() + piece.offset, media.begin() + piece.offset + piece.length);
    }
    return out;
}

/// The file found at `offset`, or null.
inline const CarvedFile* fileAt(const std::vector<CarvedFile>& files, std::int64_t offset) {
    const auto it =
        std::find_if(files.begin(), files.end(), [offset](const CarvedFile& f) { return f.offset == offset; });
    return it == files.end() ? nullptr : &*it;
}

/// The file whose pieces hold exactly `want`, or null.
inline const CarvedFile* fileHolding(const MediaBytes& media, const std::vector<CarvedFile>& files,
                                     const MediaBytes& want) {
    for (const CarvedFile& file : files)
        if (file.size == static_cast<std::int64_t>(want.size()) && piecesOf(media, file) == want) return &file;
    return nullptr;
}

/// A FAT32 volume made by mkfs.fat (512-byte sectors, 8 sectors a cluster) on an image of `size` bytes.
class FAT32Card {
public:
    FAT32Card(FixtureTool& mkfs, std::int64_t size) {
        const std::filesystem::path path = mkfs.folder() / "card.img";
        { std::ofstream(path, std::ios::binary).close(); }
        std::filesystem::resize_file(path, static_cast<std::uintmax_t>(size));
        bytes = mkfs.make("-F 32 -S 512 -s 8", "card.img");
        if (bytes.size() != static_cast<std::size_t>(size)) {
            ADD_FAILURE() << "mkfs.fat wrote no card";
            return;
        }
        const std::int64_t sector = readLE16(bytes, 11);
        clusterBytes = sector * bytes[13];
        const std::int64_t reserved = readLE16(bytes, 14);
        fatStart = reserved * sector;
        fatBytes = std::int64_t(bytes[16]) * readLE32(bytes, 36) * sector;
        dataStart = fatStart + fatBytes;
        rootCluster = readLE32(bytes, 44);
    }
    /// Absolute offset of cluster `n` (the first data cluster is 2).
    std::int64_t cluster(std::int64_t n) const { return dataStart + (n - 2) * clusterBytes; }
    /// Writes `data[from, to)` from cluster `n` on; returns the clusters it takes.
    std::int64_t put(std::int64_t n, const MediaBytes& data, std::size_t from, std::size_t to) {
        std::copy(data.begin() + static_cast<std::ptrdiff_t>(from), data.begin() + static_cast<std::ptrdiff_t>(to),
                  bytes.begin() + cluster(n));
        return (static_cast<std::int64_t>(to - from) + clusterBytes - 1) / clusterBytes;
    }
    /// Fills `count` clusters from `n` on with random bytes.
    void noise(std::int64_t n, std::int64_t count, unsigned seed) {
        std::mt19937 random(seed);
        for (std::int64_t i = 0; i < count * clusterBytes; ++i)
            bytes[static_cast<std::size_t>(cluster(n) + i)] = static_cast<std::uint8_t>(random());
    }
    /// Zeros every FAT copy and the root directory's first cluster; the boot sector stays.
    void wipe() {
        std::fill(bytes.begin() + fatStart, bytes.begin() + fatStart + fatBytes, 0);
        std::fill(bytes.begin() + cluster(rootCluster), bytes.begin() + cluster(rootCluster) + clusterBytes, 0);
    }

    MediaBytes bytes;
    std::int64_t clusterBytes = 0;
    std::int64_t fatStart = 0;
    std::int64_t fatBytes = 0;
    std::int64_t dataStart = 0;
    std::int64_t rootCluster = 0;
};

}  // namespace tessora::testing
