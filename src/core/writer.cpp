/*
 * Copies found files from the media into a destination folder and returns their records in list
 * order, with the names really used. recover() opens the destination once; for each file it walks
 * down to the folder from that descriptor, creates a new output file and copies the pieces in
 * chunks through one shared buffer. Times are set and the file closed before its remarks are
 * completed. A thrown error ends the whole run, while files finished earlier stay on disk.
 */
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
#include "core/recovery_engine.h"
#include "core/safe_paths.h"

namespace tessora {
namespace {

constexpr std::int64_t kCopyChunk = 4 * 1024 * 1024;
// Variants run from _2 to _999; after that the "already exists" error is reported.
constexpr int kMaxNumberedVariant = 999;

/// Closes a descriptor when it goes out of scope.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    // The source is left with -1, so only one object closes the descriptor.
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
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        // With -1 stored, a second reset or the destructor does nothing, so a file can be closed
        // early.
        fd_ = -1;
    }

private:
    int fd_;
};

std::system_error folderError(const std::string& path, int error) {
    return std::system_error(error, std::generic_category(), path);
}

/// Creates the destination and its missing parents, following the path as the user typed it.
FileDescriptor openDestination(const std::string& destination) {
    std::string path;
    std::size_t start = 0;
    // Splitting drops the leading slash; without this an absolute path would be created below the
    // working folder.
    if (!destination.empty() && destination[0] == '/') path = "/";
    while (start <= destination.size()) {
        const auto slash = destination.find('/', start);
        const std::string part =
            destination.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        // One past the length ends the loop. For "/a/b", start goes 0, 1, 3, 5 and the folders
        // made are "/a" and "/a/b".
        start = slash == std::string::npos ? destination.size() + 1 : slash + 1;
        if (part.empty()) continue;
        if (!path.empty() && path.back() != '/') path += '/';
        path += part;
        // EEXIST is the normal case for levels already there. It is also given for a plain file of
        // that name, which O_DIRECTORY refuses below if it is the last level.
        if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) throw folderError(path, errno);
    }
    const int fd = ::open(destination.empty() ? "." : destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw folderError(destination, errno);
    return FileDescriptor(fd);
}

/// Opens (creating when missing) the folder below `root`, one component at a time and never through a
/// symbolic link, so that nothing read from the media can lead outside the destination.
FileDescriptor openFolderBelow(int root, const std::string& destination, const std::string& folder) {
    // Works on a duplicate, because current is closed at each step down and root must stay open
    // for the next file. An empty folder simply returns the duplicate.
    FileDescriptor current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (current.get() < 0) throw folderError(destination, errno);
    std::string shown = destination;
    for (const std::string& part : safeFolderComponents(folder)) {
        shown += "/" + part;
        if (::mkdirat(current.get(), part.c_str(), 0755) != 0 && errno != EEXIST) throw folderError(shown, errno);
        // mkdirat also answers EEXIST for a symbolic link; O_NOFOLLOW makes this open fail on one.
        const int next = ::openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) throw folderError(shown, errno);
        // The new level is already open here, so the assignment can close its parent.
        current = FileDescriptor(next);
    }
    return current;
}

std::string numberedVariant(const std::string& name, int k) {
    const auto dot = name.rfind('.');
    // "photo.jpg" with 2 becomes "photo_2.jpg". A name with no dot, or with its only dot in front,
    // has no extension to keep: ".profile" becomes ".profile_2".
    if (dot == std::string::npos || dot == 0) return name + "_" + std::to_string(k);
    return name.substr(0, dot) + "_" + std::to_string(k) + name.substr(dot);
}

bool writeAll(int fd, const std::uint8_t* data, std::int64_t length) {
    while (length > 0) {
        const ssize_t wrote = ::write(fd, data, static_cast<std::size_t>(length));
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // write() may take fewer bytes than asked, so the rest is offered again.
        data += wrote;
        length -= wrote;
    }
    return true;
}

}  // namespace

