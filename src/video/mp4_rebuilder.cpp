#include "video/mp4_rebuilder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <span>
#include <utility>

#include "core/errors.h"
#include "core/units.h"

namespace tessora {
namespace {

using Codec = MP4Sample::Codec;

// The lost file system placed the file's pieces on sector boundaries, so continuations are looked
// for in sector steps.
constexpr std::int64_t kSearchStep = kSectorSize;
// Bytes read at every candidate position: the longest NAL length (4) and an HEVC header (2) fit.
constexpr std::int64_t kProbeBytes = 8;
// Bytes read at once when only the units' headers of the frames are walked.
constexpr std::int64_t kHeaderPieceBytes = 4096;
constexpr std::int64_t kProbesPerCancelCheck = 65'536;
// A damaged sample of tiny NAL units cannot make the walk run for long.
constexpr int kMaxNALsPerSample = 20'000;
// A Motion-JPEG frame start is common enough in foreign data that a shift is only believed when one
// of the next frames also starts there.
constexpr std::size_t kJPEGLookAhead = 3;
// The largest alignment a boundary is given (2^40 - 1: no file system has clusters of a terabyte).
constexpr std::int64_t kMaxAlignment = (std::int64_t{1} << 40) - 1;
// Media pieces: the delta search and the pattern scan read 1 MiB at a time, a sample walk less. A search
// begins with 64 KiB and doubles them, so that one that ends soon reads little.
constexpr std::int64_t kProbePieceBytes = 1 * MiB;
constexpr std::int64_t kFirstProbePieceBytes = 64 * KiB;
constexpr std::int64_t kPatternPieceBytes = 1 * MiB;
constexpr std::int64_t kSamplePieceBytes = 16 * KiB;
// Compressed sound frames read before their first bytes make a pattern: a stream whose frames start with
// many values shows them, and a short first piece still teaches something.
constexpr std::size_t kMinLearntSoundFrames = 16;
// How near a segment boundary a lone compressed sound frame that starts otherwise counts as damage.
constexpr std::int64_t kLoneFrameReach = 2 * KiB;
// The smallest clusters of the cards that record video: more than one of their boundaries left to choose
// from makes a cut uncertain.
constexpr std::int64_t kSmallestCluster = 4 * KiB;
// Of the frames that tell a new shift for sound, at most one in this many may start otherwise (alone).
constexpr std::size_t kMaxLoneMisfitShare = 8;
// Bytes of a compressed sound frame's start that are read: the learnt first byte, and enough after it to
// tell a header from one value written throughout.
constexpr std::int64_t kSoundHeadBytes = 4;
// Frames of a layout that the learnt first bytes must cover when they are learnt from all of them.
constexpr std::int64_t kLearntCoveragePercent = 95;
// Distinct first bytes a stream's frames may have to make a pattern (AAC: its channel element's id and
// tag with one flag bit; AC-3: the first byte of its sync word).
constexpr std::size_t kMaxSoundStarts = 4;
// A new shift for the sound after the last video frame is believed when its frames start as sound there
// against odds of 2^-30 for foreign bytes (a frame's first byte matches them as often as the learnt
// classes are among the 128): five frames for one or two learnt classes, six for four. At most this many
// are read.
constexpr double kTailOddsBits = 30;
constexpr std::size_t kTailFramesChecked = 16;
// Stuffed FF bytes that make 1 KiB read as a photo's entropy-coded data: a photo has about four there,
// compressed video data of that length holds four FF bytes all followed so about once in three million.
constexpr int kMinStuffedBytes = 4;
// Uncompressed sound: the most bytes of one instant read, and the mean step between one place's bytes an
// instant apart (of at most 128) below which a sector reads as sound.
constexpr int kMaxInstantBytes = 64;
constexpr std::int64_t kMaxPCMByteStep = 24;
// How far from each boundary of a rebuilt file its uncompressed sound is checked.
constexpr std::int64_t kPCMCheckReach = 256 * KiB;
// The longest stretch read to place a boundary by the photo sectors in it, under each of two deltas.
constexpr std::int64_t kMaxPhotoScanBytes = 4 * MiB;
// Sectors of uncompressed sound after the last video frame read to believe a new shift, and the fewest
// that tell it: sound read from foreign data four sectors long is another recording's.
constexpr std::size_t kTailSectorsChecked = 8;
constexpr std::size_t kMinTailSectors = 4;
// Pieces the sound after the last video frame is followed through.
constexpr int kMaxTailPieces = 64;
// Positions and shifts beyond this are treated as lying outside any media, so that no sum overflows.
constexpr std::int64_t kMaxPosition = std::int64_t{1} << 61;

constexpr std::uint8_t kJPEGStart[] = {0xFF, 0xD8, 0xFF};
// JPEG markers (ITU-T T.81, table B.1) met while walking a frame's header to its entropy-coded data.
constexpr std::uint8_t kMarkerPrefix = 0xFF;
constexpr std::uint8_t kStartOfImage = 0xD8;
constexpr std::uint8_t kEndOfImage = 0xD9;
constexpr std::uint8_t kStartOfScan = 0xDA;
constexpr std::uint8_t kFirstRestart = 0xD0;
constexpr std::uint8_t kLastRestart = 0xD7;
constexpr std::uint8_t kTemporary = 0x01;
// Marker segments before the first scan; a camera's frame has about ten.
constexpr int kMaxJPEGHeaderSegments = 256;
// Pictures in one Motion-JPEG frame: two for interlaced video.
constexpr int kMaxJPEGFields = 64;

/// Bytes of the media read ahead in pieces, so that walks and probes that move forward by small
/// steps cost one read per piece.
class MediaPiece {
public:
    /// Pieces of `pieceBytes`, none reaching further than media offset `limit` beyond the bytes asked for;
    /// from `firstPieceBytes` on, doubling with every piece, when that is less.
    MediaPiece(MP4Rebuilder& rebuilder, BlockReader& reader, std::int64_t pieceBytes, std::int64_t limit = kMaxPosition,
               std::int64_t firstPieceBytes = 0)
        : rebuilder_(rebuilder),
          reader_(reader),
          pieceBytes_(firstPieceBytes > 0 ? std::min(firstPieceBytes, pieceBytes) : pieceBytes),
          maxPieceBytes_(pieceBytes),
          limit_(limit) {}

