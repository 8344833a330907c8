#include "video/mp4_index.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string_view>

#include "core/records.h"

namespace tessora {
namespace {

// Box headers of ISO/IEC 14496-12: a 32-bit size and a four-character type, followed by a 64-bit size
// when the 32-bit one is 1; a size of 0 runs to the end of the enclosing box.
constexpr std::size_t kBoxHeaderBytes = 8;
constexpr std::size_t kLargeBoxHeaderBytes = 16;
constexpr std::uint32_t kLargeSizeMark = 1;
constexpr std::uint32_t kToEndMark = 0;
// A damaged index cannot make a walk loop for long.
constexpr int kMaxChildren = 100'000;

// Payload layouts of the boxes read (offsets from the first byte after the box header).
constexpr std::size_t kMdhdMinBytes = 24;
constexpr std::size_t kMdhdV1MinBytes = 36;
constexpr std::size_t kMdhdTimescaleAt = 12;
constexpr std::size_t kMdhdDurationAt = 16;
constexpr std::size_t kMdhdV1TimescaleAt = 20;
constexpr std::size_t kMdhdV1DurationAt = 24;
constexpr std::size_t kTkhdIdAt = 12;
constexpr std::size_t kTkhdV1IdAt = 20;
constexpr std::size_t kHdlrMinBytes = 12;
constexpr std::size_t kHdlrTypeAt = 8;
constexpr std::size_t kStsdMinBytes = 16;
constexpr std::size_t kStsdEntryAt = 8;
// Sample entry header (16 bytes) plus the visual sample entry's fixed fields; its boxes follow.
constexpr std::size_t kVisualSampleEntryBytes = 86;
constexpr std::size_t kVisualWidthAt = kStsdEntryAt + 32;
constexpr std::size_t kVisualHeightAt = kStsdEntryAt + 34;
// Sample entry header plus the sound sample entry's reserved (QuickTime: version, revision, vendor) bytes.
constexpr std::size_t kSoundSampleEntryBytes = 28;
constexpr std::size_t kSoundChannelsAt = kStsdEntryAt + 24;
constexpr std::size_t kSoundSampleBitsAt = kStsdEntryAt + 26;
constexpr std::size_t kAvcCLengthByte = 4;
constexpr std::size_t kHvcCLengthByte = 21;
constexpr std::size_t kStszMinBytes = 12;
constexpr std::size_t kTableMinBytes = 8;
constexpr std::size_t kTableEntriesAt = 8;
constexpr std::size_t kStscEntryBytes = 12;

// Samples outside these sizes are not frames a camera writes; they are skipped but still take their room.
constexpr std::uint32_t kMinSampleBytes = 5;
constexpr std::uint32_t kMaxSampleBytes = 1'073'741'823;

// The most bytes one instant of uncompressed sound takes: 8 channels of 64-bit samples.
constexpr std::int64_t kMaxPCMInstantBytes = 64;

struct ChunkRun {
    std::uint32_t first = 0;     // first chunk (counted from 1) the run applies to
    std::uint32_t perChunk = 0;  // samples in each of its chunks
};

// What one "trak" box tells about its track.
struct Track {
    std::uint32_t id = 0;
    std::string handler;
    std::string codec;
    int lengthSize = 0;
    int width = 0;
    int height = 0;
    int channels = 0;    // of a sound sample entry
    int sampleBits = 0;  // of a sound sample entry
    std::uint32_t timescale = 0;
    std::uint64_t duration = 0;
    std::uint32_t uniformSize = 0;
    std::int64_t sampleCount = 0;
    std::vector<std::uint32_t> sizes;
    std::vector<std::uint64_t> chunkOffsets;
    std::vector<ChunkRun> stsc;
    bool whole = true;  // every box walked to its end, every table as long as it says
};

// Calls visit(type, payload) for each child box of `contents`, in order. Stops at the first child that
// is too short, does not fit, or has an unprintable type, and after kMaxChildren children. Whether the
// children filled `contents` to its end (zero bytes left over aside).
template <typename Visit>
bool walkBoxes(ByteSpan contents, Visit&& visit) {
    ByteCursor cursor(contents);
    const auto restIsZeros = [&cursor, &contents] {
        const ByteSpan rest = contents.last(cursor.remaining());
        return std::all_of(rest.begin(), rest.end(), [](std::uint8_t b) { return b == 0; });
    };
    for (int visited = 0; visited < kMaxChildren && cursor.remaining() >= kBoxHeaderBytes; ++visited) {
        ByteCursor head = cursor;
        const std::uint32_t size32 = *head.be32();
        const auto type = asciiTag(*head.bytes(4), 0);
        std::uint64_t size = size32;
        std::size_t header = kBoxHeaderBytes;
        if (size32 == kLargeSizeMark) {
            const auto large = head.be64();
            if (!large || *large < kLargeBoxHeaderBytes) return false;
            size = *large;
            header = kLargeBoxHeaderBytes;
        } else if (size32 == kToEndMark) {
            size = cursor.remaining();
        } else if (size < kBoxHeaderBytes) {
            return restIsZeros();
        }
        if (!type) return restIsZeros();
        // None when the child does not lie within its parent.
        auto box = cursor.sub(static_cast<std::size_t>(size));
        if (!box) return false;
        box->skip(header);
        visit(std::string_view(*type), *box->bytes(box->remaining()));
    }
    return restIsZeros();
}

void readMediaHeader(ByteSpan p, Track& track) {
    if (p.size() < kMdhdMinBytes) return;
    if (p[0] == 1 && p.size() >= kMdhdV1MinBytes) {
        track.timescale = readBE32(p, kMdhdV1TimescaleAt);
        track.duration = readBE64(p, kMdhdV1DurationAt);
    } else {
        track.timescale = readBE32(p, kMdhdTimescaleAt);
        track.duration = readBE32(p, kMdhdDurationAt);
    }
}

void readHandler(ByteSpan p, Track& track) {
    if (p.size() < kHdlrMinBytes) return;
    track.handler = asciiTag(p, kHdlrTypeAt).value_or("");
}

void readSampleDescription(ByteSpan p, Track& track) {
    if (p.size() < kStsdMinBytes) return;
    const std::uint32_t entrySize = readBE32(p, kStsdEntryAt);
    track.codec = asciiTag(p, kStsdEntryAt + 4).value_or("");
    if (entrySize >= kSoundSampleEntryBytes && rangeInside(p, kStsdEntryAt, entrySize)) {
        track.channels = readBE16(p, kSoundChannelsAt);
        track.sampleBits = readBE16(p, kSoundSampleBitsAt);
    }
    if (entrySize < kVisualSampleEntryBytes || !rangeInside(p, kStsdEntryAt, entrySize)) return;
    track.width = readBE16(p, kVisualWidthAt);
    track.height = readBE16(p, kVisualHeightAt);
    const ByteSpan entryBoxes = p.subspan(kStsdEntryAt + kVisualSampleEntryBytes, entrySize - kVisualSampleEntryBytes);
    walkBoxes(entryBoxes, [&](std::string_view type, ByteSpan config) {
        // The configuration records keep the NAL length size, minus one, in the low two bits.
        if (type == "avcC" && config.size() > kAvcCLengthByte) {
            track.lengthSize = (config[kAvcCLengthByte] & 3) + 1;
        } else if (type == "hvcC" && config.size() > kHvcCLengthByte) {
            track.lengthSize = (config[kHvcCLengthByte] & 3) + 1;
        }
    });
}

void readSampleSizes(ByteSpan p, Track& track) {
    if (p.size() < kStszMinBytes) return;
    track.uniformSize = readBE32(p, 4);
    track.sampleCount = readBE32(p, 8);
    track.sizes.clear();
    if (track.uniformSize != 0) return;
    const auto fit = static_cast<std::int64_t>((p.size() - kStszMinBytes) / 4);
    if (fit < track.sampleCount) {
        track.sampleCount = 0;
        track.whole = false;
        return;
    }
    track.sizes.reserve(static_cast<std::size_t>(track.sampleCount));
    for (std::int64_t i = 0; i < track.sampleCount; ++i)
        track.sizes.push_back(readBE32(p, kStszMinBytes + 4 * static_cast<std::size_t>(i)));
}

void readChunkOffsets(ByteSpan p, Track& track, std::size_t width) {
    if (p.size() < kTableMinBytes) return;
    const std::size_t count = std::min<std::size_t>(readBE32(p, 4), (p.size() - kTableEntriesAt) / width);
    if (count < readBE32(p, 4)) track.whole = false;
    track.chunkOffsets.clear();
    track.chunkOffsets.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = kTableEntriesAt + width * i;
        track.chunkOffsets.push_back(width == 8 ? readBE64(p, at) : readBE32(p, at));
    }
}

void readSampleToChunk(ByteSpan p, Track& track) {
    if (p.size() < kTableMinBytes) return;
    const std::size_t count = std::min<std::size_t>(readBE32(p, 4), (p.size() - kTableEntriesAt) / kStscEntryBytes);
    if (count < readBE32(p, 4)) track.whole = false;
    track.stsc.clear();
    track.stsc.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = kTableEntriesAt + kStscEntryBytes * i;
        track.stsc.push_back({readBE32(p, at), readBE32(p, at + 4)});
    }
}

