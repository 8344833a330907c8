#pragma once

// Fragment lists for carved files that a directory entry names: the pieces the volume's FAT chain or
// allocation bitmap gives them, and the remark that says where the pieces came from.

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "core/records.h"
#include "filesystems/fat_directory.h"
#include "filesystems/fat_table.h"

namespace tessora {

/// The extensions whose files take a list of pieces guessed from free clusters.
bool acceptsFreeClusterGuess(std::string_view lowerExtension);

/// "rebuilt from n fragments (FAT chain)", or "(free clusters: check it)" for a guessed list.
std::string rebuiltFromRemark(std::size_t fragments, bool fromChain);

/// "may be fragmented: check it": for a file of more than one cluster whose pieces nothing tells.
std::string mayBeFragmentedRemark();

/// Whether the file `entry` describes needs more than one cluster of `geometry` and nothing says those
/// clusters follow each other (exFAT's contiguous flag): without a FAT, its pieces are unknown.
bool spansUnknownClusters(const DirEntry& entry, const Geometry& geometry);

/// Whether a carve of `lowerExtension` finds the file's end by walking its data to an end mark (a JPEG's
/// end of image, a PNG's last chunk, an MP3's last frame, a video's frames against their index), so
/// that a carved size equal to the directory's says the file lies in one piece.
bool carveWalksTheData(std::string_view lowerExtension);

/// Replaces the remarks of an earlier rebuild (and of the video pass) in `detail` by the one for
/// `fragments` pieces.
std::string detailWithRebuiltRemark(const std::string& detail, std::size_t fragments, bool fromChain);

/// Gives each chosen file (file index -> entry index) the pieces its entry's chain describes, or, for
/// kinds whose pieces can be guessed and that have none yet, those of the free clusters after its
/// start. Returns the number of files given a list of two pieces or more.
int applyFragments(const VolumeAllocation& volume, std::vector<CarvedFile>& files,
                   const std::map<std::size_t, std::size_t>& chosen, const std::vector<DirEntry>& entries);

}  // namespace tessora
