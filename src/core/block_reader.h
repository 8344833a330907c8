#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/aligned_buffer.h"
#include "core/byte_ranges.h"
#include "core/cancel_flag.h"
#include "core/units.h"

namespace tessora {

/// Read-only, block-aligned access to the media (an image file or a raw device). Reads never fail:
/// areas the device cannot deliver come back as zeros and are counted in unreadableBytes(), each byte
/// once however often it is read. After an error the reader goes on in 4 KiB pieces of the media's grid,
/// and a piece that fails is read again a sector (blockSize()) at a time, so that only the sectors that
/// fail are lost. Failed sectors are not asked for again. Inside a long bad area pieces are lost whole
/// and, after a run of them, the reader skips ahead in growing steps (zero-filled, counted, and tried
/// again when a later read touches them); from the next good piece it reads back, piece by piece and
/// then sector by sector, to the last failing sector.
///
/// view(), read() and fill() change the window and the degraded-mode state and belong to one thread
/// at a time; readDetached() changes nothing and may run on any thread concurrently with them.
class BlockReader {
public:
    /// Capacity of the sequential window.
    static constexpr std::int64_t kWindowCapacity = 4 * MiB;
    /// Piece size while degraded, and the skip step of readDetached().
    static constexpr std::int64_t kPieceSize = 4 * KiB;
    /// Successful pieces before whole-request reads resume after an error.
    static constexpr int kDegradedPieces = 256;
    static constexpr std::int64_t kMinimumBlockSize = kSectorSize;
    /// Consecutive failing pieces before the reader starts skipping.
    static constexpr int kFailuresBeforeSkip = 4;
    /// The first skip; each further failure doubles it, up to kLongestSkip.
    static constexpr std::int64_t kFirstSkip = 64 * KiB;
    static constexpr std::int64_t kLongestSkip = 64 * MiB;

    /// The positional read the reader uses; replaceable so tests can make chosen ranges fail.
    /// Same contract as pread(2): bytes read, 0 at end of file, -1 with errno set.
    using PositionalRead = std::function<ssize_t(int fd, void* buffer, std::size_t count, std::int64_t offset)>;

    /// A reader over `fd`; `blockSize` below 512 becomes 512. Closes `fd` at destruction when `ownsFD`.
    BlockReader(int fd, std::int64_t size, std::int64_t blockSize, bool ownsFD);
    ~BlockReader();
    BlockReader(const BlockReader&) = delete;
    BlockReader& operator=(const BlockReader&) = delete;

    /// Opens an image file or a block device read-only; anything else (a folder, a FIFO) is refused
    /// without waiting on it. Raises RecoveryError::failed with the user-facing message.
    static std::shared_ptr<BlockReader> openImage(const std::string& path);

    int fd() const { return fd_; }
    std::int64_t size() const { return size_; }
    std::int64_t blockSize() const { return blockSize_; }
    /// Bytes currently zero-filled because they failed or were skipped, each counted once.
    std::int64_t unreadableBytes() const { return failed_.total() + skipped_.total() + knownLost_.total(); }
    /// The ranges that failed, and those stepped over after failures and not read since.
    const ByteRanges& failedRanges() const { return failed_; }
    const ByteRanges& skippedRanges() const { return skipped_; }
    /// Reads the 512-byte sector at `at` (a multiple of 512) again, alone, into `sector`: whether it read
    /// whole; then it is no longer counted unreadable. For going back over the areas that failed.
    bool retrySector(std::int64_t at, std::uint8_t* sector);

    /// Marks [from, to) as unreadable, as a copy of the media found it (a map read beside its image): those
    /// bytes are counted and remarked on as the reader's own failures are; what the file holds there (zeros)
    /// is still read.
    void markUnreadable(std::int64_t from, std::int64_t to) { knownLost_.add(from, to); }
    /// The part of unreadableBytes() that lies in [offset, offset + length).
    std::int64_t unreadableWithin(std::int64_t offset, std::int64_t length) const;
    /// The first stretch of unreadable bytes (failed, skipped or lost in a copy, as one when they touch)
    /// that holds `from` or starts after it and before `to`; none when [from, to) is all readable.
    std::optional<ByteRanges::Range> unreadableAfter(std::int64_t from, std::int64_t to) const;
    int degraded() const { return degraded_; }
    /// Where the media ended before its size (a read found its end there: a card pulled, a reader reset,
    /// an image file cut short); none while every read reached as far as it asked.
    std::optional<std::int64_t> endedAt() const {
        const std::int64_t at = endedAt_.load();
        return at < 0 ? std::nullopt : std::optional(at);
    }

    /// Bytes of the window from `offset` to the window's end, refilling the window when it does not
    /// hold [offset, offset + count) (or the media's end). Empty outside the media. Valid until the
    /// next refill; the length may differ from `count`.
    std::span<const std::uint8_t> view(std::int64_t offset, std::int64_t count);

    /// Exactly min(count, size - offset) bytes at `offset`; empty outside the media or for count <= 0.
    /// Served from the window when it covers the range; the window is never changed.
    std::vector<std::uint8_t> read(std::int64_t offset, std::int64_t count);

    /// Same length rule as read(); touches no shared state, so it is safe on another thread.
    /// After an error it reads in 4 KiB pieces and the sectors of a failing piece one by one (inside a
    /// long bad area pieces whole, and the area's end sector by sector); failing sectors stay zero and
    /// are not counted. `whole`, when given, is set to whether every read went through at once (no error, no
    /// early end of the media).
    std::vector<std::uint8_t> readDetached(std::int64_t offset, std::int64_t count, bool* whole = nullptr) const;