    /// The `count` bytes at media offset `offset`; empty when any of them lies outside the media.
    std::span<const std::uint8_t> at(std::int64_t offset, std::int64_t count) {
        if (offset < 0 || count < 0 || offset > kMaxPosition || offset + count > reader_.size()) return {};
        const auto held = static_cast<std::int64_t>(bytes_.size());
        if (offset < start_ || offset + count > start_ + held) {
            bytes_ = rebuilder_.readMedia(offset, std::max(count, std::min(pieceBytes_, limit_ - offset)));
            start_ = offset;
            pieceBytes_ = std::min(2 * pieceBytes_, maxPieceBytes_);
            if (static_cast<std::int64_t>(bytes_.size()) < count) return {};
        }
        return std::span<const std::uint8_t>(bytes_).subspan(static_cast<std::size_t>(offset - start_),
                                                             static_cast<std::size_t>(count));
    }

private:
    MP4Rebuilder& rebuilder_;
    BlockReader& reader_;
    std::int64_t pieceBytes_;
    std::int64_t maxPieceBytes_;
    std::int64_t limit_;
    std::int64_t start_ = 0;
    std::vector<std::uint8_t> bytes_;
};

/// Big-endian unsigned value of the first `size` bytes.
std::int64_t bigEndian(std::span<const std::uint8_t> bytes, int size) {
    std::int64_t value = 0;
    for (int i = 0; i < size; ++i) value = (value << 8) | bytes[static_cast<std::size_t>(i)];
    return value;
}

/// Bytes of the NAL unit header: one for H.264 (ISO/IEC 14496-10), two for HEVC (ITU-T H.265).
int headerBytes(Codec codec) { return codec == Codec::hevc ? 2 : 1; }

bool hasNALFraming(const MP4Sample& sample) {
    return sample.codec != Codec::jpeg && sample.lengthSize >= 1 && sample.lengthSize <= 4;
}

/// Whether a NAL unit header is plausible: the forbidden zero bit clear, for H.264 a type that carries
/// video data or parameters, and for HEVC a temporal id (stored plus one) that is not zero. Every HEVC
/// type is taken: Dolby Vision streams carry their metadata and enhancement layer in the unspecified
/// types 62 and 63 in every sample.
bool headerPlausible(Codec codec, std::span<const std::uint8_t> header) {
    if ((header[0] & 0x80) != 0) return false;
    if (codec == Codec::avc) {
        const int type = header[0] & 0x1F;
        return type >= 1 && type <= 23;
    }
    return (header[1] & 0x07) != 0;
}

std::int64_t floorDivide(std::int64_t value, std::int64_t divisor) {
    const std::int64_t quotient = value / divisor;
    return (value % divisor != 0 && value < 0) ? quotient - 1 : quotient;
}

/// Whether (low, high] contains a multiple of `unit`.
bool holdsMultiple(std::int64_t low, std::int64_t high, std::int64_t unit) {
    return floorDivide(high, unit) * unit > low;
}

/// The most aligned position in (low, high]: the smallest multiple of the largest power-of-two
/// multiple of 512 (starting from `base` when the range holds one of its multiples) found there.
std::optional<std::int64_t> alignedBoundary(std::int64_t low, std::int64_t high, std::int64_t base) {
    if (!holdsMultiple(low, high, kSectorSize)) return std::nullopt;
    std::int64_t unit = holdsMultiple(low, high, base) ? base : kSectorSize;
    while (unit <= kMaxAlignment && holdsMultiple(low, high, 2 * unit)) unit *= 2;
    return (floorDivide(low, unit) + 1) * unit;
}

/// What of a compressed sound frame's first byte is the stream's structure: its top seven bits (an AAC
/// frame's element id and instance tag; the lowest bit begins the element's own data).
std::size_t soundClass(std::uint8_t first) { return first & 0xFE; }

/// The delta of the last of `segments` that starts at or before logical position p.
std::int64_t deltaAt(const std::vector<MP4Rebuilder::Segment>& segments, std::int64_t p) {
    auto segment = std::upper_bound(segments.begin(), segments.end(), p,
                                    [](std::int64_t at, const MP4Rebuilder::Segment& s) { return at < s.fileOffset; });
    return segment == segments.begin() ? segments.front().delta : std::prev(segment)->delta;
}

/// Whether `bytes` read as the entropy-coded data of a JPEG picture: every FF is stuffed with 00 or
/// followed by a restart marker (or another FF), at least kMinStuffedBytes times. Compressed video and
/// sound data hold FF followed by any byte.
bool looksLikeJPEGData(std::span<const std::uint8_t> bytes) {
    int stuffed = 0;
    for (std::size_t i = 0; i + 1 < bytes.size(); ++i) {
        if (bytes[i] != 0xFF) continue;
        const std::uint8_t next = bytes[i + 1];
        if (next == 0x00 || (next >= 0xD0 && next <= 0xD7))
            ++stuffed;
        else if (next != 0xFF)
            return false;
    }
    return stuffed >= kMinStuffedBytes;
}

/// Whether `bytes` read as uncompressed sound of `instant`-byte instants: the bytes of at least one place
/// in the instant (a sample's most significant byte) change slowly from one instant to the next, where
/// foreign data's bytes differ by 64 of 256 on average.
bool looksLikePCM(std::span<const std::uint8_t> bytes, int instant) {
    if (instant < 1 || instant > kMaxInstantBytes || bytes.size() <= static_cast<std::size_t>(instant)) return true;
    std::array<std::int64_t, kMaxInstantBytes> steps{};
    std::array<std::int64_t, kMaxInstantBytes> counts{};
    const auto width = static_cast<std::size_t>(instant);
    for (std::size_t i = 0; i + width < bytes.size(); ++i) {
        const int d = std::abs(int{bytes[i]} - int{bytes[i + width]});
        steps[i % width] += std::min(d, 256 - d);
        ++counts[i % width];
    }
    for (std::size_t j = 0; j < width; ++j)
        if (counts[j] > 0 && steps[j] < kMaxPCMByteStep * counts[j]) return true;
    return false;
}

/// What a sector of uncompressed sound holds: sound, one value throughout, or bytes that are not sound.
enum class PCMRead { sound, constant, noise };

/// How `bytes` of uncompressed sound of `instant`-byte instants read.
PCMRead classifyPCM(std::span<const std::uint8_t> bytes, int instant) {
    if (std::all_of(bytes.begin(), bytes.end(), [&](std::uint8_t b) { return b == bytes.front(); }))
        return PCMRead::constant;
    return looksLikePCM(bytes, instant) ? PCMRead::sound : PCMRead::noise;
}

/// The first and last position of two zero bytes followed by a byte of at most 2.
struct PatternMatches {
    std::optional<std::int64_t> first;
    std::optional<std::int64_t> last;
};

}  // namespace

MP4Rebuilder::MP4Rebuilder(BlockReader& reader, std::int64_t start, std::vector<MP4Sample> samples,
                           const CancelFlag& cancel, std::vector<MP4Sample> sound)
    : reader_(reader), start_(start), samples_(std::move(samples)), cancel_(cancel), sound_(std::move(sound)) {}

std::vector<std::uint8_t> MP4Rebuilder::readMedia(std::int64_t offset, std::int64_t count) {
    if (count > readLimit_ - bytesRead_) {
        readLimitReached_ = true;
        return {};
    }
    std::vector<std::uint8_t> bytes = reader_.read(offset, count);
    bytesRead_ += static_cast<std::int64_t>(bytes.size());
    return bytes;
}

bool MP4Rebuilder::learnSound(std::int64_t limit) {
    if (soundStarts_.any()) return true;
    if (limit <= learntUpTo_) return false;
    learntUpTo_ = limit;
    MediaPiece media(*this, reader_, kHeaderPieceBytes);
    std::bitset<256> seen;
    std::size_t frames = 0;
    for (const MP4Sample& frame : sound_) {
        if (frame.offset >= limit) break;
        if (frame.codec != Codec::sound || frame.offset < 0 || frame.offset + frame.size > limit) continue;
        const auto first = start_ <= kMaxPosition ? media.at(start_ + frame.offset, 1)
                                                  : std::span<const std::uint8_t>();
        if (first.empty()) break;
        seen.set(soundClass(first[0]));
        ++frames;
        if (seen.count() > kMaxSoundStarts) return false;
    }
    if (frames >= kMinLearntSoundFrames) soundStarts_ = seen;
    return soundStarts_.any();
}

bool MP4Rebuilder::learnSound(const std::vector<Segment>& segments) {
    if (soundStarts_.none()) soundStarts_ = commonStarts(segments);
    return soundStarts_.any();
}

std::bitset<256> MP4Rebuilder::commonStarts(const std::vector<Segment>& segments) {
    if (segments.empty()) return {};
    MediaPiece media(*this, reader_, kHeaderPieceBytes);
    std::array<std::int64_t, 256> counts{};
    std::int64_t frames = 0;
    for (const MP4Sample& frame : sound_) {
        if (frame.codec != Codec::sound || frame.offset < 0 || frame.offset > kMaxPosition) continue;
        const std::int64_t delta = deltaAt(segments, frame.offset);
        if (delta < -kMaxPosition || delta > kMaxPosition || start_ > kMaxPosition) continue;
        const auto first = media.at(start_ + frame.offset + delta, 1);
        if (first.empty()) continue;
        ++counts[soundClass(first[0])];
        ++frames;
    }
    if (frames < static_cast<std::int64_t>(kMinLearntSoundFrames)) return {};
    std::array<int, 256> order{};
    for (int b = 0; b < 256; ++b) order[static_cast<std::size_t>(b)] = b;
    std::sort(order.begin(), order.end(),
              [&](int a, int b) { return counts[std::size_t(a)] > counts[std::size_t(b)]; });
    // Values met once are foreign bytes, except those of the stream's first and last frames (an encoder's
    // first frame often begins with a fill element, its last one is short).
    std::bitset<256> ends;
    const auto endValue = [&](const MP4Sample& frame) {
        if (frame.codec != Codec::sound || frame.offset < 0 || frame.offset > kMaxPosition) return false;
        const auto first = media.at(start_ + frame.offset + deltaAt(segments, frame.offset), 1);
        if (!first.empty()) ends.set(soundClass(first[0]));
        return true;
    };
    for (auto it = sound_.begin(); it != sound_.end() && !endValue(*it); ++it) {
    }
    for (auto it = sound_.rbegin(); it != sound_.rend() && !endValue(*it); ++it) {
    }
    std::bitset<256> seen;
    std::int64_t covered = 0;
    for (std::size_t k = 0; k < 256 && seen.count() < kMaxSoundStarts; ++k) {
        const auto value = static_cast<std::uint8_t>(order[k]);
        if (counts[value] == 0) break;
        if (counts[value] < 2 && !ends.test(value)) continue;
        seen.set(value);
        covered += counts[value];
    }
    return covered * 100 >= frames * kLearntCoveragePercent ? seen : std::bitset<256>();
}

bool MP4Rebuilder::soundFits(std::size_t frame, std::int64_t delta) {
    if (frame >= sound_.size() || soundStarts_.none() || sound_[frame].codec != Codec::sound) return true;
    const std::int64_t offset = sound_[frame].offset;
    if (offset < 0 || offset > kMaxPosition || delta < -kMaxPosition || delta > kMaxPosition || start_ > kMaxPosition)
        return false;
    const std::int64_t physical = start_ + offset + delta;
    if (physical < 0 || physical >= reader_.size()) return false;
    const std::vector<std::uint8_t> first = readMedia(physical, kSoundHeadBytes);
    return startsAsSound(first, sound_[frame].size);
}

bool MP4Rebuilder::startsAsSound(std::span<const std::uint8_t> head, std::int64_t frameSize) const {
    return startsAs(soundStarts_, head, frameSize);
}

bool MP4Rebuilder::startsAs(const std::bitset<256>& starts, std::span<const std::uint8_t> head,
                            std::int64_t frameSize) {
    if (head.empty() || !starts.test(soundClass(head[0]))) return false;
    // Unwritten space and a file's slack hold one value throughout; a frame's header does not.
    const auto compared = static_cast<std::size_t>(std::min<std::int64_t>(frameSize, kSoundHeadBytes));
    if (compared < kSoundHeadBytes) return true;
    if (head.size() < compared) return false;
    return !std::all_of(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(compared),
                        [&](std::uint8_t b) { return b == head[0]; });
}

std::vector<std::size_t> MP4Rebuilder::brokenSound(const std::vector<Segment>& segments) {
    std::vector<std::size_t> broken;
    if (segments.empty() || sound_.empty()) return broken;
    // The bytes before the second segment lie where the file began; without one, up to the last frame.
    const std::int64_t inPlace = segments.size() > 1 ? segments[1].fileOffset
                                                     : (samples_.empty() ? 0 : samples_.back().offset);
    const bool learnt = learnSound(inPlace) || learnSound(segments);
    // The stream's rarer first bytes, met where the whole layout puts its frames, are its own too.
    const std::bitset<256> starts = learnt ? soundStarts_ | commonStarts(segments) : soundStarts_;
    // Uncompressed sound is read only near the boundaries, where a misplaced one leaves other bytes.
    const auto nearBoundary = [&segments](const MP4Sample& chunk) {
        return std::any_of(segments.begin() + 1, segments.end(), [&chunk](const Segment& s) {
            return chunk.offset < s.fileOffset + kPCMCheckReach &&
                   chunk.offset + chunk.size > s.fileOffset - kPCMCheckReach;
        });
    };
    MediaPiece media(*this, reader_, kHeaderPieceBytes);
    for (std::size_t k = 0; k < sound_.size(); ++k) {
        if (k % 4096 == 0 && cancel_.isCancelled()) throw RecoveryError::cancelled();
        const MP4Sample& frame = sound_[k];
        if (frame.codec == Codec::pcm && frame.lengthSize >= 1 && nearBoundary(frame)) {
            if (!pcmReadsAsSound(frame, segments)) broken.push_back(k);
            continue;
        }
        if (frame.codec != Codec::sound || !learnt) continue;
        const std::int64_t delta = deltaAt(segments, frame.offset);
        const bool placeable = frame.offset >= 0 && frame.offset <= kMaxPosition && start_ <= kMaxPosition &&
                               delta >= -kMaxPosition && delta <= kMaxPosition;
        const std::int64_t physical = start_ + frame.offset + delta;
        const auto head = placeable
                              ? media.at(physical, std::min<std::int64_t>(kSoundHeadBytes, reader_.size() - physical))
                              : std::span<const std::uint8_t>();
        if (!startsAs(starts, head, frame.size)) broken.push_back(k);
    }
    // A lone compressed frame that starts otherwise, away from every boundary, is one of the stream's own
    // rarer frames (a fill element, the encoder's first or last frame): other bytes written over the
    // sound, or a boundary placed wrong, make a run of such frames or lie at a boundary.
    const auto nearCut = [&segments](std::int64_t at) {
        return std::any_of(segments.begin() + 1, segments.end(), [at](const Segment& s) {
            return at > s.fileOffset - kLoneFrameReach && at < s.fileOffset + kLoneFrameReach;
        });
    };
    std::vector<std::size_t> kept;
    for (std::size_t j = 0; j < broken.size(); ++j) {
        const std::size_t k = broken[j];
        const bool inRun = (j > 0 && broken[j - 1] + 1 == k) || (j + 1 < broken.size() && broken[j + 1] == k + 1);
        if (sound_[k].codec != Codec::sound || inRun || nearCut(sound_[k].offset)) kept.push_back(k);
    }
    return kept;
}

MP4Rebuilder::SampleCheck MP4Rebuilder::checkSample(std::size_t index, std::int64_t delta, std::int64_t resumeAt,
                                                    bool fromStart) {
    SampleCheck result;
    if (index >= samples_.size()) return result;
    const MP4Sample& sample = samples_[index];
    const bool placeable = sample.offset >= 0 && sample.offset <= kMaxPosition && sample.size >= 0 &&
                           delta >= -kMaxPosition && delta <= kMaxPosition && start_ >= 0 && start_ <= kMaxPosition;
    const std::int64_t end = sample.offset + sample.size;
    // Nothing past the bytes the walk may look at is read: a search asks at every sector for a few bytes.
    const std::int64_t needed = sample.codec == Codec::jpeg ? sample.offset + std::ssize(kJPEGStart) : end;
    MediaPiece media(*this, reader_, kSamplePieceBytes, placeable ? start_ + needed + delta : kMaxPosition);

    if (sample.codec == Codec::jpeg) {
        result.stop = sample.offset;
        const auto bytes = placeable ? media.at(start_ + sample.offset + delta, 3) : std::span<const std::uint8_t>();
        if (bytes.size() == 3 && std::equal(bytes.begin(), bytes.end(), kJPEGStart)) {
            result.valid = true;
            result.noneValid = false;
            result.lastGoodNAL = sample.offset;
        }
        return result;
    }

    std::int64_t p = fromStart ? sample.offset : resumeAt;
    if (p >= end) {
        result.valid = true;
        result.stop = end;
        return result;
    }
    result.stop = p;
    if (!placeable || p < 0 || sample.lengthSize == 0 || sample.lengthSize > 4) return result;

    const int lengthSize = sample.lengthSize;
    const int header = headerBytes(sample.codec);
    std::int64_t lastGood = 0;
    for (int walked = 0; walked < kMaxNALsPerSample; ++walked) {
        result.stop = p;
        if (p + lengthSize + header > end) break;
        const auto bytes = media.at(start_ + p + delta, lengthSize + header);
        if (bytes.empty()) break;
        const std::int64_t length = bigEndian(bytes, lengthSize);
        if (length < header || p + lengthSize + length > end) break;
        if (!headerPlausible(sample.codec, bytes.subspan(static_cast<std::size_t>(lengthSize)))) break;
        result.noneValid = false;
        if (p + lengthSize + length == end) {
            result.valid = true;
            result.lastGoodNAL = p;
            result.stop = end;
            return result;
        }
        lastGood = p;
        p += lengthSize + length;
        result.stop = p;
    }
    result.lastGoodNAL = lastGood;
    return result;
}

std::vector<std::size_t> MP4Rebuilder::brokenSamples(const std::vector<Segment>& segments) {
    std::vector<std::size_t> broken;
    if (segments.empty()) return broken;
    // Only the units' headers are read: small pieces, not the frames' data.
    MediaPiece media(*this, reader_, kHeaderPieceBytes);
    // The bytes at logical position p lie under the delta of the last segment starting at or before p;
    // a few bytes that run over a segment's end are read piece by piece.
    const auto deltaOf = [&segments](std::int64_t p) { return deltaAt(segments, p); };
    std::array<std::uint8_t, kProbeBytes> buffer{};
    const auto bytesAt = [&](std::int64_t p, int count) -> std::span<const std::uint8_t> {
        const std::int64_t delta = deltaOf(p);
        if (deltaOf(p + count - 1) == delta) return media.at(start_ + p + delta, count);
        for (int k = 0; k < count; ++k) {
            const auto one = media.at(start_ + p + k + deltaOf(p + k), 1);
            if (one.empty()) return {};
            buffer[static_cast<std::size_t>(k)] = one[0];
        }
        return std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(count));
    };
    for (std::size_t index = 0; index < samples_.size(); ++index) {
        if (index % 4096 == 0 && cancel_.isCancelled()) throw RecoveryError::cancelled();
        const MP4Sample& sample = samples_[index];
        const std::int64_t end = sample.offset + sample.size;
        bool whole = false;
        if (sample.codec == Codec::jpeg) {
            const auto b = bytesAt(sample.offset, 3);
            whole = b.size() == 3 && std::equal(b.begin(), b.end(), kJPEGStart);
        } else if (sample.lengthSize >= 1 && sample.lengthSize <= 4) {
            const int lengthSize = sample.lengthSize;
            const int header = headerBytes(sample.codec);
            std::int64_t p = sample.offset;
            for (int walked = 0; walked < kMaxNALsPerSample && p + lengthSize + header <= end; ++walked) {
                const auto b = bytesAt(p, lengthSize + header);
                if (b.empty()) break;
                const std::int64_t length = bigEndian(b, lengthSize);
                if (length < header || p + lengthSize + length > end) break;
                if (!headerPlausible(sample.codec, b.subspan(static_cast<std::size_t>(lengthSize)))) break;
                p += lengthSize + length;
                if (p == end) {
                    whole = true;
                    break;
                }
            }
        }
        if (!whole) broken.push_back(index);
    }
    return broken;
}

