#pragma once

// Photos in two pieces on media without a FAT: where a JPEG's Huffman data stops decoding, the rest of the
// photo is looked for in the clusters that follow, by decoding on from the break.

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
/// Fewest bytes of scan data the second piece must decode before the image ends, for it to count.
inline constexpr std::int64_t kReassemblyMinContinuation = 1024;

/// Gives two pieces to the JPEGs whose data breaks: the photos of `files` without a fragment list whose
/// carved bytes do not decode to a whole image, and the photos starting at `rejectedStarts` that the
/// carver could not delimit and that no file holds (added to `files` when rebuilt). The second piece
/// starts on a cluster boundary of the context's grids after the first, in clusters the context's owned
/// ranges do not hold, and must decode with the first to the image's end; the pieces given are added to
/// those ranges. Bounded by kReassemblyWorkBytes per photo; stops when the context's cancel flag is set.
/// Returns the number of photos rebuilt.
int reassembleJPEGs(const ReassemblyContext& context, std::vector<CarvedFile>& files,
                    const std::vector<std::int64_t>& rejectedStarts);

}  // namespace tessora
