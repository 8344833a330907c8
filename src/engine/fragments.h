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

/// Replaces the remarks of an earlier rebuild (and of the video pass) in `detail` by the one for
/// `fragments` pieces.
std::string detailWithRebuiltRemark(const std::string& detail, std::size_t fragments, bool fromChain);

/// Gives each chosen file (file index -> entry index) the pieces its entry's chain describes, or, for
/// kinds whose pieces can be guessed and that have none yet, those of the free clusters after its
/// start. Returns the number of files given a list of two pieces or more.
int applyFragments(const VolumeAllocation& volume, std::vector<CarvedFile>& files,
                   const std::map<std::size_t, std::size_t>& chosen, const std::vector<DirEntry>& entries);

}  // namespace tessora
