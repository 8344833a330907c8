#include "engine/jpeg_reassembly.h"

#include <algorithm>
#include <optional>
#include <span>

#include "carvers/jpeg_entropy.h"
#include "carvers/limits.h"
#include "core/file_kinds.h"
#include "core/l10n.h"

namespace tessora {
namespace {

using Verdict = Carvers::JPEGEntropyVerdict;

constexpr std::int64_t kFirstWindow = 1024 * 1024;
constexpr std::int64_t kFirstContinuationWindow = 4 * 1024;
// A break this close to the photo's start leaves too little to tell its data from any other.
constexpr std::int64_t kMinFirstPiece = 512;

struct Walk {
    std::vector<std::uint8_t> bytes;
    Verdict verdict;
};

// The photo's bytes from `start`, read in growing windows until the walker stops before their end.
Walk walkFrom(BlockReader& reader, std::int64_t start) {
    const std::int64_t limit = std::min(kJPEGScanLimit, reader.size() - start);
    Walk walk;
    for (std::int64_t window = std::min(kFirstWindow, limit);; window = std::min(window * 4, limit)) {
        walk.bytes = reader.read(start, window);
        walk.verdict = Carvers::validateJPEGEntropy(walk.bytes);
        const bool ranOut = walk.verdict.kind == Verdict::Kind::truncated && walk.verdict.offset == walk.bytes.size();
        if (!ranOut || window >= limit) return walk;
    }
}

// The photo's first piece, `prefix`, and the walk of it stopped at its end when one could be kept: each
// candidate for the rest is then decoded from there, not from the photo's start.
struct FirstPiece {
    std::span<const std::uint8_t> prefix;
    std::optional<Carvers::JPEGEntropyCheckpoint> checkpoint;

