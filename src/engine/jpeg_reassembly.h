#pragma once

// Photos in pieces on media without a FAT: where a JPEG's Huffman data stops decoding, the rest of the
// photo is looked for in the clusters that follow, by decoding on from the break, piece after piece.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/records.h"
#include "engine/reassembly.h"

namespace tessora {

/// Bytes a photo's search may decode in all, its tries of every cluster size and gap together.
inline constexpr std::int64_t kReassemblyWorkBytes = 64LL * 1024 * 1024;
/// Largest gap between a photo's two pieces that is searched.
inline constexpr std::int64_t kReassemblyMaxGap = 64LL * 1024 * 1024;
/// Most pieces a photo is rebuilt from.
inline constexpr std::size_t kReassemblyMaxPieces = 6;
/// Fewest bytes of scan data the second piece must decode before the image ends, for it to count.
inline constexpr std::int64_t kReassemblyMinContinuation = 1024;

/// Gives pieces to the JPEGs whose data breaks: the photos of `files` without a fragment list whose carved
/// bytes do not decode to a whole image, and the photos starting at `rejectedStarts` that the carver could
/// not delimit and that no file holds (added to `files` when rebuilt). Each next piece starts on a cluster
/// boundary of the context's grids after the one before, in clusters the context's owned ranges do not
/// hold, and goes on decoding from it; a piece whose data stops again after a whole cluster is followed by
/// another (at most kReassemblyMaxPieces in all), the last one must end the image. Before any search the
/// bytes past every candidate's break are given back; a carve that claimed to be whole and whose rest is
/// not found keeps only the bytes up to its break, truncated. The pieces given are added to the owned
/// ranges. Bounded by kReassemblyWorkBytes per photo; stops when the context's cancel flag is set.
/// Returns the number of photos rebuilt.
/// Only the files from `firstFile` on are looked at.
int reassembleJPEGs(const ReassemblyContext& context, std::vector<CarvedFile>& files,
                    const std::vector<std::int64_t>& rejectedStarts, std::size_t firstFile = 0);

/// Most rounds of reassembleRescannedJPEGs: each looks at what the one before gave back.
inline constexpr int kReassemblyRescanRounds = 4;

/// After `rescanned` (bytes a reassembly gave back) were scanned again and the files from `firstNew` on
/// found there: those files are held, and the JPEGs among them and those starting at a sector of
/// `rescanned` that no file holds (the rescan keeps no refused starts) are reassembled in turn, the bytes
/// they give back scanned again, up to kReassemblyRescanRounds times. Returns the number of photos rebuilt.
int reassembleRescannedJPEGs(const ReassemblyContext& context, std::vector<CarvedFile>& files,
                             std::size_t firstNew, const std::vector<Extent>& rescanned);

}  // namespace tessora
