#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/block_reader.h"
#include "core/records.h"
#include "support/fixture_tool.h"

namespace tessora::testing {

/// Cluster size of the cards the fixtures stand for: files and their pieces start on these boundaries.
inline constexpr std::int64_t kCardCluster = 32 * 1024;

using Bytes = std::vector<std::uint8_t>;

/// Files laid out cluster after cluster from the start of a media, as a card's allocator places them;
/// the slack behind each file and whatever is skipped read as zeros.
class ClusterImage {
public:
    /// Clusters of `cluster` bytes (a power of two, at least a sector).
    explicit ClusterImage(std::int64_t cluster = kCardCluster) : cluster_(cluster) {}
    /// Puts `bytes` at the next free cluster and returns their offset.
    std::int64_t add(std::span<const std::uint8_t> bytes);
    /// Leaves `bytes`, rounded up to whole clusters, empty.
    void skip(std::int64_t bytes);
    /// End of the last cluster taken.
    std::int64_t size() const { return next_; }
    std::int64_t cluster() const { return cluster_; }
    /// A reader over the image and `tail` zero bytes behind it.
    std::shared_ptr<BlockReader> reader(std::int64_t tail = kCardCluster) const;
    /// The image's bytes and `tail` zero bytes behind them.
    Bytes bytes(std::int64_t tail = kCardCluster) const;

private:
    std::int64_t roundUp(std::int64_t bytes) const { return (bytes + cluster_ - 1) / cluster_ * cluster_; }

    std::int64_t cluster_;
    std::int64_t next_ = 0;
    std::vector<std::pair<std::int64_t, Bytes>> pieces_;
};

/// `file` cut at the positions `cuts` (ascending), in file order.
std::vector<Bytes> cutAt(std::span<const std::uint8_t> file, const std::vector<std::int64_t>& cuts);

/// Positions of `pieces` − 1 cuts at multiples of kCardCluster spread evenly over a file of `size` bytes,
/// from `from` on.
std::vector<std::int64_t> clusterCuts(std::int64_t size, int pieces, std::int64_t from = 0);

/// The last whole clusters of `file`: what a file's middle leaves in clusters it filled to the end (for a
/// photo, its entropy-coded data), without the slack of its last cluster.
Bytes wholeClustersOf(std::span<const std::uint8_t> file, std::int64_t cluster);

/// A file stored in pieces with other files in the gaps between them.
struct ScatteredFile {
    std::vector<Extent> pieces;        ///< where the file's pieces lie, in file order
    std::vector<std::int64_t> others;  ///< where the files in the gaps lie
};

/// Adds `file` to `image` cut at `cuts`, with the files of `gaps[i]` between piece i and piece i + 1.
ScatteredFile scatter(ClusterImage& image, std::span<const std::uint8_t> file, const std::vector<std::int64_t>& cuts,
                      const std::vector<std::vector<Bytes>>& gaps);

/// Where the first top-level box of `type` lies in an ISO base media file: its offset and size.
std::optional<std::pair<std::int64_t, std::int64_t>> findBox(std::span<const std::uint8_t> file, std::string_view type);

/// Recordings with sound as cameras and phones write them, at real sizes.
enum class Recording {
    h264AAC,  ///< 1280×720 at 30 frames a second, 6 s, H.264 with B-frames, AAC stereo at 128 kbit/s (MP4)
    hevcAAC,  ///< 1920×1080 10-bit HEVC ("hvc1"), 4 s, AAC stereo (MP4)
    h264PCM,  ///< 1280×720, 5 s, H.264, 16-bit PCM stereo at 48 kHz and a timecode track (MOV)
    /// h264AAC as movie fragments of a second each after an index without samples (action cameras,
    /// screen recorders: ffmpeg's frag_keyframe, empty_moov and default_base_moof); a fragment index last.
    fragmented,
    /// The same with the first second's samples in the index and the fragments placing their data by
    /// file offsets (frag_keyframe alone).
    fragmentedAfterIndex,
    /// A voice memo: a minute of mono AAC at 64 kbit/s (M4A).
    memo,
    /// A minute and a half of 320×180 H.264 and AAC: an index of some 80 KB, across many clusters.
    longClip,
    /// 640×480 Motion JPEG with 16-bit PCM, 4 s, its index last (MOV, as compact cameras write it).
    mjpegPCM,
};

/// The video encodings cameras write.
enum class VideoCodec { h264, hevc, mjpeg };

/// Camera-like recordings made by ffmpeg and photos made by ImageMagick, for the video pass.
class VideoFixtureMaker {
public:
    /// The first tool that is missing; none when all are installed.
    std::optional<std::string> missingTool() const;
    /// Two seconds of a 320×240 test pattern at 25 frames a second, its index ("moov") before or after
    /// its data; Motion JPEG in a MOV, the others in an MP4. A failing tool fails the test.
    Bytes video(VideoCodec codec, bool indexFirst, const std::string& name);
    /// What the index of such a video says of it.
    static std::string summary(VideoCodec codec);
    /// A second of a 160×120 pattern in H.264, its index after its data: a small video of its own.
    Bytes clip(const std::string& name);
    /// What the index of that clip says of it.
    static std::string clipSummary();
    /// A JPEG photo of 200×150 whose content follows `seed`.
    Bytes photo(int seed, const std::string& name);
    /// `kind` made by ffmpeg, its index before its data (`indexFirst`) or after it; fragmented ones have
    /// their index first.
    Bytes recording(Recording kind, bool indexFirst);
    /// What the index of such a recording says of it.
    static std::string summary(Recording kind);
    /// The file name extension of such a recording.
    static std::string extension(Recording kind);

private:
    FixtureTool ffmpeg_{"/usr/bin/ffmpeg -nostdin -y -loglevel error", "fragmented-video"};
    FixtureTool convert_{"/usr/bin/convert", "fragmented-video"};
};

}  // namespace tessora::testing
