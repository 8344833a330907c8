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
};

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
/// The device input: opens the "--device" node as a media of "--size" bytes, copies it first into the
/// "--save-image" file when one is given and scans the copy, then runs the scan; returns the exit status.
int runDevice(const std::string& device, std::int64_t size, const std::vector<std::string>& args, std::ostream& out,
              const RunControls& controls = {});
/// The scan, summary, listing and recovery on an opened media; returns the exit status.
int runScan(std::shared_ptr<BlockReader> reader, const std::vector<std::string>& args, std::ostream& out,
            const RunControls& controls = {});

/// The command-line tool as the process: standard output checked for write errors, interrupts
/// turned into a cancellation, a progress line when standard error is a terminal. Returns the exit
/// status: the run's, 128 + the signal's number after an interrupt or a closed output pipe, and 1
/// when standard output could not be written.
int runProcess(const std::vector<std::string>& args);

}  // namespace tessora::cli
