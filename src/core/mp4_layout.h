#pragma once

#include <cstdint>
#include <map>
#include <optional>

namespace tessora {

/// Where the top-level boxes of a video file lie, positions relative to the file's start: what the
/// video pass needs to find the movie index ("moov") and the media data ("mdat") again.
struct MP4Layout {
    /// The first "moov" box; none when the walk met none.
    std::optional<std::int64_t> moovOffset;
    /// Size of that "moov" box; 0 when there is none.
    std::int64_t moovSize = 0;
    /// The first "mdat" box; none when the walk met none.
    std::optional<std::int64_t> mdatOffset;
    /// Where the walk of contiguous boxes ended (for an open-ended file: its "mdat" box of size 0).
    std::int64_t contiguousEnd = 0;
    /// Media data without an index (and no "meta" box), neither truncated nor open-ended: the index
    /// was written elsewhere or never.
    bool needsMoov = false;

    bool operator==(const MP4Layout&) const = default;
};

/// The layouts of the videos of one scan, by the absolute offset of each video.
using MP4Layouts = std::map<std::int64_t, MP4Layout>;

}  // namespace tessora
