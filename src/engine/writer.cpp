#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include "carvers/riff.h"
#include "core/aligned_buffer.h"
#include "core/errors.h"
#include "core/l10n.h"
#include "core/units.h"
#include "engine/recovery_engine.h"
#include "engine/safe_paths.h"

namespace tessora {
namespace {

constexpr std::int64_t kCopyChunk = 4 * MiB;
constexpr int kMaxNumberedVariant = 999;

/// Closes a descriptor when it goes out of scope.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~FileDescriptor() { reset(); }
    int get() const { return fd_; }
    /// Closes the descriptor and reports whether the close succeeded: a failed close can be the
    /// first sign of data that never reached the disk.
    bool close() {
        const int fd = std::exchange(fd_, -1);
        return fd < 0 || ::close(fd) == 0;
    }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

std::system_error folderError(const std::string& path, int error) {
    return std::system_error(error, std::generic_category(), path);
}

/// Errors that concern the whole destination, not one name in it: no further file could be written.
bool destinationFailed(int error) {
    return error == ENOSPC || error == EROFS || error == EIO || error == EDQUOT;
}

/// Longest file name the folder open as `fd` accepts, in bytes.
std::size_t nameLimit(int fd) {
    const long limit = ::fpathconf(fd, _PC_NAME_MAX);
    return limit > 0 ? static_cast<std::size_t>(limit) : 255;
}

/// A folder below the destination, open, with the path that was really used for it.
struct TargetFolder {
    FileDescriptor fd;
    std::string path;  // relative to the destination; empty for the destination itself
};

/// A file or folder that cannot be created for a reason of its own; the run goes on without it.
struct Unwritable {
    std::string path;  // as shown to the user, below the destination
    int error;
};

/// Creates the destination and its missing parents, following the path as the user typed it.
FileDescriptor openDestination(const std::string& destination) {
    std::string path;
    std::size_t start = 0;
    if (!destination.empty() && destination[0] == '/') path = "/";
    while (start <= destination.size()) {
        const auto slash = destination.find('/', start);
        const std::string part =
            destination.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        start = slash == std::string::npos ? destination.size() + 1 : slash + 1;
        if (part.empty()) continue;
        if (!path.empty() && path.back() != '/') path += '/';
        path += part;
        if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) throw folderError(path, errno);
    }
    const int fd = ::open(destination.empty() ? "." : destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw folderError(destination, errno);
    return FileDescriptor(fd);
}

/// Opens (creating when missing) the folder below `root`, one component at a time and never through a
/// symbolic link, so that nothing read from the media can lead outside the destination. Each component
/// is cut to the length its parent accepts. Raises Unwritable when a component cannot be made a folder
/// (a file or a link already holds its name), std::system_error when the destination itself fails.
TargetFolder openFolderBelow(int root, const std::string& destination, const std::string& folder) {
    TargetFolder target{FileDescriptor(::fcntl(root, F_DUPFD_CLOEXEC, 0)), {}};
    if (target.fd.get() < 0) throw folderError(destination, errno);
    for (const std::string& whole : safeFolderComponents(folder)) {
        const std::string part = cutUTF8(whole, nameLimit(target.fd.get()));
        target.path += (target.path.empty() ? "" : "/") + part;
        const std::string shown = destination + "/" + target.path;
        if (::mkdirat(target.fd.get(), part.c_str(), 0755) != 0 && errno != EEXIST) {
            if (destinationFailed(errno)) throw folderError(shown, errno);
            throw Unwritable{target.path, errno};
        }
        const int next = ::openat(target.fd.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            if (destinationFailed(errno)) throw folderError(shown, errno);
            throw Unwritable{target.path, errno};
        }
        target.fd = FileDescriptor(next);
    }
    return target;
}

int createExclusively(int folder, const std::string& name) {
    return ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
}

bool writeAll(int fd, const std::uint8_t* data, std::int64_t length) {
    while (length > 0) {
        const ssize_t wrote = ::write(fd, data, static_cast<std::size_t>(length));
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += wrote;
        length -= wrote;
    }
    return true;
}

}  // namespace

std::vector<CarvedFile> RecoveryEngine::recover(const std::vector<CarvedFile>& files, const std::string& destination,
                                                const ProgressCallback& progress, const CancelFlag& cancel) {
    std::vector<CarvedFile> written;
    recoverInto(files, destination, progress, cancel, written);
    return written;
}

void RecoveryEngine::recoverInto(const std::vector<CarvedFile>& files, const std::string& destination,
                                 const ProgressCallback& progress, const CancelFlag& cancel,
                                 std::vector<CarvedFile>& written) {
    using Clock = std::chrono::steady_clock;
    BlockReader& reader = *reader_;
    const FileDescriptor root = openDestination(destination);

    std::int64_t total = 0;
    for (const CarvedFile& file : files) total += file.size;
    const double totalForFraction = total < 2 ? 1.0 : static_cast<double>(total);
    // Room for a chunk rounded up to a whole block of any block size.
    AlignedBuffer buffer(static_cast<std::size_t>(kCopyChunk + reader.blockSize()));

    written.clear();
    written.reserve(files.size());
    std::int64_t skipped = 0;
    const auto skip = [&](const std::string& path, int error) {
        ++skipped;
        const std::string shown = destination + "/" + path;
        const std::string reason = std::strerror(error);
        log_(t("Attenzione: impossibile creare " + shown + ": " + reason + "; file saltato.",
               "Warning: cannot create " + shown + ": " + reason + "; file skipped."));
    };
    std::int64_t doneTotal = 0;
    Clock::time_point lastReport{};
    const std::string count = std::to_string(files.size());
    const std::int64_t unreadableBefore = reader.unreadableBytes();

    for (std::size_t j = 0; j < files.size(); ++j) {
        // Checked per file too, so that a cancelled run creates no further files, not even empty ones.
        if (cancel.isCancelled()) throw RecoveryError::cancelled();
        CarvedFile file = files[j];
        TargetFolder target;
        try {
            target = openFolderBelow(root.get(), destination, file.folder);
        } catch (const Unwritable& failure) {
            skip(failure.path + "/" + safeComponent(file.outputName), failure.error);
            continue;
        }
        const int folder = target.fd.get();
        file.folder = target.path;

        const std::size_t limit = nameLimit(folder);
        const std::string requested = safeComponent(file.outputName);
        std::string name = fitName(requested, limit);
        int fd = createExclusively(folder, name);
        for (int k = 2; fd < 0 && errno == EEXIST && k <= kMaxNumberedVariant; ++k) {
            name = numberedName(requested, k, limit);
            fd = createExclusively(folder, name);
        }
        if (fd < 0) {
            const int error = errno;
            if (destinationFailed(error)) {
                const std::string reason = std::strerror(error);
                throw RecoveryError::failed(t("Impossibile creare " + file.outputName + ": " + reason,
                                              "Cannot create " + file.outputName + ": " + reason));
            }
            skip(target.path.empty() ? requested : target.path + "/" + requested, error);
            continue;
        }
        FileDescriptor out(fd);
        file.outputName = name;
        auto discard = [&] {
            out.reset();
            ::unlinkat(folder, name.c_str(), 0);
        };
        auto writeFailure = [&](int error) {
            const std::string reason = std::strerror(error);
            discard();
            return RecoveryError::failed(t("Errore di scrittura su " + name + ": " + reason,
                                           "Error writing " + name + ": " + reason));
        };

        // AVI files get their frames counted as the chunks pass, for the verdict in their detail.
        std::optional<AVIFrameCounter> frameCounter;
        if (file.ext == "avi") frameCounter.emplace();
        std::int64_t fileOffset = 0;

        for (const Extent& piece : file.pieces()) {
            std::int64_t at = piece.offset;
            std::int64_t remaining = piece.length;
            while (remaining > 0) {
                if (cancel.isCancelled()) {
                    discard();
                    throw RecoveryError::cancelled();
                }
                const std::int64_t chunk = std::min(remaining, kCopyChunk);
                const std::int64_t block = reader.blockSize();
                std::int64_t readLength = (chunk + block - 1) / block * block;
                readLength = std::min(readLength, reader.size() - at);
                if (at < 0 || readLength < chunk) {
                    discard();
                    throw RecoveryError::failed(t(name + " prosegue oltre la fine del supporto.",
                                                  name + " continues past the end of the media."));
                }
                reader.fill(at, buffer.data(), readLength);
                if (frameCounter) frameCounter->feed(buffer.data(), chunk, fileOffset);
                if (!writeAll(out.get(), buffer.data(), chunk)) throw writeFailure(errno);
                at += chunk;
                fileOffset += chunk;
                remaining -= chunk;
                doneTotal += chunk;
                const auto now = Clock::now();
                if (progress && std::chrono::duration<double>(now - lastReport).count() > kProgressInterval) {
                    const std::string position = std::to_string(j + 1);
                    progress(t("File " + position + " di " + count + ": " + name,
                               "File " + position + " of " + count + ": " + name),
                             static_cast<double>(doneTotal) / totalForFraction);
                    lastReport = now;
                }
            }
        }

        if (file.modified) {
            // Set before closing: nothing writes to the file after this. Linux keeps no settable birth time.
            const auto since = file.modified->time_since_epoch();
            const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
            const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds);
            struct timespec times[2];
            times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(seconds.count());
            times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(nanos.count());
            ::futimens(out.get(), times);
        }
        // Delayed write errors (a full disk over NFS, a quota) may show only here.
        if (!out.close()) throw writeFailure(errno);
        if (frameCounter) appendRemark(file.detail, aviFrameVerdict(frameCounter->frames(), file.declaredFrames));
        noteUnreadable(file);
        written.push_back(std::move(file));
    }

    if (skipped > 0) {
        log_(t("Attenzione: ", "Warning: ") +
             counted(skipped, "file non creato", "file non creati", "file could not be created",
                     "files could not be created") +
             ".");
    }
    warnUnreadableWhileWriting(unreadableBefore);
    // Once for the whole run: the files are on the disk, not only in the cache, when the run says so.
    if (::syncfs(root.get()) != 0) {
        const std::string reason = std::strerror(errno);
        throw RecoveryError::failed(t("Errore di scrittura su " + destination + ": " + reason,
                                      "Error writing " + destination + ": " + reason));
    }
    if (progress) {
        progress(counted(static_cast<std::int64_t>(written.size()), "file recuperato", "file recuperati",
                         "file recovered", "files recovered"),
                 1.0);
    }
}

}  // namespace tessora
