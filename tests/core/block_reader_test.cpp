/*
 * Pins down how BlockReader turns requests into device reads and what it remembers about failures.
 * ScriptedMedia sits in place of the positional read, fails or shortens chosen requests and logs
 * each one, so tests compare the exact sequence of calls as well as the bytes. Ordinary reads and
 * views share a window, a degraded counter and a record of lost ranges; readDetached must leave
 * these alone. The usual order in a test is to build a reader, set up the script, attach it, read,
 * then compare bytes, calls and counters. The last tests cover opening an image by path.
 */
#include "core/block_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/byte_ranges.h"
#include "core/cancel_flag.h"
#include "core/errors.h"
#include "core/l10n.h"
#include "support/memory_media.h"
#include "support/test_files.h"

namespace tessora {
namespace {

using testing::readerOver;
using Bytes = std::vector<std::uint8_t>;

constexpr std::int64_t KiB = 1024;
constexpr std::int64_t MiB = 1024 * 1024;
// The size of the pieces the reader falls back to after a whole request fails; the expected call
// lists below are built on it.
constexpr std::int64_t kPiece = 4096;

/// Media bytes that differ from their neighbours and are never zero, so a zero-filled range shows.
Bytes patternBytes(std::int64_t size, std::uint32_t seed = 0) {
    Bytes bytes(static_cast<std::size_t>(size));
    for (std::int64_t i = 0; i < size; ++i) {
        const std::uint32_t h = (static_cast<std::uint32_t>(i) + seed) * 2654435761u;
        // The result lies in 1 to 255: a top byte of 0 gives 1, 158 gives 159, and 255 wraps to 1.
        // The seed shifts the sequence, so two media of the same size can be told apart.
        bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(1 + (h >> 24) % 255);
    }
    return bytes;
}

// The range must lie inside `bytes`; nothing is clamped here, so callers work out the clipped
// length first.
Bytes slice(const Bytes& bytes, std::int64_t offset, std::int64_t count) {
    return Bytes(bytes.begin() + offset, bytes.begin() + offset + count);
}

Bytes zeros(std::int64_t count) { return Bytes(static_cast<std::size_t>(count), 0); }

/// A memfd holding `bytes`; the reader built over it may claim a different size.
int memfdWith(const Bytes& bytes) {
    // release takes the descriptor out of the temporary, to be handed on to the reader.
    return testing::MemoryFile(static_cast<std::int64_t>(bytes.size())).write(0, bytes).release();
}

// One positional read as the reader asked for it, not what was delivered.
struct Call {
    std::int64_t offset;
    std::int64_t count;
    friend bool operator==(const Call&, const Call&) = default;
};

// GoogleTest finds this by its name and uses it to print calls when two lists differ.
void PrintTo(const Call& call, std::ostream* out) { *out << "{" << call.offset << ", " << call.count << "}"; }

/// Stands between the reader and the medium: records every positional read and fails the ones that
/// touch a bad range (EIO), or are interrupted (EINTR), or delivers at most `maxChunk` bytes a call.
class ScriptedMedia {
public:
    // May be changed between reads; the next call sees the new ranges.
    std::vector<std::pair<std::int64_t, std::int64_t>> bad;  ///< [start, end) ranges that fail
    int interruptions = 0;                                   ///< EINTR returns before the next real read
    std::int64_t maxChunk = 0;                               ///< 0: no limit

    void attach(BlockReader& reader) {
        // The reader's function holds a pointer to this object, so the object must outlive any
        // read made through it.
        reader.setPositionalRead([this](int fd, void* buffer, std::size_t count, std::int64_t offset) -> ssize_t {
            std::lock_guard guard(lock_);
            // Logged before any outcome is chosen, so interrupted and failing requests appear in
            // the list too.
            calls_.push_back({offset, static_cast<std::int64_t>(count)});
            // Interruptions come before the bad ranges: a request on a bad area is first
            // interrupted, and fails with EIO only when it is retried.
            if (interruptions > 0) {
                --interruptions;
                errno = EINTR;
                return -1;
            }
            const std::int64_t end = offset + static_cast<std::int64_t>(count);
            for (const auto& [from, to] : bad) {
                // One shared byte fails the whole request, as with {10000, 10001} and a request
                // for 0 to 1 MiB. The reader therefore has to ask for less to find the good bytes
                // around it.
                if (offset < to && from < end) {
                    errno = EIO;
                    return -1;
                }
            }
            // Shortened after logging: with a limit of 3000, a request for 10000 is listed as
            // 10000 but delivers 3000.
            if (maxChunk > 0) count = std::min<std::size_t>(count, static_cast<std::size_t>(maxChunk));
            return ::pread(fd, buffer, count, offset);
        });
    }

    std::vector<Call> calls() const {
        // The copy is made under the lock, so the caller can compare it while another thread
        // reads.
        std::lock_guard guard(lock_);
        return calls_;
    }
    void clearCalls() {
        std::lock_guard guard(lock_);
        calls_.clear();
    }

private:
    mutable std::mutex lock_;
    std::vector<Call> calls_;
};

// ---------------------------------------------------------------------------------------------
// Lengths and limits

struct LengthCase {
    std::int64_t offset;
    std::int64_t count;
    // 0 stands for an empty result, which is what offsets or counts out of range give.
    std::int64_t expectedLength;
};

// A request is cut to the media, never refused: 900 + 200 on 1000 bytes gives 100. The pairs 513,
// 10 and 511, 2 start off a sector boundary or cross one, so the bytes returned must be cut out of
// the aligned read.
TEST(BlockReaderLengths, ReadAndReadDetachedClampToTheMedia) {
    const Bytes media = patternBytes(1000);
    auto reader = readerOver(media);
    const LengthCase cases[] = {
        {900, 200, 100}, {1000, 1, 0},    {-1, 10, 0},     {1001, 5, 0},  {0, 0, 0},   {0, -5, 0},
        {999, 10, 1},    {0, 1000, 1000}, {0, 5000, 1000}, {513, 10, 10}, {511, 2, 2},
    };
    for (const LengthCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << "offset " << c.offset << " count " << c.count);
        // Offsets such as -1 or 1001 would make invalid iterators, so no slice is taken for an
        // empty result.
        const Bytes expected = c.expectedLength > 0 ? slice(media, c.offset, c.expectedLength) : Bytes{};
        EXPECT_EQ(reader->read(c.offset, c.count), expected);
        EXPECT_EQ(reader->readDetached(c.offset, c.count), expected);
    }
    // Bytes beyond the media's end are not unreadable bytes.
    EXPECT_EQ(reader->unreadableBytes(), 0);
}

TEST(BlockReaderLengths, ViewIsEmptyOutsideTheMediaAndEndsAtItsEnd) {
    const Bytes media = patternBytes(1000);
    auto reader = readerOver(media);
    EXPECT_TRUE(reader->view(-1, 10).empty());
    EXPECT_TRUE(reader->view(1000, 1).empty());
    EXPECT_TRUE(reader->view(5000, 1).empty());

    const auto last = reader->view(999, 10);
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0], media[999]);

    // The count is a minimum, not a limit: the view runs on to the window's end, so asking for 10
    // bytes returns the whole 1000.
    const auto all = reader->view(0, 10);
    EXPECT_EQ(Bytes(all.begin(), all.end()), media);
}

