#include "media/open_device.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include "core/format.h"
#include "core/l10n.h"
#include "core/text.h"
#include "media/disk_access.h"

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

/// The first line of the attribute file `path`, as a number.
std::optional<std::int64_t> numberIn(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::int64_t value = 0;
    if (!(file >> value)) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::string> describeOffered(dev_t device, const std::filesystem::path& sysfsRoot) {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path folder = fs::canonical(
        sysfsRoot / "dev" / "block" / (std::to_string(major(device)) + ":" + std::to_string(minor(device))), error);
    if (error) return std::nullopt;
    const bool partition = fs::exists(folder / "partition");
    const std::string disk = partition ? folder.parent_path().filename().string() : folder.filename().string();
    const auto noLabels = [](const std::string&) { return std::optional<std::string>(); };
    for (const DiskInfo& offered : DiskAccess::listDisks(sysfsRoot, noLabels)) {
        if (offered.id != disk) continue;
        // The kernel counts a partition's size in 512-byte units whatever the disk's block size.
        constexpr std::int64_t kSysfsSector = 512;
        const std::optional<std::int64_t> sectors = partition ? numberIn(folder / "size") : std::nullopt;
        const std::int64_t bytes = partition ? sectors.value_or(0) * kSysfsSector : offered.size;
        const std::string name = offered.name == offered.id ? std::string() : offered.name + " ";
        return name + "/dev/" + folder.filename().string() + " (" + formatBytes(bytes) + ")";
    }
    return std::nullopt;
}

bool sameDescription(std::string_view a, std::string_view b) {
    // Sizes differ by their decimal separator only ("31,9 GB" in Italian).
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const char left = a[i] == ',' ? '.' : a[i];
        const char right = b[i] == ',' ? '.' : b[i];
        if (left != right) return false;
    }
    return true;
}

namespace {

/// The system's text for `error`; refusals say "not permitted" whatever their number's own text.
std::string reason(int error) {
    if (error == EACCES) return std::string("Operation not permitted (") + std::strerror(error) + ")";
    return std::strerror(error);
}

}  // namespace

Opened openBlockDevice(const std::string& path, const std::optional<Consent>& consent) {
    Opened opened;
    const std::string notBlock = t("non è un dispositivo a blocchi", "not a block device");
    // The node is taken once; everything below is judged on that handle, never on the path again.
    int node = -1;
    do {
        node = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    } while (node < 0 && errno == EINTR);
    if (node < 0) {
        opened.error = reason(errno);
        return opened;
    }
    struct stat status {};
    if (::fstat(node, &status) != 0 || !S_ISBLK(status.st_mode)) {
        ::close(node);
        opened.error = notBlock;
        return opened;
    }
    if (consent) {
        const std::optional<std::string> described = describeOffered(status.st_rdev, consent->sysfsRoot);
        if (!described) {
            ::close(node);
            opened.error = t("non è un disco esterno o rimovibile, né una sua partizione",
                             "not an external or removable disk, nor a partition of one");
            return opened;
        }
        // The administrator agreed to what the request described; a request that names another disk, or
        // one that changed size since (another card in the reader), is not covered.
        if (!consent->description || !sameDescription(*consent->description, *described)) {
            ::close(node);
            opened.error = t("non è il dispositivo descritto nella richiesta di autorizzazione (",
                             "not the device described in the authorization request (") +
                           *described + ")";
            return opened;
        }
    }
    // Reopened read-only through the handle: the same node, whatever the path names by now. O_NONBLOCK
    // keeps the open from waiting; the descriptor goes out in blocking mode.
    const std::string handle = "/proc/self/fd/" + std::to_string(node);
    int fd = -1;
    do {
        fd = ::open(handle.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    const int openError = errno;
    ::close(node);
    if (fd < 0) {
        opened.error = reason(openError);
        return opened;
    }
    struct stat reopened {};
    if (::fstat(fd, &reopened) != 0 || !S_ISBLK(reopened.st_mode) || reopened.st_rdev != status.st_rdev) {
        ::close(fd);
        opened.error = notBlock;
        return opened;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    opened.fd = fd;
    return opened;
}

std::string afterPkexec(int status, std::string_view pkexecText) {
    // pkexec exits 126 when the dialog was dismissed and 127 when authorisation failed or pkexec itself
    // could not work (no polkit daemon...); only a refusal says "Not authorized".
    constexpr int kDismissed = 126;
    constexpr int kNotAuthorized = 127;
    std::string text(pkexecText);
    if (!text.empty() && text.back() != '\n') text += '\n';
    const bool refused = status == kDismissed || (status == kNotAuthorized &&
                                                  asciiLower(pkexecText).find("not authorized") != std::string::npos);
    // The caller looks for this word; it stays English in every language.
    if (refused) text += "Authorization cancelled or refused.\n";
    return text;
}

}  // namespace tessora::OpenDevice
