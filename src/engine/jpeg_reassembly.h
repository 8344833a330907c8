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

/// Bytes a photo's search may decode in all, its tries of every cluster size and gap together, in each of
/// its two passes (outside the other candidates' data, then anywhere).
inline constexpr std::int64_t kReassemblyWorkBytes = 64LL * 1024 * 1024;
/// Largest gap between a photo's two pieces that is searched.
inline constexpr std::int64_t kReassemblyMaxGap = 64LL * 1024 * 1024;
/// Most searches of one photo: a photo whose data runs on into another's rest is searched again once that
/// one is rebuilt, its walk stopping where the other's pieces begin.
inline constexpr int kReassemblyRounds = 2;
/// Most pieces a photo is rebuilt from.
inline constexpr std::size_t kReassemblyMaxPieces = 6;
/// Fewest bytes of scan data the second piece must decode before the image ends, for it to count.
inline constexpr std::int64_t kReassemblyMinContinuation = 1024;

/// "the data does not decode from byte N on: it may be another file's, check it", for a photo whose carve
/// claims to be whole but whose data breaks at `offset` (from its start) and whose rest was not found.
std::string undecodableRemark(std::int64_t offset);

/// Gives pieces to the JPEGs whose data breaks: the photos of `files` without a fragment list whose carved
/// bytes do not decode to a whole image, and the photos starting at `rejectedStarts` that the carver could
/// not delimit and that no file holds (added to `files` when rebuilt). Each next piece starts on a cluster
/// boundary of the context's grids after the one before, in clusters the context's owned ranges do not
/// hold (first outside the bytes the other candidates decode from their own starts, then anywhere), and goes
/// on decoding from it; a piece whose data stops again after a whole cluster is followed by
/// another (at most kReassemblyMaxPieces in all), the last one must end the image. Before any search the
/// candidates' carves are given back; a carve whose rest is not found keeps its bytes up to the first one
/// a rebuilt photo took (then truncated), else with undecodableRemark() when it claimed to be whole. The
/// pieces given are added to the owned ranges. At most kReassemblyRounds searches per photo, each bounded
/// by kReassemblyWorkBytes; stops when the context's cancel flag is set.
/// Returns the number of photos rebuilt.
int reassembleJPEGs(const ReassemblyContext& context, std::vector<CarvedFile>& files,
                    const std::vector<std::int64_t>& rejectedStarts);

}  // namespace tessora