TEST(BlockReaderLengths, BlockSizeHasAFloorOf512AndDrivesAlignment) {
    struct Case {
        std::int64_t given;
        std::int64_t effective;
        // The request rounded out to whole blocks. With 512, 5000 goes down to 4608 and 5010 up to
        // 5120, a read of 512; with 8192 the block from 0 holds it all.
        Call expectedRead;  // for read(5000, 10) on a 10,000-byte media
    };
    const Case cases[] = {
        {-1, 512, {4608, 512}},  {0, 512, {4608, 512}},      {256, 512, {4608, 512}}, {511, 512, {4608, 512}},
        {512, 512, {4608, 512}}, {4096, 4096, {4096, 4096}}, {8192, 8192, {0, 8192}},
    };
    const Bytes media = patternBytes(10000);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "block size " << c.given);
        auto reader = readerOver(media, c.given);
        EXPECT_EQ(reader->blockSize(), c.effective);
        ScriptedMedia scripted;
        scripted.attach(*reader);
        EXPECT_EQ(reader->read(5000, 10), slice(media, 5000, 10));
        EXPECT_EQ(scripted.calls(), std::vector<Call>{c.expectedRead});
    }
}

// ---------------------------------------------------------------------------------------------
// The window

TEST(BlockReaderWindow, RefillsAlignedAndReusesWhileTheRequestFits) {
    // Two full windows, 1 MiB more and 300 bytes: enough to show both a full refill and a last
    // window cut short by the media's end.
    const std::int64_t size = 9 * MiB + 300;
    const Bytes media = patternBytes(size);
    auto reader = readerOver(media);
    ScriptedMedia scripted;
    scripted.attach(*reader);

    auto expectView = [&](std::int64_t offset, std::int64_t count, std::vector<Call> expectedCalls,
                          std::int64_t expectedStart, std::int64_t expectedLength) {
        SCOPED_TRACE(::testing::Message() << "view(" << offset << ", " << count << ")");
        // Clearing the log first ties the expected calls to this one view; an empty list means the
        // window answered by itself.
        scripted.clearCalls();
        const auto span = reader->view(offset, count);
        EXPECT_EQ(scripted.calls(), expectedCalls);
        EXPECT_EQ(reader->windowStart(), expectedStart);
        EXPECT_EQ(reader->windowLength(), expectedLength);
        // The span reaches from the offset to the window's end. For the first fill that is 512 + 4
        // MiB - 1000 bytes, far more than the 10 asked for.
        ASSERT_EQ(static_cast<std::int64_t>(span.size()), expectedStart + expectedLength - offset);
        EXPECT_TRUE(std::equal(span.begin(), span.end(), media.begin() + offset));
    };
    const std::int64_t cap = BlockReader::kWindowCapacity;
    ASSERT_EQ(cap, 4 * MiB);

    expectView(1000, 10, {{512, cap}}, 512, cap);                // first fill, aligned down
    expectView(2000, 100, {}, 512, cap);                         // inside: no read
    expectView(512 + cap - 100, 100, {}, 512, cap);              // reaches the window end exactly
    // The offset is 4 MiB + 412, which rounds down to 4 MiB, so the new window starts there and
    // not at the offset itself.
    expectView(512 + cap - 100, 101, {{cap, cap}}, cap, cap);    // one byte more: refill
    expectView(100, 10, {{0, cap}}, 0, cap);                     // before the window: refill
    expectView(cap, 1, {{cap, cap}}, cap, cap);                  // just past the window's end
    expectView(size - 100, 10, {{9 * MiB, 300}}, 9 * MiB, 300);  // last partial window
    // More is asked for than the window holds, but there is nothing further on the media to load,
    // so a refill would gain nothing.
    expectView(size - 50, 1000, {}, 9 * MiB, 300);               // window already ends at the media end
    expectView(9 * MiB, 4 * MiB, {}, 9 * MiB, 300);
    // One byte before the window: aligned down, the new one starts a sector earlier and holds 512
    // + 300 bytes.
    expectView(9 * MiB - 1, 1, {{9 * MiB - 512, 812}}, 9 * MiB - 512, 812);
    EXPECT_EQ(reader->degraded(), 0);
    EXPECT_EQ(reader->unreadableBytes(), 0);
}

TEST(BlockReaderWindow, ReadUsesTheWindowWithoutTouchingTheMediaAndNeverMovesIt) {
    const Bytes original = patternBytes(6 * MiB, 1);
    auto reader = readerOver(original);
    ScriptedMedia scripted;
    scripted.attach(*reader);
    ASSERT_EQ(reader->view(0, 10).size(), static_cast<std::size_t>(4 * MiB));

    // The medium changes under the reader; what the window holds is still served as it was read.
    const Bytes changed = patternBytes(6 * MiB, 77);
    // Written through the reader's own descriptor. From here on, original bytes can only come from
    // the window and changed bytes only from the medium.
    ASSERT_EQ(::pwrite(reader->fd(), changed.data(), changed.size(), 0), static_cast<ssize_t>(changed.size()));
    scripted.clearCalls();

    EXPECT_EQ(reader->read(100, 50), slice(original, 100, 50));
    // Ends exactly at the window's end, so the window can still serve it.
    EXPECT_EQ(reader->read(4 * MiB - 20, 20), slice(original, 4 * MiB - 20, 20));
    EXPECT_TRUE(scripted.calls().empty());

    // Straddling the window's end: a block-aligned read of its own.
    EXPECT_EQ(reader->read(4 * MiB - 10, 20), slice(changed, 4 * MiB - 10, 20));
    // The range 4 MiB - 10 to 4 MiB + 10 rounds out to one sector on each side. The ten bytes the
    // window holds are read again as well, so the result never mixes old and new content.
    EXPECT_EQ(scripted.calls(), (std::vector<Call>{{4 * MiB - 512, 1024}}));
    // Outside the window, ending at the media's end.
    scripted.clearCalls();
    EXPECT_EQ(reader->read(6 * MiB - 700, 1000), slice(changed, 6 * MiB - 700, 700));
    // 6 MiB - 700 rounds down to 6 MiB - 1024, and the media's end stops the read after 1024
    // bytes.
    EXPECT_EQ(scripted.calls(), (std::vector<Call>{{6 * MiB - 1024, 1024}}));

    EXPECT_EQ(reader->windowStart(), 0);
    EXPECT_EQ(reader->windowLength(), 4 * MiB);
    scripted.clearCalls();
    // The reads above went past the window without replacing it, so the view still gives the
    // original bytes and makes no call.
    const auto span = reader->view(10, 10);
    EXPECT_TRUE(scripted.calls().empty());
    EXPECT_TRUE(std::equal(span.begin(), span.end(), original.begin() + 10));
}

