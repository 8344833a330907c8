#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/block_reader.h"
#include "core/bytes.h"
#include "core/mp4_layout.h"
#include "core/records.h"

namespace tessora::Carvers {

/// What the ISO base media carver finds at an offset: the file, and for a video its box layout.
struct ISOMedia {
    CarvedFile file;
    /// Present for the video extensions (mov, mp4, m4v, 3gp) only.
    std::optional<MP4Layout> layout;
    /// Where the "mdat" box lies (relative to the file's start) when it is the last box of the walk,
    /// also when its size runs past the media's end.
    std::optional<std::int64_t> lastMdat;
};

/// An ISO base media file (ISO/IEC 14496-12: QuickTime, MP4, 3GP, M4A, HEIF, AVIF, CR3) starting with an
/// "ftyp" box at `offset`: named by its major brand and sized by walking its top-level box headers.
std::optional<ISOMedia> isoMedia(BlockReader& reader, std::int64_t offset);

/// isoMedia without the layout, in the shape of every carver.
std::optional<CarvedFile> carveISO(BlockReader& reader, std::int64_t offset);

/// Keeps `layout`, of the video at `offset`, in `layouts` in place of an earlier one; when the video
/// needs a detached index, adds the in-sector position where that index would start to `moovPhases`
/// unless it is there already.
void recordLayout(MP4Layouts& layouts, std::vector<int>& moovPhases, std::int64_t offset, const MP4Layout& layout);

/// Bytes the detached "moov" test looks at: the box's size and type, then its first child's size and type.
inline constexpr std::int64_t kMoovProbeBytes = 16;

/// True when `head` starts a "moov" box (ISO/IEC 14496-12) of plausible size whose first child is one a
/// movie box begins with; false for fewer than kMoovProbeBytes bytes.
bool looksLikeDetachedMoov(ByteSpan head);

}  // namespace tessora::Carvers