    /// The fill procedure: loads `length` bytes from media offset `start` into `buffer`, switching to
    /// 4 KiB pieces after an error, reading a piece that fails again sector by sector and zero-filling
    /// (and counting) the sectors that fail, skipping ahead after kFailuresBeforeSkip failing pieces in a
    /// row, and zero-filling (uncounted) past the end of the file.
    void fill(std::int64_t start, std::uint8_t* buffer, std::int64_t length);

    /// While `stop` is set (none: never), fill() gives up between the pieces of a failing request once
    /// it is cancelled, leaving the rest zero and uncounted: its caller is to stop then. The flag must
    /// outlive its use here.
    void stopWhen(const CancelFlag* stop) { stop_ = stop; }
    /// Whether the last fill() gave up so, before the end of its request.
    bool stoppedShort() const { return stoppedShort_; }

    /// Replaces the positional read (tests).
    void setPositionalRead(PositionalRead read) { pread_ = std::move(read); }

    /// Window state, for tests and diagnostics.
    std::int64_t windowStart() const { return winStart_; }
    std::int64_t windowLength() const { return winLen_; }

private:
    std::int64_t alignDown(std::int64_t value) const { return value / blockSize_ * blockSize_; }
    std::int64_t alignUpClamped(std::int64_t value) const;
    ssize_t positionalRead(void* buffer, std::size_t count, std::int64_t offset) const;
    bool readWhole(std::uint8_t* buffer, std::int64_t offset, std::int64_t count) const;
    void markFailed(std::int64_t from, std::int64_t to);
    void noteEnd(std::int64_t at) const;
    static std::int64_t pieceStart(std::int64_t value) { return value / kPieceSize * kPieceSize; }
    /// Whether [from, to) lies in more than one sector, so that reading its sectors apart tells more.
    bool spansSectors(std::int64_t from, std::int64_t to) const {
        return to > from && alignDown(from) != alignDown(to - 1);
    }
    /// Reads [from, to) into `into` a sector at a time, zero-filling and adding to `lost` the sectors
    /// that fail; stops before a sector once `stop` (may be null) is cancelled. Where it stopped.
    std::int64_t readBySector(std::uint8_t* into, std::int64_t from, std::int64_t to, const CancelFlag* stop,
                              ByteRanges& lost) const;
    /// Reads [from, to) into `into` a sector at a time backwards from `to` until a sector fails, which
    /// is zero-filled: where the readable tail starts (`from` when every sector read).
    std::int64_t readTailBySector(std::uint8_t* into, std::int64_t from, std::int64_t to) const;
    /// Reads [from, to) into `into` a sector at a time from `from` until a sector fails, which is
    /// zero-filled: where that sector starts (`to` when every sector read).
    std::int64_t readHeadBySector(std::uint8_t* into, std::int64_t from, std::int64_t to) const;
    /// After a skip that ends at a good piece: reads the skip back from its end; whether all of it read.
    bool readBackToTheBadArea(std::int64_t start, std::uint8_t* buffer, std::int64_t skipStart, std::int64_t skipEnd);
    /// A piece of this request lost whole: its readable tail is read back into the buffer and kept.
    void readBackFailedPiece(std::int64_t start, std::uint8_t* buffer, std::int64_t from, std::int64_t to);
    /// After a run of failing pieces: steps over the next stretch of the request (see fill()).
    void skipAhead(std::int64_t start, std::int64_t length, std::uint8_t* buffer, std::int64_t& done,
                   std::int64_t& skipStart, std::int64_t& skipEnd);

    int fd_;
    std::int64_t size_;
    std::int64_t blockSize_;
    bool ownsFD_;
    AlignedBuffer window_;
    std::int64_t winStart_ = 0;
    std::int64_t winLen_ = 0;
    int degraded_ = 0;
    const CancelFlag* stop_ = nullptr;
    bool stoppedShort_ = false;
    mutable std::atomic<std::int64_t> endedAt_{-1};  // -1: no early end seen; set from readDetached too
    ByteRanges failed_;     // pieces that failed: zero-filled from now on without asking the device again
    ByteRanges skipped_;    // stepped over after failures and not tried yet
    ByteRanges knownLost_;  // lost when the media was copied (the copy's map)
    int failureRun_ = 0;
    bool deadPieceInRun_ = false;  // a piece of the current run failed in every sector
    std::int64_t skipStep_ = kFirstSkip;
    PositionalRead pread_;
};

/// "The media ended at 64 MB of 268 MB: ...": what a read that found the media's end before its size means.
std::string mediaEndedText(std::int64_t at, std::int64_t size);

/// Gives `reader` the stop flag `stop` (BlockReader::stopWhen) for as long as it lives, none again after.
class StopReadsWhen {
public:
    StopReadsWhen(BlockReader& reader, const CancelFlag& stop) : reader_(reader) { reader_.stopWhen(&stop); }
    ~StopReadsWhen() { reader_.stopWhen(nullptr); }
    StopReadsWhen(const StopReadsWhen&) = delete;
    StopReadsWhen& operator=(const StopReadsWhen&) = delete;

private:
    BlockReader& reader_;
};

}  // namespace tessora
