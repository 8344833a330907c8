// Drives the block reader with a script of view / read / readDetached / fill calls taken from the input,
// over a media made of the same input bytes, and checks the length and content rules of each call.
// Some runs install a positional read that fails (-1, EIO) on input-chosen ranges, or returns short
// counts up to them, or is interrupted now and then: lengths must not change, bytes the device cannot
// deliver must read as zeros and be counted, and zeros far from a bad range must be counted too (the
// reader skips ahead after failures).

#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

#include "core/block_reader.h"
#include "fuzz_check.h"
#include "fuzz_media.h"

namespace {

using tessora::BlockReader;
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kPiece = BlockReader::kPieceSize;
constexpr std::int64_t kWindow = BlockReader::kWindowCapacity;
// Large media are made by tiling the input up to this size: past one window, so that views refill.
constexpr std::int64_t kLargestMedia = kWindow + kWindow / 2 + 4099;
constexpr int kMaxOperations = 48;
// Bytes the calls of one run may move at most; a call that would pass it is skipped, keeping runs fast.
constexpr std::int64_t kByteBudget = 2 * kWindow;
// The harness's own byte loops are left out of the coverage feedback: they only slow the runs down.
#define HARNESS_LOOP __attribute__((no_sanitize("coverage")))
// TESSORA_FUZZ_TRACE=1 prints the media, the failing ranges and every call, to explain a crash input.
const bool kTrace = std::getenv("TESSORA_FUZZ_TRACE") != nullptr;

struct Range {
    std::int64_t start;
    std::int64_t end;
};

enum class FailureMode : std::uint8_t { wholeRequest, shortCount };

struct Device {
    std::vector<Range> bad;
    FailureMode mode = FailureMode::wholeRequest;
    int interruptEvery = 0;  // every n-th call fails with EINTR first; 0 never
    int calls = 0;

    bool failing() const { return !bad.empty(); }

    ssize_t operator()(int fd, void* buffer, std::size_t count, std::int64_t offset) {
        ++calls;
        if (interruptEvery > 0 && calls % interruptEvery == 0) {
            errno = EINTR;
            return -1;
        }
        const std::int64_t end = offset + static_cast<std::int64_t>(count);
        std::int64_t firstBad = kInt64Max;
        for (const Range& r : bad) {
            if (r.start < end && offset < r.end) firstBad = std::min(firstBad, std::max(r.start, offset));
        }
        if (firstBad != kInt64Max) {
            if (mode == FailureMode::shortCount && firstBad > offset) {
                count = static_cast<std::size_t>(firstBad - offset);
            } else {
                errno = EIO;
                return -1;
            }
        }
        return ::pread(fd, buffer, count, static_cast<off_t>(offset));
    }

    /// True when a failing 4 KiB piece could cover `position`: some bad range lies within a piece of it.
    HARNESS_LOOP bool mayBeZeroed(std::int64_t position) const {
        for (const Range& r : bad) {
            if (position >= r.start - (kPiece - 1) && position < r.end + (kPiece - 1)) return true;
        }
        return false;
    }
};

// The bytes `got`, delivered for media offset `offset`, must be the media's bytes; on a failing device a
// byte may also be zero near a bad range or where the reader counts it unreadable (a skipped area), and
// must be zero (and, unless `reader` is null, as for readDetached, counted) inside a bad range. A window
// that is reused was checked when it was filled; a skipped area read since may be counted no more.
HARNESS_LOOP void checkContent(std::span<const std::uint8_t> got, std::span<const std::uint8_t> media,
                               std::int64_t offset, const Device& device, const BlockReader* reader,
                               bool checkedBefore = false) {
    const auto size = static_cast<std::int64_t>(media.size());
    FUZZ_CHECK(offset >= 0 && offset + static_cast<std::int64_t>(got.size()) <= size);
    const std::uint8_t* expected = media.data() + offset;
    if (!device.failing()) {
        FUZZ_CHECK(got.empty() || std::memcmp(got.data(), expected, got.size()) == 0);
        return;
    }
    const std::int64_t end = offset + static_cast<std::int64_t>(got.size());
    for (const Range& r : device.bad) {
        const std::int64_t from = std::max(r.start, offset);
        const std::int64_t to = std::min(r.end, end);
        for (std::int64_t p = from; p < to; ++p) FUZZ_CHECK(got[p - offset] == 0);
        if (reader && from < to) FUZZ_CHECK(reader->unreadableWithin(from, to - from) == to - from);
    }
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (got[i] == expected[i]) continue;
        const std::int64_t position = offset + static_cast<std::int64_t>(i);
        const bool explained = checkedBefore || device.mayBeZeroed(position) ||
                               (reader && reader->unreadableWithin(position, 1) == 1);
        if (kTrace && !(got[i] == 0 && explained))
            std::fprintf(stderr, "  byte at %lld: got 0x%02x, media 0x%02x\n", static_cast<long long>(position), got[i],
                         expected[i]);
        FUZZ_CHECK(got[i] == 0 && explained);
    }
}

