#include "core/block_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/errors.h"
#include "core/format.h"
#include "core/l10n.h"

namespace tessora {
namespace {

std::string lastPathComponent(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    auto slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

BlockReader::BlockReader(int fd, std::int64_t size, std::int64_t blockSize, bool ownsFD)
    : fd_(fd),
      size_(std::max<std::int64_t>(size, 0)),
      blockSize_(std::max(blockSize, kMinimumBlockSize)),
      ownsFD_(ownsFD),
      window_(static_cast<std::size_t>(kWindowCapacity)) {}

BlockReader::~BlockReader() {
    if (ownsFD_ && fd_ >= 0) ::close(fd_);
}

std::shared_ptr<BlockReader> BlockReader::openImage(const std::string& path) {
    const std::string name = lastPathComponent(path);
    auto cannotOpen = [&name](const std::string& reason) {
        return RecoveryError::failed(
            t("Impossibile aprire " + name + ": " + reason, "Cannot open " + name + ": " + reason));
    };
    auto isMedia = [](const struct stat& st) { return S_ISREG(st.st_mode) || S_ISBLK(st.st_mode); };
    auto notMediaReason = [](const struct stat& st) {
        return S_ISDIR(st.st_mode) ? t("è una cartella", "is a folder")
                                   : t("non è un file immagine né un disco", "not an image file or a disk");
    };

    // Only regular files and block devices are media. Opening a FIFO would wait for a writer, so the
    // kind is checked first; the open does not block either, in case the path is replaced in between,
    // and the descriptor's own status has the last word.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw cannotOpen(std::strerror(errno));
    if (!isMedia(st)) throw cannotOpen(notMediaReason(st));
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw cannotOpen(std::strerror(errno));
    const bool statusKnown = ::fstat(fd, &st) == 0;
    if (statusKnown && !isMedia(st)) {
        ::close(fd);
        throw cannotOpen(notMediaReason(st));
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);

    // A block device reports no size in its status; its end is where seeking to the end lands.
    off_t size = statusKnown ? st.st_size : 0;
    if (statusKnown && S_ISBLK(st.st_mode)) size = ::lseek(fd, 0, SEEK_END);
    if (size <= 0) {
        ::close(fd);
        throw RecoveryError::failed(
            t("Il file " + name + " è vuoto o non leggibile.", "The file " + name + " is empty or unreadable."));
    }
    return std::make_shared<BlockReader>(fd, static_cast<std::int64_t>(size), kMinimumBlockSize, true);
}

std::int64_t BlockReader::alignUpClamped(std::int64_t value) const {
    std::int64_t up = value % blockSize_ == 0 ? value : (value / blockSize_ + 1) * blockSize_;
    return std::min(up, size_);
}

ssize_t BlockReader::positionalRead(void* buffer, std::size_t count, std::int64_t offset) const {
    if (pread_) return pread_(fd_, buffer, count, offset);
    return ::pread(fd_, buffer, count, static_cast<off_t>(offset));
}

std::int64_t BlockReader::unreadableWithin(std::int64_t offset, std::int64_t length) const {
    if (length <= 0) return 0;
    return failed_.overlap(offset, offset + length) + skipped_.overlap(offset, offset + length) +
           knownLost_.overlap(offset, offset + length);
}

std::optional<ByteRanges::Range> BlockReader::unreadableAfter(std::int64_t from, std::int64_t to) const {
    const ByteRanges* const sets[] = {&failed_, &skipped_, &knownLost_};
    std::int64_t start = INT64_MAX;
    for (const ByteRanges* set : sets) {
        if (set->find(from)) {
            start = from;
            break;
        }
        start = std::min(start, set->nextStart(from));
    }
    if (start >= to) return std::nullopt;
    // The stretch goes on while one of the sets goes on where it ends.
    std::int64_t end = start;
    for (bool grew = true; grew;) {
        grew = false;
        for (const ByteRanges* set : sets) {
            if (const auto holding = set->find(end)) {
                end = holding->end;
                grew = true;
            }
        }
    }
    return ByteRanges::Range{start, end};
}

bool BlockReader::readWhole(std::uint8_t* buffer, std::int64_t offset, std::int64_t count) const {
    std::int64_t done = 0;
    while (done < count) {
        const ssize_t got = positionalRead(buffer + done, static_cast<std::size_t>(count - done), offset + done);
        if (got > 0) {
            done += got;
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

void BlockReader::markFailed(std::int64_t from, std::int64_t to) {
    skipped_.remove(from, to);
    failed_.add(from, to);
}

std::int64_t BlockReader::readBySector(std::uint8_t* into, std::int64_t from, std::int64_t to, const CancelFlag* stop,
                                       ByteRanges& lost) const {
    for (std::int64_t at = from; at < to;) {
        if (stop != nullptr && stop->isCancelled()) return at;
        const std::int64_t end = std::min(to, alignDown(at) + blockSize_);
        if (!readWhole(into + (at - from), at, end - at)) {
            std::memset(into + (at - from), 0, static_cast<std::size_t>(end - at));
            lost.add(at, end);
        }
        at = end;
    }
    return to;
}

std::int64_t BlockReader::readTailBySector(std::uint8_t* into, std::int64_t from, std::int64_t to) const {
    for (std::int64_t end = to; end > from;) {
        const std::int64_t begin = std::max(from, alignDown(end - 1));
        if (!readWhole(into + (begin - from), begin, end - begin)) {
            std::memset(into + (begin - from), 0, static_cast<std::size_t>(end - begin));
            return end;
        }
        end = begin;
    }
    return from;
}

std::int64_t BlockReader::readHeadBySector(std::uint8_t* into, std::int64_t from, std::int64_t to) const {
    for (std::int64_t at = from; at < to;) {
        const std::int64_t end = std::min(to, alignDown(at) + blockSize_);
        if (!readWhole(into + (at - from), at, end - at)) {
            std::memset(into + (at - from), 0, static_cast<std::size_t>(end - at));
            return at;
        }
        at = end;
    }
    return to;
}

bool BlockReader::readBackToTheBadArea(std::int64_t start, std::uint8_t* buffer, std::int64_t skipStart,
                                       std::int64_t skipEnd) {
    std::int64_t end = skipEnd;
    while (end > skipStart) {
        const std::int64_t from = std::max(skipStart, pieceStart(end - 1));
        std::uint8_t* into = buffer + (from - start);
        if (!readWhole(into, from, end - from)) {
            // The piece where the bad area ends: its readable sectors after the last failing one are
            // kept; what lies before that sector stays skipped.
            std::memset(into, 0, static_cast<std::size_t>(end - from));
            const std::int64_t readable = readTailBySector(into, from, end);
            skipped_.remove(readable, end);
            if (readable > from) {
                markFailed(std::max(from, alignDown(readable - 1)), readable);
                return false;
            }
        }
        skipped_.remove(from, end);
        end = from;
    }
    return true;
}

void BlockReader::readBackFailedPiece(std::int64_t start, std::uint8_t* buffer, std::int64_t from, std::int64_t to) {
    if (from < start || !spansSectors(from, to)) return;
    std::uint8_t* into = buffer + (from - start);
    const std::int64_t readable = readTailBySector(into, from, to);
    failed_.remove(readable, to);
    // The area ended inside this piece: its start may be readable too, up to the first failing sector.
    if (readable < to && readable > from) failed_.remove(from, readHeadBySector(into, from, alignDown(readable - 1)));
}

void BlockReader::fill(std::int64_t start, std::uint8_t* buffer, std::int64_t length) {
    stoppedShort_ = false;
    std::int64_t done = 0;
    // The skip made by this call just before `done`, while no piece has been read after it.
    std::int64_t skipStart = -1;
    std::int64_t skipEnd = -1;
    // The last piece of this call that failed and was zero-filled whole, without going over its sectors:
    // when the piece after it reads, the bad area may have ended inside it.
    std::int64_t wholeStart = -1;
    std::int64_t wholeEnd = -1;
    while (done < length) {
        const std::int64_t position = start + done;
        if (const auto known = failed_.find(position)) {
            const std::int64_t n = std::min(known->end - position, length - done);
            std::memset(buffer + done, 0, static_cast<std::size_t>(n));
            done += n;
            continue;
        }
        // A stop asked for is looked at between the pieces of a request, which can each take seconds to
        // fail on a dying card: the rest of the request is left as zeros, neither read nor counted.
        if (degraded_ > 0 && stop_ != nullptr && stop_->isCancelled()) {
            std::memset(buffer + done, 0, static_cast<std::size_t>(length - done));
            stoppedShort_ = true;
            return;
        }
        // Pieces keep to the media's 4 KiB grid, so that a bad 4 KiB block costs one failing piece.
        std::int64_t want = degraded_ > 0 ? std::min(length - done, pieceStart(position) + kPieceSize - position)
                                          : length - done;
        want = std::min(want, failed_.nextStart(position) - position);
        const ssize_t got = positionalRead(buffer + done, static_cast<std::size_t>(want), position);
        const int error = got < 0 ? errno : 0;
        bool readable = got > 0;
        // A failing piece outside a bad area is read again a sector at a time: only the sectors that fail
        // are lost. Within one (after a piece that failed in every sector, where the last sector before
        // it failed, or in a stretch stepped over) it is lost whole for now, and the area's end is read
        // back sector by sector from the good side.
        const bool withinBadArea = deadPieceInRun_ || failureRun_ >= kFailuresBeforeSkip || skipped_.find(position) ||
                                   (position > 0 && failed_.find(position - 1));
        if (got < 0 && error != EINTR && degraded_ > 0 && !withinBadArea && spansSectors(position, position + want)) {
            ByteRanges lost;
            const std::int64_t reached = readBySector(buffer + done, position, position + want, stop_, lost);
            for (const ByteRanges::Range& r : lost.all()) markFailed(r.start, r.end);
            if (reached < position + want) {
                std::memset(buffer + (reached - start), 0, static_cast<std::size_t>(length - (reached - start)));
                stoppedShort_ = true;
                return;
            }
            if (lost.empty()) {
                readable = true;  // the device refused the piece, not one of its sectors
            } else {
                deadPieceInRun_ = lost.total() == want;
                done += want;
                if (++failureRun_ >= kFailuresBeforeSkip) skipAhead(start, length, buffer, done, skipStart, skipEnd);
                continue;
            }
        }
        if (readable) {
            const std::int64_t n = got > 0 ? got : want;
            skipped_.remove(position, position + n);
            if (skipEnd == position) {
                if (readBackToTheBadArea(start, buffer, skipStart, skipEnd) && wholeEnd == skipStart)
                    readBackFailedPiece(start, buffer, wholeStart, wholeEnd);
            } else if (wholeEnd == position) {
                readBackFailedPiece(start, buffer, wholeStart, wholeEnd);
            }
            skipStart = skipEnd = wholeStart = wholeEnd = -1;
            failureRun_ = 0;
            deadPieceInRun_ = false;
            skipStep_ = kFirstSkip;
            done += n;
            if (degraded_ > 0) --degraded_;
        } else if (got == 0) {
            if (position < size_) noteEnd(position);
            std::memset(buffer + done, 0, static_cast<std::size_t>(length - done));
            return;
        } else if (error == EINTR) {
            continue;
        } else if (degraded_ == 0) {
            degraded_ = kDegradedPieces;
        } else {
            // Inside a long bad area: the piece is lost whole, and where the area ends is found from the
            // good side, backwards, once a later piece reads (or now, for the request's last piece).
            std::memset(buffer + done, 0, static_cast<std::size_t>(want));
            markFailed(position, position + want);
            wholeStart = position;
            wholeEnd = position + want;
            done += want;
            if (done == length) readBackFailedPiece(start, buffer, wholeStart, wholeEnd);
            ++failureRun_;
            skipAhead(start, length, buffer, done, skipStart, skipEnd);
        }
    }
}

void BlockReader::skipAhead(std::int64_t start, std::int64_t length, std::uint8_t* buffer, std::int64_t& done,
                            std::int64_t& skipStart, std::int64_t& skipEnd) {
    if (failureRun_ < kFailuresBeforeSkip) return;
    // Skip ahead, but never over the request's last sector: reading it shows whether the bad area ends
    // inside this request, so that its good end can be read back while the buffer is still there.
    const std::int64_t from = start + done;
    if (done >= length || failed_.find(from)) return;
    const std::int64_t to = std::min({from + skipStep_, alignDown(start + length - 1), failed_.nextStart(from)});
    if (to <= from) return;
    std::memset(buffer + done, 0, static_cast<std::size_t>(to - from));
    skipped_.add(from, to);
    skipStart = from;
    skipEnd = to;
    done = to - start;
    skipStep_ = std::min(skipStep_ * 2, kLongestSkip);
}

bool BlockReader::retrySector(std::int64_t at, std::uint8_t* sector) {
    constexpr std::int64_t kSector = 512;
    if (at < 0 || at % kSector != 0 || at >= size_) return false;
    const std::int64_t length = std::min(kSector, size_ - at);
    if (!readWhole(sector, at, length)) return false;
    failed_.remove(at, at + length);
    skipped_.remove(at, at + length);
    return true;
}

void BlockReader::noteEnd(std::int64_t at) const {
    std::int64_t seen = endedAt_.load();
    while ((seen < 0 || at < seen) && !endedAt_.compare_exchange_weak(seen, at)) {
    }
}

std::span<const std::uint8_t> BlockReader::view(std::int64_t offset, std::int64_t count) {
    if (offset < 0 || offset >= size_) return {};
    const bool contains = winLen_ > 0 && offset >= winStart_ && offset < winStart_ + winLen_;
    const std::int64_t winEnd = winStart_ + winLen_;
    const std::int64_t wanted = std::clamp<std::int64_t>(count, 0, size_ - offset);
    const bool reuse = contains && (winEnd >= offset + wanted || winEnd >= size_);
    if (!reuse) {
        winStart_ = alignDown(offset);
        winLen_ = std::min(size_ - winStart_, kWindowCapacity);
        fill(winStart_, window_.data(), winLen_);
    }
    const std::int64_t skip = offset - winStart_;
    return {window_.data() + skip, static_cast<std::size_t>(winLen_ - skip)};
}

std::vector<std::uint8_t> BlockReader::read(std::int64_t offset, std::int64_t count) {
    if (offset < 0 || offset >= size_ || count <= 0) return {};
    const std::int64_t n = std::min(count, size_ - offset);
    if (winLen_ > 0 && offset >= winStart_ && offset + n <= winStart_ + winLen_) {
        const auto* from = window_.data() + (offset - winStart_);
        return {from, from + n};
    }
    const std::int64_t alignedStart = alignDown(offset);
    const std::int64_t alignedEnd = alignUpClamped(offset + n);
    AlignedBuffer temp(static_cast<std::size_t>(alignedEnd - alignedStart));
    fill(alignedStart, temp.data(), alignedEnd - alignedStart);
    const auto* from = temp.data() + (offset - alignedStart);
    return {from, from + n};
}

std::vector<std::uint8_t> BlockReader::readDetached(std::int64_t offset, std::int64_t count, bool* whole) const {
    if (whole != nullptr) *whole = true;
    if (offset < 0 || offset >= size_ || count <= 0) return {};
    const std::int64_t n = std::min(count, size_ - offset);
    const std::int64_t alignedStart = alignDown(offset);
    const std::int64_t length = alignUpClamped(offset + n) - alignedStart;
    AlignedBuffer temp(static_cast<std::size_t>(length));
    // After the first error the rest is read in 4 KiB pieces, and a failing piece sector by sector, so
    // that only the sectors that really fail stay zero (a device may refuse a whole request that
    // touches one bad sector). Within a bad area (after a piece that failed in every sector or in its
    // last one) failing pieces are left whole, and the area's end is read back sector by sector from the
    // next good piece.
    bool inPieces = false;
    bool deadPiece = false;        // the last piece failed in every sector
    bool lostLastSector = false;   // the last piece read sector by sector ended in a failing sector
    std::int64_t wholeStart = -1;  // the last piece left whole, while the next has not been read
    std::int64_t wholeEnd = -1;
    const auto readBackWhole = [&] {
        if (spansSectors(wholeStart, wholeEnd)) {
            std::uint8_t* into = temp.data() + (wholeStart - alignedStart);
            const std::int64_t readable = readTailBySector(into, wholeStart, wholeEnd);
            if (readable < wholeEnd && readable > wholeStart)
                readHeadBySector(into, wholeStart, alignDown(readable - 1));
        }
        wholeStart = wholeEnd = -1;
    };
    std::int64_t done = 0;
    while (done < length) {
        const std::int64_t position = alignedStart + done;
        const std::int64_t want = inPieces ? std::min(length - done, pieceStart(position) + kPieceSize - position)
                                           : length - done;
        const ssize_t got = positionalRead(temp.data() + done, static_cast<std::size_t>(want), position);
        if (got > 0) {
            if (wholeEnd == position) readBackWhole();
            wholeStart = wholeEnd = -1;
            deadPiece = lostLastSector = false;
            done += got;
        } else if (got == 0) {
            if (position < size_) noteEnd(position);
            if (whole != nullptr && position < offset + n) *whole = false;
            break;
        } else if (errno == EINTR) {
            continue;
        } else {
            if (whole != nullptr) *whole = false;
            if (!inPieces) {
                inPieces = true;
            } else if (!deadPiece && !lostLastSector && spansSectors(position, position + want)) {
                ByteRanges lost;
                readBySector(temp.data() + done, position, position + want, nullptr, lost);
                deadPiece = lost.total() == want;
                lostLastSector = !lost.empty() && lost.all().back().end == position + want;
                done += want;
            } else {
                std::memset(temp.data() + done, 0, static_cast<std::size_t>(want));
                wholeStart = position;
                wholeEnd = position + want;
                done += want;
                if (done == length) readBackWhole();
            }
        }
    }
    const auto* from = temp.data() + (offset - alignedStart);
    return {from, from + n};
}

std::string mediaEndedText(std::int64_t at, std::int64_t size) {
    const std::string where = formatBytes(at);
    const std::string of = formatBytes(size);
    return t("Il supporto è finito a " + where + " di " + of + ": è stato staccato o ha smesso di rispondere.",
             "The media ended at " + where + " of " + of + ": it was removed or stopped answering.");
}

}  // namespace tessora
