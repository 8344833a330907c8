#include "previews/preview_worker.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "previews/file_bytes.h"
#include "previews/preview_maker.h"

extern char** environ;

namespace tessora {

namespace {

// The conversation, in the machine's byte order (both ends are this program):
//   request   'P', u32 extension length, the extension, i64 file size
//   worker    'R', i64 offset, i64 count         — a read of the file's bytes
//             'I', i32 width, i32 height, width × height × 4 bytes of 32-bit ARGB pixels
//             'N'                                — no preview
//   reply     i64 count, that many bytes         — to an 'R'
constexpr char kRequest = 'P';
constexpr char kRead = 'R';
constexpr char kImage = 'I';
constexpr char kNone = 'N';
/// The most bytes one read reply carries; a longer read is answered in part, as pread may.
constexpr std::int64_t kLongestReply = 16 * MiB;
/// The longest extension a request carries.
constexpr std::uint32_t kLongestExtension = 16;
/// How often the waiting side looks at the cancel flag.
constexpr int kPollMilliseconds = 50;

using Clock = std::chrono::steady_clock;

/// Blocking exact I/O for the worker's side, which has nothing else to do.
bool readExact(int fd, void* data, std::size_t count) {
    auto* bytes = static_cast<std::uint8_t*>(data);
    while (count > 0) {
        const ssize_t got = ::read(fd, bytes, count);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        bytes += got;
        count -= static_cast<std::size_t>(got);
    }
    return true;
}

bool writeExact(int fd, const void* data, std::size_t count) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    while (count > 0) {
        const ssize_t put = ::send(fd, bytes, count, MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        bytes += put;
        count -= static_cast<std::size_t>(put);
    }
    return true;
}

/// Exact I/O for the waiting side: never blocks past `deadline`, and gives up when `cancel` is set.
class Channel {
public:
    Channel(int fd, Clock::time_point deadline, const CancelFlag* cancel)
        : fd_(fd), deadline_(deadline), cancel_(cancel) {}

    bool read(void* data, std::size_t count) {
        auto* bytes = static_cast<std::uint8_t*>(data);
        while (count > 0) {
            if (!wait(POLLIN)) return false;
            const ssize_t got = ::recv(fd_, bytes, count, MSG_DONTWAIT);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (got <= 0) return false;
            bytes += got;
            count -= static_cast<std::size_t>(got);
        }
        return true;
    }