void readSampleTable(ByteSpan stbl, Track& track) {
    const bool walked = walkBoxes(stbl, [&](std::string_view type, ByteSpan p) {
        if (type == "stsd")
            readSampleDescription(p, track);
        else if (type == "stsz")
            readSampleSizes(p, track);
        else if (type == "stsc")
            readSampleToChunk(p, track);
        else if (type == "stco")
            readChunkOffsets(p, track, 4);
        else if (type == "co64")
            readChunkOffsets(p, track, 8);
    });
    track.whole = track.whole && walked;
}

Track readTrack(ByteSpan trak) {
    Track track;
    // Each level's walk says whether its boxes filled it; the flags are gathered once the walks are done.
    bool mediaWhole = true;
    bool infoWhole = true;
    const bool trackWhole = walkBoxes(trak, [&](std::string_view type, ByteSpan mdia) {
        if (type == "tkhd" && mdia.size() >= kTkhdV1IdAt + 4) {
            track.id = readBE32(mdia, mdia[0] == 1 ? kTkhdV1IdAt : kTkhdIdAt);
            return;
        }
        if (type != "mdia") return;
        const bool walked = walkBoxes(mdia, [&](std::string_view type, ByteSpan p) {
            if (type == "mdhd") {
                readMediaHeader(p, track);
            } else if (type == "hdlr") {
                readHandler(p, track);
            } else if (type == "minf") {
                const bool info = walkBoxes(p, [&](std::string_view type, ByteSpan stbl) {
                    if (type == "stbl") readSampleTable(stbl, track);
                });
                infoWhole = infoWhole && info;
            }
        });
        mediaWhole = mediaWhole && walked;
    });
    track.whole = track.whole && trackWhole && mediaWhole && infoWhole;
    return track;
}

