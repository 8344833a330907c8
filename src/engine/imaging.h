#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/block_reader.h"
#include "core/byte_ranges.h"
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
/// zeros and counted in reader.unreadableBytes(). The copy's map (mapPath) is written beside it, also
/// when the copy stops; an existing image (no larger than the media) with its map goes on from there: what the
/// map says was copied is neither read nor written again. Raises RecoveryError::failed when the file cannot be created
/// or written (or the media ends early), RecoveryError::cancelled when `cancel` is set; the partial image and its map
/// stay. After the first pass the pieces that failed are read again sector by sector, `retries` times at most (a pass
/// gives up after 64 sectors in a row fail again); the sectors that read then are written into the image and no longer
/// counted.
void copyMedia(BlockReader& reader, const std::string& destination, const ProgressCallback& progress,
               const CancelFlag& cancel, int retries = 1);

/// The map of a copy beside its image: the image's path followed by ".map".
std::string mapPath(const std::string& image);

/// The map of a copy of `reader` that got `copied` bytes far, in GNU ddrescue's mapfile format: "+" for
/// what was copied, "-" for what failed, "?" for what was stepped over or not reached.
std::string mapText(const BlockReader& reader, std::int64_t copied);

/// The same for a copy that goes on from an earlier one, which kept `kept`.
std::string mapText(const BlockReader& reader, std::int64_t copied, const ByteRanges& kept);

/// The ranges a map says were copied ("+"); none when there is no readable map at `map`.
std::optional<ByteRanges> copiedRanges(const std::string& map);

/// Marks on `reader` (over an image) the ranges its copy's map at `map` says were not copied ("-", "*",
/// "/", "?"): files touching them keep their remark. Whether a readable map was there.
bool applyMap(BlockReader& reader, const std::string& map);

/// The progress text after `done` of `size` bytes in `elapsedSeconds`: amounts, rate and the time
/// left at that rate ("100 MB of 1 GB · 10 MB/s · about 1 min 30 s").
std::string progressText(std::int64_t done, std::int64_t size, double elapsedSeconds);

}  // namespace Imaging
}  // namespace tessora