// ---------------------------------------------------------------------------------------------
// The fill procedure

std::vector<Call> pieces(std::int64_t from, std::int64_t to) {
    // Steps start at `from` without aligning it, so the caller passes an offset on the 4 KiB grid;
    // the last piece is shortened to end at `to`.
    std::vector<Call> calls;
    for (std::int64_t at = from; at < to; at += kPiece) calls.push_back({at, std::min(kPiece, to - at)});
    return calls;
}

std::vector<Call> concat(std::vector<Call> a, const std::vector<Call>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(BlockReaderFill, ReadsTheWholeRequestAtOnceWhenNothingFails) {
    const Bytes media = patternBytes(3 * MiB);
    auto reader = readerOver(media);
    ScriptedMedia scripted;
    scripted.attach(*reader);
    EXPECT_EQ(reader->read(0, 3 * MiB), media);
    EXPECT_EQ(scripted.calls(), (std::vector<Call>{{0, 3 * MiB}}));
    EXPECT_EQ(reader->degraded(), 0);
}

std::vector<Call> sectorCalls(std::int64_t from, std::int64_t to) {
    std::vector<Call> calls;
    // The same walk in 512-byte steps, as made after a piece fails: 8192 to 10000 gives three full
    // sectors and one of 272 bytes.
    for (std::int64_t at = from; at < to; at += 512) calls.push_back({at, std::min<std::int64_t>(512, to - at)});
    return calls;
}

/// `media` with [from, to) as zeros.
Bytes zeroed(Bytes media, std::int64_t from, std::int64_t to) {
    std::fill(media.begin() + from, media.begin() + to, 0);
    return media;
}

TEST(BlockReaderFill, AFailingPieceIsReadAgainBySectorAndLosesOnlyTheFailingSector) {
    // Byte 10000 lies in the piece from 8192 and in the sector from 9728 to 10240, so the loss
    // narrows from 1 MiB to 4 KiB to 512 bytes.
    const Bytes media = patternBytes(1 * MiB);
    auto reader = readerOver(media);
    ScriptedMedia scripted;
    scripted.bad = {{10000, 10001}};
    scripted.attach(*reader);

    const Bytes got = reader->read(0, 1 * MiB);

    // The whole request fails, then come pieces up to and including the bad one, that piece again
    // by sector, and pieces for the rest.
    EXPECT_EQ(scripted.calls(), concat(concat(concat({{0, 1 * MiB}}, pieces(0, 12288)), sectorCalls(8192, 12288)),
                                       pieces(12288, 1 * MiB)));
    EXPECT_EQ(got, zeroed(media, 9728, 10240));
    EXPECT_EQ(reader->unreadableBytes(), 512);
    // 1 MiB is 256 pieces and one of them failed, so the counter stands at 1. The failing piece
    // neither lowered it nor set it back, though two good pieces came before it.
    EXPECT_EQ(reader->degraded(), BlockReader::kDegradedPieces - 255);  // 255 good pieces so far
}

TEST(BlockReaderFill, WholeReadsResumeAfter256GoodPieces) {
    const Bytes media = patternBytes(2 * MiB);
    auto reader = readerOver(media);
    ScriptedMedia scripted;
    scripted.bad = {{0, 1}};
    scripted.attach(*reader);

    const Bytes got = reader->read(0, 2 * MiB);

    // The failing first piece does not count, so 256 good ones must follow it: 4096 + 256 * 4096 =
    // 1,052,672. The remaining 1,044,480 bytes are then asked for in a single call.
    const std::int64_t resumeAt = kPiece + 256 * kPiece;
    const auto expectedCalls =
        concat(concat(concat({{0, 2 * MiB}, {0, kPiece}}, sectorCalls(0, kPiece)), pieces(kPiece, resumeAt)),
               {{resumeAt, 2 * MiB - resumeAt}});
    EXPECT_EQ(scripted.calls(), expectedCalls);
    EXPECT_EQ(got, zeroed(media, 0, 512));
    EXPECT_EQ(reader->unreadableBytes(), 512);
    EXPECT_EQ(reader->degraded(), 0);
}

TEST(BlockReaderFill, DegradedStateCarriesOverToLaterCalls) {
    const Bytes media = patternBytes(1 * MiB);
    auto reader = readerOver(media);
    ScriptedMedia scripted;
    scripted.bad = {{0, 1}};
    scripted.attach(*reader);

    EXPECT_EQ(reader->read(0, kPiece), zeroed(slice(media, 0, kPiece), 0, 512));
    // The request is exactly one piece long, so the same call shows up twice: once as the whole
    // request and once as its first piece. Eight sectors follow.
    EXPECT_EQ(scripted.calls(), concat({{0, kPiece}, {0, kPiece}}, sectorCalls(0, kPiece)));
    EXPECT_EQ(reader->degraded(), 256);
    EXPECT_EQ(reader->unreadableBytes(), 512);

    scripted.clearCalls();
    EXPECT_EQ(reader->read(64 * KiB, 16 * KiB), slice(media, 64 * KiB, 16 * KiB));
    // No whole read is tried first, because the reader is still degraded from the call before;
    // four good pieces lower the counter from 256 to 252.
    EXPECT_EQ(scripted.calls(), pieces(64 * KiB, 80 * KiB));
    EXPECT_EQ(reader->degraded(), 252);

    // The window is filled the same way.
    scripted.clearCalls();
    const auto span = reader->view(512 * KiB, 1);
    EXPECT_EQ(scripted.calls(), pieces(512 * KiB, 1 * MiB));
    EXPECT_TRUE(std::equal(span.begin(), span.end(), media.begin() + 512 * KiB));
    // The window from 512 KiB to the end of the media takes 128 pieces, so views lower the same
    // counter as reads do.
    EXPECT_EQ(reader->degraded(), 252 - 128);
    EXPECT_EQ(reader->unreadableBytes(), 512);
}

TEST(BlockReaderFill, PiecesKeepToThe4KiBGridOfTheMedia) {
    // A request that starts off the grid: its first piece ends at the next 4 KiB boundary, so a bad
    // 4 KiB block of the media costs one failing piece.
    const Bytes media = patternBytes(64 * KiB);
    auto reader = readerOver(media);
    ScriptedMedia scripted;
    scripted.bad = {{8 * KiB, 12 * KiB}};
    scripted.attach(*reader);

    EXPECT_EQ(reader->read(1536, 16 * KiB), slice(zeroed(media, 8 * KiB, 12 * KiB), 1536, 16 * KiB));
    // The first piece is 2560 bytes, from 1536 to 4096. The bad block is then met by one piece
    // alone, and all eight of its sectors fail. The last piece holds the 1536 bytes from 16384 to
    // the request's end at 17920.
    EXPECT_EQ(scripted.calls(),
              concat(concat({{1536, 16 * KiB}, {1536, 2560}, {4096, kPiece}, {8192, kPiece}}, sectorCalls(8192, 12288)),
                     {{12288, kPiece}, {16384, 1536}}));
    EXPECT_EQ(reader->unreadableBytes(), 4 * KiB);
}

TEST(BlockReaderFill, AFailingLastPieceShorterThan4KiBLosesOnlyItsFailingSector) {
    const Bytes media = patternBytes(10000);
    auto reader = readerOver(media);
    ScriptedMedia scripted;
    scripted.bad = {{9000, 9001}};
    scripted.attach(*reader);

    const Bytes got = reader->read(0, 10000);

    EXPECT_EQ(
        scripted.calls(),
        (std::vector<Call>{
            {0, 10000}, {0, 4096}, {4096, 4096}, {8192, 1808}, {8192, 512}, {8704, 512}, {9216, 512}, {9728, 272}}));
    // Byte 9000 lies in the sector from 8704 to 9216; the short sector of 272 bytes at the end
    // must still be read.
    EXPECT_EQ(got, zeroed(media, 8704, 9216));
    EXPECT_EQ(reader->unreadableBytes(), 512);
}

/// The sectors (512 bytes) that `bad` touches, merged.
ByteRanges sectorsTouched(const std::vector<std::pair<std::int64_t, std::int64_t>>& bad, std::int64_t sector = 512) {
    ByteRanges lost;
    // The start is rounded down and the end up: byte 10000 becomes 9728 to 10240 with 512-byte
    // sectors, and 8192 to 12288 with 4096. Merging makes total() count a sector touched by two
    // ranges once.
    for (const auto& [from, to] : bad) lost.add(from / sector * sector, (to + sector - 1) / sector * sector);
    return lost;
}

Bytes withZeros(Bytes media, const ByteRanges& lost) {
    for (const ByteRanges::Range& r : lost.all()) media = zeroed(std::move(media), r.start, r.end);
    return media;
}

TEST(BlockReaderFill, OnlyTheSectorsThatFailAreLost) {
    // Whatever the bad areas' layout, one whole request, the window's walk and a detached read all lose
    // exactly the sectors that fail, and only those are counted.
    struct Case {
        const char* name;
        std::vector<std::pair<std::int64_t, std::int64_t>> bad;
        // Also the unit of loss: with 4096, one bad byte costs the whole 4 KiB sector.
        std::int64_t blockSize = 512;
    };
    const Case cases[] = {
        {"one byte", {{10000, 10001}}},
        {"three 4 KiB areas off the 4 KiB grid",
         {{20 * KiB + 1024, 24 * KiB + 1024}, {40 * KiB + 2048, 44 * KiB + 2048}, {60 * KiB + 3584, 64 * KiB + 3584}}},
        {"bytes off the sector grid across a piece boundary", {{4000, 4200}}},
        {"scattered sectors of one piece", {{8192, 8193}, {9216, 9217}, {11776, 11777}}},
        {"a 6 KiB area ending inside its second piece", {{100 * KiB, 106 * KiB}}},
        {"14 KiB from one sector into a piece to one sector into another", {{100 * KiB + 512, 114 * KiB + 512}}},
        {"two areas whose runs of failing pieces touch", {{100 * KiB, 108 * KiB}, {108 * KiB + 1536, 110 * KiB}}},
        {"the media's last sector", {{256 * KiB - 1, 256 * KiB}}},
        {"4 KiB sectors: the whole sector", {{10000, 10001}}, 4096},
    };
    const Bytes media = patternBytes(256 * KiB);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ByteRanges lost = sectorsTouched(c.bad, c.blockSize);
        const Bytes expected = withZeros(media, lost);

        // Each way of reading gets a new reader; otherwise the ranges remembered by the first
        // would spare the next one the failures under test.
        auto whole = readerOver(media, c.blockSize);
        ScriptedMedia scripted;
        scripted.bad = c.bad;
        scripted.attach(*whole);
        EXPECT_EQ(whole->read(0, 256 * KiB), expected);
        EXPECT_EQ(whole->unreadableBytes(), lost.total());

        auto walked = readerOver(media, c.blockSize);
        scripted.attach(*walked);
        Bytes seen;
        // In 16 KiB requests the bad areas meet other request borders and an already degraded
        // reader, yet the loss must be the same.
        for (std::int64_t offset = 0; offset < 256 * KiB; offset += 16 * KiB) {
            const Bytes part = walked->read(offset, 16 * KiB);
            seen.insert(seen.end(), part.begin(), part.end());
        }
        EXPECT_EQ(seen, expected);
        EXPECT_EQ(walked->unreadableBytes(), lost.total());

        auto detached = readerOver(media, c.blockSize);
        scripted.attach(*detached);
        EXPECT_EQ(detached->readDetached(0, 256 * KiB), expected);
        // The bytes are zeroed the same way, but a detached read leaves the shared count alone.
        EXPECT_EQ(detached->unreadableBytes(), 0);
    }
}