struct CodecName {
    std::string_view fourCC;
    MP4Sample::Codec codec;
    std::string_view name;
};

constexpr CodecName kCodecs[] = {
    {"avc1", MP4Sample::Codec::avc, "H.264"},  {"avc3", MP4Sample::Codec::avc, "H.264"},
    {"hvc1", MP4Sample::Codec::hevc, "HEVC"},  {"hev1", MP4Sample::Codec::hevc, "HEVC"},
    {"dvh1", MP4Sample::Codec::hevc, "HEVC"},  {"dvhe", MP4Sample::Codec::hevc, "HEVC"},
    {"jpeg", MP4Sample::Codec::jpeg, "MJPEG"}, {"mjpa", MP4Sample::Codec::jpeg, "MJPEG"},
    {"mjpg", MP4Sample::Codec::jpeg, "MJPEG"},
};

// Sound entries whose samples are uncompressed: a sample is one instant of every channel, a few bytes.
constexpr std::string_view kPCMFormats[] = {"sowt", "twos", "lpcm", "raw ", "in24", "in32", "fl32",
                                            "fl64", "ipcm", "fpcm", "NONE", "ulaw", "alaw"};

bool isPCM(std::string_view fourCC) {
    return std::find(std::begin(kPCMFormats), std::end(kPCMFormats), fourCC) != std::end(kPCMFormats);
}

