#pragma once

// Names for unnamed carved files from the running numbers of their named neighbours: cameras number
// their photos (DSC00001.JPG, DSC00002.JPG ...) and write them one after the other, so within a
// series the number and the first cluster grow together.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/records.h"
#include "filesystems/boot_sector.h"
#include "filesystems/fat_directory.h"

namespace tessora {

/// Names that differ only in a trailing running number: prefix, digits, extension as written.
struct Series {
    std::string prefix;  ///< the base without its trailing digits, case kept
    int digits = 0;      ///< number of trailing digits, 1 to kMaxSeriesDigits
    std::string ext;     ///< the extension as written, empty when the name has none
    friend auto operator<=>(const Series&, const Series&) = default;
};

/// A running number has at most this many digits.
inline constexpr int kMaxSeriesDigits = 12;
/// A series needs this many named members before it says anything.
inline constexpr std::size_t kMinSeriesMembers = 3;

/// The series `name` belongs to and its number; none without 1 to kMaxSeriesDigits trailing digits
/// before the extension.
std::optional<std::pair<Series, std::int64_t>> seriesOf(const std::string& name);

/// Entries at most this many sectors apart are neighbours in a folder.
inline constexpr std::int64_t kNeighbourSectors = 64;

/// Puts back the first letter of the deleted 8.3 names that lost it ("_MG_1003.JPG") when the
/// nearest entries before and after it with their whole name (within kNeighbourSectors) belong to
/// the same numbered series but for that letter, all give the same letter, and number it between
/// them ("IMG_1002.JPG", "IMG_1004.JPG"). Such entries are marked `nameInferred`; returns how many.
int restoreFirstLetters(std::vector<DirEntry>& entries);

/// Learns, from the files that `chosen` (file index -> entry index) named after `entries`, which
/// series advance a fixed number of clusters per number under `geometry`, and names each file of
/// `files` that has no name, has the series' extension and starts at a cluster the series
/// predicts, unless that name (in any letter case) is already taken. Where a series keeps no such
/// step, the unnamed files of its extension lying between two named members, as many as the
/// numbers missing between them, take those numbers in order. Such names are `inferred`. Logs the
/// count, plus `alreadyInferred` names given before, when it is at least 1; returns this call's.
int inferNames(std::vector<CarvedFile>& files, const std::map<std::size_t, std::size_t>& chosen,
               const std::vector<DirEntry>& entries, const Geometry& geometry,
               const std::function<void(const std::string&)>& log, int alreadyInferred = 0);

}  // namespace tessora
