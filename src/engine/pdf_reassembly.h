#pragma once

// PDF documents in pieces on media without a FAT. A document's cross-reference sections state where each
// of its objects begins; where the carve holds foreign bytes, the objects behind them lie further on than
// stated, all by the same distance. The break lies on a cluster boundary between the last object in place
// and the first one moved, pinned by the content of the object it cuts.

#include <cstdint>
#include <span>
#include <vector>

#include "core/records.h"
#include "core/units.h"
#include "engine/reassembly.h"

namespace tessora {

/// Largest carve read whole to look for its pieces.
inline constexpr std::int64_t kPDFReassemblyMaxBytes = 256 * MiB;
/// Largest distance between two pieces of a document.
inline constexpr std::int64_t kPDFReassemblyMaxGap = 64 * MiB;
/// Bytes one search may parse and decompress while trying seams, on one cluster grid.
inline constexpr std::int64_t kPDFSeamWorkBytes = 256 * MiB;
/// Most cross-reference sections (incremental updates) and object offsets followed in one document.
inline constexpr int kPDFMaxSections = 256;
inline constexpr std::size_t kPDFMaxOffsets = 1'000'000;
/// Most bytes a stream checked across a seam may decompress to.
inline constexpr std::size_t kPDFInflateLimit = 256 * MiB;

/// Where the pieces of a carved PDF lie in its carve.
struct PDFPieces {
    enum class Verdict {
        unknown,      ///< no "startxref" at the carve's end: nothing said
        unexplained,  ///< the stated offsets lie off this grid: another grid may explain them
        whole,        ///< every object lies where its section states
        rebuilt,      ///< `pieces` hold the document
        unpinned,     ///< objects lie past foreign bytes, but where the break lies the content does not tell
        foreign,      ///< the sections belong to another document, which begins `foreignAt` bytes in
    };
    Verdict verdict = Verdict::unknown;
    /// Offsets relative to the carve's start, in the document's order.
    std::vector<Extent> pieces;
    std::int64_t foreignAt = 0;
};

/// The pieces of the PDF document that `carve` starts with and whose last end-of-file marker ends it, on a
/// grid of clusters of `cluster` bytes whose boundaries lie `phase` bytes before multiples of `cluster` in
/// the carve (a boundary at carve offset x when (x + phase) % cluster == 0). Every piece after the first
/// starts on a boundary. `inflate`, when given, checks a seam inside a FlateDecode stream; without it such a
/// seam is pinned only where the structure around it leaves a single boundary. Bounded by
/// kPDFSeamWorkBytes.
PDFPieces findPDFPieces(std::span<const std::uint8_t> carve, std::int64_t phase, std::int64_t cluster,
                        const Inflater& inflate);

/// Gives their pieces to the carved PDFs of `files` (without a fragment list) whose objects lie past
/// foreign bytes: the pieces after the first start on a cluster boundary of the context's grids and hold
/// no byte another file holds; they are added to the context's owned ranges. A document whose break cannot
/// be pinned keeps its carve and says it holds foreign bytes; one whose sections belong to another
/// document ends where that one begins and says its end is missing. Refused starts are not looked at:
/// a start the carver refused has no end-of-file marker within reach, so its rest is gone. Stops when the
/// context's cancel flag is set. Returns the number of documents rebuilt.
int reassemblePDFs(const ReassemblyContext& context, std::vector<CarvedFile>& files,
                   const std::vector<RejectedStart>& rejected);

}  // namespace tessora
