#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/block_reader.h"
#include "core/cancel_flag.h"
#include "core/options.h"
#include "core/records.h"
#include "media/disk_access.h"

namespace tessora::cli {

class TerminalProgress;

/// What the process around a run lends it.
struct RunControls {
    /// Set when the run is to stop (an interrupt); none: nothing stops the run.
    const CancelFlag* cancel = nullptr;
    /// The progress line on a terminal; none: no progress is shown.
    TerminalProgress* progress = nullptr;
    /// Opens a device read-only with the user's consent (device path, authorisation tool path) and
    /// returns its descriptor, or raises RecoveryError with the message to show; none: the
    /// authorisation tool is asked (DiskAccess::openAuthorized).
    std::function<int(const std::string& devicePath, const std::string& toolPath)> openDevice;
    /// The disks "--list-devices" lists; none: DiskAccess::listDisks.
    std::function<std::vector<DiskInfo>()> listDevices;
    /// Told the path of each recovered file as it is created, and when it is complete: the file a second
    /// interrupt is to remove. None: nobody is told.
    std::function<void(const std::string& path)> fileBegins;
    std::function<void()> fileEnds;
};

/// A decimal integer with an optional sign; none when the whole text does not parse.
std::optional<std::int64_t> parseCount(std::string_view text);
/// A byte count, plain or with a K, M or G suffix (powers of 1024: "200K", "2M"); none when the text does
/// not parse or the count is negative or too large.
std::optional<std::int64_t> parseSize(std::string_view text);

/// What "--types" and "--min-size" keep: extensions, categories and a least size.
struct FileFilter {
    std::vector<std::string> extensions;             ///< lower case, no dot
    std::vector<CarvedFile::Category> categories;
    std::int64_t minSize = 0;

    /// Whether either option was given.
    bool active() const { return !extensions.empty() || !categories.empty() || minSize > 0; }
    /// Whether `file` is kept.
    bool keeps(const CarvedFile& file) const;
};

/// The filter the options ask for; what is not understood goes to `problems`, one sentence each.
FileFilter fileFilter(const CommandLine& options, std::vector<std::string>& problems);

/// "usage: Tessora --cli --image <file> ..." in the run's language.
std::string usageLine();
/// The help text of "--help": every option with one line, the exit statuses and an example.
std::string helpText();
/// "Tessora " and the version.
std::string versionLine();
/// "Error: " and the description, in the run's language.
std::string errorLine(std::string_view description);

/// Summary lines: one per type label, in ascending label order, with count and total size.
std::vector<std::string> summaryLines(const std::vector<CarvedFile>& files);
/// One tab-separated listing line.
std::string listingLine(const CarvedFile& file);

/// The imaging progress printer: "[copy] 42% " and the copy's status text, printed when the share
/// done has grown by at least five points since the last printed line, and at completion.
class ImagingPrinter {
public:
    explicit ImagingPrinter(std::ostream& out) : out_(out) {}
    /// One progress call of the copy.
    void operator()(const std::string& text, double fraction);

private:
    std::ostream& out_;
    double lastPrinted_ = 0;
};

/// Why files cannot be recovered into `destination`, as a localised sentence; none when it is a
/// writable folder. A missing folder is created, with its parents, as the writer would.
std::optional<std::string> destinationProblem(const std::string& destination);

/// The command-line tool on the full argument list; prints to `out` and returns the exit status.
int run(const std::vector<std::string>& args, std::ostream& out, const RunControls& controls = {});

/// The command-line tool as the process: standard output checked for write errors, interrupts
/// turned into a cancellation, a progress line when standard error is a terminal. Returns the exit
/// status: the run's, 128 + the signal's number after an interrupt or a closed output pipe, and 1
/// when standard output could not be written.
int runProcess(const std::vector<std::string>& args);

}  // namespace tessora::cli
