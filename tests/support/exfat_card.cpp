/*
 * Drives an exFAT image through shell commands and ordinary file calls. format makes the image
 * file, mount attaches it to a loop device and mounts that device, and the file methods then work
 * below the mount point, returning false while nothing is mounted. loopDevice_ and mounted_ record
 * what is still to be undone, so unmount can be called in any state, as format and the destructor
 * do.
 */
#include "support/exfat_card.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <vector>

#include "support/fat_card.h"

namespace tessora::testing {

ExFATCard::~ExFATCard() { unmount(); }

bool ExFATCard::toolsInstalled() {
    return runShell("command -v mkfs.exfat && command -v mount.exfat-fuse && command -v losetup").has_value();
}

bool ExFATCard::format(int kibibytes, int clusterBytes) {
    unmount();
    std::filesystem::remove(image_);
    std::filesystem::create_directories(mountPoint_);
    if (!runShell("truncate -s " + std::to_string(kibibytes) + "K " + shellQuoted(image_.string()))) return false;
    return runShell("mkfs.exfat -c " + std::to_string(clusterBytes) + " " + shellQuoted(image_.string())).has_value();
}

bool ExFATCard::mount(const std::string& zone) {
    if (mounted_) return true;
    const auto loop = runShell("losetup -f --show " + shellQuoted(image_.string()) + " 2>/dev/null");
    if (!loop) return false;
    // losetup ends the device name with a newline, so "/dev/loop0\n" is cut to "/dev/loop0" before
    // it goes into later commands.
    loopDevice_ = std::string(loop->substr(0, loop->find('\n')));
    if (!runShell("TZ=" + shellQuoted(zone) + " mount.exfat-fuse " + shellQuoted(loopDevice_) + " " +
                  shellQuoted(mountPoint_.string()) + " >/dev/null 2>&1")) {
        // The device is given back at once, because another mount would overwrite loopDevice_ and
        // leave this one attached.
        runShell("losetup -d " + shellQuoted(loopDevice_));
        loopDevice_.clear();
        return false;
    }
    mounted_ = true;
    return true;
}

bool ExFATCard::unmount() {
    bool ok = true;
    if (mounted_) {
        ok = runShell("umount " + shellQuoted(mountPoint_.string())).has_value();
        mounted_ = false;
    }
    if (!loopDevice_.empty()) {
        // `&& ok` stands last so that the device is detached even when umount has failed; the
        // failure is still returned.
        ok = runShell("losetup -d " + shellQuoted(loopDevice_)).has_value() && ok;
        loopDevice_.clear();
    }
    return ok;
}

bool ExFATCard::makeFolder(const std::string& path) {
    std::error_code error;
    return mounted_ && std::filesystem::create_directory(mountPoint_ / path, error);
}

bool ExFATCard::copy(const std::vector<std::uint8_t>& content, const std::string& path, Date modified) {
    if (!mounted_) return false;
    const std::filesystem::path target = mountPoint_ / path;
    {
        std::ofstream file(target, std::ios::binary);
        file.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
        if (!file) return false;
    }
    // The stream is closed by now. Setting the time earlier would be undone when its buffered
    // bytes reached the file.
    const auto since = modified.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds);
    const timespec times[2] = {{seconds.count(), nanoseconds.count()}, {seconds.count(), nanoseconds.count()}};
    return utimensat(AT_FDCWD, target.c_str(), times, 0) == 0;
}

bool ExFATCard::remove(const std::string& path) {
    std::error_code error;
    return mounted_ && std::filesystem::remove(mountPoint_ / path, error);
}

bool ExFATCard::fill(const std::string& path) {
    if (!mounted_) return false;
    const int fd = ::open((mountPoint_ / path).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) return false;
    const std::vector<char> zeros(64 * 1024, 0);
    std::int64_t written = 0;
    for (;;) {
        const ssize_t n = ::write(fd, zeros.data(), zeros.size());
        // A short write near the end is counted and the loop goes on, until a write stores
        // nothing.
        if (n <= 0) break;
        written += n;
    }
    // errno is read before close, which may change it.
    const bool full = errno == ENOSPC;
    ::close(fd);
    return full && written > 0;
}

}  // namespace tessora::testing
