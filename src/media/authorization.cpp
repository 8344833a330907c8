/*
 * Gets a read-only descriptor for a disk through a separate helper process, unmounts the disk's
 * volumes and measures what an open descriptor reads. The helper passes its descriptor back as a
 * control message over a socket pair, while its error text comes through a pipe and is used only
 * to explain a failure. Unmounting matches the sources in a mount table against the disk's name
 * and runs an external tool for each match. The functions share no state, and the caller owns the
 * descriptor it is given.
 */
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include "core/errors.h"
#include "core/l10n.h"
#include "media/device_messages.h"
#include "media/disk_access.h"
#include "media/process.h"

namespace tessora::DiskAccess {

namespace {

constexpr const char* kHelperName = "tessora-open-device";
constexpr std::size_t kReceiveBufferBytes = 64;

/// One message from `socket`, its control bytes searched for a descriptor; receives interrupted by a
/// signal are repeated, any other failure means that nothing arrived.
std::optional<int> receiveDescriptor(int socket) {
    char data[kReceiveBufferBytes];
    // Aligned for cmsghdr because the kernel writes such a header here; 64 bytes hold the header
    // and one int descriptor.
    alignas(cmsghdr) std::uint8_t control[kReceiveBufferBytes] = {};
    iovec vector{data, sizeof data};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t received = -1;
    do {
        // MSG_CMSG_CLOEXEC marks the descriptor close-on-exec as it arrives, so a process started
        // at the same moment by another thread cannot inherit it.
        received = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
    } while (received < 0 && errno == EINTR);
    if (received < 0) return std::nullopt;
    // The kernel sets msg_controllen to the bytes it filled in, so a message without a descriptor,
    // or a closed peer, gives an empty span and no result.
    const std::size_t controlBytes = std::min<std::size_t>(message.msg_controllen, sizeof control);
    return descriptorFromControl(std::span<const std::uint8_t>(control, controlBytes));
}

}  // namespace

std::string authorizationToolPath() {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return kHelperName;
    return (self.parent_path() / kHelperName).string();
}

int openAuthorized(const std::string& devicePath, const std::string& toolPath) {
    int pair[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        throw RecoveryError::failed(
            t("Impossibile preparare il canale di autorizzazione.", "Cannot prepare the authorization channel."));
    int errorPipe[2] = {-1, -1};
    if (::pipe2(errorPipe, O_CLOEXEC) != 0) {
        const int error = errno;
        closeFD(pair[0]);
        closeFD(pair[1]);
        throw RecoveryError::failed(t("Impossibile avviare l'autorizzazione: ", "Cannot start the authorization: ") +
                                    std::strerror(error));
    }

    const Spawned spawned = spawnTool(toolPath, {"-stdoutpipe", devicePath}, pair[1], errorPipe[1]);
    // The parent's copies of the helper's ends must go before anything is read: while they stay
    // open, a helper that exits without sending would leave the receive and the error read waiting
    // forever.
    closeFD(errorPipe[1]);
    closeFD(pair[1]);
    if (spawned.pid < 0) {
        closeFD(pair[0]);
        closeFD(errorPipe[0]);
        throw RecoveryError::failed(t("Impossibile avviare l'autorizzazione: ", "Cannot start the authorization: ") +
                                    std::strerror(spawned.error));
    }

    const std::optional<int> descriptor = receiveDescriptor(pair[0]);
    closeFD(pair[0]);
    // Standard error is drained before the wait, since a helper blocked on a full pipe would never
    // exit.
    const std::string errorText = decodedUTF8(readToEnd(errorPipe[0]));
    closeFD(errorPipe[0]);
    const int status = waitForExit(spawned.pid);

    // A received descriptor wins whatever the exit status or error text.
    if (descriptor && *descriptor >= 0) return *descriptor;
    throw RecoveryError::failed(authorizationFailureMessage(devicePath, errorText, status));
}

void unmountDisk(const std::string& id) {
    const char* umount = ::access("/usr/bin/umount", X_OK) == 0 ? "/usr/bin/umount" : "/bin/umount";
    unmountDisk(id, "/proc/self/mounts", "/usr/bin/udisksctl", umount);
}

namespace {

/// Whether the device node `source` is the disk `id` or one of its partitions ("sdb1", "mmcblk0p1").
bool isOnDisk(std::string_view source, const std::string& id) {
    constexpr std::string_view kDev = "/dev/";
    if (!source.starts_with(kDev)) return false;
    source.remove_prefix(kDev.size());
    if (!source.starts_with(id)) return false;
    // For "sdb", "/dev/sdb1" leaves "1" and matches, while "/dev/sdba1" leaves "a1" and does not.
    std::string_view rest = source.substr(id.size());
    if (rest.empty()) return true;
    // A disk whose name ends in a digit numbers its partitions after a "p".
    if (!id.empty() && id.back() >= '0' && id.back() <= '9') {
        if (!rest.starts_with('p')) return false;
        rest.remove_prefix(1);
    }
    return !rest.empty() && rest.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

void unmountDisk(const std::string& id, const std::filesystem::path& mountTable, const std::string& udisksctlPath,
                 const std::string& umountPath) {
    std::ifstream table(mountTable);
    std::vector<std::string> mounted;
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string source;
        fields >> source;
        // A volume mounted in several places is listed once. The list is complete before the first
        // unmount, which changes the table being read.
        if (isOnDisk(source, id) && std::find(mounted.begin(), mounted.end(), source) == mounted.end())
            mounted.push_back(source);
    }
    for (const std::string& source : mounted) {
        // umount runs only when udisksctl fails or does not start (status -1).
        if (runTool(udisksctlPath, {"unmount", "-b", source}).status == 0) continue;
        runTool(umountPath, {source});
    }
}

std::optional<std::int64_t> measuredSize(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return std::nullopt;
    if (S_ISREG(status.st_mode)) return static_cast<std::int64_t>(status.st_size);
    if (!S_ISBLK(status.st_mode)) return std::nullopt;
    std::uint64_t bytes = 0;
    // A block device's st_size does not give its capacity, so the kernel is asked; zero or a value
    // beyond int64 counts as unknown.
    if (::ioctl(fd, BLKGETSIZE64, &bytes) != 0 || bytes == 0 ||
        bytes > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::nullopt;
    return static_cast<std::int64_t>(bytes);
}

}  // namespace tessora::DiskAccess
