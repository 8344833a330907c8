#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/block_reader.h"
#include "core/records.h"

namespace tessora::cli {

/// The argument after the first one equal to `name`; none when absent or when it is the last argument.
std::optional<std::string> optionValue(const std::vector<std::string>& args, std::string_view name);
/// A decimal integer with an optional sign; none when the whole text does not parse.
std::optional<std::int64_t> parseCount(std::string_view text);

/// "usage: Tessora --cli --image <file> ..." in the run's language.
std::string usageLine();
/// "Error: " and the description, in the run's language.
std::string errorLine(std::string_view description);

/// Summary lines: one per type label, in ascending label order, with count and total size.
std::vector<std::string> summaryLines(const std::vector<CarvedFile>& files);
/// One tab-separated listing line.
std::string listingLine(const CarvedFile& file);

/// The command-line tool on the full argument list; prints to `out` and returns the exit status.
int run(const std::vector<std::string>& args, std::ostream& out);
/// The scan, summary, listing and recovery on an opened media; returns the exit status.
int runScan(std::shared_ptr<BlockReader> reader, const std::vector<std::string>& args, std::ostream& out);

}  // namespace tessora::cli
