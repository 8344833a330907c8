// Feeds arbitrary bytes to the AVI frame counter, once whole and once split into buffers at points the
// input chooses, and checks that the split does not change the count or whether counting finished.
//
// Input layout: byte 0 gives the number of cuts (0..15); then two bytes (little-endian) per cut, taken
// modulo the length of the rest; the rest is the file.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "carvers/riff.h"
#include "fuzz_check.h"

namespace {

constexpr std::size_t kMaxCuts = 15;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t cuts = std::min<std::size_t>(data[0] & 0x0F, kMaxCuts);
    if (size < 1 + 2 * cuts) return 0;
    const std::uint8_t* file = data + 1 + 2 * cuts;
    const std::size_t length = size - 1 - 2 * cuts;

    std::vector<std::size_t> points;
    for (std::size_t i = 0; i < cuts; ++i) {
        const std::size_t raw = std::size_t(data[1 + 2 * i]) | (std::size_t(data[2 + 2 * i]) << 8);
        points.push_back(raw % (length + 1));
    }
    std::sort(points.begin(), points.end());

    tessora::AVIFrameCounter whole;
    whole.feed(file, static_cast<std::int64_t>(length), 0);

    tessora::AVIFrameCounter split;
    std::size_t from = 0;
    for (const std::size_t point : points) {
        split.feed(file + from, static_cast<std::int64_t>(point - from), static_cast<std::int64_t>(from));
        from = point;
    }
    split.feed(file + from, static_cast<std::int64_t>(length - from), static_cast<std::int64_t>(from));

    FUZZ_CHECK(split.frames() == whole.frames());
    FUZZ_CHECK(split.finished() == whole.finished());
    // Every counted frame has its own 12-byte header and at least 10 bytes to itself.
    FUZZ_CHECK(whole.frames() >= 0);
    FUZZ_CHECK(whole.frames() <= static_cast<std::int64_t>(length / 10 + 1));
    return 0;
}