TEST(BlockReaderFill, AStopIsLookedAtBetweenTheSectorsOfAFailingPiece) {
    const Bytes media = patternBytes(64 * KiB);
    auto reader = readerOver(media);
    CancelFlag stop;
    int failures = 0;
    reader->setPositionalRead([&](int fd, void* buffer, std::size_t count, std::int64_t offset) -> ssize_t {
        if (offset < 8 * KiB) {
            // The whole request, its first piece, then the first sector: a stop comes meanwhile.
            if (++failures == 3) stop.cancel();
            errno = EIO;
            return -1;
        }
        return ::pread(fd, buffer, count, offset);
    });
    // Passed by address, so a cancel made in the middle of the read below is seen by it.
    reader->stopWhen(&stop);

    // The second 8 KiB are readable but come back as zeros too, because the stop ended the read
    // before reaching them. stoppedShort is what tells such zeros from real content.
    EXPECT_EQ(reader->read(0, 16 * KiB), zeros(16 * KiB));
    EXPECT_TRUE(reader->stoppedShort());
    EXPECT_EQ(failures, 3);
    EXPECT_EQ(reader->unreadableBytes(), 512);  // the one sector that failed; the rest was not tried
}

TEST(BlockReaderFill, InterruptedReadsAreRetriedAtTheSamePosition) {
    const Bytes media = patternBytes(64 * KiB);
    auto reader = readerOver(media);
    ScriptedMedia scripted;
    scripted.interruptions = 2;
    scripted.attach(*reader);

    EXPECT_EQ(reader->read(0, 8192), slice(media, 0, 8192));
    // Two interruptions and then the read that succeeds, with the same offset and length each
    // time.
    EXPECT_EQ(scripted.calls(), (std::vector<Call>{{0, 8192}, {0, 8192}, {0, 8192}}));
    EXPECT_EQ(reader->degraded(), 0);
    EXPECT_EQ(reader->unreadableBytes(), 0);

    // Interrupted while degraded: retried, neither zero-filled nor counted.
    scripted.bad = {{0, 1}};
    // This read fails on purpose, to put the reader into the degraded state.
    EXPECT_EQ(reader->read(0, 512), zeros(512));
    ASSERT_EQ(reader->degraded(), 256);
    scripted.clearCalls();
    scripted.interruptions = 1;
    EXPECT_EQ(reader->read(8192, 4096), slice(media, 8192, 4096));
    EXPECT_EQ(scripted.calls(), (std::vector<Call>{{8192, 4096}, {8192, 4096}}));
    // Two calls but one good piece: the interrupted try counts neither as a success nor as a
    // failure.
    EXPECT_EQ(reader->degraded(), 255);
    EXPECT_EQ(reader->unreadableBytes(), 512);
}

