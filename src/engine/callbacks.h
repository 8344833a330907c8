#pragma once

#include <functional>
#include <string>

namespace tessora {

/// One complete, localised line for the activity log.
using LogCallback = std::function<void(const std::string& line)>;
/// A localised status text and the share done, 0 to 1; called at most every kProgressInterval seconds
/// and once at the end.
using ProgressCallback = std::function<void(const std::string& status, double fraction)>;

/// Interval between two progress calls, in seconds.
inline constexpr double kProgressInterval = 0.15;

}  // namespace tessora
