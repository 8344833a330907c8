/*
 * Lays files out in pieces on a made-up medium and makes the videos and photos that fill it.
 * ClusterImage hands out space front to back through next_ and keeps each piece with its offset;
 * scatter() cuts a file with cutAt(), adds the pieces with other files between them and reports
 * where everything went. clusterCuts() works out cuts that fit this. VideoFixtureMaker runs ffmpeg
 * and convert, and its summaries repeat by hand the sizes, codecs and durations in the command
 * lines, so the two must change together.
 */
#include "support/fragmented_video.h"

#include <algorithm>

#include "core/bytes.h"
#include "support/memory_media.h"

namespace tessora::testing {
namespace {}  // namespace

// Returns the offset where the piece starts. Even an empty piece moves next_ on by cluster_, so
// two pieces never share a start.
std::int64_t ClusterImage::add(std::span<const std::uint8_t> bytes) {
    const std::int64_t at = next_;
    pieces_.emplace_back(at, Bytes(bytes.begin(), bytes.end()));
    next_ += std::max<std::int64_t>(roundUp(static_cast<std::int64_t>(bytes.size())), cluster_);
    return at;
}

// Leaves a hole: no piece is recorded for it, so bytes() shows zeros there.
void ClusterImage::skip(std::int64_t bytes) { next_ += roundUp(bytes); }

std::shared_ptr<BlockReader> ClusterImage::reader(std::int64_t tail) const {
    return sparseReaderOver(next_ + tail, pieces_);
}

// Starts from zeros, so holes, the unused ends of clusters and the `tail` bytes after the last
// piece stay zero. The length is the same as that of reader() for the same tail.
Bytes ClusterImage::bytes(std::int64_t tail) const {
    Bytes media(static_cast<std::size_t>(next_ + tail), 0);
    for (const auto& [at, bytes] : pieces_) place(media, at, bytes);
    return media;
}

// Gives one piece more than there are cuts; without cuts, the whole file. The cuts must ascend and
// lie within the file. For 100000 bytes, cuts at 32768 and 65536 give pieces of 32768, 32768 and
// 34464 bytes.
std::vector<Bytes> cutAt(std::span<const std::uint8_t> file, const std::vector<std::int64_t>& cuts) {
    std::vector<Bytes> pieces;
    std::int64_t from = 0;
    for (std::int64_t to : cuts) {
        pieces.emplace_back(file.begin() + from, file.begin() + to);
        from = to;
    }
    pieces.emplace_back(file.begin() + from, file.end());
    return pieces;
}

// Gives at most pieces - 1 cuts, spread evenly over the part of the file after `from`. For ten
// clusters, four pieces and from 0 they lie after clusters 2, 5 and 7.
std::vector<std::int64_t> clusterCuts(std::int64_t size, int pieces, std::int64_t from) {
    std::vector<std::int64_t> cuts;
    const std::int64_t clusters = (size - from) / kCardCluster;
    for (int i = 1; i < pieces; ++i) {
        // Rounds `from` up to a cluster boundary, so that each cut falls on one.
        const std::int64_t first = (from + kCardCluster - 1) / kCardCluster * kCardCluster;
        // The division by `pieces` comes before the multiplication by the cluster size; the other
        // way round, cuts could land inside a cluster.
        const std::int64_t cut = first + clusters * i / pieces * kCardCluster;
        // A short file gives repeated or zero cuts, which cutAt() would turn into empty pieces.
        // Two clusters in four pieces give 0, 1 and 1, of which a single 1 is kept.
        if (cut > 0 && cut < size && (cuts.empty() || cut > cuts.back())) cuts.push_back(cut);
    }
    return cuts;
}

// Keeps the end of the file and drops the odd bytes at its start: of 10000 bytes with 4096-byte
// clusters, the last 8192 remain. A file shorter than one cluster gives nothing, and an exact
// multiple stays whole.
Bytes wholeClustersOf(std::span<const std::uint8_t> file, std::int64_t cluster) {
    const auto whole = static_cast<std::size_t>(static_cast<std::int64_t>(file.size()) / cluster * cluster);
    return Bytes(file.end() - static_cast<std::ptrdiff_t>(whole), file.end());
}

// The gaps are used in turn and start again when they run out: with four pieces and two gaps, gaps
// 0, 1 and 0 follow the first three pieces. `gaps` must not be empty when there is more than one
// piece, as its size is the divisor. Nothing is added after the last piece. The recorded sizes are
// the true piece lengths, without the padding to a cluster.
ScatteredFile scatter(ClusterImage& image, std::span<const std::uint8_t> file, const std::vector<std::int64_t>& cuts,
                      const std::vector<std::vector<Bytes>>& gaps) {
    ScatteredFile scattered;
    const std::vector<Bytes> pieces = cutAt(file, cuts);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        scattered.pieces.push_back({image.add(pieces[i]), static_cast<std::int64_t>(pieces[i].size())});
        if (i + 1 == pieces.size()) break;
        for (const Bytes& other : gaps[i % gaps.size()]) scattered.others.push_back(image.add(other));
    }
    return scattered;
}