TEST(BlockReaderFill, ShortReadsContinueWithTheRemainingRequest) {
    const Bytes media = patternBytes(10000);
    auto reader = readerOver(media);
    ScriptedMedia scripted;
    scripted.maxChunk = 3000;
    scripted.attach(*reader);

    EXPECT_EQ(reader->read(0, 10000), media);
    // Each call asks for all that is left, starting where the last one ended. A short read is not
    // a failure, so the reader does not fall back to pieces.
    EXPECT_EQ(scripted.calls(), (std::vector<Call>{{0, 10000}, {3000, 7000}, {6000, 4000}, {9000, 1000}}));
    EXPECT_EQ(reader->degraded(), 0);
}

TEST(BlockReaderFill, PastTheRealEndOfTheFileComeZerosThatAreNotCounted) {
    const Bytes real = patternBytes(5000);
    // The reader is told 20000 bytes while the file has 5000, so reads beyond that meet the end of
    // the file and not an error.
    BlockReader reader(memfdWith(real), 20000, 512, true);

    Bytes expected = slice(real, 4000, 1000);
    // 1000 real bytes from 4000 to 5000, then 2000 zeros up to the length asked for.
    expected.resize(3000, 0);
    EXPECT_EQ(reader.read(4000, 3000), expected);
    EXPECT_EQ(reader.readDetached(4000, 3000), expected);

    const auto span = reader.view(0, 20000);
    ASSERT_EQ(span.size(), 20000u);
    Bytes whole = real;
    whole.resize(20000, 0);
    EXPECT_EQ(Bytes(span.begin(), span.end()), whole);

    // Lies wholly past the real end, and still returns its full length.
    EXPECT_EQ(reader.read(19000, 1000), zeros(1000));
    EXPECT_EQ(reader.unreadableBytes(), 0);
    EXPECT_EQ(reader.degraded(), 0);
}

// ---------------------------------------------------------------------------------------------
// Bad areas: counted once, skipped over when long

/// Whether a recorded call touches one of `bad`.
bool touches(const Call& call, const std::vector<std::pair<std::int64_t, std::int64_t>>& bad) {
    return std::any_of(bad.begin(), bad.end(),
                       [&](const auto& r) { return call.offset < r.second && r.first < call.offset + call.count; });
}

// Judged by the bad ranges as they are now, so clear the log whenever `bad` changes, or older
// calls are counted against the new ranges.
std::int64_t failingCalls(const ScriptedMedia& scripted) {
    const auto calls = scripted.calls();
    return std::count_if(calls.begin(), calls.end(), [&](const Call& c) { return touches(c, scripted.bad); });
}

TEST(BlockReaderBadAreas, RereadingABadAreaNeitherCountsItAgainNorAsksTheDeviceAgain) {
    const Bytes media = patternBytes(1 * MiB);
    auto reader = readerOver(media);
    ScriptedMedia scripted;
    scripted.bad = {{10000, 10001}, {300000, 300100}};
    scripted.attach(*reader);
    // The second area touches two sectors, 299520 to 300544, which together with the first one's
    // sector makes three.
    const Bytes expected = zeroed(zeroed(media, 9728, 10240), 299520, 300544);

    EXPECT_EQ(reader->read(0, 1 * MiB), expected);
    ASSERT_EQ(reader->unreadableBytes(), 3 * 512);

    // What the carvers and the writer do afterwards: the same bytes again, in other pieces and windows.
    scripted.clearCalls();
    EXPECT_EQ(reader->read(0, 1 * MiB), expected);
    EXPECT_EQ(reader->read(10240, 4096), slice(expected, 10240, 4096));
    EXPECT_EQ(reader->read(299000, 5000), slice(expected, 299000, 5000));
    const auto span = reader->view(6144, 1);
    EXPECT_TRUE(std::equal(span.begin(), span.end(), expected.begin() + 6144));
    // The lost sectors are served as zeros from memory, even though these requests start elsewhere
    // and run straight across them.
    EXPECT_EQ(failingCalls(scripted), 0);
    EXPECT_EQ(reader->unreadableBytes(), 3 * 512);
    EXPECT_EQ(reader->unreadableWithin(0, 1 * MiB), 3 * 512);
    // Takes an offset and a count: of 9000 to 10000, the part from 9728 on is lost, 272 bytes. The
    // next check ends exactly where the loss begins and so finds none.
    EXPECT_EQ(reader->unreadableWithin(9000, 1000), 272);
    EXPECT_EQ(reader->unreadableWithin(0, 9728), 0);
}

struct BadAreaCase {
    const char* name;
    std::int64_t badStart;
    std::int64_t badEnd;
};