std::int64_t expectedLength(std::int64_t offset, std::int64_t count, std::int64_t size) {
    if (offset < 0 || offset >= size || count <= 0) return 0;
    return std::min(count, size - offset);
}

std::int64_t pickOffset(FuzzedDataProvider& script, std::int64_t size) {
    switch (script.ConsumeIntegralInRange<int>(0, 9)) {
        case 0: return script.PickValueInArray<std::int64_t>({kInt64Min, -1, -512, -4096});
        case 1: return -script.ConsumeIntegralInRange<std::int64_t>(1, kInt64Max);
        case 2: return script.PickValueInArray<std::int64_t>({0, size - 1, size, size + 1});
        case 3: return size + script.ConsumeIntegralInRange<std::int64_t>(0, kInt64Max - size);
        case 4: {  // around a window or piece boundary
            const std::int64_t unit = script.ConsumeBool() ? kWindow : kPiece;
            const std::int64_t k = script.ConsumeIntegralInRange<std::int64_t>(0, size / unit + 1);
            return k * unit + script.ConsumeIntegralInRange<std::int64_t>(-3, 3);
        }
        case 5: return size - script.ConsumeIntegralInRange<std::int64_t>(0, 600);
        default: return script.ConsumeIntegralInRange<std::int64_t>(0, std::max<std::int64_t>(size - 1, 0));
    }
}

std::int64_t pickCount(FuzzedDataProvider& script, std::int64_t offset, std::int64_t size) {
    const bool inside = offset >= 0 && offset <= size;
    switch (script.ConsumeIntegralInRange<int>(0, 9)) {
        case 0: return script.PickValueInArray<std::int64_t>({kInt64Min, -1, 0});
        case 1: return script.PickValueInArray<std::int64_t>({1, 2, 4, 16, 512, 4096});
        case 2:
            return script.PickValueInArray<std::int64_t>(
                {kInt64Max, inside ? kInt64Max - offset : kInt64Max, kInt64Max / 2});
        case 3: return kWindow + script.ConsumeIntegralInRange<std::int64_t>(-600, 600);
        case 4: return (inside ? size - offset : size) + script.ConsumeIntegralInRange<std::int64_t>(-3, 3);
        case 5: return script.ConsumeIntegralInRange<std::int64_t>(1, 2 * kPiece + 7);
        default: return script.ConsumeIntegralInRange<std::int64_t>(0, std::max<std::int64_t>(size, 1));
    }
}

