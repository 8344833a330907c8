// Walks arbitrary bytes as a media holding an AVI at its start, on a grid of 512-byte clusters, and checks
// that the pieces found lie inside the media in order, the first from the start and each further one on a
// cluster boundary, no more of them than the walk may give.

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/cancel_flag.h"
#include "engine/avi_reassembly.h"
#include "fuzz_check.h"
#include "fuzz_media.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using tessora::AVIPieces;
    constexpr std::int64_t kCluster = 512;
    const auto reader = tessora::fuzzing::mediaOver(std::span<const std::uint8_t>(data, size));
    const auto total = static_cast<std::int64_t>(size);
    const tessora::ClusterGrid grid{kCluster, 0, 0, total};
    const tessora::OwnedRanges owned;
    const AVIPieces found = tessora::findAVIPieces(*reader, 0, grid, owned, tessora::CancelFlag());
    FUZZ_CHECK(found.pieces.size() <= tessora::kAVIMaxPieces);
    if (found.verdict == AVIPieces::Verdict::rebuilt) FUZZ_CHECK(found.pieces.size() >= 2);
    std::int64_t end = 0;
    for (std::size_t i = 0; i < found.pieces.size(); ++i) {
        const tessora::Extent& piece = found.pieces[i];
        FUZZ_CHECK(piece.length >= 0 && piece.offset >= end && piece.offset + piece.length <= total);
        FUZZ_CHECK(i == 0 ? piece.offset == 0 : piece.offset % kCluster == 0);
        end = piece.offset + piece.length;
    }
    return 0;
}