TEST(BlockReaderBadAreas, ASkipPastTheBadAreaIsReadBackToItsEnd) {
    // Pieces run from the request's start forwards, and backwards from the good piece after a skip, the
    // pieces at either end of the area sector by sector, so a bad area loses exactly the sectors it touches.
    const BadAreaCase cases[] = {
        {"aligned, ends inside the first skip", 100 * KiB, 140 * KiB},
        {"unaligned", 100 * KiB + 100, 140 * KiB + 100},
        {"ends one sector into a piece", 100 * KiB + 3584, 300 * KiB + 512},
        {"past several skips", 100 * KiB, 900 * KiB + 512},
        {"up to the request's last piece", 100 * KiB, 2 * MiB - kPiece},
        {"into the request's last piece", 100 * KiB, 2 * MiB - 1536},
    };
    const Bytes media = patternBytes(2 * MiB);
    for (const BadAreaCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto reader = readerOver(media);
        ScriptedMedia scripted;
        scripted.bad = {{c.badStart, c.badEnd}};
        scripted.attach(*reader);

        const Bytes got = reader->read(0, 2 * MiB);

        // For the second case the sectors run from 102400 to 143872, 81 of them. Bytes that a skip
        // jumped over but that turn out readable must not be among the lost.
        const ByteRanges lost = sectorsTouched(scripted.bad);
        EXPECT_EQ(got, withZeros(media, lost));
        EXPECT_EQ(reader->unreadableBytes(), lost.total());
        // Without skips, the 800 KiB area alone would cost some 200 failing pieces.
        EXPECT_LE(failingCalls(scripted), 40);
    }
}

TEST(BlockReaderBadAreas, ASkippedAreaIsTriedWhenALaterReadTouchesIt) {
    const Bytes media = patternBytes(1 * MiB);
    auto reader = readerOver(media);
    ScriptedMedia scripted;
    // Four failing pieces start a 64 KiB skip; the piece after it fails too, so the skip is not read back.
    scripted.bad = {{100 * KiB, 116 * KiB}, {180 * KiB, 184 * KiB}};
    scripted.attach(*reader);

    const Bytes got = reader->read(0, 256 * KiB);
    EXPECT_EQ(slice(got, 116 * KiB, 64 * KiB), zeros(64 * KiB));
    EXPECT_EQ(slice(got, 184 * KiB, 72 * KiB), slice(media, 184 * KiB, 72 * KiB));
    // Skipped bytes count as unreadable for as long as nobody has tried them, so 84 KiB are
    // counted although just 20 KiB really fail.
    EXPECT_EQ(reader->unreadableBytes(), 16 * KiB + 64 * KiB + 4 * KiB);

    EXPECT_EQ(reader->read(120 * KiB, 4 * KiB), slice(media, 120 * KiB, 4 * KiB));
    // The 4 KiB now read leave the skipped range, so the count can go down as well as up: from 84
    // to 80 KiB.
    EXPECT_EQ(reader->unreadableBytes(), 16 * KiB + 60 * KiB + 4 * KiB);
    EXPECT_EQ(reader->unreadableWithin(120 * KiB, 4 * KiB), 0);
}

TEST(BlockReaderBadAreas, A64MiBBadRegionCostsAFewFailingReadsAndIsCountedOnce) {
    // Starts and ends off the sector grid, so both edges have to be found by sector.
    const std::int64_t badStart = 1 * MiB + 1000;
    const std::int64_t badEnd = badStart + 64 * MiB;
    const std::int64_t size = 67 * MiB;
    const Bytes media = patternBytes(size);
    auto reader = readerOver(media);
    ScriptedMedia scripted;
    scripted.bad = {{badStart, badEnd}};
    scripted.attach(*reader);

    // The content scan's walk through the windows.
    Bytes seen;
    seen.reserve(static_cast<std::size_t>(size));
    for (std::int64_t offset = 0; offset < size;) {
        const auto span = reader->view(offset, 512);
        // An empty span would leave the offset where it is and the loop without an end, hence an
        // assertion that leaves the test.
        ASSERT_FALSE(span.empty());
        seen.insert(seen.end(), span.begin(), span.end());
        offset += static_cast<std::int64_t>(span.size());
    }
    // A few per 4 MiB window, and the sectors at either end of the area.
    const std::int64_t scanFailures = failingCalls(scripted);
    // Read piece by piece, 64 MiB would be 16384 failing calls; the limit holds only if skips grow
    // to cover most of a window.
    EXPECT_LE(scanFailures, 100);

    const std::int64_t lostStart = badStart / 512 * 512;
    const std::int64_t lostEnd = (badEnd + 511) / 512 * 512;
    // From 1 MiB + 512 to 65 MiB + 1024, that is 64 MiB and one sector.
    EXPECT_EQ(reader->unreadableBytes(), lostEnd - lostStart);
    EXPECT_TRUE(seen == zeroed(media, lostStart, lostEnd));

    // Carvers and the writer reading into the region again add neither bytes to the count nor many reads.
    scripted.clearCalls();
    // First in large steps from the lost start, then in small unaligned reads; the two together
    // must keep to the same limit as the scan.
    for (std::int64_t offset = lostStart; offset < lostEnd; offset += 4 * MiB) reader->read(offset, 4 * MiB);
    for (std::int64_t offset = badStart + 12345; offset < badEnd; offset += 3 * MiB) reader->read(offset, 64 * KiB);
    EXPECT_LE(failingCalls(scripted), 100);
    EXPECT_EQ(reader->unreadableBytes(), lostEnd - lostStart);
}

TEST(BlockReaderBadAreas, UnreadableStretchesJoinWhatFailedWhatWasSkippedAndWhatACopyLost) {
    const Bytes media = patternBytes(1 * MiB);
    auto reader = readerOver(media);
    ScriptedMedia scripted;
    // A sector that fails, a run long enough to be skipped over, and a copy's loss touching the sector.
    scripted.bad = {{8 * KiB, 8 * KiB + 1}, {100 * KiB, 200 * KiB}};
    scripted.attach(*reader);
    reader->read(0, 1 * MiB);
    // The cases below need a range that was really skipped; without one, the long stretch would
    // prove nothing about joining.
    ASSERT_FALSE(reader->skippedRanges().empty());
    // Takes a start and an end, not a count. It begins where the failed sector ends, so the two
    // must come out as one stretch, 8 to 9 KiB.
    reader->markUnreadable(8 * KiB + 512, 9 * KiB);
    // Not rounded to sectors: the stretch found later is these exact 100 bytes.
    reader->markUnreadable(500 * KiB, 500 * KiB + 100);

    using Range = ByteRanges::Range;
    struct Case {
        std::int64_t from;
        std::int64_t to;
        std::optional<Range> want;
    };
    // The answer is the first stretch that reaches past `from` and starts before `to`. Its start
    // is cut to `from`, but its end is not cut to `to`: 150 to 160 KiB gives 150 to 200 KiB. A
    // stretch that starts exactly at `to` is not found.
    const Case cases[] = {
        {0, 1 * MiB, Range{8 * KiB, 9 * KiB}},
        {0, 8 * KiB, std::nullopt},
        {0, 8 * KiB + 1, Range{8 * KiB, 9 * KiB}},
        {8 * KiB + 600, 1 * MiB, Range{8 * KiB + 600, 9 * KiB}},
        {9 * KiB, 1 * MiB, Range{100 * KiB, 200 * KiB}},  // failed, skipped and failed again: one stretch
        {150 * KiB, 160 * KiB, Range{150 * KiB, 200 * KiB}},
        {200 * KiB, 1 * MiB, Range{500 * KiB, 500 * KiB + 100}},
        {500 * KiB + 100, 1 * MiB, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "from " << c.from << " to " << c.to);
        const auto got = reader->unreadableAfter(c.from, c.to);
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (!got) continue;
        EXPECT_EQ(got->start, c.want->start);
        EXPECT_EQ(got->end, c.want->end);
    }
}