    Verdict decodeWith(std::span<const std::uint8_t> rest, std::int64_t& work) const {
        if (checkpoint) {
            work += static_cast<std::int64_t>(rest.size());
            return checkpoint->resume(rest);
        }
        std::vector<std::uint8_t> bytes(prefix.begin(), prefix.end());
        bytes.insert(bytes.end(), rest.begin(), rest.end());
        work += static_cast<std::int64_t>(bytes.size());
        return Carvers::validateJPEGEntropy(bytes);
    }
};

// How many bytes from `second` end the photo when they follow its first piece: none unless the two
// decode together to the image's end with at least kReassemblyMinContinuation bytes from `second`.
std::optional<std::int64_t> continuationLength(BlockReader& reader, const FirstPiece& first, std::int64_t second,
                                               std::int64_t& work) {
    const auto prefixSize = static_cast<std::int64_t>(first.prefix.size());
    const std::int64_t limit = std::min(kJPEGScanLimit - prefixSize, reader.size() - second);
    for (std::int64_t window = std::min(kFirstContinuationWindow, limit); window > 0;
         window = std::min(window * 4, limit)) {
        const std::vector<std::uint8_t> rest = reader.read(second, window);
        const Verdict verdict = first.decodeWith(rest, work);
        if (verdict.kind == Verdict::Kind::complete) {
            const std::int64_t length = static_cast<std::int64_t>(verdict.offset) - prefixSize;
            if (length < kReassemblyMinContinuation) return std::nullopt;
            return length;
        }
        const bool ranOut = verdict.kind == Verdict::Kind::truncated &&
                            static_cast<std::int64_t>(verdict.offset) ==
                                prefixSize + static_cast<std::int64_t>(rest.size());
        if (!ranOut || window >= limit || work >= kReassemblyWorkBytes) return std::nullopt;
    }
    return std::nullopt;
}

// The two pieces of the photo at `start`, whose data breaks at the absolute offset `broken`.
std::optional<std::vector<Extent>> twoPieces(const ReassemblyContext& context, std::int64_t start, const Walk& walk) {
    BlockReader& reader = context.reader;
    const std::int64_t broken = start + static_cast<std::int64_t>(walk.verdict.offset);
    const std::vector<ClusterGrid> grids = context.gridsAt(start);
    const std::int64_t budget = kReassemblyWorkBytes / static_cast<std::int64_t>(grids.size());
    // The decoder may read a little past the break before it fails: the boundary before may be the one.
    struct Try {
        ClusterGrid grid;
        std::int64_t boundary;
    };
    std::vector<Try> tries;
    std::vector<std::size_t> boundaries;
    for (const ClusterGrid& grid : grids) {
        for (const std::int64_t back : {std::int64_t{0}, grid.size}) {
            const std::int64_t boundary = grid.boundaryAtOrBefore(broken) - back;
            if (boundary - start < kMinFirstPiece) continue;
            tries.push_back({grid, boundary});
            boundaries.push_back(static_cast<std::size_t>(boundary - start));
        }
    }
    // The first piece is decoded once per boundary; each candidate rest then goes on from there.
    auto checkpoints = Carvers::JPEGEntropyCheckpoint::atEach(walk.bytes, boundaries);
    std::int64_t work = 0;
    std::optional<ClusterGrid> gridOfWork;
    for (std::size_t t = 0; t < tries.size(); ++t) {
        const auto& [grid, boundary] = tries[t];
        if (gridOfWork != grid) {
            gridOfWork = grid;
            work = 0;
        }
        const std::int64_t cluster = grid.size;
        const FirstPiece first{std::span(walk.bytes).first(boundaries[t]), std::move(checkpoints[t])};
        for (std::int64_t gap = cluster; gap <= kReassemblyMaxGap && work < budget; gap += cluster) {
            if (context.cancel.isCancelled()) return std::nullopt;
            const std::int64_t second = boundary + gap;
            if (second >= std::min(reader.size(), grid.to)) break;
            if (context.owned.overlaps(second, second + cluster)) continue;
            const auto length = continuationLength(reader, first, second, work);
            if (!length || context.owned.overlaps(second, second + *length)) continue;
            return std::vector<Extent>{{start, boundary - start}, {second, *length}};
        }
    }
    return std::nullopt;
}

}  // namespace

int reassembleJPEGs(const ReassemblyContext& context, std::vector<CarvedFile>& files,
                    const std::vector<std::int64_t>& rejectedStarts) {
    BlockReader& reader = context.reader;
    OwnedRanges& owned = context.owned;

    // A carve that went on to the media's end or into another file, and photos the carver refused.
    struct Candidate {
        std::int64_t start;
        std::optional<std::size_t> file;
    };
    std::vector<Candidate> candidates;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const CarvedFile& file = files[i];
        if (file.ext == "jpg" && file.truncated && !file.extents && file.size > 0)
            candidates.push_back({file.offset, i});
    }
    for (const std::int64_t start : rejectedStarts)
        if (!owned.holds(start)) candidates.push_back({start, std::nullopt});

    int rebuilt = 0;
    for (const Candidate& candidate : candidates) {
        if (context.cancel.isCancelled()) break;
        if (candidate.start < 0 || candidate.start >= reader.size()) continue;
        const Walk walk = walkFrom(reader, candidate.start);
        const Verdict::Kind kind = walk.verdict.kind;
        if (kind == Verdict::Kind::complete || kind == Verdict::Kind::unsupported) continue;
        if (candidate.start + static_cast<std::int64_t>(walk.verdict.offset) >= reader.size()) continue;
        // The carve's own bytes past the break are no more its than any other's.
        if (candidate.file) owned.removeFile(files[*candidate.file]);
        const auto pieces = twoPieces(context, candidate.start, walk);
        if (!pieces) {
            if (candidate.file) owned.addFile(files[*candidate.file]);
            continue;
        }

        std::string detail;
        if (walk.verdict.width != 0 && walk.verdict.height != 0)
            detail = dimensionsText(static_cast<std::int64_t>(walk.verdict.width),
                                    static_cast<std::int64_t>(walk.verdict.height));
        if (candidate.file) {
            giveReassembledPieces(files[*candidate.file], *pieces, detail);
        } else {
            CarvedFile rebuiltFile = fileOfKind(candidate.start, 0, "jpg", "");
            giveReassembledPieces(rebuiltFile, *pieces, detail);
            files.push_back(std::move(rebuiltFile));
        }
        for (const Extent& piece : *pieces) owned.add(piece);
        ++rebuilt;
    }
    return rebuilt;
}

}  // namespace tessora
