#include "carvers/matroska.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "carvers/limits.h"
#include "core/bytes.h"
#include "core/file_kinds.h"
#include "core/l10n.h"

namespace tessora::Carvers {
namespace {

// Element IDs (EBML, RFC 8794, and the Matroska element table, RFC 9559), written with their length marker.
constexpr std::uint32_t kEBML = 0x1A45DFA3;
constexpr std::uint32_t kDocType = 0x4282;
constexpr std::uint32_t kSegment = 0x18538067;
constexpr std::uint32_t kSeekHead = 0x114D9B74;
constexpr std::uint32_t kInfo = 0x1549A966;
constexpr std::uint32_t kTracks = 0x1654AE6B;
constexpr std::uint32_t kCluster = 0x1F43B675;
constexpr std::uint32_t kCues = 0x1C53BB6B;
constexpr std::uint32_t kAttachments = 0x1941A469;
constexpr std::uint32_t kChapters = 0x1043A770;
constexpr std::uint32_t kTags = 0x1254C367;
constexpr std::uint32_t kVoid = 0xEC;
constexpr std::uint32_t kCRC32 = 0xBF;
// Info
constexpr std::uint32_t kTimestampScale = 0x2AD7B1;
constexpr std::uint32_t kDuration = 0x4489;
// Tracks
constexpr std::uint32_t kTrackEntry = 0xAE;
constexpr std::uint32_t kTrackNumber = 0xD7;
constexpr std::uint32_t kTrackType = 0x83;
constexpr std::uint32_t kCodecID = 0x86;
constexpr std::uint32_t kVideo = 0xE0;
constexpr std::uint32_t kPixelWidth = 0xB0;
constexpr std::uint32_t kPixelHeight = 0xBA;
// Cluster
constexpr std::uint32_t kTimestamp = 0xE7;
constexpr std::uint32_t kSilentTracks = 0x5854;
constexpr std::uint32_t kPosition = 0xA7;
constexpr std::uint32_t kPrevSize = 0xAB;
constexpr std::uint32_t kSimpleBlock = 0xA3;
constexpr std::uint32_t kBlockGroup = 0xA0;
constexpr std::uint32_t kBlock = 0xA1;
constexpr std::uint32_t kEncryptedBlock = 0xAF;

constexpr std::uint64_t kVideoTrack = 1;
constexpr std::uint64_t kAudioTrack = 2;
constexpr std::uint32_t kCRC32Size = 4;
// Matroska's default: timestamps count milliseconds.
constexpr std::uint64_t kDefaultTimestampScale = 1'000'000;
constexpr double kNanosecondsPerSecond = 1e9;

// An element header: ID of at most four bytes, size of at most eight.
constexpr std::size_t kMaxIDLength = 4;
constexpr std::size_t kMaxSizeLength = 8;
constexpr std::int64_t kHeaderRead = kMaxIDLength + kMaxSizeLength;
// A block's header: the header of its element, then track number (at most eight bytes) and 16-bit timestamp.
constexpr std::int64_t kBlockHeaderRead = kHeaderRead + kMaxSizeLength + 2;
// The EBML header holds a handful of short fields; writers keep it well below this.
constexpr std::uint64_t kLargestEBMLHeader = 1 * KiB;
// Info and Tracks are read whole to describe the file; larger ones are stepped over undescribed.
constexpr std::uint64_t kLargestInfo = 64 * KiB;
constexpr std::uint64_t kLargestTracks = 4 * MiB;
// Elements walked before the first Cluster looking for Info and Tracks.
constexpr int kMaxElementsBeforeClusters = 64;
// Children of the last Cluster walked for the time of its last block.
constexpr int kMaxLastClusterChildren = 100'000;
constexpr std::uint64_t kLargestDimension = 65'535;

struct Element {
    std::uint32_t id = 0;
    std::uint64_t size = 0;  ///< bytes of the body; meaningless when `unknownSize`
    bool unknownSize = false;
    std::int64_t headerLength = 0;
};

/// The variable-length integer's byte count that its first byte gives (1 for 1xxxxxxx ... 8 for 00000001);
/// 9 for a zero byte.
int vintLength(std::uint8_t first) { return std::countl_zero(first) + 1; }

/// The element header at the start of `b`: an ID of one to four bytes, kept with its length marker as IDs
/// are written, then a size of one to eight bytes, whose all-ones value means "unknown". None when the
/// bytes are no header (a reserved ID, a size longer than eight bytes) or are cut short.
std::optional<Element> elementHeader(ByteSpan b) {
    if (b.empty()) return std::nullopt;
    const auto idLength = static_cast<std::size_t>(vintLength(b[0]));
    if (idLength > kMaxIDLength || b.size() < idLength + 1) return std::nullopt;
    std::uint32_t id = 0;
    for (std::size_t i = 0; i < idLength; ++i) id = (id << 8) | b[i];
    // An ID's value bits may be neither all zeros nor all ones.
    const std::uint32_t valueBits = (std::uint32_t{1} << (7 * idLength)) - 1;
    if ((id & valueBits) == 0 || (id & valueBits) == valueBits) return std::nullopt;

    const auto sizeLength = static_cast<std::size_t>(vintLength(b[idLength]));
    if (sizeLength > kMaxSizeLength || b.size() < idLength + sizeLength) return std::nullopt;
    std::uint64_t size = b[idLength] & (0xFFu >> sizeLength);
    for (std::size_t i = 1; i < sizeLength; ++i) size = (size << 8) | b[idLength + i];
    const std::uint64_t allOnes = (std::uint64_t{1} << (7 * sizeLength)) - 1;
    Element element{id, size, size == allOnes, static_cast<std::int64_t>(idLength + sizeLength)};
    // No element of a real file comes near 2^62 bytes; refusing those keeps every sum in range.
    if (!element.unknownSize && size > (std::uint64_t{1} << 62)) return std::nullopt;
    return element;
}

/// Calls `visit(id, body)` for each child of known size in `body`, in order; false when a child's header
/// is no header or a child runs past `body`.
template <typename Visit>
bool forEachChild(ByteSpan body, Visit visit) {
    std::size_t at = 0;
    while (at < body.size()) {
        const auto element = elementHeader(body.subspan(at));
        if (!element || element->unknownSize) return false;
        const auto start = at + static_cast<std::size_t>(element->headerLength);
        if (element->size > body.size() - start) return false;
        visit(element->id, body.subspan(start, static_cast<std::size_t>(element->size)));
        at = start + static_cast<std::size_t>(element->size);
    }
    return true;
}

/// An unsigned integer element's value (big-endian, 0 to 8 bytes).
std::optional<std::uint64_t> unsignedValue(ByteSpan body) {
    if (body.size() > 8) return std::nullopt;
    std::uint64_t value = 0;
    for (const std::uint8_t b : body) value = (value << 8) | b;
    return value;
}

/// A float element's value: IEEE 754 of 4 or 8 bytes, big-endian.
std::optional<double> floatValue(ByteSpan body) {
    if (body.size() == 4) return static_cast<double>(std::bit_cast<float>(readBE32(body, 0)));
    if (body.size() == 8) return std::bit_cast<double>(readBE64(body, 0));
    return std::nullopt;
}

/// A string element's text, up to its first zero byte (strings may be padded with zeros).
std::string stringValue(ByteSpan body) {
    std::string text(body.begin(), body.end());
    if (const auto zero = text.find('\0'); zero != std::string::npos) text.resize(zero);
    return text;
}

bool isSegmentChild(std::uint32_t id) {
    switch (id) {
        case kSeekHead:
        case kInfo:
        case kTracks:
        case kCluster:
        case kCues:
        case kAttachments:
        case kChapters:
        case kTags:
        case kVoid:
        case kCRC32: return true;
        default: return false;
    }
}

bool isClusterChild(std::uint32_t id) {
    switch (id) {
        case kTimestamp:
        case kSilentTracks:
        case kPosition:
        case kPrevSize:
        case kSimpleBlock:
        case kBlockGroup:
        case kEncryptedBlock:
        case kVoid:
        case kCRC32: return true;
        default: return false;
    }
}

/// The short names that players show for the codec IDs of Matroska's codec table.
struct CodecName {
    std::string_view id;  ///< the CodecID, or its start for the families that go on with a profile
    std::string_view name;
    bool prefix;
};

constexpr CodecName kCodecs[] = {
    {"V_MPEG4/ISO/AVC", "H.264", false},
    {"V_MPEGH/ISO/HEVC", "HEVC", false},
    {"V_VP8", "VP8", false},
    {"V_VP9", "VP9", false},
    {"V_AV1", "AV1", false},
    {"V_MPEG4/ISO/", "MPEG-4", true},
    {"V_MPEG4/MS/", "MPEG-4", true},
    {"V_MPEG2", "MPEG-2", false},
    {"V_MPEG1", "MPEG-1", false},
    {"V_MJPEG", "MJPEG", false},
    {"V_THEORA", "Theora", false},
    {"V_PRORES", "ProRes", false},
    {"V_FFV1", "FFV1", false},
    {"A_OPUS", "Opus", false},
    {"A_VORBIS", "Vorbis", false},
    {"A_AAC", "AAC", true},
    {"A_MPEG/L3", "MP3", false},
    {"A_MPEG/L2", "MP2", false},
    {"A_FLAC", "FLAC", false},
    {"A_AC3", "AC-3", false},
    {"A_EAC3", "E-AC-3", false},
    {"A_DTS", "DTS", true},
    {"A_PCM/", "PCM", true},
    {"A_ALAC", "ALAC", false},
    {"A_TRUEHD", "TrueHD", false},
};

/// The name of `codecID` for the detail text: the table's, else the ID without its "V_"/"A_" prefix, when
/// it is printable.
std::string codecName(std::string_view codecID) {
    for (const CodecName& codec : kCodecs)
        if (codec.prefix ? codecID.starts_with(codec.id) : codecID == codec.id) return std::string(codec.name);
    if (codecID.empty() || !std::all_of(codecID.begin(), codecID.end(), [](char c) { return c > 0x20 && c < 0x7F; }))
        return "";
    if (codecID.starts_with("V_") || codecID.starts_with("A_")) codecID.remove_prefix(2);
    return std::string(codecID);
}

/// What Info and Tracks tell about the file.
struct Description {
    std::uint64_t timestampScale = kDefaultTimestampScale;
    std::optional<double> duration;  ///< in timestamp ticks
    bool sawTracks = false;
    bool hasVideo = false;
    bool hasAudio = false;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::string videoCodec;
    std::string audioCodec;
    std::vector<std::uint64_t> trackNumbers;
};

void describeInfo(ByteSpan body, Description& description) {
    forEachChild(body, [&](std::uint32_t id, ByteSpan value) {
        if (id == kTimestampScale) {
            if (const auto scale = unsignedValue(value); scale && *scale != 0) description.timestampScale = *scale;
        } else if (id == kDuration) {
            if (const auto ticks = floatValue(value); ticks && std::isfinite(*ticks) && *ticks > 0)
                description.duration = *ticks;
        }
    });
}

void describeTracks(ByteSpan body, Description& description) {
    description.sawTracks = true;
    forEachChild(body, [&](std::uint32_t id, ByteSpan entry) {
        if (id != kTrackEntry) return;
        std::uint64_t number = 0;
        std::uint64_t type = 0;
        std::string codec;
        std::uint64_t width = 0;
        std::uint64_t height = 0;
        forEachChild(entry, [&](std::uint32_t field, ByteSpan value) {
            if (field == kTrackNumber) number = unsignedValue(value).value_or(0);
            if (field == kTrackType) type = unsignedValue(value).value_or(0);
            if (field == kCodecID) codec = stringValue(value);
            if (field == kVideo) {
                forEachChild(value, [&](std::uint32_t videoField, ByteSpan v) {
                    if (videoField == kPixelWidth) width = unsignedValue(v).value_or(0);
                    if (videoField == kPixelHeight) height = unsignedValue(v).value_or(0);
                });
            }
        });
        if (number != 0) description.trackNumbers.push_back(number);
        if (type == kVideoTrack && !description.hasVideo) {
            description.hasVideo = true;
            description.videoCodec = codecName(codec);
            if (width >= 1 && width <= kLargestDimension && height >= 1 && height <= kLargestDimension) {
                description.width = width;
                description.height = height;
            }
        } else if (type == kAudioTrack && !description.hasAudio) {
            description.hasAudio = true;
            description.audioCodec = codecName(codec);
        }
    });
}

/// The children of the Segment before its first Cluster, where writers put Info and Tracks; false when
/// the first child is no element of a Segment.
bool describeSegment(BlockReader& reader, std::int64_t from, std::int64_t segmentEnd, Description& description) {
    std::int64_t at = from;
    for (int count = 0; count < kMaxElementsBeforeClusters && at < segmentEnd; ++count) {
        const auto element = elementHeader(reader.read(at, kHeaderRead));
        if (!element || !isSegmentChild(element->id)) return count > 0;
        if (element->id == kCluster || element->unknownSize) return true;
        const std::int64_t body = at + element->headerLength;
        const auto size = static_cast<std::int64_t>(element->size);
        if (element->id == kInfo && element->size <= kLargestInfo) describeInfo(reader.read(body, size), description);
        if (element->id == kTracks && element->size <= kLargestTracks)
            describeTracks(reader.read(body, size), description);
        if (description.sawTracks && description.duration) return true;
        at = body + size;
    }
    return true;
}

/// Where the walk of a Segment of unknown size stopped.
struct OpenWalk {
    std::int64_t end = 0;    ///< after the last element that belongs to the Segment
    bool truncated = false;  ///< an element runs past the media's end
    bool limited = false;    ///< the walk gave up before finding the end
    std::int64_t lastCluster = -1;
    /// Where the last Cluster, of known size, stops holding whole elements before its stated end: the
    /// recording was cut there and other bytes (free space, a newer file) took the rest. The start of
    /// its last element met, which the cut may have reached.
    std::optional<std::int64_t> cutAt;
};

class SegmentWalker {
public:
    SegmentWalker(BlockReader& reader, const Description& description, std::int64_t limit)
        : reader_(reader), description_(description), mediaSize_(reader.size()), limit_(limit) {}

