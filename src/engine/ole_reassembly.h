#pragma once

// Compound documents (Word, Excel, PowerPoint) in pieces on media without a FAT. A compound file lists its
// own sectors: the header's DIFAT names the FAT's sectors, the FAT chains every stream and the directory,
// and sector n lies (n + 1) sectors from the file's start. When the file lies in pieces, the sectors past
// a break lie a gap further on: the gap is the one at which the FAT and directory sectors read there hold
// together again, and the break is pinned between the last structure sector in place and the first one
// moved, by which clusters hold the file's bytes and which foreign ones (another file's, free space's).

#include <cstdint>
#include <vector>

#include "core/records.h"
#include "core/units.h"
#include "engine/reassembly.h"

namespace tessora {

/// Largest gap searched between two pieces of a compound file.
inline constexpr std::int64_t kOLEMaxGap = 64 * MiB;
/// Bytes one file's searches may read in all.
inline constexpr std::int64_t kOLEWorkBytes = 128 * MiB;
/// Most pieces one compound file is given.
inline constexpr std::size_t kMaxOLEPieces = 6;
/// Largest compound file followed (its FAT read whole for every try).
inline constexpr std::int64_t kOLEMaxFileBytes = 64 * MiB;

/// One piece of a compound file as its own offsets see it: from `fileOffset` on, its bytes lie at `offset`.
struct OLEPiece {
    std::int64_t fileOffset = 0;
    std::int64_t offset = 0;
    friend bool operator==(const OLEPiece&, const OLEPiece&) = default;
};

/// What the structures of the compound file at `pieces` (in file order, the first at file offset 0) say.
struct OLEJudgement {
    /// Every FAT, DIFAT, directory and mini FAT sector holds what it should, the FAT marks its own
    /// sectors, every chain ends and every stream's chain fits its size.
    bool whole = false;
    /// The file's size from its FAT, when the FAT's sectors hold together.
    std::int64_t size = 0;
    /// File offsets of the structure sectors that hold what they should, and of the first one that does not.
    std::vector<std::int64_t> sound;
    std::optional<std::int64_t> firstBroken;
    /// The directory's sectors in chain order, when they were read.
    std::vector<std::uint8_t> directory;
};

/// Judges the compound file whose bytes lie at `pieces` on `reader`; none when its header is no compound
/// file header. Reads at most the header, the DIFAT, FAT, directory and mini FAT sectors, adding the bytes to `work`.
std::optional<OLEJudgement> judgeOLE(BlockReader& reader, const std::vector<OLEPiece>& pieces, std::int64_t& work);

/// Gives their pieces to the compound files of `files` (without a fragment list) and at the refused OLE
/// starts of `rejected` that no file holds (added to `files` when rebuilt) whose structures do not hold
/// together in one run: each further piece starts on a cluster boundary of the context's grids within
/// kOLEMaxGap, in clusters no other file holds, where the structures agree again, with the break pinned to
/// one boundary. A carved file whose pieces cannot be pinned is kept as carved and says so. The pieces given
/// are added to the context's owned ranges. Bounded by kOLEWorkBytes per file; stops when the context's
/// cancel flag is set. Returns the number of files rebuilt.
int reassembleOLEs(const ReassemblyContext& context, std::vector<CarvedFile>& files,
                   const std::vector<RejectedStart>& rejected);

}  // namespace tessora