bool MP4Rebuilder::pcmReadsAsSound(const MP4Sample& chunk, const std::vector<Segment>& segments) {
    const std::int64_t instant = chunk.lengthSize;
    const std::int64_t end = chunk.offset + chunk.size;
    for (std::int64_t c = (chunk.offset + kSectorSize - 1) / kSectorSize * kSectorSize;
         c + kSectorSize + instant <= end; c += kSectorSize) {
        const std::int64_t delta = deltaAt(segments, c);
        if (deltaAt(segments, c + kSectorSize + instant - 1) != delta) continue;  // a boundary inside
        const std::int64_t physical = start_ + c + delta;
        if (physical < 0 || physical > kMaxPosition) return false;
        const std::vector<std::uint8_t> bytes = readMedia(physical, kSectorSize + instant);
        if (static_cast<std::int64_t>(bytes.size()) < kSectorSize + instant ||
            !looksLikePCM(bytes, static_cast<int>(instant)))
            return false;
    }
    return true;
}

MP4Rebuilder::SpotCheck MP4Rebuilder::spotCheck(int count) {
    const auto n = static_cast<std::int64_t>(samples_.size());
    if (n == 0 || count < 1) return {};
    const std::int64_t checks = std::min<std::int64_t>(n, count);
    SpotCheck result;
    result.checks = static_cast<int>(checks);
    for (std::int64_t j = 0; j < checks; ++j) {
        const std::int64_t index = checks == 1 ? 0 : (n - 1) * j / (checks - 1);
        if (!checkSample(static_cast<std::size_t>(index), 0, 0, true).valid) ++result.bad;
    }
    return result;
}