    /// Walks the Segment's children from `at`: Clusters of known and unknown size and the other top-level
    /// elements, until the bytes are none of them (another file, free space).
    OpenWalk walk(std::int64_t at) {
        OpenWalk result;
        std::int64_t count = 0;
        // The Cluster of known size that was the last element walked, if it was one.
        std::optional<std::int64_t> knownCluster;
        // The walk ended before `at`: a last Cluster of known size must be whole.
        const auto endsHere = [&](std::int64_t end) {
            result.end = end;
            if (knownCluster) result.cutAt = cutInside(*knownCluster, count);
            return result;
        };
        while (true) {
            if (at >= mediaSize_) {
                result.end = mediaSize_;
                return result;
            }
            if (at >= limit_ || ++count > kMatroskaMaxElements) {
                result.end = at;
                result.limited = true;
                return result;
            }
            // Top-level elements may lie megabytes apart: their headers are read without moving the window.
            const std::vector<std::uint8_t> header = reader_.read(at, kHeaderRead);
            const auto element = elementHeader(header);
            if (!element || !isSegmentChild(element->id)) {
                if (!element && static_cast<std::int64_t>(header.size()) < kHeaderRead && startsAnElement(header)) {
                    result.end = mediaSize_;
                    result.truncated = true;
                    return result;
                }
                return endsHere(at);
            }
            const std::int64_t body = at + element->headerLength;
            if (element->unknownSize) {
                if (element->id != kCluster) return endsHere(at);
                knownCluster.reset();
                result.lastCluster = at;
                const auto next = clusterEnd(body, count, result);
                if (!next) return result;
                at = *next;
                continue;
            }
            const auto size = static_cast<std::int64_t>(element->size);
            if (!rangeInside(body, size, mediaSize_)) {
                result.end = mediaSize_;
                result.truncated = true;
                return result;
            }
            if ((element->id == kVoid || element->id == kCRC32) && !fillerBelongs(*element, body + size))
                return endsHere(at);
            knownCluster.reset();
            if (element->id == kCluster) result.lastCluster = knownCluster.emplace(at);
            at = body + size;
        }
    }