// Steps from box to box at the top level only, since each step jumps over the whole content. The
// result is the box's offset and its size, header included.
std::optional<std::pair<std::int64_t, std::int64_t>> findBox(std::span<const std::uint8_t> file,
                                                             std::string_view type) {
    std::uint64_t pos = 0;
    // Sixteen bytes must remain so that the 64-bit size at pos + 8 can be read.
    while (pos + 16 <= file.size()) {
        std::uint64_t size = readBE32(file, pos);
        // A 32-bit size of 1 means that the real size follows the type as 64 bits.
        if (size == 1) size = readBE64(file, pos + 8);
        // A size below 8 could not cover the header, and 0 would keep the loop in place. Comparing
        // with the bytes left avoids an overflow of pos + size.
        if (size < 8 || size > file.size() - pos) return std::nullopt;
        if (asciiTag(file, pos + 4) == type) return std::pair{std::int64_t(pos), std::int64_t(size)};
        pos += size;
    }
    return std::nullopt;
}

std::optional<std::string> VideoFixtureMaker::missingTool() const {
    if (!ffmpeg_.installed()) return "ffmpeg";
    if (!convert_.installed()) return "ImageMagick (convert)";
    return std::nullopt;
}

Bytes VideoFixtureMaker::video(VideoCodec codec, bool indexFirst, const std::string& name) {
    std::string arguments = "-f lavfi -i testsrc2=size=320x240:rate=25:duration=2";
    switch (codec) {
        case VideoCodec::h264: arguments += " -c:v libx264 -preset ultrafast -pix_fmt yuv420p"; break;
        // Fine quantisation: enough data for four pieces of 32 KiB.
        case VideoCodec::hevc:
            arguments += " -c:v libx265 -x265-params log-level=none -crf 14 -tag:v hvc1 -pix_fmt yuv420p";
            break;
        case VideoCodec::mjpeg: arguments += " -c:v mjpeg -q:v 5"; break;
    }
    // faststart makes ffmpeg move the index (moov) in front of the media data; without it the
    // index comes last.
    if (indexFirst) arguments += " -movflags +faststart";
    return ffmpeg_.make(arguments, name);
}

std::string VideoFixtureMaker::summary(VideoCodec codec) {
    const char* name = codec == VideoCodec::h264 ? "H.264" : codec == VideoCodec::hevc ? "HEVC" : "MJPEG";
    return std::string("320\u00D7240 \u00B7 ") + name + " \u00B7 2 s";
}

Bytes VideoFixtureMaker::clip(const std::string& name) {
    return ffmpeg_.make("-f lavfi -i testsrc=size=160x120:rate=25:duration=1 -c:v libx264 -pix_fmt yuv420p", name);
}

std::string VideoFixtureMaker::clipSummary() { return "160\u00D7120 \u00B7 H.264 \u00B7 1 s"; }

