#pragma once

// ZIP archives and the documents built on them (Office Open XML, OpenDocument, EPUB) in pieces on media
// without a FAT. The central directory states where every member's local header lies (APPNOTE.TXT 4.3.12):
// where those offsets point past foreign bytes, the headers show by how much each member is shifted, each
// shift is a seam on a cluster boundary, and the members that cross a seam are checked by their CRC-32.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/records.h"
#include "core/units.h"
#include "engine/reassembly.h"

namespace tessora {

/// How far past an archive's start its end of central directory is looked for.
inline constexpr std::int64_t kZIPReassemblySearch = 256 * MiB;
/// End records tried per archive (a foreign archive's may come first).
inline constexpr int kZIPReassemblyEndRecords = 8;
/// Bytes an archive's search may read and inflate to place its members and check its seams.
inline constexpr std::int64_t kZIPReassemblyWorkBytes = 256 * MiB;
/// Largest member inflated to check a seam; a larger one crossing a seam cannot be checked.
inline constexpr std::int64_t kZIPReassemblyMaxInflate = 64 * MiB;
/// Largest central directory read.
inline constexpr std::int64_t kZIPReassemblyMaxDirectory = 16 * MiB;
/// Most pieces an archive is put together from.
inline constexpr std::size_t kZIPReassemblyMaxPieces = 16;

/// What an archive's content says about its pieces.
struct ZIPPieces {
    enum class Outcome {
        rebuilt,  ///< every seam pinned down: `pieces` are the whole archive in file order
        damaged,  ///< a seam could not be pinned down: `pieces` are the archive's bytes up to it
    };
    Outcome outcome = Outcome::rebuilt;
    std::vector<Extent> pieces;
    /// "zip", "docx", "odt"...
    std::string ext;
    std::size_t members = 0;
    /// Members crossing a seam whose content could not be checked (deflated with no inflater given,
    /// encrypted, too large): rebuilt, the seam was pinned down by the headers around it alone; damaged,
    /// they left it open.
    std::vector<std::string> unchecked;
    /// damaged: the member at the seam that could not be pinned down ("" for the central directory).
    std::string brokenAt;
};

/// The pieces of the archive whose first local header is at `start`, when its stated offsets point past
/// foreign bytes: found from its end record (within kZIPReassemblySearch), its central directory and its
/// local headers, every piece after the first starting on a cluster boundary of the context's grids after
/// the piece before, in bytes the context's owned ranges do not hold. None when the offsets show no
/// foreign bytes, no end record fits, or the archive's start cannot be told from them. Bounded by
/// kZIPReassemblyWorkBytes; stops when the context's cancel flag is set.
std::optional<ZIPPieces> findZIPPieces(const ReassemblyContext& context, std::int64_t start);

/// Gives its pieces to every archive starting at a refused ZIP start of `rejected`: to the file a directory
/// entry gave there in one piece (its name, size and date kept; only pieces of the entry's size), else,
/// where no file holds the start, to a file added to `files`. Reassembled (reassembledRemark) when every
/// seam is pinned down, else reported with its damage (an added file then holds only the bytes up to the
/// seam; a file from an entry for which no pieces are found says its content does not hold together).
/// Carves of the archive's last piece alone (found at a local header of it), and files found inside its
/// pieces that kept it from them (a photo stored in it), are taken into it and leave `files`. The pieces
/// given are added to the context's owned ranges. Returns the number of archives reassembled.
int reassembleZIPs(const ReassemblyContext& context, std::vector<CarvedFile>& files,
                   const std::vector<RejectedStart>& rejected);

}  // namespace tessora
