#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/test_files.h"

namespace tessora::testing {

/// Runs `command` through the shell with the system folders on the path, a UTF-8 locale and mtools'
/// media check off; its standard output, or none when it fails.
std::optional<std::string> runShell(const std::string& command);

/// The volume layout mkfs.fat -v reports, in the volume's own sectors.
struct MkfsLayout {
    int sectorBytes = 0, fatCount = 0, fatBits = 0, sectorsPerCluster = 0;
    std::int64_t fatSectors = 0, clusters = 0, reserved = 0, rootSectors = 0;

    /// Media sector (512 bytes) of cluster 2 for a volume at the start of the image.
    std::int64_t dataStart() const { return (reserved + fatCount * fatSectors + rootSectors) * (sectorBytes / 512); }
};

/// The layout in the output of mkfs.fat -v; none when a line is missing.
std::optional<MkfsLayout> parseMkfsLayout(const std::string& text);

/// A FAT card image made by the real tools, mkfs.fat and mtools, in a folder of its own. mtools
/// writes short names in code page 850, as cameras and Windows in Western Europe do.
class FATCard {
public:
    FATCard();

    /// Whether mkfs.fat and the mtools commands are installed.
    static bool toolsInstalled();

    /// Formats a new image of `kibibytes` KiB with `mkfsOptions` ("-F 16 -s 1"); the output of
    /// mkfs.fat -v, or none when it failed.
    std::optional<std::string> format(const std::string& mkfsOptions, int kibibytes);
    /// Creates the folder `path` ("DCIM/100CANON"; its parent must exist).
    bool makeFolder(const std::string& path);
    /// Copies `content` to `path` on the card, dated 2021-07-15 10:20:30 local time.
    bool copy(const std::vector<std::uint8_t>& content, const std::string& path);
    /// Deletes the file at `path`.
    bool remove(const std::string& path);
    /// Fills every free byte of the card but the last `leave` with the file `path` of zeros, so that
    /// later files can only go there and into the clusters of files deleted afterwards.
    bool fill(const std::string& path, std::int64_t leave = 0);
    /// The bytes mtools counts as free.
    std::optional<std::int64_t> freeBytes() const;
    /// The clusters of the file at `path` as mshowfat lists them ("<3-45> <60-61>").
    std::optional<std::string> clustersOf(const std::string& path) const;
    /// Overwrites `count` bytes from `offset` of the image with zeros.
    void zero(std::int64_t offset, std::int64_t count);

    const std::filesystem::path& image() const { return image_; }

private:
    /// Runs the mtools command `tool` with `arguments` on the image.
    std::optional<std::string> mtools(const std::string& tool, const std::string& arguments) const;

    TempDir dir_{"tessora-card"};
    std::filesystem::path config_ = dir_ / "mtoolsrc";
    std::filesystem::path image_ = dir_ / "card.img";
    int copies_ = 0;
};

/// A file for a card, made by a tool: where it goes on the card and the tool's command line without
/// its last argument, the output file, which is added.
struct ToolFile {
    std::string path;
    std::string command;
};

/// A FAT16 card (4 MiB, 1 KiB clusters) holding files made by tools, with the bytes of each file.
struct ToolCard {
    std::unique_ptr<FATCard> card;                 ///< none when `missing` says why
    std::vector<std::vector<std::uint8_t>> bytes;  ///< of each file, in the order given
    std::string missing;
};

/// Makes `files` with their tools and copies them to a new card, creating their folders first.
ToolCard makeToolCard(const std::vector<ToolFile>& files);

}  // namespace tessora::testing
