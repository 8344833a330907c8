#pragma once

#include <cstdint>
#include <string>

#include "core/records.h"

namespace tessora {

/// A byte count in decimal units (bytes, KB, MB, GB, TB) with the language's decimal separator.
std::string formatBytes(std::int64_t bytes);
/// `date` as "yyyy-MM-dd HH:mm:ss" in the process's local time zone.
std::string formatDate(Date date);

}  // namespace tessora
