#pragma once

#include <string>
#include <vector>

#include "core/records.h"

namespace tessora {

/// The report's file name in the run's language.
std::string reportFileName();

/// The report's text: header line and one line per record, each ending in a line feed.
std::string reportText(const std::vector<CarvedFile>& files);

/// Writes the semicolon-separated report of `files` to `path`, atomically, and flushes the file system
/// it is on. An existing file is never replaced: the report then takes the first free numbered variant
/// of its name ("recovery-report_2.csv"). Returns the path written; raises RecoveryError::failed when
/// the report cannot be written.
std::string writeReport(const std::vector<CarvedFile>& files, const std::string& path);

/// Writes `text` to `path` as writeReport writes its report: atomically, never replacing an existing
/// file (the first free numbered variant of the name is taken instead), then flushes the file system.
/// Returns the path written; raises RecoveryError::failed when the report cannot be written.
std::string writeReportText(const std::string& text, const std::string& path);

}  // namespace tessora