std::vector<CarvedFile> RecoveryEngine::recover(const std::vector<CarvedFile>& files, const std::string& destination,
                                                const ProgressCallback& progress, const CancelFlag& cancel) {
    using Clock = std::chrono::steady_clock;
    BlockReader& reader = *reader_;
    const FileDescriptor root = openDestination(destination);

    std::int64_t total = 0;
    for (const CarvedFile& file : files) total += file.size;
    // Keeps the divisor at 1 or more when the sizes add up to nothing.
    const double totalForFraction = total < 2 ? 1.0 : static_cast<double>(total);
    // Room for a chunk rounded up to a whole block of any block size.
    AlignedBuffer buffer(static_cast<std::size_t>(kCopyChunk + reader.blockSize()));

    std::vector<CarvedFile> written;
    written.reserve(files.size());
    std::int64_t doneTotal = 0;
    Clock::time_point lastReport{};
    const std::string count = std::to_string(files.size());
    // Taken before the first read, as the baseline for the warning after the loop.
    const std::int64_t unreadableBefore = reader.unreadableBytes();

    for (std::size_t j = 0; j < files.size(); ++j) {
        // Checked per file too, so that a cancelled run creates no further files, not even empty ones.
        if (cancel.isCancelled()) throw RecoveryError::cancelled();
        CarvedFile file = files[j];
        const FileDescriptor folder = openFolderBelow(root.get(), destination, file.folder);

        const std::string requested = safeComponent(file.outputName);
        std::string name = requested;
        // O_EXCL makes the check and the creation one step, so an existing file is never opened or
        // overwritten.
        int fd = ::openat(folder.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        for (int k = 2; fd < 0 && errno == EEXIST && k <= kMaxNumberedVariant; ++k) {
            // Built from the requested name each time, giving "a_2.jpg" then "a_3.jpg", not
            // "a_2_3.jpg".
            name = numberedVariant(requested, k);
            fd = ::openat(folder.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        }
        if (fd < 0) {
            // The text is taken at once, before other calls can change errno.
            const std::string reason = std::strerror(errno);
            throw RecoveryError::failed(t("Impossibile creare " + file.outputName + ": " + reason,
                                          "Cannot create " + file.outputName + ": " + reason));
        }
        FileDescriptor out(fd);
        // The returned record must carry the name on disk, which may be a numbered one.
        file.outputName = name;
        // Removes the partial output; called on cancellation, on a piece past the media's end and
        // on a write error.
        auto discard = [&] {
            out.reset();
            ::unlinkat(folder.get(), name.c_str(), 0);
        };

        // AVI files get their frames counted as the chunks pass, for the verdict in their detail.
        std::optional<AVIFrameCounter> frameCounter;
        if (file.ext == "avi") frameCounter.emplace();
        // Position within the output file: it runs on across pieces, while the media position
        // jumps from one to the next.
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
                // Reads cover whole blocks: with 512-byte blocks, a last chunk of 1000 bytes gives
                // (1000 + 511) / 512 * 512 = 1024.
                std::int64_t readLength = (chunk + block - 1) / block * block;
                readLength = std::min(readLength, reader.size() - at);
                // The rounding may be cut at the media's end, but the chunk itself has to fit. A
                // start beyond the end makes readLength negative and is caught here too.
                if (at < 0 || readLength < chunk) {
                    discard();
                    throw RecoveryError::failed(t(name + " prosegue oltre la fine del supporto.",
                                                  name + " continues past the end of the media."));
                }
                reader.fill(at, buffer.data(), readLength);
                if (frameCounter) frameCounter->feed(buffer.data(), chunk, fileOffset);
                // Only the chunk is written; the bytes read to fill up the block stay in the
                // buffer.
                if (!writeAll(out.get(), buffer.data(), chunk)) {
                    // Saved before discard(), whose close and unlink can change errno.
                    const std::string reason = std::strerror(errno);
                    discard();
                    throw RecoveryError::failed(t("Errore di scrittura su " + name + ": " + reason,
                                                  "Error writing " + name + ": " + reason));
                }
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
            // Rounds down, not toward zero, so dates before 1970 keep nanoseconds in range: -0.5 s
            // becomes -1 s plus 500,000,000 ns.
            const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
            const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds);
            struct timespec times[2];
            times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(seconds.count());
            times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(nanos.count());
            ::futimens(out.get(), times);
        }
        out.reset();
        // The verdict needs the count of the whole file, so it comes after the last piece.
        if (frameCounter) appendRemark(file.detail, aviFrameVerdict(frameCounter->frames(), file.declaredFrames));
        noteUnreadable(file);
        written.push_back(std::move(file));
    }

    warnUnreadableWhileWriting(unreadableBefore);
    if (progress) {
        // Sent whatever the interval, and also for an empty list, so that the caller sees the end.
        progress(counted(static_cast<std::int64_t>(written.size()), "file recuperato", "file recuperati",
                         "file recovered", "files recovered"),
                 1.0);
    }
    return written;
}

}  // namespace tessora