// The media: the input itself, or now and then the input tiled to a few MiB. The buffer is kept from
// run to run so that large media do not cost a fresh allocation each time.
__attribute__((no_sanitize("address", "coverage"))) std::span<const std::uint8_t> makeMedia(
    const std::uint8_t* data, std::size_t size, FuzzedDataProvider& script) {
    static std::vector<std::uint8_t> media;
    media.assign(data, data + size);
    if (size == 0 || script.ConsumeIntegralInRange<int>(0, 15) != 15) return media;
    // Each copy is xored with its number so that a misplaced read shows.
    const auto target = script.ConsumeIntegralInRange<std::int64_t>(static_cast<std::int64_t>(size), kLargestMedia);
    media.resize(static_cast<std::size_t>(target));
    std::uint8_t* out = media.data();
    const std::size_t total = media.size();
    for (std::size_t copy = 1; copy * size < total; ++copy) {
        const std::size_t base = copy * size;
        const std::size_t n = std::min(size, total - base);
        for (std::size_t j = 0; j < n; ++j) out[base + j] = data[j] ^ static_cast<std::uint8_t>(copy);
    }
    return media;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider script(data, size);
    const std::int64_t blockSize = script.PickValueInArray<std::int64_t>({0, 512, 1024, 4096});
    const std::span<const std::uint8_t> media = makeMedia(data, size, script);
    const auto mediaSize = static_cast<std::int64_t>(media.size());
    auto reader = tessora::fuzzing::mediaOver(media, blockSize);
    FUZZ_CHECK(reader->size() == mediaSize);
    FUZZ_CHECK(reader->blockSize() == std::max<std::int64_t>(blockSize, 512));

    Device device;
    const int ranges = script.ConsumeIntegralInRange<int>(0, 3) == 3 ? script.ConsumeIntegralInRange<int>(1, 4) : 0;
    for (int i = 0; i < ranges; ++i) {
        const auto start = script.ConsumeIntegralInRange<std::int64_t>(0, mediaSize);
        const auto length = script.ConsumeBool() ? script.ConsumeIntegralInRange<std::int64_t>(1, 512)
                                                 : script.ConsumeIntegralInRange<std::int64_t>(1, 3 * kPiece);
        device.bad.push_back({start, start + length});
    }
    if (device.failing()) {
        device.mode = script.ConsumeBool() ? FailureMode::wholeRequest : FailureMode::shortCount;
        device.interruptEvery = script.PickValueInArray<int>({0, 0, 2, 3, 7});
    } else if (script.ConsumeIntegralInRange<int>(0, 3) == 3) {
        device.interruptEvery = script.PickValueInArray<int>({2, 3, 7});
    }
    if (device.failing() || device.interruptEvery > 0) {
        reader->setPositionalRead([&device](int fd, void* buffer, std::size_t count, std::int64_t offset) {
            return device(fd, buffer, count, offset);
        });
    }

    if (kTrace) {
        std::fprintf(stderr, "media %lld bytes, block %lld, interrupt every %d, %s\n",
                     static_cast<long long>(mediaSize), static_cast<long long>(reader->blockSize()),
                     device.interruptEvery,
                     device.mode == FailureMode::wholeRequest ? "whole requests fail" : "short counts");
        for (const Range& r : device.bad)
            std::fprintf(stderr, "bad [%lld, %lld)\n", static_cast<long long>(r.start), static_cast<long long>(r.end));
    }
    std::int64_t unreadable = 0;
    std::int64_t budget = kByteBudget;
    for (int op = 0; op < kMaxOperations && script.remaining_bytes() > 0; ++op) {
        const int kind = script.ConsumeIntegralInRange<int>(0, 3);
        const std::int64_t offset = pickOffset(script, mediaSize);
        const std::int64_t count = pickCount(script, offset, mediaSize);
        const std::int64_t length = expectedLength(offset, count, mediaSize);
        const bool refills = kind == 0 && !(reader->windowLength() > 0 && offset >= reader->windowStart() &&
                                            offset < reader->windowStart() + reader->windowLength());
        const std::int64_t refill = std::min(kWindow, mediaSize - std::clamp<std::int64_t>(offset, 0, mediaSize));
        const std::int64_t cost = kind == 3 ? 0 : refills ? refill : kind == 2 ? 2 * length : length;
        if (cost > budget) continue;
        budget -= cost;
        const std::int64_t windowStart = reader->windowStart();
        const std::int64_t windowLength = reader->windowLength();
        if (kTrace) {
            static const char* const names[] = {"view", "read", "readDetached", "fill"};
            std::fprintf(stderr, "%s(%lld, %lld)\n", names[kind], static_cast<long long>(offset),
                         static_cast<long long>(count));
        }

        if (kind == 0) {
            const auto view = reader->view(offset, count);
            if (offset < 0 || offset >= mediaSize) {
                FUZZ_CHECK(view.empty());
            } else {
                const auto got = static_cast<std::int64_t>(view.size());
                FUZZ_CHECK(got > 0);
                FUZZ_CHECK(offset + got <= mediaSize);
                // A view holds what was asked for, up to the media's end and to what one window can hold.
                FUZZ_CHECK(got >= std::min({count, mediaSize - offset, kWindow - reader->blockSize() + 1}));
                FUZZ_CHECK(reader->windowLength() <= kWindow);
                FUZZ_CHECK(reader->windowStart() <= offset && offset < reader->windowStart() + reader->windowLength());
                checkContent(view, media, offset, device, reader.get(), !refills);
            }
        } else if (kind == 1) {
            const auto bytes = reader->read(offset, count);
            FUZZ_CHECK(static_cast<std::int64_t>(bytes.size()) == length);
            FUZZ_CHECK(reader->windowStart() == windowStart && reader->windowLength() == windowLength);
            if (length > 0) checkContent(bytes, media, offset, device, reader.get());
        } else if (kind == 2) {
            const auto bytes = reader->readDetached(offset, count);
            FUZZ_CHECK(static_cast<std::int64_t>(bytes.size()) == length);
            FUZZ_CHECK(reader->windowStart() == windowStart && reader->windowLength() == windowLength);
            FUZZ_CHECK(reader->unreadableBytes() == unreadable);
            if (length > 0) checkContent(bytes, media, offset, device, nullptr);
            if (!device.failing()) FUZZ_CHECK(bytes == reader->read(offset, count));
        } else {
            // fill() loads any range, zero-filling past the end of the file.
            const std::int64_t start = std::clamp<std::int64_t>(offset, 0, mediaSize + 2 * kPiece);
            const std::int64_t span = std::clamp<std::int64_t>(count, 0, 3 * kPiece + 5);
            std::vector<std::uint8_t> buffer(static_cast<std::size_t>(span), 0xA5);
            reader->fill(start, buffer.data(), span);
            const std::int64_t inside = std::clamp<std::int64_t>(mediaSize - start, 0, span);
            if (inside > 0)
                checkContent(std::span(buffer).first(static_cast<std::size_t>(inside)), media, start, device,
                             reader.get());
            for (std::int64_t i = inside; i < span; ++i) FUZZ_CHECK(buffer[static_cast<std::size_t>(i)] == 0);
        }

        // Counted bytes are bytes of the media, each once.
        FUZZ_CHECK(reader->unreadableBytes() == reader->unreadableWithin(0, kInt64Max));
        unreadable = reader->unreadableBytes();
        if (!device.failing()) FUZZ_CHECK(unreadable == 0);
    }
    return 0;
}
