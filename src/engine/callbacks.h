#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/records.h"

namespace tessora {

/// One complete, localised line for the activity log.
using LogCallback = std::function<void(const std::string& line)>;
/// A localised status text and the share done, 0 to 1; called at most every kProgressInterval seconds
/// and once at the end.
using ProgressCallback = std::function<void(const std::string& status, double fraction)>;

/// The content scan over [from, to), appending what it finds to the list it is given.
using RangeScan = std::function<void(std::int64_t from, std::int64_t to, std::vector<CarvedFile>& files)>;

/// Interval between two progress calls, in seconds.
inline constexpr double kProgressInterval = 0.15;

}  // namespace tessora
