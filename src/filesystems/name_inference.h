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

/// Learns, from the files that `chosen` (file index -> entry index) named after `entries`, which
/// series advance a fixed number of clusters per number under `geometry`, and names each file of
/// `files` that has no name, has the series' extension and starts at a cluster the series
/// predicts, unless that name (in any letter case) is already taken. Such names are `inferred`.
/// Logs the count when it is at least 1 and returns it.
int inferNames(std::vector<CarvedFile>& files, const std::map<std::size_t, std::size_t>& chosen,
               const std::vector<DirEntry>& entries, const Geometry& geometry,
               const std::function<void(const std::string&)>& log);

}  // namespace tessora
