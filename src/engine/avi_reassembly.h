#pragma once

// AVI videos in pieces on media without a FAT. The chunks of an AVI follow each other, each header giving
// the next one's place; where the walk of the headers meets bytes that are no chunk header, the break lies
// on a cluster boundary before that place, and the rest is the free cluster further on where the walk goes
// on with the chunk the legacy index (idx1) expects there.

#include <cstdint>
#include <vector>

#include "core/records.h"
#include "core/units.h"
#include "engine/reassembly.h"

namespace tessora {

/// Largest distance between two pieces of a video.
inline constexpr std::int64_t kAVIReassemblyMaxGap = 64 * MiB;
/// Most pieces one video is given.
inline constexpr std::size_t kAVIMaxPieces = 16;
/// Most chunk headers read in one video's walk, the tries at each break included.
inline constexpr std::int64_t kAVIMaxHeaderReads = 2'000'000;
/// Largest legacy index read.
inline constexpr std::int64_t kAVIMaxIndexBytes = 64 * MiB;

/// Where the pieces of the AVI at `start` lie on one grid.
struct AVIPieces {
    enum class Verdict {
        unknown,  ///< no finalised AVI header: nothing said
        whole,    ///< the chunks follow each other to the file's end
        rebuilt,  ///< `pieces` hold the file
        cut,      ///< the walk breaks and no rest was found: `pieces` hold the first piece only
    };
    Verdict verdict = Verdict::unknown;
    /// Absolute offsets, in the file's order.
    std::vector<Extent> pieces;
    /// Seams whose cluster boundary the content did not tell from others (data that is no MJPEG frame).
    int unverifiedSeams = 0;
};

/// Walks the chunks of the AVI at `start` (its first RIFF part) through `reader`; at each break looks for
/// the rest in clusters of `grid` that `owned` does not hold, within kAVIReassemblyMaxGap. A seam inside
/// an MJPEG frame is pinned by decoding the frame across each candidate boundary; otherwise the boundary
/// just before the broken header is taken. Bounded by kAVIMaxHeaderReads; stops when `cancel` is set.
AVIPieces findAVIPieces(BlockReader& reader, std::int64_t start, const ClusterGrid& grid, const OwnedRanges& owned,
                        const CancelFlag& cancel);

/// Gives their pieces to the carved AVIs of `files` (finalised, without a fragment list) whose chunk walk
/// breaks, and adds the pieces to the context's owned ranges; one whose rest is not found ends at its break
/// and is marked truncated. Refused starts are not looked at (the RIFF carver refuses no AVI with a
/// header). Returns the number of videos rebuilt.
int reassembleAVIs(const ReassemblyContext& context, std::vector<CarvedFile>& files,
                   const std::vector<RejectedStart>& rejected);

}  // namespace tessora
