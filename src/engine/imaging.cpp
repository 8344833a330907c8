#include "engine/imaging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <vector>

#include "core/aligned_buffer.h"
#include "core/errors.h"
#include "core/format.h"
#include "core/l10n.h"
#include "engine/write_all.h"

namespace tessora::Imaging {
namespace {

/// The image file being written; closed when it goes out of scope on an error path.
class ImageFile {
public:
    explicit ImageFile(int fd) : fd_(fd) {}
    ~ImageFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    ImageFile(const ImageFile&) = delete;
    ImageFile& operator=(const ImageFile&) = delete;

    /// Writes all of `data`, going on after partial and interrupted writes; false with errno set.
    bool writeAll(const std::uint8_t* data, std::int64_t length) const { return tessora::writeAll(fd_, data, length); }

    /// Writes `data` at `offset`, leaving the file's position alone; false with errno set.
    bool writeAt(const std::uint8_t* data, std::int64_t length, std::int64_t offset) const {
        std::int64_t done = 0;
        while (done < length) {
            const ssize_t wrote = ::pwrite(fd_, data + done, static_cast<std::size_t>(length - done), offset + done);
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote <= 0) return false;
            done += wrote;
        }
        return true;
    }

    /// Closes the file; false with errno set when the close fails, which can be the first sign of
    /// bytes that never reached the disk.
    bool close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

// Areas that failed are read again this many bytes at a time; a retry pass stops after this many sectors
// in a row fail again.
constexpr std::int64_t kRetrySectorBytes = 512;
constexpr int kRetryGiveUp = 64;

RecoveryError writeError(int error) {
    const std::string reason = std::strerror(error);
    return RecoveryError::failed(
        t("Errore di scrittura dell'immagine: " + reason, "Error writing the image: " + reason));
}

}  // namespace

std::string progressText(std::int64_t done, std::int64_t size, double elapsedSeconds) {
    const double rate = static_cast<double>(done) / std::max(0.001, elapsedSeconds);
    const auto remaining = static_cast<std::int64_t>(static_cast<double>(size - done) / std::max(1.0, rate));
    const std::int64_t minutes = remaining / 60;
    const std::int64_t seconds = remaining - 60 * minutes;
    const std::string amounts = formatBytes(done) + t(" di ", " of ") + formatBytes(size);
    const std::string speed = formatBytes(static_cast<std::int64_t>(rate)) + "/s";
    const std::string left = std::to_string(minutes) + " min " + std::to_string(seconds) + " s";
    return amounts + " \u00B7 " + speed + t(" \u00B7 circa ", " \u00B7 about ") + left;
}

std::string mapPath(const std::string& image) { return image + ".map"; }

std::string mapText(const BlockReader& reader, std::int64_t copied, const ByteRanges& kept) {
    char line[96];
    std::string text = "# Mapfile. Created by Tessora\n# current_pos  current_status  current_pass\n";
    std::snprintf(line, sizeof line, "0x%08llX     %c               1\n", static_cast<unsigned long long>(copied),
                  copied >= reader.size() ? '+' : '?');
    text += line;
    text += "#      pos        size  status\n";
    // A byte is copied ('+') when an earlier copy kept it, or this one read it; failed ('-'); stepped over
    // after failures, or not reached ('?').
    std::vector<std::int64_t> cuts = {0, copied, reader.size()};
    for (const ByteRanges* ranges : {&kept, &reader.failedRanges(), &reader.skippedRanges()})
        for (const auto& r : ranges->all()) cuts.insert(cuts.end(), {r.start, r.end});
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    struct Run {
        std::int64_t start;
        std::int64_t end;
        char status;
    };
    std::vector<Run> runs;
    for (std::size_t k = 0; k + 1 < cuts.size(); ++k) {
        const std::int64_t start = std::max<std::int64_t>(cuts[k], 0);
        const std::int64_t end = std::min(cuts[k + 1], reader.size());
        if (start >= end) continue;
        char status = '+';
        if (kept.find(start))
            status = '+';
        else if (start >= copied)
            status = '?';
        else if (reader.failedRanges().find(start))
            status = '-';
        else if (reader.skippedRanges().find(start))
            status = '?';
        if (!runs.empty() && runs.back().status == status && runs.back().end == start)
            runs.back().end = end;
        else
            runs.push_back({start, end, status});
    }
    for (const Run& run : runs) {
        std::snprintf(line, sizeof line, "0x%08llX  0x%08llX  %c\n", static_cast<unsigned long long>(run.start),
                      static_cast<unsigned long long>(run.end - run.start), run.status);
        text += line;
    }
    return text;
}

std::string mapText(const BlockReader& reader, std::int64_t copied) { return mapText(reader, copied, ByteRanges()); }

namespace {

/// Calls `visit(position, size, status)` for every range of the mapfile at `map`, in order. Whether a
/// readable map was there: false for no file, a line that does not read, or no range at all.
template <typename Visit>
bool forEachMapRange(const std::string& map, Visit visit) {
    std::ifstream in(map);
    if (!in) return false;
    std::string line;
    bool statusLine = true;  // the first line that is not a comment is the current position's
    bool any = false;
    while (std::getline(in, line)) {
        if (line.empty() || line.front() == '#') continue;
        if (statusLine) {
            statusLine = false;
            continue;
        }
        unsigned long long position = 0;
        unsigned long long size = 0;
        char status = 0;
        if (std::sscanf(line.c_str(), "%lli %lli %c", &position, &size, &status) != 3) return false;
        constexpr auto kLargest = static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max());
        if (position > kLargest || size > kLargest - position) return false;
        any = true;
        visit(static_cast<std::int64_t>(position), static_cast<std::int64_t>(size), status);
    }
    return any;
}

}  // namespace

