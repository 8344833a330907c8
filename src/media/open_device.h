#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessora::OpenDevice {

/// Sends `fd` over the Unix socket `socket` as one SCM_RIGHTS message with one data byte; 0 or errno.
int sendDescriptor(int socket, int fd);

/// Outcome of opening a device for the authorised open: a descriptor, or the text for standard error.
struct Opened {
    int fd = -1;
    std::string error;
};

/// How the administrator was asked: the device as the request described it (`describeOffered`), and the
/// system tree the disk list reads.
struct Consent {
    std::optional<std::string> description{};
    std::filesystem::path sysfsRoot = "/sys";
};

/// The block device numbered `device` as an administrator is asked to let Tessora read it: the disk's
/// media name (left out when it reports none), the device node and its size, "SanDisk Ultra /dev/sdb
/// (31.9 GB)"; none unless it is a disk the disk list under `sysfsRoot` offers, or a partition of one.
std::optional<std::string> describeOffered(dev_t device, const std::filesystem::path& sysfsRoot = "/sys");

/// Whether two descriptions name the same device and size, whichever language each was written in.
bool sameDescription(std::string_view a, std::string_view b);

/// Opens `path` read-only when it is a block device; any other file is refused without being read. The
/// node is taken once (O_PATH), judged, and reopened through that handle, so that a path swapped between
/// the check and the open cannot hand over another file. With a `consent` (an administrator's, through
/// pkexec) only a disk the disk list offers, or a partition of one, is opened, and only when it is the
/// device the request described. Access refused by the system gives a text containing "not permitted".
Opened openBlockDevice(const std::string& path, const std::optional<Consent>& consent = std::nullopt);

/// What the helper reports after pkexec ran it, from pkexec's exit status and error text: pkexec's text,
/// followed by a line containing "cancel" when the user dismissed the dialog or was not authorised.
/// Other statuses are the elevated helper's own and its text passes unchanged.
std::string afterPkexec(int status, std::string_view pkexecText);

}  // namespace tessora::OpenDevice
