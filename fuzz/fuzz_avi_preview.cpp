// Walks arbitrary bytes as the start of an AVI to the first frame a preview would decode, and checks
// that the frame lies inside the bytes, behind a frame chunk header ("..dc" or "..db") of its length,
// and is longer than the smallest frame taken.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "core/bytes.h"
#include "fuzz_check.h"
#include "previews/avi_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const auto frame = tessora::firstAVIFrame(bytes);
    if (!frame) return 0;
    FUZZ_CHECK(size > 64 && std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "AVI ", 4) == 0);
    FUZZ_CHECK(frame->data() >= data + 20 && frame->data() + frame->size() <= data + size);
    const std::size_t at = static_cast<std::size_t>(frame->data() - data);
    FUZZ_CHECK(tessora::readLE32(bytes, at - 4) == frame->size());
    FUZZ_CHECK(data[at - 6] == 'd' && (data[at - 5] == 'c' || data[at - 5] == 'b'));
    FUZZ_CHECK(frame->size() > tessora::kAVISmallestFrame);
    return 0;
}
