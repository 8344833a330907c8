#pragma once

#include <cstdint>
#include <string>

#include "core/block_reader.h"
#include "core/cancel_flag.h"
#include "engine/callbacks.h"

namespace tessora {

/// Copying a whole media into a plain image file (raw dd layout: byte n of the file is byte n of the
/// media), so that the scan, previews and recovery can work from the copy instead of the device.
namespace Imaging {

/// Bytes copied per step, through one reused buffer.
inline constexpr std::int64_t kChunkSize = 1024 * 1024;
/// Least time between two progress calls during the copy, in seconds.
inline constexpr double kReportInterval = 0.2;

/// Copies bytes 0 to reader.size() into a new file at `destination` (created exclusively, mode 0644;
/// an existing file is refused and left untouched). Areas the media cannot deliver are written as
/// zeros and counted in reader.unreadableBytes(). Raises RecoveryError::failed when the file cannot be
/// created or written, RecoveryError::cancelled when `cancel` is set; the partial image then stays.
void copyMedia(BlockReader& reader, const std::string& destination, const ProgressCallback& progress,
               const CancelFlag& cancel);

/// The progress text after `done` of `size` bytes in `elapsedSeconds`: amounts, rate and the time
/// left at that rate ("100 MB of 1 GB · 10 MB/s · about 1 min 30 s").
std::string progressText(std::int64_t done, std::int64_t size, double elapsedSeconds);

}  // namespace Imaging
}  // namespace tessora
