#include "engine/writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "carvers/riff.h"
#include "core/aligned_buffer.h"
#include "core/errors.h"
#include "core/format.h"
#include "core/l10n.h"
#include "core/units.h"
#include "engine/safe_paths.h"
#include "engine/unreadable_remark.h"
#include "engine/write_all.h"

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
bool destinationFailed(int error) { return error == ENOSPC || error == EROFS || error == EIO || error == EDQUOT; }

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

/// A file being written, in its open target folder; deleted again when the copy fails.
struct OutputFile {
    TargetFolder target;
    FileDescriptor out;
    std::string name;  // the name used in the target folder

    /// Closes and deletes the partial file, ignoring errors of its own.
    void discard() {
        out.reset();
        ::unlinkat(target.fd.get(), name.c_str(), 0);
    }
    /// Deletes the partial file and returns the error that stops the run.
    RecoveryError writeFailure(int error) {
        const std::string reason = std::strerror(error);
        discard();
        return RecoveryError::failed(
            t("Errore di scrittura su " + name + ": " + reason, "Error writing " + name + ": " + reason));
    }
};

/// Sets both times of the file open as `fd` to `modified`; a failure is ignored. Linux keeps no
/// settable birth time.
void setTimes(int fd, const Date& modified) {
    const auto since = modified.time_since_epoch();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds);
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(seconds.count());
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(nanos.count());
    ::futimens(fd, times);
}

/// One run of the writer over one list: the open destination, the copy buffer and the counters that
/// the progress calls and the closing log lines need.
class WriteRun {
public:
    using Clock = std::chrono::steady_clock;

    /// Creates and opens the destination, then allocates the copy buffer.
    WriteRun(BlockReader& reader, const LogCallback& log, const std::string& destination,
             const std::vector<CarvedFile>& files, const ProgressCallback& progress, const CancelFlag& cancel,
             WriteObserver* observer)
        : reader_(reader),
          log_(log),
          destination_(destination),
          progress_(progress),
          cancel_(cancel),
          observer_(observer),
          root_(openDestination(destination)),
          total_(totalSize(files)),
          // Room for a chunk rounded up to a whole block of any block size.
          buffer_(static_cast<std::size_t>(kCopyChunk + reader.blockSize())),
          count_(std::to_string(files.size())),
          unreadableBefore_(reader.unreadableBytes()) {}

    /// Writes `file`, the `position`-th (from 0) of the list, and returns it with the folder and name
    /// used; none when it was skipped.
    std::optional<CarvedFile> writeOne(CarvedFile file, std::size_t position) {
        std::optional<OutputFile> output = create(file);
        if (!output) return std::nullopt;
        if (observer_) observer_->fileBegins(file);
        // AVI files get their frames counted as the chunks pass, for the verdict in their detail.
        std::optional<AVIFrameCounter> frameCounter;
        if (file.ext == "avi") frameCounter.emplace();
        copyPieces(file, *output, position, frameCounter ? &*frameCounter : nullptr);
        // Set before closing: nothing writes to the file after this.
        if (file.modified) setTimes(output->out.get(), *file.modified);
        // Delayed write errors (a full disk over NFS, a quota) may show only here.
        if (!output->out.close()) throw output->writeFailure(errno);
        if (frameCounter) appendRemark(file.detail, aviFrameVerdict(frameCounter->frames(), file.declaredFrames));
        noteUnreadable(file, reader_);
        return file;
    }

    /// The closing log lines, the flush of the destination's file system and the last progress call.
    void finish(std::size_t writtenCount) {
        if (skipped_ > 0) {
            log_(t("Attenzione: ", "Warning: ") +
                 counted(skipped_, "file non creato", "file non creati", "file could not be created",
                         "files could not be created") +
                 ".");
        }
        warnUnreadableWhileWriting();
        // Once for the whole run: the files are on the disk, not only in the cache, when the run says so.
        if (::syncfs(root_.get()) != 0) {
            const std::string reason = std::strerror(errno);
            throw RecoveryError::failed(t("Errore di scrittura su " + destination_ + ": " + reason,
                                          "Error writing " + destination_ + ": " + reason));
        }
        if (progress_) {
            progress_(counted(static_cast<std::int64_t>(writtenCount), "file recuperato", "file recuperati",
                              "file recovered", "files recovered"),
                      1.0);
        }
    }

private:
    static std::int64_t totalSize(const std::vector<CarvedFile>& files) {
        std::int64_t total = 0;
        for (const CarvedFile& file : files) total += file.size;
        return total;
    }

