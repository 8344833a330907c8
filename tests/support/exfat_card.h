#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/records.h"
#include "support/test_files.h"

namespace tessora::testing {

/// An exFAT card image made by the real tools: mkfs.exfat formats it, and files and folders are put
/// on it through the exFAT FUSE driver on a loop device, as a card reader would write them. Needs
/// root for the loop device; tests skip when the system refuses it.
class ExFATCard {
public:
    ExFATCard() = default;
    ~ExFATCard();
    ExFATCard(const ExFATCard&) = delete;
    ExFATCard& operator=(const ExFATCard&) = delete;

    /// Whether mkfs.exfat, the FUSE driver and losetup are installed.
    static bool toolsInstalled();

    /// Formats a new image of `kibibytes` KiB with clusters of `clusterBytes`.
    bool format(int kibibytes, int clusterBytes);
    /// Mounts the image; the driver writes local times in `zone` (a TZ value) with that zone's
    /// offset from UTC beside them. False when the loop device or the mount is refused.
    bool mount(const std::string& zone);
    /// Unmounts the image and frees its loop device; the image then holds everything written.
    bool unmount();

    /// Creates the folder `path` ("DCIM/100CANON"; its parent must exist).
    bool makeFolder(const std::string& path);
    /// Writes `content` to `path` on the mounted card and sets its modification time to `modified`.
    bool copy(const std::vector<std::uint8_t>& content, const std::string& path, Date modified);
    /// Deletes the file at `path`.
    bool remove(const std::string& path);
    /// Writes zeros to a new file at `path` until the card is full.
    bool fill(const std::string& path);

    const std::filesystem::path& image() const { return image_; }

private:
    TempDir dir_{"tessora-exfat"};
    std::filesystem::path image_ = dir_ / "card.img";
    std::filesystem::path mountPoint_ = dir_ / "mnt";
    std::string loopDevice_;
    bool mounted_ = false;
};

}  // namespace tessora::testing
