#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tessora::testing {

/// One whole disk of a fixture sysfs tree: where it hangs in devices/, and its attributes.
struct FixtureDisk {
    std::string name{};
    std::string devicePath{};  // below devices/, the disk's parent device ("" for a virtual disk)
    std::string removable = "0";
    std::int64_t sectors = 0;
    std::map<std::string, std::string> deviceFiles{};  // vendor, model, name, type...
    std::vector<std::pair<std::string, int>> partitions{};  // each 2048 sectors long
    std::string logicalBlockSize = "512";
};

inline const char* const kUSBHost = "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:";
inline const char* const kSDHost = "pci0000:00/0000:00:1e.6/mmc_host/mmc0/mmc0:aaaa";

/// Lays `disk` out under `root` as the kernel does: the disk's folder under its device's folder,
/// block/<name> a relative link to it, <disk>/device a link back up to the device.
void addDisk(const std::filesystem::path& root, const FixtureDisk& disk);

/// Numbers the disk, or its partition `partition` when not empty, as the block device `number` ("8:16"):
/// the link dev/block/<number> to its folder.
void numberDevice(const std::filesystem::path& root, const FixtureDisk& disk, const std::string& partition,
                  const std::string& number);

}  // namespace tessora::testing