namespace {

/// The rebuild of one file: the state its steps share.
class Rebuild {
public:
    Rebuild(MP4Rebuilder& rebuilder, BlockReader& reader, std::int64_t start, const CancelFlag& cancel)
        : rebuilder_(rebuilder), reader_(reader), start_(start), cancel_(cancel) {}

    const std::vector<MP4Sample>& samples() const { return rebuilder_.samples(); }

    void checkCancelled() const {
        if (cancel_.isCancelled()) throw RecoveryError::cancelled();
    }

    bool valid(std::size_t index, std::int64_t delta) { return rebuilder_.checkSample(index, delta, 0, true).valid; }

    /// The pattern scan of logical [from, to) under `delta`, in pieces of at most 1 MiB with the run
    /// of zero bytes carried from piece to piece.
    PatternMatches patternScan(std::int64_t from, std::int64_t to, std::int64_t delta) {
        PatternMatches matches;
        int zeros = 0;
        for (std::int64_t piece = from; piece < to; piece += kPatternPieceBytes) {
            const std::int64_t physical = start_ + piece + delta;
            if (physical < 0 || physical > kMaxPosition) break;
            const std::vector<std::uint8_t> bytes =
                rebuilder_.readMedia(physical, std::min(kPatternPieceBytes, to - piece));
            for (std::size_t i = 0; i < bytes.size(); ++i) {
                if (bytes[i] <= 2 && zeros >= 2) {
                    const std::int64_t match = piece + static_cast<std::int64_t>(i) - 2;
                    if (!matches.first) matches.first = match;
                    matches.last = match;
                }
                zeros = bytes[i] == 0 ? zeros + 1 : 0;
            }
            if (static_cast<std::int64_t>(bytes.size()) < std::min(kPatternPieceBytes, to - piece)) break;
        }
        return matches;
    }

    /// Narrows (y, cut] to where the payload of the NAL unit at `y` stops being valid under `oldDelta`
    /// and where foreign bytes stop under `newDelta`: valid payloads hold no 00 00 0x (x <= 2), so a
    /// match under the old shift lies after the boundary and a match under the new one before it.
    std::pair<std::int64_t, std::int64_t> refine(std::int64_t y, std::int64_t cut, const MP4Sample& framing,
                                                 std::int64_t oldDelta, std::int64_t newDelta) {
        const int lengthSize = framing.lengthSize;
        MediaPiece media(rebuilder_, reader_, kSectorSize);
        const std::int64_t physical = start_ + y + oldDelta;
        const auto bytes = physical <= kMaxPosition ? media.at(physical, lengthSize) : std::span<const std::uint8_t>();
        if (bytes.empty()) return {y, cut};
        const std::int64_t payloadStart = y + lengthSize;
        const std::int64_t payloadEnd = std::min(cut, payloadStart + bigEndian(bytes, lengthSize));
        if (payloadStart >= payloadEnd) return {y, cut};
        const PatternMatches before = patternScan(payloadStart, payloadEnd, oldDelta);
        const PatternMatches after = patternScan(payloadStart, payloadEnd, newDelta);
        const std::int64_t q = before.first ? std::min(*before.first + 2, cut) : cut;
        const std::int64_t a = (after.last && *after.last > y) ? *after.last : y;
        // Foreign bytes under the new shift after foreign bytes under the old one: no single boundary
        // lies between them, the piece between the two is stored elsewhere.
        if (before.first && after.last && *after.last > y && a >= q) ++missingPieces_;
        return a < q ? std::pair{a, q} : std::pair{y, cut};
    }

    /// The bounds the compressed sound frames starting inside `span` = (y, bad] put on a boundary where
    /// the file's bytes pass from `oldDelta` to `newDelta`: a frame whose start does not read as sound
    /// under the old delta lies at or after it, one that does not under the new delta before it.
    std::pair<std::int64_t, std::int64_t> narrowBySound(std::pair<std::int64_t, std::int64_t> range,
                                                        std::pair<std::int64_t, std::int64_t> span,
                                                        std::int64_t oldDelta, std::int64_t newDelta) {
        const std::vector<MP4Sample>& sound = rebuilder_.sound();
        if (sound.empty() || !rebuilder_.soundKnown()) return range;
        std::int64_t low = span.first;
        std::int64_t high = span.second;
        bool oldEnded = false;
        auto k = std::upper_bound(sound.begin(), sound.end(), span.first,
                                  [](std::int64_t at, const MP4Sample& s) { return at < s.offset; });
        for (; k != sound.end() && k->offset < span.second; ++k) {
            const auto frame = static_cast<std::size_t>(k - sound.begin());
            if (!oldEnded && !rebuilder_.soundFits(frame, oldDelta)) {
                high = k->offset;
                oldEnded = true;
            }
            if (!rebuilder_.soundFits(frame, newDelta)) low = k->offset;
        }
        return intersect(range, low, high);
    }

    /// `range` narrowed to (low, high]; when nothing is left, the evidence of the two sides contradicts a
    /// single boundary: the bytes between them are stored elsewhere. Counted, and `range` kept.
    std::pair<std::int64_t, std::int64_t> intersect(std::pair<std::int64_t, std::int64_t> range, std::int64_t low,
                                                    std::int64_t high) {
        const std::int64_t from = std::max(range.first, low);
        const std::int64_t to = std::min(range.second, high);
        if (from < to) return {from, to};
        ++missingPieces_;
        return range;
    }

    /// The first shift beyond `delta`, in 512-byte steps up to `window` further, at which the sound frames
    /// from `frame` on start as sound again: the first one probed, then up to kTailFramesChecked of them
    /// all. None when too few are left to tell (kTailOddsBits).
    std::optional<std::int64_t> searchSoundDelta(std::size_t frame, std::int64_t delta, std::int64_t window) {
        const std::vector<MP4Sample>& sound = rebuilder_.sound();
        std::vector<std::size_t> frames;
        for (std::size_t k = frame; k < sound.size() && frames.size() < kTailFramesChecked; ++k)
            if (sound[k].codec == Codec::sound) frames.push_back(k);
        const std::size_t minimum = framesToBelieve();
        if (frames.size() < minimum) return std::nullopt;
        const std::int64_t at = sound[frame].offset;
        MediaPiece media(rebuilder_, reader_, kProbePieceBytes, kMaxPosition, kFirstProbePieceBytes);
        std::int64_t probes = 0;
        for (std::int64_t off = kSearchStep; off <= std::min(window, kMaxPosition); off += kSearchStep) {
            if (++probes % kProbesPerCancelCheck == 0) checkCancelled();
            const std::int64_t physical = start_ + at + delta + off;
            if (physical > kMaxPosition || physical >= reader_.size()) break;
            const auto probe = media.at(physical, std::min<std::int64_t>(kSoundHeadBytes, reader_.size() - physical));
            if (probe.empty()) break;
            if (!rebuilder_.startsAsSound(probe, sound[frame].size)) continue;
            if (framesStartAsSound(frames, delta + off, minimum)) return delta + off;
        }
        return std::nullopt;
    }

