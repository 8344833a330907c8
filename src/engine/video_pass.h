#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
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

/// Detached indexes tried for one video that needs one, nearest first.
inline constexpr std::size_t kMaxIndexCandidates = 24;
/// Detached indexes lying before the video's start tried after those, nearest first.
inline constexpr std::size_t kMaxIndexCandidatesBefore = 8;
/// Frames whose data ends further than this before the end of a video's data belong to another recording.
inline constexpr std::int64_t kMaxDataAfterFrames = 4 * MiB;
/// Boxes behind a detached index that belong to the recording, and how many and how large they may be.
inline constexpr int kMaxTrailingBoxes = 8;
inline constexpr std::int64_t kMaxTrailingBoxBytes = 64 * MiB;
/// Frames checked in a video whose index follows its data.
inline constexpr int kSpotChecks = 12;
/// How far the frames of a fragmented video may lie behind its start.
inline constexpr std::int64_t kMaxFragmentWindow = 4 * GiB;

/// What the video pass reads and calls: the media, the box layouts and detached indexes the content scan
/// recorded, the scan of the gaps between a video's fragments, and the log.
struct VideoPassContext {
    BlockReader& reader;
    const MP4Layouts& mp4Layouts;
    /// Grows while gaps are rescanned; none: no detached index is known.
    const std::vector<std::int64_t>* orphanMoovs = nullptr;
    RangeScan rescan = nullptr;
    LogCallback log = nullptr;
    /// Receives the offsets of videos that do not own every byte of their carved range: videos whose
    /// index is still missing, and videos some of whose frames hold other data (those bytes were
    /// rescanned). None: not kept.
    std::set<std::int64_t>* looseEnds = nullptr;
};

/// The video pass over `files`, in list order, files appended by gap rescans included. A video whose
/// index lies in the file gets the index's summary in front of its detail; with its index before its data
/// its frames are followed through the media and, when they lie in pieces, it gets those pieces as
/// extents and the gaps between them are rescanned; with its index after its data a few frames are
/// checked. A video without an index is paired with the first detached index its data fits and becomes
/// data and index in one. Where frames turn out to hold other data, those bytes are rescanned. Logs how
/// many videos were rebuilt. Raises RecoveryError::cancelled when
/// `cancel` is set.
void verifyVideos(const VideoPassContext& context, std::vector<CarvedFile>& files, const ProgressCallback& progress,
                  const CancelFlag& cancel);

}  // namespace tessora
