#pragma once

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

/// Opens `path` read-only when it is a block device; any other file is refused without being read. The
/// node is taken once (O_PATH), judged, and reopened through that handle, so that a path swapped between
/// the check and the open cannot hand over another file. With `offeredOnly` (an administrator's consent
/// through pkexec) only a disk the disk list offers, or a partition of one, is opened. Access refused by
/// the system gives a text containing "not permitted".
Opened openBlockDevice(const std::string& path, bool offeredOnly = false);

/// What the helper reports after pkexec ran it, from pkexec's exit status and error text: pkexec's text,
/// followed by a line containing "cancel" when the user dismissed the dialog or was not authorised.
/// Other statuses are the elevated helper's own and its text passes unchanged.
std::string afterPkexec(int status, std::string_view pkexecText);

}  // namespace tessora::OpenDevice
