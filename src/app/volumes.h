#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessora::Volumes {

/// `location` itself when something exists there, else its nearest existing ancestor ("/" at worst).
std::filesystem::path nearestExisting(const std::filesystem::path& location);

/// Bytes available to an unprivileged user on the volume that holds the nearest existing folder of
/// `location` (statvfs: f_bavail * f_frsize); 0 on any failure.
std::int64_t freeSpace(const std::filesystem::path& location);

/// The source the volume holding the nearest existing folder of `location` is mounted from (for a
/// disk partition the "/dev/..." node), from /proc/self/mountinfo; none when it cannot be told.
std::optional<std::string> volumeDevice(const std::filesystem::path& location);

/// The mount source of the first line of a mountinfo table whose device numbers are `device`.
std::optional<std::string> mountSource(std::string_view mountinfo, dev_t device);

}  // namespace tessora::Volumes