    /// The time of the last block of the Cluster at `at`, in timestamp ticks: its Timestamp plus the
    /// largest relative time of its blocks. None when the Cluster gives no Timestamp.
    std::optional<std::int64_t> lastBlockTicks(std::int64_t at, std::int64_t segmentEnd) {
        const auto cluster = elementHeader(reader_.view(at, kHeaderRead));
        if (!cluster || cluster->id != kCluster) return std::nullopt;
        std::int64_t pos = at + cluster->headerLength;
        const std::int64_t end =
            cluster->unknownSize ? segmentEnd : std::min(segmentEnd, pos + static_cast<std::int64_t>(cluster->size));
        std::optional<std::int64_t> base;
        std::int64_t latest = 0;
        for (int count = 0; count < kMaxLastClusterChildren && pos < end; ++count) {
            const ByteSpan header = reader_.view(pos, kBlockHeaderRead);
            const auto element = elementHeader(header);
            if (!element || element->unknownSize || !isClusterChild(element->id)) break;
            ByteSpan body = header.subspan(static_cast<std::size_t>(element->headerLength));
            if (element->id == kTimestamp) {
                if (element->size > 8 || body.size() < element->size) break;
                base = static_cast<std::int64_t>(
                    std::min<std::uint64_t>(*unsignedValue(body.first(static_cast<std::size_t>(element->size))),
                                            std::numeric_limits<std::int32_t>::max()));
            } else if (element->id == kSimpleBlock || element->id == kBlockGroup) {
                if (element->id == kBlockGroup) {
                    // The Block is the group's first child as writers lay it out.
                    const auto block = elementHeader(body);
                    if (!block || block->id != kBlock)
                        body = {};
                    else
                        body = body.subspan(static_cast<std::size_t>(block->headerLength));
                }
                if (const auto relative = blockTime(body)) latest = std::max<std::int64_t>(latest, *relative);
            }
            pos += element->headerLength + static_cast<std::int64_t>(element->size);
        }
        if (!base) return std::nullopt;
        return *base + latest;
    }

private:
    /// Where the children of the Cluster of known size at `at` stop being whole elements of a Cluster
    /// before its stated end: the start of the last child met, which may hold bytes from past the cut
    /// (the Cluster's start when none was). None when they fill it, or are too many to follow.
    std::optional<std::int64_t> cutInside(std::int64_t at, std::int64_t& count) {
        const auto cluster = elementHeader(reader_.read(at, kHeaderRead));
        if (!cluster || cluster->id != kCluster || cluster->unknownSize) return std::nullopt;
        std::int64_t pos = at + cluster->headerLength;
        const std::int64_t end = pos + static_cast<std::int64_t>(cluster->size);
        std::int64_t lastChild = at;
        while (pos < end) {
            if (++count > kMatroskaMaxElements) return std::nullopt;
            const auto header = reader_.view(pos, kBlockHeaderRead);
            const auto element = elementHeader(header);
            if (!element || element->unknownSize || !isClusterChild(element->id)) return lastChild;
            const ByteSpan body = header.subspan(static_cast<std::size_t>(element->headerLength));
            if (element->id == kSimpleBlock && !blockTime(body)) return lastChild;
            const std::int64_t next = pos + element->headerLength + static_cast<std::int64_t>(element->size);
            if (next > end) return lastChild;
            lastChild = pos;
            pos = next;
        }
        return std::nullopt;
    }

