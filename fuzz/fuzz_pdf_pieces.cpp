// Looks for the pieces of arbitrary bytes taken as a PDF's carve, on a grid of 512-byte clusters whose
// phase the first byte picks, and checks that the pieces lie inside the carve in order, the first from its
// start and each further one on a cluster boundary.

#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/pdf_reassembly.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using tessora::PDFPieces;
    constexpr std::int64_t kCluster = 512;
    if (size == 0) return 0;
    const std::int64_t phase = data[0] * 2;
    const std::span<const std::uint8_t> carve(data, size);
    const PDFPieces found = tessora::findPDFPieces(carve, phase, kCluster, nullptr);
    const auto total = static_cast<std::int64_t>(size);
    if (found.verdict == PDFPieces::Verdict::foreign) FUZZ_CHECK(found.foreignAt > 0 && found.foreignAt < total);
    if (found.verdict == PDFPieces::Verdict::rebuilt) FUZZ_CHECK(found.pieces.size() >= 2);
    if (found.verdict != PDFPieces::Verdict::rebuilt && found.verdict != PDFPieces::Verdict::whole) return 0;
    std::int64_t end = 0;
    for (std::size_t i = 0; i < found.pieces.size(); ++i) {
        const tessora::Extent& piece = found.pieces[i];
        FUZZ_CHECK(piece.length > 0 && piece.offset >= end && piece.offset + piece.length <= total);
        FUZZ_CHECK(i == 0 ? piece.offset == 0 : (piece.offset + phase) % kCluster == 0);
        end = piece.offset + piece.length;
    }
    FUZZ_CHECK(end == total);
    return 0;
}