    /// The sound written after the last video frame may lie in further pieces: while its frames stop
    /// starting as sound, or its uncompressed sectors stop reading as sound, under `shift`, the shift at
    /// which they continue is looked for and a segment added there. Sound that continues nowhere counts
    /// as damaged.
    void followSoundTail(MP4Rebuilder::Outcome& outcome, std::int64_t& shift, std::int64_t window, std::int64_t base) {
        const std::vector<MP4Sample>& frames = samples();
        const std::vector<MP4Sample>& sound = rebuilder_.sound();
        if (frames.empty() || sound.empty()) return;
        const MP4Sample& lastFrame = frames.back();
        // The last position known to hold the file's bytes under `shift`: the last frame's last unit, or
        // the last boundary when it lies inside that frame.
        std::int64_t y = outcome.segments.back().fileOffset;
        bool inFrame = false;
        if (y <= lastFrame.offset) {
            const MP4Rebuilder::SampleCheck r = rebuilder_.checkSample(frames.size() - 1, shift, 0, true);
            if (!r.valid) return;
            y = r.lastGoodNAL;
            inFrame = true;
        }
        const std::int64_t inPlace = outcome.segments.size() > 1 ? outcome.segments[1].fileOffset : y;
        const bool learnt = rebuilder_.learnSound(inPlace);
        auto k = static_cast<std::size_t>(
            std::upper_bound(sound.begin(), sound.end(), std::max(y, lastFrame.offset),
                             [](std::int64_t at, const MP4Sample& s) { return at < s.offset; }) -
            sound.begin());
        std::int64_t from = y;
        for (int pieces = 0; pieces < kMaxTailPieces; ++pieces) {
            const std::optional<TailBreak> broken = firstTailBreak(k, from, shift, learnt);
            if (!broken) return;
            checkCancelled();
            const std::int64_t x = broken->at;
            k = broken->entry;
            // A file that has searched the window in vain often enough follows its sound no further.
            std::optional<std::int64_t> next;
            if (outcome.losses.vainSearches < MP4Rebuilder::kMaxVainSearches) {
                next = sound[k].codec == Codec::pcm ? searchPCMDelta(k, x, shift, window)
                                                    : searchSoundDelta(k, shift, window);
                if (!next) ++outcome.losses.vainSearches;
            }
            if (!next) {
                ++outcome.damaged;
                outcome.unfollowedTail = std::pair{x, k > 0 ? std::max(y, sound[k - 1].offset) : y};
                return;
            }
            std::pair<std::int64_t, std::int64_t> range{y, x};
            if (inFrame && hasNALFraming(lastFrame)) range = refine(y, x, lastFrame, shift, *next);
            const std::pair<std::int64_t, std::int64_t> span{y, x};
            range = narrowBySound(range, span, shift, *next);
            range = narrowByPCM(range, span, shift, *next);
            if (lastFrame.codec != Codec::jpeg) range = narrowByPhotoSectors(range, span, shift, *next);
            const std::optional<std::int64_t> boundary = this->boundary(range, y, x, base);
            if (!boundary) {
                ++outcome.damaged;
                return;
            }
            outcome.segments.push_back({*boundary, *next});
            shift = *next;
            y = x;
            from = x + 1;
            inFrame = false;
        }
    }

    /// Where the tail's sound stops being the file's under `delta`, from entry `k` and logical position
    /// `from` on: two compressed frames that do not start as sound (when a pattern was learnt), or a
    /// sector of uncompressed sound that does not read as sound.
    struct TailBreak {
        std::int64_t at = 0;
        std::size_t entry = 0;
    };
    std::optional<TailBreak> firstTailBreak(std::size_t k, std::int64_t from, std::int64_t delta, bool learnt) {
        const std::vector<MP4Sample>& sound = rebuilder_.sound();
        for (; k < sound.size(); ++k) {
            const MP4Sample& entry = sound[k];
            if (entry.codec == Codec::sound) {
                // A lone frame that starts otherwise is one of the stream's rarer frames (its last one
                // often is): the frame after it must start otherwise too.
                if (learnt && entry.offset >= from && !rebuilder_.soundFits(k, delta) && k + 1 < sound.size() &&
                    !rebuilder_.soundFits(k + 1, delta))
                    return TailBreak{entry.offset, k};
                continue;
            }
            if (entry.codec != Codec::pcm || entry.lengthSize == 0) continue;
            for (std::int64_t c = roundUpToSector(std::max(entry.offset, from));
                 c + kSectorSize + entry.lengthSize <= entry.offset + entry.size; c += kSectorSize)
                if (pcmAt(c, entry.lengthSize, delta) != PCMRead::sound) return TailBreak{c, k};
        }
        return std::nullopt;
    }

    /// The first shift beyond `delta`, in 512-byte steps up to `window` further, at which the uncompressed
    /// sound from sector `at` of chunk `k` on reads as sound again: kTailSectorsChecked sectors of it (at
    /// least kMinTailSectors) must. None when too few are left to tell.
    std::optional<std::int64_t> searchPCMDelta(std::size_t k, std::int64_t at, std::int64_t delta,
                                               std::int64_t window) {
        const std::vector<MP4Sample>& sound = rebuilder_.sound();
        std::vector<std::pair<std::int64_t, std::int64_t>> sectors;  // logical start, bytes of one instant
        for (std::size_t j = k; j < sound.size() && sectors.size() < kTailSectorsChecked; ++j) {
            const MP4Sample& entry = sound[j];
            if (entry.codec != Codec::pcm || entry.lengthSize == 0) continue;
            for (std::int64_t c = roundUpToSector(std::max(entry.offset, at));
                 c + kSectorSize + entry.lengthSize <= entry.offset + entry.size &&
                 sectors.size() < kTailSectorsChecked;
                 c += kSectorSize)
                sectors.emplace_back(c, entry.lengthSize);
        }
        if (sectors.size() < kMinTailSectors) return std::nullopt;
        MediaPiece media(rebuilder_, reader_, kProbePieceBytes, kMaxPosition, kFirstProbePieceBytes);
        const auto readsAsSound = [&](std::int64_t sector, std::int64_t instant, std::int64_t shift) {
            const std::int64_t physical = start_ + sector + shift;
            const auto bytes = physical <= kMaxPosition ? media.at(physical, kSectorSize + instant)
                                                        : std::span<const std::uint8_t>();
            return !bytes.empty() && classifyPCM(bytes, static_cast<int>(instant)) == PCMRead::sound;
        };
        std::int64_t probes = 0;
        for (std::int64_t off = kSearchStep; off <= std::min(window, kMaxPosition); off += kSearchStep) {
            if (++probes % kProbesPerCancelCheck == 0) checkCancelled();
            const std::int64_t physical = start_ + sectors.front().first + delta + off;
            if (physical > kMaxPosition || physical + kSectorSize > reader_.size()) break;
            if (!readsAsSound(sectors.front().first, sectors.front().second, delta + off)) continue;
            if (std::all_of(sectors.begin() + 1, sectors.end(),
                            [&](const auto& s) { return readsAsSound(s.first, s.second, delta + off); }))
                return delta + off;
        }
        return std::nullopt;
    }

    /// The bounds the stretches inside `span` = (y, bad] that read as a JPEG photo's entropy-coded data
    /// (the photos a camera stores between a video's pieces) put on a boundary where the file's bytes
    /// pass from `oldDelta` to `newDelta`: two sectors that read so under the old delta cannot both hold
    /// the file's bytes, so the boundary lies at or before the second; under the new delta, after the
    /// first. Compressed video and sound data do not read so; Motion-JPEG frames do, and are not
    /// narrowed here.
    std::pair<std::int64_t, std::int64_t> narrowByPhotoSectors(std::pair<std::int64_t, std::int64_t> range,
                                                               std::pair<std::int64_t, std::int64_t> span,
                                                               std::int64_t oldDelta, std::int64_t newDelta) {
        const auto [low, high] = span;
        if (high - low > kMaxPhotoScanBytes || high <= low) return range;
        constexpr std::int64_t kWindow = 2 * kSectorSize;
        const std::int64_t from = floorDivide(low, kSectorSize) * kSectorSize - kSectorSize;
        const std::int64_t to = (floorDivide(high, kSectorSize) + 2) * kSectorSize;
        const auto read = [&](std::int64_t delta) {
            const std::int64_t physical = start_ + from + delta;
            if (physical < 0 || physical > kMaxPosition) return std::vector<std::uint8_t>();
            return rebuilder_.readMedia(physical, to - from);
        };
        const std::vector<std::uint8_t> before = read(oldDelta);
        const std::vector<std::uint8_t> after = read(newDelta);
        // Whether the two sectors from `at` read as a photo's data; only where the file holds compressed
        // frames, since its index's tables read so too.
        const auto photo = [&](const std::vector<std::uint8_t>& bytes, std::int64_t at) {
            const auto i = static_cast<std::size_t>(at - from);
            if (at < from || i + kWindow > bytes.size()) return false;
            if (!insideCompressedSample(at, kSectorSize) || !insideCompressedSample(at + kSectorSize, kSectorSize))
                return false;
            return looksLikeJPEGData(std::span(bytes).subspan(i, kWindow));
        };
        std::int64_t newLow = low;
        std::int64_t newHigh = high;
        for (std::int64_t c = from; c + kSectorSize <= high; c += kSectorSize) {
            if (c + kSectorSize > low && photo(before, c)) {
                newHigh = std::min(newHigh, c + kSectorSize);
                break;
            }
        }
        for (std::int64_t c = from; c < high; c += kSectorSize)
            if (photo(after, c)) newLow = std::max(newLow, c + kSectorSize - 1);
        return intersect(range, newLow, newHigh);
    }

