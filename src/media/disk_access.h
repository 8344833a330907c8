#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tessora {

/// One external or removable whole disk offered as a recovery source.
struct DiskInfo {
    std::string id;                    ///< kernel name of the whole disk ("sdb", "mmcblk0")
    std::string name;                  ///< media name; the id when the disk reports none
    std::string busProtocol;           ///< "USB", "SD"...; empty when unknown
    std::int64_t size = 0;             ///< capacity in bytes, above 0
    int blockSize = 512;               ///< logical block size in bytes
    std::vector<std::string> volumes;  ///< whole-disk volume first, then the partitions'; no empty names

    bool operator==(const DiskInfo&) const = default;
};

/// What an external tool did: exit status (-1 when it did not start), its standard output and error.
struct ToolResult {
    int status = -1;
    std::string output;
    std::string errorText;  ///< UTF-8 standard error (empty when invalid), or the launch error's description
};

/// The facts one listing entry gives about a whole disk, under the names the selection rule uses.
struct DiskListingEntry {
    std::optional<std::string> deviceIdentifier{};
    std::optional<std::string> volumeName{};                   ///< volume of the whole disk, if any
    std::vector<std::optional<std::string>> partitionNames{};  ///< volume of each partition, in order
};

/// The per-disk facts of the selection rule; an absent fact is one the source did not report.
struct DiskInfoKeys {
    std::optional<bool> removableMediaOrExternalDevice{};
    std::optional<bool> internal{};
    std::optional<std::int64_t> totalSize{};
    std::optional<std::int64_t> size{};
    std::optional<std::string> mediaName{};
    std::optional<std::string> busProtocol{};
    std::optional<std::int64_t> deviceBlockSize{};
};

/// Listing of external disks, unmounting, and opening a raw device read-only with the user's consent.
namespace DiskAccess {

/// Volume label of the file system on the device node at `devicePath`, if it has one.
using VolumeLabelLookup = std::function<std::optional<std::string>(const std::string& devicePath)>;

/// Runs `path` with `arguments` (no shell), stdin the null device; collects stdout and stderr, waits.
ToolResult runTool(const std::string& path, const std::vector<std::string>& arguments);

/// The label libblkid finds on `devicePath` (probing it, else from libblkid's cache).
std::optional<std::string> blkidVolumeLabel(const std::string& devicePath);

/// The whole disks under `sysfsRoot`/block in name order, as listing entries and per-disk facts;
/// volume names come from `labels` called with "/dev/" + the disk's or partition's name.
std::vector<std::pair<DiskListingEntry, DiskInfoKeys>> readSysfsDisks(const std::filesystem::path& sysfsRoot,
                                                                      const VolumeLabelLookup& labels);

/// The disk an entry and its facts describe, or none when the selection rule leaves it out.
std::optional<DiskInfo> selectDisk(const DiskListingEntry& entry, const DiskInfoKeys& keys);

/// The external and removable whole disks; never fails (problems give a shorter list).
std::vector<DiskInfo> listDisks(const std::filesystem::path& sysfsRoot = "/sys",
                                const VolumeLabelLookup& labels = blkidVolumeLabel);

/// "/dev/" + the disk's id.
std::string rawDevicePath(const DiskInfo& disk);
/// "Scheda di memoria" / "Memory card", "Chiavetta o disco USB" / "USB stick or drive" or
/// "Disco esterno" / "External drive".
std::string kindLabel(const DiskInfo& disk);
/// "sdcard" or "externaldrive".
std::string symbolName(const DiskInfo& disk);
/// Volume names (or the name), an em dash and the size.
std::string title(const DiskInfo& disk);
/// Kind, name, bus and id, the empty ones left out, joined with " · ".
std::string subtitle(const DiskInfo& disk);

/// Unmounts every mounted volume of the disk `id` (udisksctl, else umount); the outcome is ignored.
void unmountDisk(const std::string& id);
/// The same with the mount table and the two tools named (for tests).
void unmountDisk(const std::string& id, const std::filesystem::path& mountTable, const std::string& udisksctlPath,
                 const std::string& umountPath);

/// The helper "tessora-open-device" in the folder of the running executable.
std::string authorizationToolPath();

/// A read-only descriptor of `devicePath`, opened by the tool at `toolPath` ("-stdoutpipe" contract) and
/// received over a socket pair; throws RecoveryError::failed with a localised message when none arrives.
int openAuthorized(const std::string& devicePath, const std::string& toolPath);

/// Whether writing at `path` (its nearest existing folder counts) would write onto the block device numbered
/// `device` or one of its partitions, or into the image file `image` (through a loop device, or a mount of
/// the file itself): the file system holding it, by its own number and by the source its mount names.
bool writesOnto(const std::string& path, std::optional<dev_t> device, const std::optional<std::string>& image);

/// The capacity in bytes of the block device at `path`, as the system lists it, without opening it; none
/// for anything else.
std::optional<std::int64_t> listedSize(const std::string& path);

/// The size in bytes of what the open descriptor `fd` reads: a block device's capacity (BLKGETSIZE64), a
/// regular file's length; none for anything else or when the system does not tell.
std::optional<std::int64_t> measuredSize(int fd);

}  // namespace DiskAccess

}  // namespace tessora