const CodecName* knownCodec(std::string_view fourCC) {
    for (const CodecName& entry : kCodecs)
        if (entry.fourCC == fourCC) return &entry;
    return nullptr;
}

std::string codecName(std::string_view fourCC) {
    if (const CodecName* known = knownCodec(fourCC)) return std::string(known->name);
    // Types are printable ASCII, so the only white space is the space.
    const auto first = fourCC.find_first_not_of(' ');
    if (first == std::string_view::npos) return "";
    return std::string(fourCC.substr(first, fourCC.find_last_not_of(' ') - first + 1));
}

// The dimensions and codec of the first video track.
std::string pictureOf(const std::vector<Track>& tracks) {
    std::string picture;
    const auto video = std::find_if(tracks.begin(), tracks.end(), [](const Track& t) { return t.handler == "vide"; });
    if (video != tracks.end()) {
        if (video->width >= 1 && video->height >= 1) appendRemark(picture, dimensionsText(video->width, video->height));
        const std::string name = codecName(video->codec);
        if (!name.empty()) appendRemark(picture, name);
    }
    return picture;
}

double longestSeconds(const std::vector<Track>& tracks) {
    double longest = 0;
    for (const Track& track : tracks)
        if (track.timescale != 0) longest = std::max(longest, double(track.duration) / track.timescale);
    return longest;
}

// Appends the samples of `track` to `samples`, visiting at most `budget` sample slots, which it
// decreases by the slots visited.
void expandSamples(const Track& track, MP4Sample::Codec codec, std::vector<MP4Sample>& samples, std::int64_t& budget,
                   std::int64_t* unplaced = nullptr) {
    if (track.stsc.empty()) return;
    // JPEG frames are whole pictures and sound frames have no NAL lengths, whatever box a damaged entry holds.
    const bool framed = codec == MP4Sample::Codec::avc || codec == MP4Sample::Codec::hevc;
    const auto lengthSize = static_cast<std::uint8_t>(framed ? track.lengthSize : 0);
    // stsz lists every size or none: a count its box cannot hold was set to 0 when it was read.
    const auto listed = track.uniformSize != 0 ? track.sampleCount : static_cast<std::int64_t>(track.sizes.size());
    const std::int64_t count = std::min({track.sampleCount, listed, budget});
    std::int64_t l = 0;
    std::size_t e = 0;
    for (std::size_t k = 1; k <= track.chunkOffsets.size() && l < count; ++k) {
        while (e + 1 < track.stsc.size() && track.stsc[e + 1].first <= k) ++e;
        std::uint64_t o = track.chunkOffsets[k - 1];
        for (std::uint32_t j = 0; j < track.stsc[e].perChunk && l < count; ++j, ++l) {
            const std::uint32_t size = track.uniformSize != 0 ? track.uniformSize : track.sizes[std::size_t(l)];
            const bool placed = o > 0 && o <= std::uint64_t(std::numeric_limits<std::int64_t>::max());
            if (size >= kMinSampleBytes && size <= kMaxSampleBytes && placed) {
                samples.push_back({static_cast<std::int64_t>(o), static_cast<std::int32_t>(size), codec, lengthSize});
            } else if (unplaced != nullptr) {
                ++*unplaced;
            }
            // Past the 64-bit range a sample can no longer be placed; it must not wrap round to one that can.
            o = o > std::numeric_limits<std::uint64_t>::max() - size ? std::numeric_limits<std::uint64_t>::max()
                                                                     : o + size;
        }
    }
    budget -= l;
}