    /// The bounds the sectors of uncompressed sound inside `span` = (y, bad] put on a boundary where the
    /// file's bytes pass from `oldDelta` to `newDelta`: a sector that does not read as sound under the old
    /// delta lies after it, one that does not under the new delta before it.
    std::pair<std::int64_t, std::int64_t> narrowByPCM(std::pair<std::int64_t, std::int64_t> range,
                                                      std::pair<std::int64_t, std::int64_t> span, std::int64_t oldDelta,
                                                      std::int64_t newDelta) {
        const auto [low, high] = span;
        if (high - low > kMaxPhotoScanBytes || high <= low) return range;
        std::int64_t newLow = low;
        std::int64_t newHigh = high;
        bool oldEnded = false;
        for (const MP4Sample& chunk : rebuilder_.sound()) {
            if (chunk.offset >= high) break;
            if (chunk.codec != Codec::pcm || chunk.lengthSize == 0 || chunk.offset + chunk.size <= low) continue;
            const std::int64_t instant = chunk.lengthSize;
            const std::int64_t first =
                std::max(floorDivide(chunk.offset + kSectorSize - 1, kSectorSize), floorDivide(low, kSectorSize)) *
                kSectorSize;
            for (std::int64_t c = first; c < high && c + kSectorSize + instant <= chunk.offset + chunk.size;
                 c += kSectorSize) {
                // Sector [c, c + 512) is the file's under the old delta when c + 512 <= b, under the new one
                // when c >= b. A sector of one value (unwritten space, a file's slack) is taken for foreign
                // where the other delta gives sound there: digital silence amid a recording is rarer.
                const PCMRead before = pcmAt(c, instant, oldDelta);
                const PCMRead after = pcmAt(c, instant, newDelta);
                const auto foreign = [](PCMRead one, PCMRead other) {
                    return one == PCMRead::noise || (one == PCMRead::constant && other == PCMRead::sound);
                };
                if (!oldEnded && c > low && foreign(before, after)) {
                    newHigh = std::min(newHigh, c);
                    oldEnded = true;
                }
                if (foreign(after, before)) newLow = std::max(newLow, c + kSectorSize - 1);
            }
        }
        return intersect(range, newLow, newHigh);
    }

    /// How the sector of uncompressed sound at logical `at` reads under `delta`.
    PCMRead pcmAt(std::int64_t at, std::int64_t instant, std::int64_t delta) {
        const std::int64_t physical = start_ + at + delta;
        if (physical < 0 || physical > kMaxPosition) return PCMRead::noise;
        const std::vector<std::uint8_t> bytes = rebuilder_.readMedia(physical, kSectorSize + instant);
        if (static_cast<std::int64_t>(bytes.size()) < kSectorSize + instant) return PCMRead::noise;
        return classifyPCM(bytes, static_cast<int>(instant));
    }

    /// Whether logical [at, at + length) lies inside one video frame or one compressed sound frame.
    bool insideCompressedSample(std::int64_t at, std::int64_t length) const {
        const auto inside = [&](const std::vector<MP4Sample>& list) {
            auto next = std::upper_bound(list.begin(), list.end(), at,
                                         [](std::int64_t p, const MP4Sample& s) { return p < s.offset; });
            if (next == list.begin()) return false;
            const MP4Sample& s = *std::prev(next);
            return s.codec != Codec::pcm && at + length <= s.offset + s.size;
        };
        return inside(samples()) || inside(rebuilder_.sound());
    }

    /// Whether the compressed sound `frames` (indexes of the sound list, in order) start as sound under
    /// `delta`: the first one, and at least `minimum` of them before two in a row do not (the next piece
    /// may begin there; a lone one that does not is one of the stream's rarer frames).
    bool framesStartAsSound(const std::vector<std::size_t>& frames, std::int64_t delta, std::size_t minimum) {
        if (frames.empty() || !rebuilder_.soundFits(frames.front(), delta)) return false;
        std::size_t fitting = 1;
        std::size_t misfits = 0;
        bool previousFits = true;
        for (std::size_t k = 1; k < frames.size(); ++k) {
            const bool fits = rebuilder_.soundFits(frames[k], delta);
            if (!fits && !previousFits) {
                --misfits;  // the one before began the next piece
                break;
            }
            fits ? ++fitting : ++misfits;
            previousFits = fits;
        }
        return fitting >= minimum && misfits * kMaxLoneMisfitShare <= fitting;
    }

    /// How many compressed sound frames must start as sound under a shift to believe it (kTailOddsBits).
    std::size_t framesToBelieve() const {
        const double bitsPerFrame =
            std::log2(128.0 / static_cast<double>(std::max<std::size_t>(1, rebuilder_.soundStartCount())));
        return static_cast<std::size_t>(std::ceil(kTailOddsBits / bitsPerFrame));
    }

    /// Pieces of the file found out of place that no single boundary explains.
    int missingPieces() const { return missingPieces_; }

    /// Where the entropy-coded data of the JPEG frame at `y` begins under `delta`: after its start of
    /// image and the marker segments up to its first start of scan. None when these do not read as
    /// JPEG before `limit`.
    std::optional<std::int64_t> entropyStart(std::int64_t y, std::int64_t limit, std::int64_t delta) {
        MediaPiece media(rebuilder_, reader_, kSamplePieceBytes);
        const auto at = [&](std::int64_t p, std::int64_t count) {
            const std::int64_t physical = start_ + p + delta;
            return p + count <= limit && physical <= kMaxPosition ? media.at(physical, count)
                                                                  : std::span<const std::uint8_t>();
        };
        const auto soi = at(y, 2);
        if (soi.size() < 2 || soi[0] != kMarkerPrefix || soi[1] != kStartOfImage) return std::nullopt;
        std::int64_t p = y + 2;
        for (int segments = 0; segments < kMaxJPEGHeaderSegments; ++segments) {
            const auto marker = at(p, 4);
            if (marker.size() < 4 || marker[0] != kMarkerPrefix) return std::nullopt;
            const std::uint8_t type = marker[1];
            if (type == kMarkerPrefix) {  // fill byte
                p += 1;
                continue;
            }
            if (type == kTemporary || (type >= kFirstRestart && type <= kLastRestart)) {  // no length
                p += 2;
                continue;
            }
            if (type == 0x00 || type == kStartOfImage || type == kEndOfImage) return std::nullopt;
            const std::int64_t length = marker[2] << 8 | marker[3];
            if (length < 2) return std::nullopt;
            p += 2 + length;
            if (type == kStartOfScan) return p <= limit ? std::optional(p) : std::nullopt;
        }
        return std::nullopt;
    }

    /// Calls `visit(position, byte)` for the bytes of [from, to) under `delta`, read in pieces of at most
    /// 1 MiB, until it returns false or the media ends.
    template <typename Visit>
    void forEachByte(std::int64_t from, std::int64_t to, std::int64_t delta, Visit visit) {
        for (std::int64_t piece = from; piece < to; piece += kPatternPieceBytes) {
            const std::int64_t physical = start_ + piece + delta;
            if (physical < 0 || physical > kMaxPosition) return;
            const std::int64_t wanted = std::min(kPatternPieceBytes, to - piece);
            const std::vector<std::uint8_t> bytes = rebuilder_.readMedia(physical, wanted);
            for (std::size_t i = 0; i < bytes.size(); ++i) {
                if (!visit(piece + static_cast<std::int64_t>(i), bytes[i])) return;
            }
            if (static_cast<std::int64_t>(bytes.size()) < wanted) return;
        }
    }

    /// Whether FF followed by `b` can occur in entropy-coded JPEG data: a stuffed 00, a fill FF, a restart
    /// marker. (An end of image can too, where the data ends.)
    static bool entropyPair(std::uint8_t b) {
        return b == 0x00 || b == kMarkerPrefix || (b >= kFirstRestart && b <= kLastRestart);
    }

    /// Scans [from, to) under `delta` as entropy-coded JPEG data, calling `foreign(position)` for every FF
    /// whose pair cannot occur there and `end(position)` for every end of image that no further field
    /// follows; the header of a following field (an interlaced frame's second picture) is the frame's
    /// own structure and is stepped over. Either callback stops the scan by returning false.
    template <typename Foreign, typename End>
    void scanEntropy(std::int64_t from, std::int64_t to, std::int64_t delta, Foreign foreign, End end) {
        std::int64_t p = from;
        for (int fields = 0; p < to && fields < kMaxJPEGFields; ++fields) {
            std::optional<std::int64_t> endOfImage;
            bool stopped = false;
            bool afterPrefix = false;
            forEachByte(p, to, delta, [&](std::int64_t position, std::uint8_t b) {
                if (afterPrefix && b == kEndOfImage) {
                    endOfImage = position - 1;
                    return false;
                }
                if (afterPrefix && !entropyPair(b) && !foreign(position - 1)) {
                    stopped = true;
                    return false;
                }
                afterPrefix = b == kMarkerPrefix;
                return true;
            });
            if (stopped || !endOfImage) return;
            if (const auto next = entropyStart(*endOfImage + 2, to, delta)) {
                p = *next;
            } else {
                if (!end(*endOfImage)) return;
                p = *endOfImage + 2;
            }
        }
    }

    /// The first FF in [from, to) under `delta` whose pair cannot occur in entropy-coded data, up to the
    /// first end of image (the frame's own data may end there).
    std::optional<std::int64_t> firstForeignMarker(std::int64_t from, std::int64_t to, std::int64_t delta) {
        std::optional<std::int64_t> found;
        scanEntropy(
            from, to, delta,
            [&](std::int64_t position) {
                found = position;
                return false;
            },
            [](std::int64_t) { return false; });
        return found;
    }

    /// The last FF in [from, to) under `delta` whose pair cannot occur in entropy-coded data, before the
    /// last end of image there: that one may be the frame's own end, any earlier one is foreign.
    std::optional<std::int64_t> lastForeignMarker(std::int64_t from, std::int64_t to, std::int64_t delta) {
        std::optional<std::int64_t> last;           // among everything seen
        std::optional<std::int64_t> beforeLastEnd;  // before the latest end of image
        bool seenEnd = false;
        scanEntropy(
            from, to, delta,
            [&](std::int64_t position) {
                last = position;
                return true;
            },
            [&](std::int64_t position) {
                beforeLastEnd = last;
                seenEnd = true;
                last = position;
                return true;
            });
        return seenEnd ? beforeLastEnd : last;
    }

