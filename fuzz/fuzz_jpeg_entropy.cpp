// Walks arbitrary bytes as a JPEG's entropy-coded data, and checks that the verdict points inside the
// bytes, and that resuming a walk from a checkpoint at a boundary gives the verdict the whole walk gives.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "carvers/jpeg_entropy.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using tessora::Carvers::JPEGEntropyCheckpoint;
    using tessora::Carvers::JPEGEntropyVerdict;
    const std::span<const std::uint8_t> bytes(data, size);
    const JPEGEntropyVerdict whole = tessora::Carvers::validateJPEGEntropy(bytes);
    FUZZ_CHECK(whole.offset <= size);
    // A boundary chosen by the input: its last byte, scaled into the bytes.
    if (size < 2) return 0;
    const std::size_t boundary = 1 + data[size - 1] * (size - 1) / 256;
    const auto checkpoint = JPEGEntropyCheckpoint::before(bytes, boundary);
    if (!checkpoint) return 0;
    const JPEGEntropyVerdict resumed = checkpoint->resume(bytes.subspan(boundary));
    FUZZ_CHECK(resumed.kind == whole.kind);
    FUZZ_CHECK(resumed.offset == whole.offset);
    return 0;
}