    bool write(const void* data, std::size_t count) {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        while (count > 0) {
            if (!wait(POLLOUT)) return false;
            const ssize_t put = ::send(fd_, bytes, count, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (put < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (put <= 0) return false;
            bytes += put;
            count -= static_cast<std::size_t>(put);
        }
        return true;
    }

private:
    /// Whether the socket became ready for `events` in time.
    bool wait(short events) {
        for (;;) {
            if (cancel_ != nullptr && cancel_->isCancelled()) return false;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
            if (left.count() <= 0) return false;
            pollfd watched{fd_, events, 0};
            const int ready = ::poll(&watched, 1, static_cast<int>(std::min<std::int64_t>(left.count(), kPollMilliseconds)));
            if (ready < 0 && errno != EINTR) return false;
            if (ready > 0) return (watched.revents & (events | POLLHUP | POLLERR)) != 0;
        }
    }

    int fd_;
    Clock::time_point deadline_;
    const CancelFlag* cancel_;
};

template <typename T>
bool readValue(Channel& channel, T& value) {
    return channel.read(&value, sizeof value);
}

}  // namespace

PreviewWorker::PreviewWorker(std::string executable, std::chrono::milliseconds deadline)
    : executable_(std::move(executable)), deadline_(deadline) {}

PreviewWorker::~PreviewWorker() { stop(); }

std::string PreviewWorker::besideExecutable() {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return "tessora-preview-worker";
    return (self.parent_path() / "tessora-preview-worker").string();
}

bool PreviewWorker::start() {
    int pair[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The worker talks on its standard input; its output and errors (decoders' chatter) go nowhere.
    posix_spawn_file_actions_adddup2(&actions, pair[1], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    char* arguments[] = {const_cast<char*>(executable_.c_str()), nullptr};
    pid_t pid = -1;
    const int error = ::posix_spawn(&pid, executable_.c_str(), &actions, nullptr, arguments, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pair[1]);
    if (error != 0) {
        ::close(pair[0]);
        return false;
    }
    pid_ = pid;
    socket_ = pair[0];
    return true;
}

void PreviewWorker::stop() {
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    pid_ = -1;
}

std::optional<QImage> PreviewWorker::make(const CarvedFile& file, std::shared_ptr<const BlockReader> reader,
                                          const CancelFlag* cancel) {
    const FileBytes bytes = FileBytes::of(file, std::move(reader));
    if (bytes.size < 1 || file.ext.size() > kLongestExtension) return std::nullopt;
    if (cancel != nullptr && cancel->isCancelled()) return std::nullopt;
    if (socket_ < 0 && !start()) return std::nullopt;

    Channel channel(socket_, Clock::now() + deadline_, cancel);
    // Whatever goes wrong from here, the worker is not trusted again: stopped, and started anew next time.
    const auto fail = [this]() -> std::optional<QImage> {
        stop();
        return std::nullopt;
    };
    const auto extensionLength = static_cast<std::uint32_t>(file.ext.size());
    const std::int64_t size = bytes.size;
    if (!channel.write(&kRequest, 1) || !channel.write(&extensionLength, sizeof extensionLength) ||
        !channel.write(file.ext.data(), extensionLength) || !channel.write(&size, sizeof size))
        return fail();
    for (;;) {
        char kind = 0;
        if (!channel.read(&kind, 1)) return fail();
        if (kind == kNone) return std::nullopt;
        if (kind == kRead) {
            std::int64_t offset = 0;
            std::int64_t count = 0;
            if (!readValue(channel, offset) || !readValue(channel, count)) return fail();
            const std::vector<std::uint8_t> got = bytes.read(offset, std::min(count, kLongestReply));
            const auto length = static_cast<std::int64_t>(got.size());
            if (!channel.write(&length, sizeof length) || !channel.write(got.data(), got.size())) return fail();
            continue;
        }
        if (kind != kImage) return fail();
        std::int32_t width = 0;
        std::int32_t height = 0;
        if (!readValue(channel, width) || !readValue(channel, height)) return fail();
        // The worker's numbers decide an allocation here: only a picture a preview can be is taken.
        if (width < 1 || height < 1 || width > kLongestSide || height > kLongestSide) return fail();
        QImage image(width, height, QImage::Format_ARGB32);
        if (image.isNull()) return fail();
        for (int row = 0; row < height; ++row)
            if (!channel.read(image.scanLine(row), static_cast<std::size_t>(width) * 4)) return fail();
        return image;
    }
}

int runPreviewWorker(int socket) {
    std::mutex talking;
    for (;;) {
        char kind = 0;
        if (!readExact(socket, &kind, 1)) return 0;
        std::uint32_t extensionLength = 0;
        if (kind != kRequest || !readExact(socket, &extensionLength, sizeof extensionLength) ||
            extensionLength > kLongestExtension)
            return 1;
        std::string ext(extensionLength, '\0');
        std::int64_t size = 0;
        if (!readExact(socket, ext.data(), ext.size()) || !readExact(socket, &size, sizeof size) || size < 1) return 1;

        // The found file's bytes, as a media of their own, read from the other side on demand.
        auto reader = std::make_shared<BlockReader>(-1, size, kSectorSize, false);
        bool broken = false;
        reader->setPositionalRead([&](int, void* buffer, std::size_t count, std::int64_t offset) -> ssize_t {
            const std::lock_guard lock(talking);
            const auto asked = static_cast<std::int64_t>(count);
            std::int64_t length = 0;
            if (broken || !writeExact(socket, &kRead, 1) || !writeExact(socket, &offset, sizeof offset) ||
                !writeExact(socket, &asked, sizeof asked) || !readExact(socket, &length, sizeof length) ||
                length < 0 || length > asked || !readExact(socket, buffer, static_cast<std::size_t>(length))) {
                broken = true;
                errno = EIO;
                return -1;
            }
            return static_cast<ssize_t>(length);
        });
        CarvedFile file;
        file.offset = 0;
        file.size = size;
        file.ext = ext;
        std::optional<QImage> image;
        try {
            image = PreviewMaker::make(file, reader);
        } catch (const std::exception&) {
            image.reset();
        }
        if (broken) return 1;
        const std::lock_guard lock(talking);
        if (!image || image->isNull() || image->width() > PreviewWorker::kLongestSide ||
            image->height() > PreviewWorker::kLongestSide) {
            if (!writeExact(socket, &kNone, 1)) return 1;
            continue;
        }
        const QImage pixels = image->convertToFormat(QImage::Format_ARGB32);
        const std::int32_t width = pixels.width();
        const std::int32_t height = pixels.height();
        if (!writeExact(socket, &kImage, 1) || !writeExact(socket, &width, sizeof width) ||
            !writeExact(socket, &height, sizeof height))
            return 1;
        for (int row = 0; row < height; ++row)
            if (!writeExact(socket, pixels.constScanLine(row), static_cast<std::size_t>(width) * 4)) return 1;
    }
}

}  // namespace tessora
