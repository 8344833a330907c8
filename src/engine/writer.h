#pragma once

#include <string>
#include <vector>

#include "core/block_reader.h"
#include "core/cancel_flag.h"
#include "core/records.h"
#include "engine/callbacks.h"

namespace tessora {

/// Copies found files from the media into one destination folder: each file is built from its pieces
/// in order, created exclusively in its folder below the destination and given its original date.
class RecoveryWriter {
public:
    /// A writer that reads through `reader` and logs skipped files and unreadable areas through `log`.
    RecoveryWriter(BlockReader& reader, LogCallback log, std::string destination);

    /// Writes `files` below the destination (created when missing), appending each file to `written`
    /// with the folder and name used once it is complete on disk. Nothing is ever created outside the
    /// destination. A file or folder that cannot be created for a reason of its own is skipped with a
    /// log line; errors of the destination as a whole stop the run. Raises RecoveryError, or
    /// std::system_error when a folder cannot be created.
    void write(const std::vector<CarvedFile>& files, const ProgressCallback& progress, const CancelFlag& cancel,
               std::vector<CarvedFile>& written);

private:
    BlockReader& reader_;
    LogCallback log_;
    std::string destination_;
};

}  // namespace tessora