    /// Opens the file's folder and creates the file in it under its name or the first free numbered
    /// variant; gives `file` the folder and name used. None, with a log line, when either cannot be
    /// created for a reason of its own.
    std::optional<OutputFile> create(CarvedFile& file) {
        OutputFile output;
        try {
            output.target = openFolderBelow(root_.get(), destination_, file.folder);
        } catch (const Unwritable& failure) {
            skip(failure.path + "/" + safeComponent(file.outputName), failure.error);
            return std::nullopt;
        }
        const int folder = output.target.fd.get();
        file.folder = output.target.path;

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
            skip(output.target.path.empty() ? requested : output.target.path + "/" + requested, error);
            return std::nullopt;
        }
        output.out = FileDescriptor(fd);
        output.name = name;
        file.outputName = name;
        return output;
    }

    /// Copies the file's pieces in order into `output`, feeding `frameCounter` when there is one.
    void copyPieces(const CarvedFile& file, OutputFile& output, std::size_t position, AVIFrameCounter* frameCounter) {
        std::int64_t fileOffset = 0;
        for (const Extent& piece : file.pieces()) {
            std::int64_t at = piece.offset;
            std::int64_t remaining = piece.length;
            while (remaining > 0) {
                if (cancel_.isCancelled()) {
                    output.discard();
                    throw RecoveryError::cancelled();
                }
                const std::int64_t chunk = std::min(remaining, kCopyChunk);
                const std::int64_t block = reader_.blockSize();
                std::int64_t readLength = (chunk + block - 1) / block * block;
                readLength = std::min(readLength, reader_.size() - at);
                if (at < 0 || readLength < chunk) {
                    output.discard();
                    throw RecoveryError::failed(t(output.name + " prosegue oltre la fine del supporto.",
                                                  output.name + " continues past the end of the media."));
                }
                reader_.fill(at, buffer_.data(), readLength);
                // The media ended under the file (a card pulled during the recovery): it is not written as
                // recovered, and nothing after it is.
                if (const auto ended = reader_.endedAt(); ended && *ended < at + chunk) {
                    output.discard();
                    throw RecoveryError::failed(mediaEndedText(*ended, reader_.size()));
                }
                if (frameCounter) frameCounter->feed(buffer_.data(), chunk, fileOffset);
                if (!writeAll(output.out.get(), buffer_.data(), chunk)) throw output.writeFailure(errno);
                if (observer_) observer_->fileBytes({buffer_.data(), static_cast<std::size_t>(chunk)});
                at += chunk;
                fileOffset += chunk;
                remaining -= chunk;
                doneTotal_ += chunk;
                reportProgress(position, output.name);
            }
        }
    }

    void reportProgress(std::size_t position, const std::string& name) {
        const auto now = Clock::now();
        if (!progress_ || std::chrono::duration<double>(now - lastReport_).count() <= kProgressInterval) return;
        const double totalForFraction = total_ < 2 ? 1.0 : static_cast<double>(total_);
        const std::string shown = std::to_string(position + 1);
        progress_(t("File " + shown + " di " + count_ + ": " + name, "File " + shown + " of " + count_ + ": " + name),
                  static_cast<double>(doneTotal_) / totalForFraction);
        lastReport_ = now;
    }

    void skip(const std::string& path, int error) {
        ++skipped_;
        const std::string shown = destination_ + "/" + path;
        const std::string reason = std::strerror(error);
        log_(t("Attenzione: impossibile creare " + shown + ": " + reason + "; file saltato.",
               "Warning: cannot create " + shown + ": " + reason + "; file skipped."));
    }

    void warnUnreadableWhileWriting() const {
        if (reader_.unreadableBytes() <= unreadableBefore_) return;
        const std::string amount = formatBytes(reader_.unreadableBytes() - unreadableBefore_);
        log_(t("Attenzione: altri " + amount + " non leggibili durante il recupero (riempiti con zeri).",
               "Warning: " + amount + " more unreadable during the recovery (filled with zeros)."));
    }

    BlockReader& reader_;
    const LogCallback& log_;
    const std::string& destination_;
    const ProgressCallback& progress_;
    const CancelFlag& cancel_;
    WriteObserver* const observer_;
    const FileDescriptor root_;
    const std::int64_t total_;
    AlignedBuffer buffer_;
    const std::string count_;
    const std::int64_t unreadableBefore_;
    std::int64_t skipped_ = 0;
    std::int64_t doneTotal_ = 0;
    Clock::time_point lastReport_{};
};

}  // namespace

RecoveryWriter::RecoveryWriter(BlockReader& reader, LogCallback log, std::string destination)
    : reader_(reader), log_(std::move(log)), destination_(std::move(destination)) {
    if (!log_) log_ = [](const std::string&) {};
}

void RecoveryWriter::write(const std::vector<CarvedFile>& files, const ProgressCallback& progress,
                           const CancelFlag& cancel, std::vector<CarvedFile>& written, WriteObserver* observer) {
    WriteRun run(reader_, log_, destination_, files, progress, cancel, observer);
    written.clear();
    written.reserve(files.size());
    for (std::size_t j = 0; j < files.size(); ++j) {
        // Checked per file too, so that a cancelled run creates no further files, not even empty ones.
        if (cancel.isCancelled()) throw RecoveryError::cancelled();
        if (auto file = run.writeOne(files[j], j)) {
            written.push_back(std::move(*file));
            if (observer) observer->fileWritten(written.back());
        }
    }
    run.finish(written.size());
}

}  // namespace tessora
