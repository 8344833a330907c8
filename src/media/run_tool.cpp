#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "media/device_messages.h"
#include "media/disk_access.h"
#include "media/process.h"

namespace tessora::DiskAccess {

ToolResult runTool(const std::string& path, const std::vector<std::string>& arguments) {
    ToolResult result;
    int outputPipe[2] = {-1, -1};
    int errorPipe[2] = {-1, -1};
    if (::pipe2(outputPipe, O_CLOEXEC) != 0 || ::pipe2(errorPipe, O_CLOEXEC) != 0) {
        result.errorText = std::strerror(errno);
        for (int& fd : outputPipe) closeFD(fd);
        return result;
    }
    const Spawned spawned = spawnTool(path, arguments, outputPipe[1], errorPipe[1]);
    closeFD(outputPipe[1]);
    closeFD(errorPipe[1]);
    if (spawned.pid < 0) {
        closeFD(outputPipe[0]);
        closeFD(errorPipe[0]);
        result.errorText = std::strerror(spawned.error);
        return result;
    }

    // Both streams are drained together, so a tool that fills one pipe while we wait on the other
    // cannot stall.
    std::string error;
    pollfd streams[2] = {{outputPipe[0], POLLIN, 0}, {errorPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.output, &error};
    while (streams[0].fd >= 0 || streams[1].fd >= 0) {
        if (::poll(streams, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int k = 0; k < 2; ++k) {
            if (streams[k].fd < 0 || streams[k].revents == 0) continue;
            char buffer[4096];
            const ssize_t got = ::read(streams[k].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[k]->append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                // poll ignores negative descriptors: the finished stream drops out of the loop.
                ::close(streams[k].fd);
                streams[k].fd = -1;
            }
        }
    }
    // Still open only when poll failed.
    for (const pollfd& stream : streams)
        if (stream.fd >= 0) ::close(stream.fd);
    result.status = waitForExit(spawned.pid);
    result.errorText = decodedUTF8(error);
    return result;
}

}  // namespace tessora::DiskAccess