// Appends the chunks of the uncompressed sound track `track` to `sound`, one entry a chunk, visiting at
// most `budget` chunks, which it decreases by the chunks visited.
void expandPCMChunks(const Track& track, std::vector<MP4Sample>& sound, std::int64_t& budget) {
    if (track.stsc.empty()) return;
    // QuickTime's oldest sound entries count every sample as one byte: the entry's channels and sample
    // size give the bytes of one instant.
    const std::int64_t entryBytes = std::int64_t{track.channels} * track.sampleBits / 8;
    // The bytes of one instant, when the entry tells them plausibly: how far apart one channel's samples lie.
    const std::int64_t instantBytes = track.uniformSize > 1 ? track.uniformSize : entryBytes;
    const auto instant =
        static_cast<std::uint8_t>(instantBytes >= 1 && instantBytes <= kMaxPCMInstantBytes ? instantBytes : 0);
    const std::int64_t listed = track.uniformSize != 0 ? track.sampleCount : std::int64_t(track.sizes.size());
    const std::int64_t count = std::min(track.sampleCount, listed);
    std::int64_t l = 0;
    std::int64_t visited = 0;
    std::size_t e = 0;
    for (std::size_t k = 1; k <= track.chunkOffsets.size() && l < count && visited < budget; ++k, ++visited) {
        while (e + 1 < track.stsc.size() && track.stsc[e + 1].first <= k) ++e;
        const std::uint64_t o = track.chunkOffsets[k - 1];
        std::int64_t bytes = 0;
        for (std::uint32_t j = 0; j < track.stsc[e].perChunk && l < count && bytes <= kMaxSampleBytes; ++j, ++l) {
            const std::int64_t size = track.uniformSize != 0 ? track.uniformSize : track.sizes[std::size_t(l)];
            bytes += track.uniformSize == 1 && entryBytes > 1 ? entryBytes : size;
        }
        if (bytes >= 1 && bytes <= kMaxSampleBytes && o > 0 &&
            o <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            sound.push_back(
                {static_cast<std::int64_t>(o), static_cast<std::int32_t>(bytes), MP4Sample::Codec::pcm, instant});
    }
    budget -= visited;
}

// The end of the last sample of `track`, visiting at most `budget` samples, which it decreases by those
// visited; 0 for a track without samples. None when the tables do not place every sample they count,
// or count sizes of 1 (QuickTime's sound entries, whose chunks hold other byte counts).
std::optional<std::int64_t> endOfSamples(const Track& track, std::int64_t& budget) {
    if (track.sampleCount == 0) return 0;
    if (track.uniformSize == 1 || track.stsc.empty()) return std::nullopt;
    const auto listed = track.uniformSize != 0 ? track.sampleCount : static_cast<std::int64_t>(track.sizes.size());
    if (listed < track.sampleCount || track.sampleCount > budget) return std::nullopt;
    std::int64_t end = 0;
    std::int64_t l = 0;
    std::size_t e = 0;
    for (std::size_t k = 1; k <= track.chunkOffsets.size() && l < track.sampleCount; ++k) {
        while (e + 1 < track.stsc.size() && track.stsc[e + 1].first <= k) ++e;
        std::uint64_t o = track.chunkOffsets[k - 1];
        for (std::uint32_t j = 0; j < track.stsc[e].perChunk && l < track.sampleCount; ++j, ++l) {
            const std::uint32_t size = track.uniformSize != 0 ? track.uniformSize : track.sizes[std::size_t(l)];
            if (o > std::uint64_t(std::numeric_limits<std::int64_t>::max()) - size) return std::nullopt;
            o += size;
        }
        end = std::max(end, static_cast<std::int64_t>(o));
    }
    budget -= l;
    if (l < track.sampleCount) return std::nullopt;  // the chunks hold fewer samples than counted
    return end;
}

}  // namespace