    /// A block's body: track number (a variable-length integer) and signed 16-bit time relative to its
    /// Cluster; none when the track is not one the Tracks list (when there is a list).
    std::optional<std::int16_t> blockTime(ByteSpan body) const {
        if (body.empty()) return std::nullopt;
        const auto length = static_cast<std::size_t>(vintLength(body[0]));
        if (length > kMaxSizeLength || body.size() < length + 2) return std::nullopt;
        std::uint64_t track = body[0] & (0xFFu >> length);
        for (std::size_t i = 1; i < length; ++i) track = (track << 8) | body[i];
        if (!knownTrack(track)) return std::nullopt;
        return static_cast<std::int16_t>(readBE16(body, length));
    }

    bool knownTrack(std::uint64_t track) const {
        const auto& numbers = description_.trackNumbers;
        if (numbers.empty()) return track >= 1;
        return std::find(numbers.begin(), numbers.end(), track) != numbers.end();
    }

    /// Whether the bytes could begin an element header the media's end cuts short.
    static bool startsAnElement(ByteSpan header) { return !header.empty() && vintLength(header[0]) <= 4; }

    /// A Void or CRC-32 element belongs to the file when the element after it does too (or the media ends
    /// there): one byte of stale data (EC, BF) with a size after it would otherwise take what follows.
    bool fillerBelongs(const Element& filler, std::int64_t next) {
        if (filler.id == kCRC32 && filler.size != kCRC32Size) return false;
        if (next >= mediaSize_) return next == mediaSize_;
        const auto after = elementHeader(reader_.read(next, kHeaderRead));
        return after && (isSegmentChild(after->id) || isClusterChild(after->id)) && after->id != kVoid &&
               after->id != kCRC32;
    }

