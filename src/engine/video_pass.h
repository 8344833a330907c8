#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "core/block_reader.h"
#include "core/cancel_flag.h"
#include "core/mp4_layout.h"
#include "core/records.h"
#include "core/units.h"
#include "engine/callbacks.h"

namespace tessora {

/// Sizes of a "moov" box the video pass reads whole: at least a box header and a child's, at most what it
/// holds in memory at once.
inline constexpr std::int64_t kMinMoovBytes = 16;
inline constexpr std::int64_t kMaxMoovBytes = 256 * MiB;

/// What the video pass reads: the media and the box layouts the content scan recorded.
struct VideoPassContext {
    BlockReader& reader;
    const MP4Layouts& mp4Layouts;
};

/// The video pass over `files`, in list order: each video with a layout in `context` whose index lies in
/// the file gets the index's summary in front of its detail. Raises RecoveryError::cancelled when
/// `cancel` is set before a file.
void verifyVideos(const VideoPassContext& context, std::vector<CarvedFile>& files, const ProgressCallback& progress,
                  const CancelFlag& cancel);

/// Puts the summary of the "moov" box that `layout` places in `file` in front of the file's detail;
/// leaves the file alone when the box's size is out of bounds or its bytes do not parse.
void addIndexSummary(BlockReader& reader, const MP4Layout& layout, CarvedFile& file);

}  // namespace tessora