// ---------------------------------------------------------------------------------------------
// readDetached

TEST(BlockReaderDetached, ReadsAFailingPieceBySectorWithoutTouchingSharedState) {
    const Bytes media = patternBytes(64 * KiB);
    auto reader = readerOver(media);
    ScriptedMedia scripted;
    scripted.attach(*reader);
    reader->view(32 * KiB, 10);
    // Set after the view, so the window from 32 to 64 KiB is filled without a failure and the
    // counters start at zero.
    scripted.bad = {{1024, 1025}};
    scripted.clearCalls();

    EXPECT_EQ(reader->readDetached(0, 16 * KiB), zeroed(slice(media, 0, 16 * KiB), 1024, 1536));
    // The same fallback as an ordinary read: the whole request, the first piece, its eight
    // sectors, then the other three pieces.
    EXPECT_EQ(scripted.calls(), concat(concat({{0, 16 * KiB}, {0, kPiece}}, sectorCalls(0, kPiece)),
                                       {{kPiece, kPiece}, {2 * kPiece, kPiece}, {3 * kPiece, kPiece}}));

    EXPECT_EQ(reader->degraded(), 0);
    EXPECT_EQ(reader->unreadableBytes(), 0);
    EXPECT_EQ(reader->windowStart(), 32 * KiB);
    EXPECT_EQ(reader->windowLength(), 32 * KiB);

    // The next ordinary read is still a whole read: nothing switched to pieces.
    scripted.bad.clear();
    scripted.clearCalls();
    // The sector lost a moment ago comes back with its real bytes, so the detached read did not
    // record it as lost either.
    EXPECT_EQ(reader->read(0, 16 * KiB), slice(media, 0, 16 * KiB));
    EXPECT_EQ(scripted.calls(), (std::vector<Call>{{0, 16 * KiB}}));
}

TEST(BlockReaderDetached, TellsWhetherEveryReadWentThroughAtOnce) {
    const Bytes media = patternBytes(64 * KiB);
    auto reader = readerOver(media);
    ScriptedMedia scripted;
    scripted.attach(*reader);
    bool whole = false;
    EXPECT_EQ(reader->readDetached(1000, 20 * KiB, &whole), slice(media, 1000, 20 * KiB));
    // The flag is set by each call, both ways: it goes from false to true here, back to false on
    // the failure below, and to true again after it.
    EXPECT_TRUE(whole);
    // Outside the media: nothing asked for, nothing missed.
    EXPECT_TRUE(reader->readDetached(64 * KiB, 10, &whole).empty());
    EXPECT_TRUE(whole);

    scripted.bad = {{9000, 9001}};
    // The bytes are still returned, with the failing sector as zeros; the flag is what tells the
    // caller.
    EXPECT_EQ(reader->readDetached(8192, 2000, &whole), slice(zeroed(media, 8704, 9216), 8192, 2000));
    EXPECT_FALSE(whole);
    // A failure outside the bytes asked for is no concern of theirs.
    EXPECT_EQ(reader->readDetached(0, 8192, &whole), slice(media, 0, 8192));
    EXPECT_TRUE(whole);
    EXPECT_EQ(reader->unreadableBytes(), 0);
}

TEST(BlockReaderDetached, AFailingPieceNearTheEndLosesOnlyItsFailingSector) {
    const Bytes media = patternBytes(10000);
    auto reader = readerOver(media);
    ScriptedMedia scripted;
    scripted.bad = {{9000, 9001}};
    scripted.attach(*reader);

    EXPECT_EQ(reader->readDetached(8192, 2000), slice(zeroed(media, 8704, 9216), 8192, 1808));
    // 2000 bytes from 8192 are cut to 1808 at the media's end. Whole request and first piece are
    // the same call, followed by four sectors, the last of 272 bytes.
    EXPECT_EQ(scripted.calls(), concat({{8192, 1808}, {8192, 1808}}, sectorCalls(8192, 10000)));
    EXPECT_EQ(reader->unreadableBytes(), 0);
}

TEST(BlockReaderDetached, GoodBytesAroundABadSectorSurvive) {
    // A device that refuses every request touching the bad range: only the failing sector is lost.
    const Bytes media = patternBytes(2 * MiB);
    auto reader = readerOver(media);
    ScriptedMedia scripted;
    scripted.bad = {{100 * KiB + 10, 100 * KiB + 20}};
    scripted.attach(*reader);

    // The request starts off the 4 KiB grid and runs far past the bad sector, so good bytes on
    // both sides of it are compared.
    EXPECT_EQ(reader->readDetached(50 * KiB + 512, 1 * MiB),
              slice(zeroed(media, 100 * KiB, 100 * KiB + 512), 50 * KiB + 512, 1 * MiB));
}

TEST(BlockReaderDetached, ALongBadAreaCostsAboutOneFailingReadPerPieceAndEndsAtItsSector) {
    const Bytes media = patternBytes(2 * MiB);
    auto reader = readerOver(media);
    ScriptedMedia scripted;
    scripted.bad = {{100 * KiB + 512, 900 * KiB + 1024}};
    scripted.attach(*reader);

    // Unlike an ordinary read, which may skip ahead, this one tries each piece, so its cost grows
    // with the length of the bad area.
    EXPECT_EQ(reader->readDetached(0, 2 * MiB), withZeros(media, sectorsTouched(scripted.bad)));
    // Its 201 pieces, the sectors of the first two and the one sector where it ends.
    EXPECT_LE(failingCalls(scripted), 201 + 16 + 2);
}

