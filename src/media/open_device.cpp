#include "media/open_device.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/l10n.h"

namespace tessora::OpenDevice {

int sendDescriptor(int socket, int fd) {
    char byte = 0;
    iovec vector{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    for (;;) {
        if (::sendmsg(socket, &message, MSG_NOSIGNAL) >= 0) return 0;
        if (errno != EINTR) return errno;
    }
}

namespace {

/// The system's text for `error`; refusals say "not permitted" whatever their number's own text.
std::string reason(int error) {
    if (error == EACCES) return std::string("Operation not permitted (") + std::strerror(error) + ")";
    return std::strerror(error);
}

}  // namespace

Opened openBlockDevice(const std::string& path) {
    Opened opened;
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        opened.error = reason(errno);
        return opened;
    }
    const std::string notBlock = t("non è un dispositivo a blocchi", "not a block device");
    if (!S_ISBLK(status.st_mode)) {
        opened.error = notBlock;
        return opened;
    }
    // O_NONBLOCK keeps the open from waiting should the path be swapped for a FIFO after the check;
    // the descriptor is judged by what was really opened and goes out in blocking mode.
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        opened.error = reason(errno);
        return opened;
    }
    if (::fstat(fd, &status) != 0 || !S_ISBLK(status.st_mode)) {
        ::close(fd);
        opened.error = notBlock;
        return opened;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    opened.fd = fd;
    return opened;
}

}  // namespace tessora::OpenDevice