std::optional<ByteRanges> copiedRanges(const std::string& map) {
    ByteRanges copied;
    const bool read = forEachMapRange(map, [&copied](std::int64_t position, std::int64_t size, char status) {
        if (status == '+' && size > 0) copied.add(position, position + size);
    });
    return read ? std::optional(std::move(copied)) : std::nullopt;
}

bool applyMap(BlockReader& reader, const std::string& map) {
    return forEachMapRange(map, [&reader](std::int64_t position, std::int64_t size, char status) {
        if (status == '+') return;
        const std::int64_t from = std::min(position, reader.size());
        const std::int64_t to = std::min(position + size, reader.size());
        if (from < to) reader.markUnreadable(from, to);
    });
}

namespace {

/// Writes `text` to the file at `path`: the map of an image just created (any older one beside it was a
/// deleted image's); false when it cannot.
bool writeMapFile(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) break;
        done += static_cast<std::size_t>(wrote);
    }
    return ::close(fd) == 0 && done == text.size();
}

}  // namespace

void copyMedia(BlockReader& reader, const std::string& destination, const ProgressCallback& progress,
               const CancelFlag& cancel, int retries) {
    // An image with its map goes on where its copy stopped; any other existing file is never touched.
    ByteRanges kept;
    int fd;
    do {
        fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno == EEXIST) {
        struct stat existing {};
        const std::optional<ByteRanges> earlier = copiedRanges(mapPath(destination));
        if (earlier && ::stat(destination.c_str(), &existing) == 0 && S_ISREG(existing.st_mode) &&
            existing.st_size <= reader.size()) {
            kept = *earlier;
            do {
                fd = ::open(destination.c_str(), O_WRONLY | O_CLOEXEC);
            } while (fd < 0 && errno == EINTR);
        } else {
            errno = EEXIST;
        }
    }
    if (fd < 0) {
        const std::string reason = std::strerror(errno);
        throw RecoveryError::failed(
            t("Impossibile creare l'immagine: " + reason, "Cannot create the image: " + reason));
    }
    ImageFile image(fd);
    // The map beside the image says what was copied, also when the copy stops.
    std::int64_t copied = 0;
    struct MapOnExit {
        const BlockReader& reader;
        const std::string path;
        const std::int64_t& copied;
        const ByteRanges& kept;
        ~MapOnExit() { writeMapFile(path, mapText(reader, copied, kept)); }
    } map{reader, mapPath(destination), copied, kept};
    if (progress && kept.total() > 0)
        progress(t("Ripresa: " + formatBytes(kept.total()) + " già copiati",
                   "Resuming: " + formatBytes(kept.total()) + " already copied"),
                 static_cast<double>(kept.total()) / static_cast<double>(std::max<std::int64_t>(reader.size(), 1)));

    // Failing reads can take seconds each: a stop is looked at between them too.
    const StopReadsWhen stopReads(reader, cancel);
    using Clock = std::chrono::steady_clock;
    AlignedBuffer buffer(static_cast<std::size_t>(kChunkSize));
    const Clock::time_point started = Clock::now();
    std::optional<Clock::time_point> lastReport;
    const std::int64_t size = reader.size();
    std::int64_t done = 0;
    while (done < size) {
        if (cancel.isCancelled()) throw RecoveryError::cancelled();
        const std::int64_t chunk = std::min(size - done, kChunkSize);
        // What an earlier copy kept is neither read nor written again.
        if (kept.overlap(done, done + chunk) == chunk) {
            done += chunk;
            copied = done;
            continue;
        }
        reader.fill(done, buffer.data(), chunk);
        if (reader.stoppedShort()) throw RecoveryError::cancelled();
        // A media that ends before its size (a card pulled) is no copy: the image so far stays, and says
        // where it ends.
        if (const auto ended = reader.endedAt()) {
            if (*ended > done && image.writeAt(buffer.data(), *ended - done, done)) copied = *ended;
            image.close();
            throw RecoveryError::failed(mediaEndedText(*ended, size));
        }
        // After a run of failures the reader steps over a stretch without reading it and counts it as
        // unreadable until a later read touches it. The image is the copy everything else will be
        // read from, so the chunk is read again while that gives back bytes (known bad pieces are not
        // asked for again).
        for (std::int64_t lost = reader.unreadableWithin(done, chunk); lost > 0;) {
            reader.fill(done, buffer.data(), chunk);
            if (reader.stoppedShort()) throw RecoveryError::cancelled();
            const std::int64_t stillLost = reader.unreadableWithin(done, chunk);
            if (stillLost >= lost) break;
            lost = stillLost;
        }
        // Written in place, around what an earlier copy kept.
        for (std::int64_t at = done; at < done + chunk;) {
            if (const auto good = kept.find(at)) {
                at = std::min(good->end, done + chunk);
                continue;
            }
            const std::int64_t until = std::min(kept.nextStart(at), done + chunk);
            if (!image.writeAt(buffer.data() + (at - done), until - at, at)) throw writeError(errno);
            at = until;
        }
        done += chunk;
        copied = done;

        const Clock::time_point now = Clock::now();
        if (!lastReport || std::chrono::duration<double>(now - *lastReport).count() > kReportInterval) {
            const double elapsed = std::chrono::duration<double>(now - started).count();
            if (progress)
                progress(progressText(done, size, elapsed), static_cast<double>(done) / static_cast<double>(size));
            lastReport = now;
        }
    }
    // Sectors that fail once may read on another try (a weak card, a reader that resets): the failed
    // areas are gone over again alone, a sector at a time.
    AlignedBuffer sector(static_cast<std::size_t>(kRetrySectorBytes));
    // Only the pieces that were read and failed are retried, not the stretches stepped over after them, and
    // a pass gives up after kRetryGiveUp sectors in a row that fail again: a dead area costs little more
    // than it did in the first pass.
    for (int pass = 1; pass <= retries && !reader.failedRanges().empty(); ++pass) {
        const std::vector<ByteRanges::Range> lost = reader.failedRanges().all();
        int failingInARow = 0;
        const std::string n = std::to_string(pass);
        if (progress)
            progress(t("Nuovo tentativo " + n + " sulle zone illeggibili: " + formatBytes(reader.unreadableBytes()),
                       "Retry " + n + " of the unreadable areas: " + formatBytes(reader.unreadableBytes())),
                     1.0);
        for (const auto& range : lost) {
            for (std::int64_t at = range.start / kRetrySectorBytes * kRetrySectorBytes; at < range.end;
                 at += kRetrySectorBytes) {
                // Failing reads can be slow: a stop is looked at before every one.
                if (cancel.isCancelled()) throw RecoveryError::cancelled();
                if (failingInARow >= kRetryGiveUp) break;
                if (!reader.retrySector(at, sector.data())) {
                    ++failingInARow;
                    continue;
                }
                failingInARow = 0;
                const std::int64_t length = std::min(kRetrySectorBytes, size - at);
                if (!image.writeAt(sector.data(), length, at)) throw writeError(errno);
            }
        }
    }
    if (!image.close()) throw writeError(errno);
    if (progress) progress(t("Immagine completata", "Image complete"), 1.0);
}

}  // namespace tessora::Imaging