    /// The JPEG counterpart of `refine`: narrows (y, cut] within the entropy-coded data of the frame
    /// that starts at `y`, where a marker that cannot occur there marks foreign bytes - after the
    /// boundary under `oldDelta`, before it under `newDelta`. A frame larger than a cluster holds
    /// several aligned positions, so the alignment alone would often pick the wrong one.
    std::pair<std::int64_t, std::int64_t> refineJPEG(std::int64_t y, std::int64_t cut, std::int64_t oldDelta,
                                                     std::int64_t newDelta) {
        const auto& all = samples();
        const auto frame = std::lower_bound(all.begin(), all.end(), y,
                                            [](const MP4Sample& s, std::int64_t offset) { return s.offset < offset; });
        if (frame == all.end() || frame->offset != y || frame->codec != Codec::jpeg) return {y, cut};
        const std::int64_t to = std::min(cut, frame->offset + frame->size);
        const std::optional<std::int64_t> entropy = entropyStart(y, to, oldDelta);
        if (!entropy || *entropy >= to) return {y, cut};
        const std::optional<std::int64_t> before = firstForeignMarker(*entropy, to, oldDelta);
        const std::optional<std::int64_t> after = lastForeignMarker(*entropy, to, newDelta);
        const std::int64_t q = before ? std::min(*before + 1, cut) : cut;
        const std::int64_t a = after ? *after : y;
        return a < q ? std::pair{a, q} : std::pair{y, cut};
    }

    /// The boundary in (low, high], else in (fallbackLow, fallbackHigh].
    std::optional<std::int64_t> boundary(std::pair<std::int64_t, std::int64_t> range, std::int64_t fallbackLow,
                                         std::int64_t fallbackHigh, std::int64_t base) {
        std::optional<std::int64_t> b = alignedBoundary(range.first, range.second, base);
        if (!b) range = {fallbackLow, fallbackHigh};
        if (!b) b = alignedBoundary(fallbackLow, fallbackHigh, base);
        // Where the evidence leaves more than one boundary of the smallest clusters cards have, the most
        // aligned one is a guess; it matters where the bytes between them are frames or sound.
        const std::int64_t firstCandidate = (floorDivide(range.first, kSmallestCluster) + 1) * kSmallestCluster;
        const std::int64_t lastCandidate = floorDivide(range.second, kSmallestCluster) * kSmallestCluster;
        if (b && lastCandidate > firstCandidate && holdsMedia(firstCandidate, lastCandidate)) ++uncertainCuts_;
        return b;
    }

    /// Whether logical [from, to) holds bytes of a frame or of the sound.
    bool holdsMedia(std::int64_t from, std::int64_t to) const {
        const auto overlaps = [&](const std::vector<MP4Sample>& list) {
            // The last entry starting before `to`, and the one before it (entries do not overlap).
            auto it = std::lower_bound(list.begin(), list.end(), to,
                                       [](const MP4Sample& s, std::int64_t at) { return s.offset < at; });
            for (int k = 0; k < 2 && it != list.begin(); ++k) {
                --it;
                if (it->offset + it->size > from) return true;
            }
            return false;
        };
        return overlaps(samples()) || overlaps(rebuilder_.sound());
    }

    /// Boundaries placed by alignment alone among several cluster boundaries.
    int uncertainCuts() const { return uncertainCuts_; }

    /// Whether the frames of sample `index` continue under `delta` from `bad` on; for Motion JPEG the
    /// frame must start there and, unless it is the last, one of the next three as well.
    bool accepts(std::size_t index, std::int64_t delta, std::int64_t bad) {
        const MP4Sample& sample = samples()[index];
        if (sample.codec != Codec::jpeg) return rebuilder_.checkSample(index, delta, bad, false).valid;
        if (!valid(index, delta)) return false;
        const std::size_t last = samples().size() - 1;
        if (index == last) return true;
        for (std::size_t next = index + 1; next <= std::min(last, index + kJPEGLookAhead); ++next) {
            if (valid(next, delta)) return true;
        }
        return false;
    }

    /// The first shift beyond `delta`, in 512-byte steps up to `window` further, at which the frames of
    /// sample `index` continue from `bad` on.
    std::optional<std::int64_t> searchDelta(std::size_t index, std::int64_t delta, std::int64_t bad,
                                            std::int64_t window) {
        const MP4Sample& sample = samples()[index];
        const std::int64_t end = sample.offset + sample.size;
        const bool framed = hasNALFraming(sample);
        if (sample.codec != Codec::jpeg && !framed) return std::nullopt;
        MediaPiece media(rebuilder_, reader_, kProbePieceBytes, kMaxPosition, kFirstProbePieceBytes);
        std::int64_t probes = 0;
        for (std::int64_t off = kSearchStep; off <= std::min(window, kMaxPosition); off += kSearchStep) {
            if (++probes % kProbesPerCancelCheck == 0) checkCancelled();
            const std::int64_t physical = start_ + bad + delta + off;
            if (physical > kMaxPosition || physical + kProbeBytes > reader_.size()) break;
            const auto probe = media.at(physical, kProbeBytes);
            if (probe.empty()) break;
            if (sample.codec == Codec::jpeg) {
                if (!std::equal(std::begin(kJPEGStart), std::end(kJPEGStart), probe.begin())) continue;
            } else {
                const int lengthSize = sample.lengthSize;
                const std::int64_t length = bigEndian(probe, lengthSize);
                if (length <= 0 || bad + lengthSize + length > end) continue;
                if (!headerPlausible(sample.codec, probe.subspan(static_cast<std::size_t>(lengthSize)))) continue;
            }
            if (accepts(index, delta + off, bad)) return delta + off;
        }
        return std::nullopt;
    }

private:
    MP4Rebuilder& rebuilder_;
    BlockReader& reader_;
    std::int64_t start_;
    const CancelFlag& cancel_;
    int missingPieces_ = 0;
    int uncertainCuts_ = 0;
};

}  // namespace