std::string movieSummary(const std::string& picture, double seconds) {
    std::string summary = picture;
    if (seconds >= 1) {
        // No index states more than 2^64 ticks; the cap only keeps the conversion defined.
        appendRemark(summary, durationText(static_cast<std::int64_t>(std::min(std::round(seconds), 1e18))));
    }
    return summary;
}

std::optional<MP4Index> MP4Index::parse(ByteSpan moov) {
    if (moov.size() < kLargeBoxHeaderBytes || asciiTag(moov, 4) != "moov") return std::nullopt;
    // The caller hands over the box's bytes: its children run to their end.
    const std::size_t header = readBE32(moov, 0) == kLargeSizeMark ? kLargeBoxHeaderBytes : kBoxHeaderBytes;
    std::vector<Track> tracks;
    MP4Index index;
    std::vector<std::array<std::uint32_t, 3>> extends;  // track id, default duration, default size
    const bool walked = walkBoxes(moov.subspan(header), [&](std::string_view type, ByteSpan box) {
        if (type == "trak") tracks.push_back(readTrack(box));
        if (type != "mvex") return;
        index.fragmented = true;
        walkBoxes(box, [&](std::string_view type, ByteSpan trex) {
            // version and flags, track id, sample description index, duration, size, flags
            if (type == "trex" && trex.size() >= 24)
                extends.push_back({readBE32(trex, 4), readBE32(trex, 12), readBE32(trex, 16)});
        });
    });

    index.whole = walked && std::all_of(tracks.begin(), tracks.end(), [](const Track& t) { return t.whole; });
    index.picture = pictureOf(tracks);
    index.seconds = longestSeconds(tracks);
    index.summary = movieSummary(index.picture, index.seconds);
    std::int64_t budget = kMaxIndexSamples;
    for (const Track& track : tracks) {
        const CodecName* known = knownCodec(track.codec);
        if (track.handler != "vide" || known == nullptr || track.sampleCount < 1) continue;
        if (known->codec != MP4Sample::Codec::jpeg && track.lengthSize == 0) continue;
        expandSamples(track, known->codec, index.samples, budget, &index.unplacedSamples);
    }
    // The sound comes after the frames: a damaged sound table cannot take the video's budget.
    for (const Track& track : tracks) {
        if (track.handler != "soun" || track.sampleCount < 1) continue;
        if (isPCM(track.codec))
            expandPCMChunks(track, index.sound, budget);
        else
            expandSamples(track, MP4Sample::Codec::sound, index.sound, budget);
    }
    for (const Track& track : tracks) {
        MP4Track described{track.id, std::nullopt, 0, track.timescale, 0, 0};
        const CodecName* known = knownCodec(track.codec);
        if (track.handler == "vide" && known != nullptr &&
            (known->codec == MP4Sample::Codec::jpeg || track.lengthSize != 0)) {
            described.codec = known->codec;
            described.lengthSize =
                static_cast<std::uint8_t>(known->codec == MP4Sample::Codec::jpeg ? 0 : track.lengthSize);
        } else if (track.handler == "soun") {
            described.codec = isPCM(track.codec) ? MP4Sample::Codec::pcm : MP4Sample::Codec::sound;
            const std::int64_t instant = std::int64_t{track.channels} * track.sampleBits / 8;
            if (isPCM(track.codec) && instant >= 1 && instant <= kMaxPCMInstantBytes)
                described.lengthSize = static_cast<std::uint8_t>(instant);
        }
        for (const auto& [id, duration, size] : extends) {
            if (id != track.id) continue;
            described.defaultDuration = duration;
            described.defaultSize = size;
        }
        index.tracks.push_back(described);
    }
    if (index.whole && !index.fragmented) {
        std::int64_t dataBudget = kMaxIndexSamples;
        std::int64_t end = 0;
        for (const Track& track : tracks) {
            const auto trackEnd = endOfSamples(track, dataBudget);
            if (!trackEnd) {
                end = 0;
                break;
            }
            end = std::max(end, *trackEnd);
        }
        index.dataEnd = end;
    }
    const auto byOffset = [](const MP4Sample& a, const MP4Sample& b) { return a.offset < b.offset; };
    std::stable_sort(index.samples.begin(), index.samples.end(), byOffset);
    std::stable_sort(index.sound.begin(), index.sound.end(), byOffset);
    return index;
}