    /// Walks the children of a Cluster of unknown size from `at`: where the next top-level element starts,
    /// or none when the walk ends inside the Cluster (the result says where and why).
    std::optional<std::int64_t> clusterEnd(std::int64_t at, std::int64_t& count, OpenWalk& result) {
        while (true) {
            if (at >= mediaSize_) {
                result.end = mediaSize_;
                return std::nullopt;
            }
            if (at >= limit_ || ++count > kMatroskaMaxElements) {
                result.end = at;
                result.limited = true;
                return std::nullopt;
            }
            // Blocks follow one another closely: the window moves along with them.
            const auto header = reader_.view(at, kBlockHeaderRead);
            const auto element = elementHeader(header);
            if (element && element->id != kVoid && element->id != kCRC32 && isSegmentChild(element->id)) return at;
            if (!element || element->unknownSize || !isClusterChild(element->id)) {
                result.end = at;
                if (!element && static_cast<std::int64_t>(header.size()) < kHeaderRead && startsAnElement(header)) {
                    result.end = mediaSize_;
                    result.truncated = true;
                }
                return std::nullopt;
            }
            const std::int64_t body = at + element->headerLength;
            const auto size = static_cast<std::int64_t>(element->size);
            if (element->id == kSimpleBlock &&
                !blockTime(ByteSpan(header).subspan(static_cast<std::size_t>(element->headerLength)))) {
                result.end = at;
                return std::nullopt;
            }
            if (!rangeInside(body, size, mediaSize_)) {
                result.end = mediaSize_;
                result.truncated = true;
                return std::nullopt;
            }
            if ((element->id == kVoid || element->id == kCRC32) && !fillerBelongs(*element, body + size)) {
                result.end = at;
                return std::nullopt;
            }
            at = body + size;
        }
    }