std::optional<MP4Rebuilder::Outcome> MP4Rebuilder::rebuild(std::int64_t logicalEnd, std::int64_t targetDelta,
                                                           bool openEnded, std::int64_t window, std::int64_t alignment,
                                                           std::int64_t from, Losses before) {
    Outcome outcome;
    outcome.segments.push_back({0, 0});
    outcome.losses = before;
    if (samples_.empty()) return outcome;

    Rebuild run(*this, reader_, start_, cancel_);
    const std::size_t last = samples_.size() - 1;
    const std::int64_t base = std::max(alignment, kSectorSize);
    std::int64_t shift = 0;    // the delta of the data examined now
    std::size_t lo = 0;        // the first sample not yet accounted for
    std::int64_t good = from;  // the last position known to hold valid data

    for (;;) {
        const std::int64_t reach = (openEnded || targetDelta - shift >= window) ? window : targetDelta - shift;
        run.checkCancelled();
        if (run.valid(last, shift)) break;

        SampleCheck atLo = checkSample(lo, shift, 0, true);
        if (atLo.valid) {
            // The last sample is invalid here: bisect for the last valid one.
            std::size_t hi = last;
            while (hi - lo > 1) {
                const std::size_t mid = lo + (hi - lo) / 2;
                const SampleCheck atMid = checkSample(mid, shift, 0, true);
                if (atMid.valid) {
                    lo = mid;
                    atLo = atMid;
                } else {
                    hi = mid;
                }
            }
            good = atLo.noneValid ? samples_[lo].offset : atLo.lastGoodNAL;
            lo = hi;
        }

        const SampleCheck r = checkSample(lo, shift, 0, true);
        const std::int64_t bad = r.stop;
        const std::int64_t y = r.noneValid ? good : r.lastGoodNAL;
        // The pieces of a file begin on sector boundaries: with none between the last good data and the
        // bad, no continuation can be joined here, and none is looked for.
        const bool placeable = holdsMultiple(y, bad, kSectorSize);
        // A file that has searched the window in vain often enough searches no more.
        const bool searchesLeft = outcome.losses.vainSearches < kMaxVainSearches;
        std::optional<std::int64_t> boundary;
        // Closed: the last piece lies at the target shift, also when that is behind the others (the data
        // went round the media); it is tried first.
        std::optional<std::int64_t> next;
        if (placeable && !openEnded && targetDelta != shift && run.accepts(lo, targetDelta, bad)) next = targetDelta;
        if (placeable && !next && searchesLeft) {
            next = run.searchDelta(lo, shift, bad, reach);
            if (!next) ++outcome.losses.vainSearches;
        }
        if (next) {
            std::pair<std::int64_t, std::int64_t> range{y, bad};
            // The NAL unit at y belongs to this sample when it had a good one, else to the one before.
            const std::optional<std::size_t> framing =
                !r.noneValid ? std::optional<std::size_t>(lo)
                             : (lo > 0 ? std::optional<std::size_t>(lo - 1) : std::nullopt);
            if (samples_[lo].codec == MP4Sample::Codec::jpeg) {
                range = run.refineJPEG(y, bad, shift, *next);
            } else if (framing) {
                const MP4Sample& framingSample = samples_[*framing];
                if (hasNALFraming(framingSample)) range = run.refine(y, bad, framingSample, shift, *next);
            }
            // The file's first piece lies in place up to y: its sound frames teach what sound looks like.
            if (shift == 0) learnSound(y);
            const std::pair<std::int64_t, std::int64_t> span{y, bad};
            range = run.narrowBySound(range, span, shift, *next);
            range = run.narrowByPCM(range, span, shift, *next);
            if (samples_[lo].codec != MP4Sample::Codec::jpeg)
                range = run.narrowByPhotoSectors(range, span, shift, *next);
            boundary = run.boundary(range, y, bad, base);
        }
        if (next && boundary) {
            outcome.segments.push_back({*boundary, *next});
            const bool jpeg = samples_[lo].codec == MP4Sample::Codec::jpeg;
            const SampleCheck resumed = checkSample(lo, *next, bad, jpeg);
            good = resumed.noneValid ? bad : resumed.lastGoodNAL;
            shift = *next;
        } else {
            ++outcome.damaged;
            ++outcome.losses.givenUp;
            // A sample whose boundary cannot be placed counts as damage but does not end the rebuild, until
            // the file has given up too many; one without a continuation (none found, or none looked for
            // once the file has no searches left) ends it sooner.
            const bool continuesNowhere = placeable && !next;
            if ((continuesNowhere && outcome.damaged > kMaxDamaged) || outcome.losses.givenUp > kMaxGivenUp) {
                outcome.stoppedAt = bad;
                break;
            }
        }
        if (lo == last) break;
        ++lo;
    }

    if (openEnded) {
        if (!outcome.stoppedAt) run.followSoundTail(outcome, shift, window, base);
        outcome.damaged += run.missingPieces();
        outcome.uncertain = run.uncertainCuts();
        return outcome;
    }
    if (shift == targetDelta) {
        outcome.damaged += run.missingPieces();
        outcome.uncertain = run.uncertainCuts();
        return outcome;
    }
    if (shift > targetDelta) return std::nullopt;

    // The data must end where its index was found: one more boundary between the last good data and
    // the data's end.
    const SampleCheck r = checkSample(last, shift, 0, true);
    const std::int64_t u = std::max(r.noneValid ? good : r.lastGoodNAL, outcome.segments.back().fileOffset);
    std::pair<std::int64_t, std::int64_t> range{u, logicalEnd};
    if (!r.noneValid && u == r.lastGoodNAL && hasNALFraming(samples_[last])) {
        range = run.refine(u, logicalEnd, samples_[last], shift, targetDelta);
    } else if (samples_[last].codec == MP4Sample::Codec::jpeg) {
        range = run.refineJPEG(u, logicalEnd, shift, targetDelta);
    }
    if (shift == 0) learnSound(u);
    const std::pair<std::int64_t, std::int64_t> span{u, logicalEnd};
    range = run.narrowBySound(range, span, shift, targetDelta);
    range = run.narrowByPCM(range, span, shift, targetDelta);
    if (samples_[last].codec != MP4Sample::Codec::jpeg)
        range = run.narrowByPhotoSectors(range, span, shift, targetDelta);
    const std::optional<std::int64_t> boundary = run.boundary(range, u, logicalEnd, base);
    if (!boundary) return std::nullopt;
    outcome.segments.push_back({*boundary, targetDelta});
    outcome.damaged += run.missingPieces();
    outcome.uncertain = run.uncertainCuts();
    return outcome;
}

std::optional<MP4Rebuilder::Outcome> MP4Rebuilder::rebuildSound(std::int64_t logicalEnd, std::int64_t targetDelta,
                                                                bool openEnded, std::int64_t window) {
    std::vector<std::size_t> frames;  // the compressed sound frames, by offset
    for (std::size_t k = 0; k < sound_.size(); ++k)
        if (sound_[k].codec == Codec::sound) frames.push_back(k);
    if (frames.size() < kMinLearntSoundFrames) return std::nullopt;
    // The first frames lie where the file begins: how they start is learnt from them.
    const std::int64_t firstPiece = sound_[frames[kMinLearntSoundFrames - 1]].offset + 1;
    if (!learnSound(std::vector<Segment>{{0, 0}, {firstPiece, kMaxPosition}})) return std::nullopt;

    Rebuild run(*this, reader_, start_, cancel_);
    Outcome outcome;
    outcome.segments.push_back({0, 0});
    std::int64_t shift = 0;
    const auto fits = [&](std::size_t j, std::int64_t delta) { return soundFits(frames[j], delta); };
    std::size_t j = 0;
    while (j < frames.size()) {
        run.checkCancelled();
        // The next two frames in a row that do not start as sound under the shift.
        while (j < frames.size() && (fits(j, shift) || (j + 1 < frames.size() && fits(j + 1, shift)))) ++j;
        // The last frame alone starting otherwise is the stream's own short last frame.
        if (j + 1 >= frames.size()) break;
        const std::int64_t x = sound_[frames[j]].offset;
        // The frames just before may start as sound by chance after the boundary (a photo's header holds
        // many small values): the boundary is looked for from further back, where the frames tell it.
        const std::int64_t y = std::max(outcome.segments.back().fileOffset,
                                        j >= kTailFramesChecked ? sound_[frames[j - kTailFramesChecked]].offset : 0);
        // Closed: the last piece lies at the target shift; any other within what is left of the gap.
        std::optional<std::int64_t> next;
        const std::size_t needed = std::min<std::size_t>(kTailFramesChecked, frames.size() - j);
        // The last piece holds every frame left.
        const auto allFit = [&](std::int64_t delta) {
            std::vector<std::size_t> checked;
            for (std::size_t k = j; k < j + needed; ++k) checked.push_back(frames[k]);
            return run.framesStartAsSound(checked, delta, needed);
        };
        if (!openEnded && targetDelta > shift && allFit(targetDelta)) next = targetDelta;
        if (!next) {
            const std::int64_t reach = openEnded ? window : std::min(window, targetDelta - shift);
            const std::optional<std::int64_t> found = run.searchSoundDelta(frames[j], shift, reach);
            if (found && (openEnded || *found <= targetDelta)) next = found;
        }
        if (!next) {
            outcome.stoppedAt = x;
            break;
        }
        std::pair<std::int64_t, std::int64_t> range{y, x};
        range = run.narrowBySound(range, {y, x}, shift, *next);
        const std::optional<std::int64_t> boundary = run.boundary(range, y, x, kSectorSize);
        if (!boundary) {
            outcome.stoppedAt = x;
            break;
        }
        outcome.segments.push_back({*boundary, *next});
        shift = *next;
        ++j;
    }
    outcome.damaged = run.missingPieces();
    outcome.uncertain = run.uncertainCuts();
    if (openEnded || outcome.stoppedAt || shift == targetDelta) return outcome;
    if (shift > targetDelta) return std::nullopt;
    // Every frame is in place: the data ends at the target shift, after the last frame.
    const std::int64_t last = sound_[frames.back()].offset;
    const std::optional<std::int64_t> boundary = alignedBoundary(last, logicalEnd, kSectorSize);
    if (!boundary) return std::nullopt;
    outcome.segments.push_back({*boundary, targetDelta});
    return outcome;
}

std::optional<std::int64_t> MP4Rebuilder::placeBoundary(std::int64_t y, std::int64_t x, std::int64_t oldDelta,
                                                        std::int64_t newDelta, bool unitAtY, int& damaged,
                                                        int& uncertain) {
    if (x <= y) return std::nullopt;
    Rebuild run(*this, reader_, start_, cancel_);
    std::pair<std::int64_t, std::int64_t> range{y, x};
    const auto frame = std::upper_bound(samples_.begin(), samples_.end(), y,
                                        [](std::int64_t at, const MP4Sample& s) { return at < s.offset; });
    if (unitAtY && frame != samples_.begin() && hasNALFraming(*std::prev(frame)) &&
        y < std::prev(frame)->offset + std::prev(frame)->size)
        range = run.refine(y, x, *std::prev(frame), oldDelta, newDelta);
    const std::pair<std::int64_t, std::int64_t> span{y, x};
    range = run.narrowBySound(range, span, oldDelta, newDelta);
    range = run.narrowByPCM(range, span, oldDelta, newDelta);
    range = run.narrowByPhotoSectors(range, span, oldDelta, newDelta);
    damaged += run.missingPieces();
    const std::optional<std::int64_t> b = run.boundary(range, y, x, kSectorSize);
    uncertain += run.uncertainCuts();
    return b;
}

std::int64_t MP4Rebuilder::deltaAt(const std::vector<Segment>& segments, std::int64_t p) {
    return segments.empty() ? 0 : tessora::deltaAt(segments, p);
}

std::vector<Extent> MP4Rebuilder::extents(const std::vector<Segment>& segments, std::int64_t totalSize) const {
    std::vector<Extent> pieces;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const std::int64_t from = segments[i].fileOffset;
        const std::int64_t to = i + 1 < segments.size() ? segments[i + 1].fileOffset : totalSize;
        if (from < to) pieces.push_back({start_ + from + segments[i].delta, to - from});
    }
    return pieces;
}

}  // namespace tessora