namespace {

// Track fragment header ("tfhd") and track run ("trun") flags, ISO/IEC 14496-12 8.8.7 and 8.8.8.
constexpr std::uint32_t kBaseDataOffsetPresent = 0x000001;
constexpr std::uint32_t kDescriptionIndexPresent = 0x000002;
constexpr std::uint32_t kDefaultDurationPresent = 0x000008;
constexpr std::uint32_t kDefaultSizePresent = 0x000010;
constexpr std::uint32_t kDefaultFlagsPresent = 0x000020;
constexpr std::uint32_t kDefaultBaseIsMoof = 0x020000;
constexpr std::uint32_t kDataOffsetPresent = 0x000001;
constexpr std::uint32_t kFirstFlagsPresent = 0x000004;
constexpr std::uint32_t kDurationPresent = 0x000100;
constexpr std::uint32_t kSizePresent = 0x000200;
constexpr std::uint32_t kFlagsPresent = 0x000400;
constexpr std::uint32_t kCompositionPresent = 0x000800;

const MP4Track* trackOf(const MP4Index& movie, std::uint32_t id) {
    for (const MP4Track& track : movie.tracks)
        if (track.id == id) return &track;
    return nullptr;
}

}  // namespace

std::optional<MP4Fragment> MP4Fragment::parse(ByteSpan moof, std::int64_t at, const MP4Index& movie) {
    if (moof.size() < kLargeBoxHeaderBytes || asciiTag(moof, 4) != "moof" || readBE32(moof, 0) != moof.size())
        return std::nullopt;
    MP4Fragment fragment;
    bool sequenced = false;
    bool whole = true;
    std::int64_t budget = kMaxIndexSamples;
    // Without a base of its own, a track fragment's data follows the previous one's.
    std::int64_t previousEnd = at;
    const bool walked = walkBoxes(moof.subspan(kBoxHeaderBytes), [&](std::string_view type, ByteSpan box) {
        if (type == "mfhd" && box.size() >= 8) {
            fragment.sequence = readBE32(box, 4);
            sequenced = true;
            return;
        }
        if (type != "traf") return;
        const MP4Track* track = nullptr;
        std::uint32_t defaultSize = 0;
        std::uint32_t defaultDuration = 0;
        std::int64_t base = previousEnd;
        std::int64_t next = -1;  // where a run without its own offset begins
        const bool trafWhole = walkBoxes(box, [&](std::string_view type, ByteSpan p) {
            ByteCursor cursor(p);
            if (type == "tfhd") {
                const auto flags = cursor.be32();
                const auto id = cursor.be32();
                if (!flags || !id) {
                    whole = false;
                    return;
                }
                track = trackOf(movie, *id);
                if (track) {
                    defaultSize = track->defaultSize;
                    defaultDuration = track->defaultDuration;
                }
                const std::uint32_t f = *flags & 0xFFFFFF;
                base = (f & kDefaultBaseIsMoof) != 0 ? at : previousEnd;
                if ((f & kBaseDataOffsetPresent) != 0) {
                    const auto offset = cursor.be64();
                    if (!offset || *offset > std::uint64_t(std::numeric_limits<std::int64_t>::max() / 2)) {
                        whole = false;
                        return;
                    }
                    base = static_cast<std::int64_t>(*offset);
                }
                if ((f & kDescriptionIndexPresent) != 0) cursor.skip(4);
                if ((f & kDefaultDurationPresent) != 0) defaultDuration = cursor.be32().value_or(defaultDuration);
                if ((f & kDefaultSizePresent) != 0) defaultSize = cursor.be32().value_or(defaultSize);
                if ((f & kDefaultFlagsPresent) != 0) cursor.skip(4);
                next = base;
                return;
            }
            if (type != "trun" || next < 0) return;
            const auto flags = cursor.be32();
            const auto count = cursor.be32();
            if (!flags || !count) {
                whole = false;
                return;
            }
            const std::uint32_t f = *flags & 0xFFFFFF;
            std::int64_t o = next;
            if ((f & kDataOffsetPresent) != 0) {
                const auto offset = cursor.be32();
                if (!offset) {
                    whole = false;
                    return;
                }
                o = base + static_cast<std::int32_t>(*offset);
            }
            if ((f & kFirstFlagsPresent) != 0) cursor.skip(4);
            const std::int64_t perSample = 4 * (((f & kDurationPresent) != 0) + ((f & kSizePresent) != 0) +
                                                ((f & kFlagsPresent) != 0) + ((f & kCompositionPresent) != 0));
            if (perSample > 0 &&
                static_cast<std::int64_t>(*count) > static_cast<std::int64_t>(cursor.remaining()) / perSample) {
                whole = false;
                return;
            }
            const std::int64_t samples = std::min<std::int64_t>(*count, budget);
            budget -= samples;
            const std::int64_t runStart = o;
            for (std::int64_t k = 0; k < samples; ++k) {
                const std::uint32_t duration = (f & kDurationPresent) != 0 ? *cursor.be32() : defaultDuration;
                const std::uint32_t size = (f & kSizePresent) != 0 ? *cursor.be32() : defaultSize;
                if ((f & kFlagsPresent) != 0) cursor.skip(4);
                if ((f & kCompositionPresent) != 0) cursor.skip(4);
                if (o < 0 || size > kMaxSampleBytes) {
                    whole = false;
                    return;
                }
                if (track && track->codec && *track->codec != MP4Sample::Codec::pcm && size >= kMinSampleBytes) {
                    const MP4Sample sample{o, static_cast<std::int32_t>(size), *track->codec, track->lengthSize};
                    if (*track->codec == MP4Sample::Codec::sound)
                        fragment.sound.push_back(sample);
                    else
                        fragment.samples.push_back(sample);
                }
                if (track && track->codec && *track->codec != MP4Sample::Codec::sound &&
                    *track->codec != MP4Sample::Codec::pcm && track->timescale != 0)
                    fragment.videoSeconds += double(duration) / track->timescale;
                o += size;
            }
            // Uncompressed sound: the run's data is one chunk.
            if (track && track->codec == MP4Sample::Codec::pcm && o > runStart && o - runStart <= kMaxSampleBytes)
                fragment.sound.push_back(
                    {runStart, static_cast<std::int32_t>(o - runStart), MP4Sample::Codec::pcm, track->lengthSize});
            next = o;
            previousEnd = std::max(previousEnd, o);
            fragment.dataEnd = std::max(fragment.dataEnd, o);
        });
        whole = whole && trafWhole;
    });
    if (!sequenced || !walked || !whole) return std::nullopt;
    const auto byOffset = [](const MP4Sample& a, const MP4Sample& b) { return a.offset < b.offset; };
    std::stable_sort(fragment.samples.begin(), fragment.samples.end(), byOffset);
    std::stable_sort(fragment.sound.begin(), fragment.sound.end(), byOffset);
    return fragment;
}

}  // namespace tessora