    BlockReader& reader_;
    const Description& description_;
    std::int64_t mediaSize_;
    std::int64_t limit_;
};

/// The DocType of the EBML header `body`; empty when it has none.
std::string docTypeOf(ByteSpan body) {
    std::string docType;
    if (!forEachChild(body, [&](std::uint32_t id, ByteSpan value) {
            if (id == kDocType) docType = stringValue(value);
        }))
        return "";
    return docType;
}

/// The detail text, in the order of the other videos: picture, codec, playing time.
std::string detailOf(const Description& description, std::optional<double> ticks) {
    std::string detail;
    if (description.hasVideo) {
        if (description.width >= 1) appendRemark(detail, dimensionsText(description.width, description.height));
        if (!description.videoCodec.empty()) appendRemark(detail, description.videoCodec);
    } else if (!description.audioCodec.empty()) {
        appendRemark(detail, description.audioCodec);
    }
    if (ticks) {
        const double seconds = *ticks * static_cast<double>(description.timestampScale) / kNanosecondsPerSecond;
        // No recording lasts 10^12 seconds; the cap only keeps the conversion defined.
        if (seconds >= 1)
            appendRemark(detail, durationText(static_cast<std::int64_t>(std::min(std::round(seconds), 1e12))));
    }
    return detail;
}

}  // namespace

std::optional<CarvedFile> matroska(BlockReader& reader, std::int64_t offset) {
    const std::int64_t mediaSize = reader.size();
    if (offset < 0 || offset >= mediaSize) return std::nullopt;
    const auto ebml = elementHeader(reader.read(offset, kHeaderRead));
    if (!ebml || ebml->id != kEBML || ebml->unknownSize || ebml->size > kLargestEBMLHeader) return std::nullopt;
    const std::int64_t ebmlBody = offset + ebml->headerLength;
    const auto ebmlSize = static_cast<std::int64_t>(ebml->size);
    const std::vector<std::uint8_t> ebmlBytes = reader.read(ebmlBody, ebmlSize);
    if (static_cast<std::int64_t>(ebmlBytes.size()) < ebmlSize) return std::nullopt;
    const std::string docType = docTypeOf(ebmlBytes);
    const bool webm = docType == "webm";
    if (!webm && docType != "matroska") return std::nullopt;

    const std::int64_t segmentAt = ebmlBody + ebmlSize;
    const auto segment = elementHeader(reader.read(segmentAt, kHeaderRead));
    if (!segment || segment->id != kSegment) return std::nullopt;
    const std::int64_t segmentBody = segmentAt + segment->headerLength;
    const std::int64_t declaredEnd = segment->unknownSize ? std::numeric_limits<std::int64_t>::max()
                                                          : segmentBody + std::int64_t(segment->size);

    Description description;
    if (!describeSegment(reader, segmentBody, std::min(declaredEnd, mediaSize), description)) return std::nullopt;

    std::int64_t end = declaredEnd;
    bool truncated = false;
    bool limited = false;
    std::optional<double> ticks = description.duration;
    if (segment->unknownSize) {
        // Written where the writer could not seek back (a pipe, a live stream, a recording cut off): the
        // Segment ends where its children do. Each child states its size or, a Cluster, is followed
        // block by block, so that end is exact, not an estimate, and the file fits its directory entry's
        // size like any other; unless the last Cluster breaks off before its stated end.
        const std::int64_t limit = kMatroskaOpenWalkLimit < mediaSize - offset ? offset + kMatroskaOpenWalkLimit
                                                                               : mediaSize;
        SegmentWalker walker(reader, description, limit);
        const OpenWalk walk = walker.walk(segmentBody);
        end = walk.end;
        truncated = walk.truncated;
        limited = walk.limited || walk.cutAt;
        if (walk.cutAt) end = *walk.cutAt;
        if (!ticks && walk.lastCluster >= 0) {
            if (const auto last = walker.lastBlockTicks(walk.lastCluster, end)) ticks = static_cast<double>(*last);
        }
    } else if (!rangeInside(offset, declaredEnd - offset, mediaSize)) {
        end = mediaSize;
        truncated = true;
    }
    if (end <= segmentBody) return std::nullopt;

    std::string_view ext = webm ? "webm" : "mkv";
    if (description.sawTracks && !description.hasVideo && description.hasAudio) ext = webm ? "weba" : "mka";
    CarvedFile file = fileOfKind(offset, end - offset, ext, detailOf(description, ticks));
    if (limited) {
        // Too long to follow, or cut inside its last Cluster: the scan ends it where the next file begins,
        // and looks for that file from where the recording's sure part ends.
        file.size = 0;
        file.knownPrefix = end - offset;
        file.sizeEstimated = true;
        appendRemark(file.detail,
                     t("dimensione stimata (file non finalizzato)", "estimated size (file not finalized)"));
    }
    file.truncated = truncated;
    if (truncated) appendRemark(file.detail, t("troncato", "truncated"));
    return file;
}

}  // namespace tessora::Carvers