TEST(BlockReaderView, HugeCountsNeitherOverflowNorRefill) {
    const Bytes media = patternBytes(13);
    auto reader = readerOver(media);
    reader->view(5, 2);
    // Offset plus count would overflow a signed 64-bit integer, so the count has to be cut to the
    // 10 bytes left before it is added to anything.
    const auto v = reader->view(3, INT64_MAX);
    EXPECT_EQ(Bytes(v.begin(), v.end()), slice(media, 3, 10));
}

TEST(BlockReaderDetached, InterruptionsAreRetriedAndEndOfFileStops) {
    const Bytes real = patternBytes(5000);
    BlockReader reader(memfdWith(real), 12000, 512, true);
    ScriptedMedia scripted;
    scripted.interruptions = 1;
    scripted.attach(reader);

    Bytes expected = slice(real, 1000, 4000);
    expected.resize(6000, 0);
    EXPECT_EQ(reader.readDetached(1000, 6000), expected);
    // Interrupted, retried at the same place, then the end of the file: nothing read past it.
    EXPECT_EQ(scripted.calls(), (std::vector<Call>{{512, 6656}, {512, 6656}, {5000, 2168}}));
}

TEST(BlockReaderDetached, RunsOnAnotherThreadWhileViewsMoveTheWindow) {
    const std::int64_t size = 12 * MiB + 4000;
    const Bytes media = patternBytes(size, 5);
    auto reader = readerOver(media);

    std::atomic<int> detachedMismatches{0};
    std::thread other([&] {
        // A fixed seed, so each run asks for the same offsets and lengths; just the interleaving
        // with the views differs.
        std::mt19937_64 random(42);
        for (int i = 0; i < 1500; ++i) {
            const auto offset = static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(size));
            const auto count = static_cast<std::int64_t>(1 + random() % (96 * KiB));
            const Bytes got = reader->readDetached(offset, count);
            // Some offsets lie closer to the end than the count, so the expected length is clipped
            // as the reader clips it.
            const std::int64_t n = std::min(count, size - offset);
            if (got.size() != static_cast<std::size_t>(n) ||
                !std::equal(got.begin(), got.end(), media.begin() + offset))
                ++detachedMismatches;
        }
    });

    int viewMismatches = 0;
    for (int round = 0; round < 6; ++round) {
        // Each round starts 777 bytes further on and steps by more than 3 MiB, which keeps moving
        // the window while the other thread reads.
        for (std::int64_t offset = round * 777; offset < size; offset += 3 * MiB + 12345) {
            const auto span = reader->view(offset, 64 * KiB);
            if (span.empty() || !std::equal(span.begin(), span.end(), media.begin() + offset)) ++viewMismatches;
        }
    }
    // The thread uses the reader and the counter by reference, so it has to end before the results
    // are read and the reader goes away.
    other.join();

    EXPECT_EQ(viewMismatches, 0);
    EXPECT_EQ(detachedMismatches.load(), 0);
    EXPECT_EQ(reader->degraded(), 0);
    EXPECT_EQ(reader->unreadableBytes(), 0);
}

// ---------------------------------------------------------------------------------------------
// openImage

class OpenImageTest : public ::testing::Test {
protected:
    // The language setting is shared by the whole program; a test that leaves it on Italian would
    // change the texts later tests expect.
    void TearDown() override { L10n::overrideLanguage(false); }

    std::string failureOf(const std::string& path) {
        try {
            BlockReader::openImage(path);
        } catch (const RecoveryError& error) {
            EXPECT_FALSE(error.isCancelled());
            // The text is handed back for the caller to compare, so one helper serves both
            // languages.
            return error.description();
        }
        ADD_FAILURE() << "openImage(" << path << ") did not raise";
        return {};
    }

    const testing::TempDir dir_{"block-reader"};
};

TEST_F(OpenImageTest, MissingFileNamesTheLastPathComponent) {
    // The folder "cards" does not exist either, yet the message names just the file. The system's
    // reason after the colon stays in English in both languages.
    const std::string path = (dir_.path() / "cards" / "missing.img").string();
    L10n::overrideLanguage(false);
    EXPECT_EQ(failureOf(path), "Cannot open missing.img: No such file or directory");
    L10n::overrideLanguage(true);
    EXPECT_EQ(failureOf(path), "Impossibile aprire missing.img: No such file or directory");
}

TEST_F(OpenImageTest, EmptyFileIsRefused) {
    const auto path = dir_.path() / "x.img";
    std::ofstream(path).close();
    L10n::overrideLanguage(false);
    EXPECT_EQ(failureOf(path.string()), "The file x.img is empty or unreadable.");
    L10n::overrideLanguage(true);
    EXPECT_EQ(failureOf(path.string()), "Il file x.img \u00E8 vuoto o non leggibile.");
}

TEST_F(OpenImageTest, OnlyRegularFilesAndBlockDevicesAreOpened) {
    // A FIFO with no writer: opening it the ordinary way would wait forever.
    const auto fifo = dir_.path() / "pipe.img";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto folder = dir_.path() / "DCIM";
    std::filesystem::create_directory(folder);

    // A trailing slash must not leave the name empty: both spellings of the folder give DCIM.
    // /dev/null exists and can be opened, but it is a character device.
    const std::pair<std::string, const char*> cases[] = {
        {folder.string(), "Cannot open DCIM: is a folder"},
        {folder.string() + "/", "Cannot open DCIM: is a folder"},
        {fifo.string(), "Cannot open pipe.img: not an image file or a disk"},
        {"/dev/null", "Cannot open null: not an image file or a disk"},
    };
    L10n::overrideLanguage(false);
    for (const auto& [path, want] : cases) EXPECT_EQ(failureOf(path), want) << path;
    L10n::overrideLanguage(true);
    EXPECT_EQ(failureOf(folder.string()), "Impossibile aprire DCIM: \u00E8 una cartella");
    EXPECT_EQ(failureOf(fifo.string()), "Impossibile aprire pipe.img: non \u00E8 un file immagine n\u00E9 un disco");
}

TEST_F(OpenImageTest, OpensAReadOnlyReaderOverTheWholeFile) {
    // 70000 is no multiple of 512, so the last sector is a partial one, and the reported size must
    // be the file's own and not a rounded one.
    const Bytes media = patternBytes(70000, 9);
    const auto path = dir_.path() / "card.img";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(media.data()), static_cast<std::streamsize>(media.size()));
    auto reader = BlockReader::openImage(path.string());
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->size(), 70000);
    EXPECT_EQ(reader->blockSize(), 512);
    EXPECT_EQ(reader->read(0, 70000), media);
    EXPECT_EQ(reader->read(69990, 100), slice(media, 69990, 10));
}

}  // namespace
}  // namespace tessora
