#pragma once

#include <span>
#include <string>
#include <vector>

#include "core/block_reader.h"
#include "core/cancel_flag.h"
#include "core/records.h"
#include "engine/callbacks.h"

namespace tessora {

/// Sees the bytes of every file the writer writes, in file order, as they go to the disk: what a
/// digest above the engine needs without reading the file back. The writer calls, per file it creates,
/// fileBegins, then fileBytes for each stretch in order, then fileWritten once the file is complete;
/// a file that is not completed (the run stops under it) gets no fileWritten, and the next fileBegins
/// starts over. Files that cannot be created are never begun.
class WriteObserver {
public:
    virtual ~WriteObserver() = default;
    /// The file described by `file` was created; its bytes follow.
    virtual void fileBegins(const CarvedFile& file) = 0;
    /// The next bytes of the file begun last; the span is valid for the call only.
    virtual void fileBytes(std::span<const std::uint8_t> bytes) = 0;
    /// The file begun last is complete on disk and is listed as `written` in the written list.
    virtual void fileWritten(const CarvedFile& written) = 0;
};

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
    /// std::system_error when a folder cannot be created. `observer`, when given, sees every file's bytes.
    void write(const std::vector<CarvedFile>& files, const ProgressCallback& progress, const CancelFlag& cancel,
               std::vector<CarvedFile>& written, WriteObserver* observer = nullptr);

private:
    BlockReader& reader_;
    LogCallback log_;
    std::string destination_;
};

}  // namespace tessora
