#pragma once

#include <string>

namespace tessora::OpenDevice {

/// Sends `fd` over the Unix socket `socket` as one SCM_RIGHTS message with one data byte; 0 or errno.
int sendDescriptor(int socket, int fd);

/// Outcome of opening a device for the authorised open: a descriptor, or the text for standard error.
struct Opened {
    int fd = -1;
    std::string error;
};

/// Opens `path` read-only when it is a block device; any other file is refused without being read.
/// Access refused by the system gives a text containing "not permitted".
Opened openBlockDevice(const std::string& path);

}  // namespace tessora::OpenDevice
