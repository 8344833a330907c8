/*
 * Builds a miniature sysfs tree from plain files and relative links, so the tree does not depend
 * on where its root lies. Both public functions derive the disk's folder from the same
 * description, so a disk must be numbered with the name and device path it was added with.
 */
#include "support/sysfs_tree.h"

#include <fstream>

namespace tessora::testing {

namespace fs = std::filesystem;

namespace {

void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

std::string parentOf(const FixtureDisk& disk) {
    return disk.devicePath.empty() ? "devices/virtual" : "devices/" + disk.devicePath;
}

}  // namespace

void addDisk(const fs::path& root, const FixtureDisk& disk) {
    const std::string parent = parentOf(disk);
    const fs::path folder = root / parent / "block" / disk.name;
    write(folder / "removable", disk.removable + "\n");
    write(folder / "size", std::to_string(disk.sectors) + "\n");
    write(folder / "queue" / "logical_block_size", disk.logicalBlockSize + "\n");
    for (const auto& [partition, number] : disk.partitions) {
        write(folder / partition / "partition", std::to_string(number) + "\n");
        write(folder / partition / "size", "2048\n");
    }
    if (!disk.devicePath.empty()) {
        // A relative link resolves from the folder that holds it, so two steps up from
        // block/<name> reach the parent device.
        fs::create_directory_symlink("../..", folder / "device");
        for (const auto& [file, text] : disk.deviceFiles) write(root / parent / file, text + "\n");
    }
    fs::create_directories(root / "block");
    fs::create_directory_symlink(fs::path("..") / parent / "block" / disk.name, root / "block" / disk.name);
}

void numberDevice(const fs::path& root, const FixtureDisk& disk, const std::string& partition,
                  const std::string& number) {
    // The link sits in dev/block, two levels below the root, hence the two steps up before
    // descending into devices.
    fs::path target = fs::path("../..") / parentOf(disk) / "block" / disk.name;
    if (!partition.empty()) target /= partition;
    fs::create_directories(root / "dev" / "block");
    fs::create_directory_symlink(target, root / "dev" / "block" / number);
}

}  // namespace tessora::testing