// Apart from the fragmented kinds, the file name carries the index position, such as
// h264-aac-last.mp4, so both variants can exist in the tool's folder. ffmpeg picks the container
// from the extension.
Bytes VideoFixtureMaker::recording(Recording kind, bool indexFirst) {
    std::string arguments;
    std::string name;
    switch (kind) {
        case Recording::h264AAC:
            arguments =
                "-f lavfi -i testsrc2=size=1280x720:rate=30:duration=6 -f lavfi -i "
                "sine=frequency=440:duration=6:sample_rate=48000 -ac 2 -c:v libx264 -preset veryfast "
                "-pix_fmt yuv420p -c:a aac -b:a 128k";
            name = "h264-aac";
            break;
        case Recording::hevcAAC:
            arguments =
                "-f lavfi -i testsrc2=size=1920x1080:rate=30:duration=4 -f lavfi -i "
                "sine=frequency=300:duration=4:sample_rate=48000 -ac 2 -c:v libx265 -preset ultrafast "
                "-x265-params log-level=none -tag:v hvc1 -pix_fmt yuv420p10le -c:a aac -b:a 128k";
            name = "hevc-aac";
            break;
        case Recording::h264PCM:
            arguments =
                "-f lavfi -i testsrc2=size=1280x720:rate=30:duration=5 -f lavfi -i "
                "sine=frequency=440:duration=5:sample_rate=48000 -ac 2 -c:v libx264 -preset veryfast "
                "-pix_fmt yuv420p -c:a pcm_s16le -timecode 01:00:00:00";
            name = "h264-pcm";
            break;
        case Recording::longClip:
            arguments =
                "-f lavfi -i testsrc2=size=320x180:rate=30:duration=90 -f lavfi -i "
                "sine=frequency=440:duration=90:sample_rate=48000 -ac 2 -c:v libx264 -preset ultrafast "
                "-pix_fmt yuv420p -c:a aac -b:a 96k";
            name = "long";
            break;
        case Recording::mjpegPCM:
            arguments =
                "-f lavfi -i testsrc2=size=640x480:rate=30:duration=4 -f lavfi -i "
                "sine=frequency=440:duration=4:sample_rate=48000 -ac 2 -c:v mjpeg -q:v 5 -c:a pcm_s16le";
            name = "mjpeg-pcm";
            break;
        case Recording::memo:
            arguments =
                "-f lavfi -i sine=frequency=440:duration=60:sample_rate=44100 -f lavfi -i "
                "anoisesrc=d=60:c=pink:a=0.1 -filter_complex amix=inputs=2 -ac 1 -c:a aac -b:a 64k";
            name = "memo";
            break;
        // Both kinds return from here, so indexFirst has no effect on them. With -g 30 at 30
        // frames a second a keyframe comes at least once a second, and each starts a new fragment.
        case Recording::fragmented:
        case Recording::fragmentedAfterIndex:
            arguments =
                "-f lavfi -i testsrc2=size=1280x720:rate=30:duration=6 -f lavfi -i "
                "sine=frequency=440:duration=6:sample_rate=48000 -ac 2 -c:v libx264 -preset veryfast -g 30 "
                "-pix_fmt yuv420p -c:a aac -b:a 128k -movflags ";
            // empty_moov writes an index without samples, so all samples lie in fragments. With
            // frag_keyframe alone, the file starts with an ordinary index and media data for the
            // first stretch, and fragments follow.
            arguments += kind == Recording::fragmented ? "frag_keyframe+empty_moov+default_base_moof" : "frag_keyframe";
            return ffmpeg_.make(arguments, kind == Recording::fragmented ? "fragmented.mp4" : "fragmented-after.mp4");
    }
    if (indexFirst) arguments += " -movflags +faststart";
    return ffmpeg_.make(arguments, name + (indexFirst ? "-first." : "-last.") + extension(kind));
}

std::string VideoFixtureMaker::summary(Recording kind) {
    switch (kind) {
        case Recording::h264AAC: return "1280\u00D7720 \u00B7 H.264 \u00B7 6 s";
        case Recording::hevcAAC: return "1920\u00D71080 \u00B7 HEVC \u00B7 4 s";
        case Recording::h264PCM: return "1280\u00D7720 \u00B7 H.264 \u00B7 5 s";
        case Recording::fragmented:
        case Recording::fragmentedAfterIndex: return "1280\u00D7720 \u00B7 H.264 \u00B7 6 s";
        // The memo has no picture, so its summary is the duration alone.
        case Recording::memo: return "1 min 0 s";
        case Recording::mjpegPCM: return "640\u00D7480 \u00B7 MJPEG \u00B7 4 s";
        case Recording::longClip: return "320\u00D7180 \u00B7 H.264 \u00B7 1 min 30 s";
    }
    return "";
}

std::string VideoFixtureMaker::extension(Recording kind) {
    if (kind == Recording::h264PCM || kind == Recording::mjpegPCM) return "mov";
    return kind == Recording::memo ? "m4a" : "mp4";
}

// The seed fixes the random plasma picture, so different seeds give photos that can be told apart.
Bytes VideoFixtureMaker::photo(int seed, const std::string& name) {
    return convert_.make("-seed " + std::to_string(seed) + " -size 200x150 plasma:fractal -quality 85", name);
}

}  // namespace tessora::testing
