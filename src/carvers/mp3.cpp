#include "carvers/mp3.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "carvers/adts.h"
#include "carvers/flac.h"
#include "carvers/limits.h"
#include "core/bytes.h"
#include "core/file_kinds.h"
#include "core/l10n.h"

namespace tessora::Carvers {
namespace {

// ID3v2 tag header: "ID3", major version, revision, flags, four syncsafe size bytes.
constexpr std::int64_t kID3v2HeaderSize = 10;
constexpr std::int64_t kID3v2FooterSize = 10;
constexpr std::uint8_t kID3v2FooterFlag = 0x10;
// Zero padding after a tag that is skipped before the first frame is looked for.
constexpr std::int64_t kMaxTagPadding = 4096;
// A trailing ID3v1 tag: "TAG" and 125 bytes of fixed fields.
constexpr std::int64_t kID3v1Size = 128;
// An APEv2 tag (ReplayGain and tagging tools put it after the audio, before any ID3v1 tag) opens and
// closes with a 32-byte block: "APETAGEX", version, tag size (items and footer, not the header), item
// count, flags, 8 reserved bytes.
constexpr std::int64_t kAPEBlockSize = 32;
constexpr std::uint32_t kAPEVersion2 = 2000;
constexpr std::uint32_t kAPEFlagIsHeader = 1u << 29;

// Fewer consecutive frames than this are taken for chance FF Ex bytes, not audio.
constexpr std::int64_t kMinFrames = 24;
// Frames shorter than this end the walk.
constexpr std::int64_t kMinFrameLength = 24;
constexpr std::int64_t kFrameHeaderSize = 4;

// Version bits of the second header byte (ISO/IEC 13818-3 extends 11172-3; 2.5 is the common extension).
constexpr std::uint8_t kVersionMPEG1 = 3;
constexpr std::uint8_t kVersionMPEG2 = 2;
constexpr std::uint8_t kVersionMPEG25 = 0;
constexpr std::uint8_t kLayerIII = 1;

// Layer III bit rates in kbit/s by bitrate index; 0 ("free format") and 15 are not accepted.
constexpr std::array<std::int64_t, 16> kBitrateMPEG1 = {0,   32,  40,  48,  56,  64,  80,  96,
                                                        112, 128, 160, 192, 224, 256, 320, 0};
constexpr std::array<std::int64_t, 16> kBitrateMPEG2 = {0,  8,  16, 24,  32,  40,  48,  56,
                                                        64, 80, 96, 112, 128, 144, 160, 0};
// MPEG-1 sample rates by index; MPEG-2 halves them and MPEG-2.5 quarters them.
constexpr std::array<std::int64_t, 3> kSampleRateMPEG1 = {44100, 48000, 32000};

// Playing time is counted in ticks of 1/14,112,000 s, the least common multiple of all nine sample
// rates, so every frame adds a whole number of ticks and the total is exact whatever the mix of rates.
constexpr std::int64_t kTicksPerSecond = 14'112'000;

struct FrameKind {
    std::int64_t length = 0;  // bytes, padding included
    std::int64_t ticks = 0;   // playing time
};

// Length (without padding) and playing time of a frame, by header bits 4..1 of byte 1 and 7..2 of
// byte 2. A zero length marks a header that is not accepted.
struct FrameTable {
    std::array<FrameKind, 4 * 16 * 4> kinds{};

    static constexpr std::size_t index(std::uint8_t version, std::uint8_t bitrateIndex, std::uint8_t rateIndex) {
        return (std::size_t(version) * 16 + bitrateIndex) * 4 + rateIndex;
    }

    constexpr FrameTable() {
        for (std::uint8_t version : {kVersionMPEG1, kVersionMPEG2, kVersionMPEG25}) {
            const bool mpeg1 = version == kVersionMPEG1;
            const std::int64_t divisor = mpeg1 ? 1 : version == kVersionMPEG2 ? 2 : 4;
            const std::int64_t samplesPerFrame = mpeg1 ? 1152 : 576;
            const std::int64_t bytesFactor = mpeg1 ? 144'000 : 72'000;
            for (std::uint8_t bitrateIndex = 1; bitrateIndex <= 14; ++bitrateIndex) {
                for (std::uint8_t rateIndex = 0; rateIndex < 3; ++rateIndex) {
                    const std::int64_t bitrate = mpeg1 ? kBitrateMPEG1[bitrateIndex] : kBitrateMPEG2[bitrateIndex];
                    const std::int64_t rate = kSampleRateMPEG1[rateIndex] / divisor;
                    FrameKind& kind = kinds[index(version, bitrateIndex, rateIndex)];
                    kind.length = bitrate * bytesFactor / rate;
                    kind.ticks = samplesPerFrame * (kTicksPerSecond / rate);
                }
            }
        }
    }
};

constexpr FrameTable kFrames;

static_assert(kFrames.kinds[FrameTable::index(kVersionMPEG1, 9, 0)].length == 417, "128 kbit/s at 44.1 kHz");
static_assert(kTicksPerSecond % 8000 == 0 && kTicksPerSecond % 11025 == 0 && kTicksPerSecond % 44100 == 0 &&
              kTicksPerSecond % 48000 == 0 && kTicksPerSecond % 32000 == 0);

// The frame a 4-byte header describes; none for a header outside Layer III or the tables.
std::optional<FrameKind> parseHeader(const std::uint8_t* h) {
    if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return std::nullopt;
    const std::uint8_t version = (h[1] >> 3) & 0x03;
    const std::uint8_t layer = (h[1] >> 1) & 0x03;
    const std::uint8_t bitrateIndex = h[2] >> 4;
    const std::uint8_t rateIndex = (h[2] >> 2) & 0x03;
    if (layer != kLayerIII || rateIndex == 3) return std::nullopt;
    FrameKind kind = kFrames.kinds[FrameTable::index(version, bitrateIndex, rateIndex)];
    if (kind.length == 0) return std::nullopt;  // version 01, bitrate index 0 or 15
    kind.length += (h[2] >> 1) & 0x01;
    return kind;
}

// Whole seconds, rounded half away from zero.
std::int64_t roundedSeconds(std::int64_t ticks) { return (ticks + kTicksPerSecond / 2) / kTicksPerSecond; }

// Where the audio starts behind an ID3v2 tag at `offset`, or none when the tag header is not valid.
std::optional<std::int64_t> afterTag(BlockReader& reader, std::int64_t offset, std::span<const std::uint8_t> head) {
    if (head[3] == 0xFF || head[4] == 0xFF) return std::nullopt;
    std::int64_t tagSize = 0;
    for (std::size_t i = 6; i < 10; ++i) {
        if (head[i] >= 0x80) return std::nullopt;
        tagSize = tagSize * 128 + head[i];
    }
    const std::int64_t footer = (head[5] & kID3v2FooterFlag) ? kID3v2FooterSize : 0;
    std::int64_t p = offset + kID3v2HeaderSize + tagSize + footer;

    // Zero padding: at most kMaxTagPadding bytes are skipped; a read past the media ends the skipping.
    std::int64_t skipped = 0;
    while (skipped < kMaxTagPadding) {
        const auto v = reader.view(p, 1);
        if (v.empty()) break;
        const std::size_t span = static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(v.size()), kMaxTagPadding - skipped));
        std::size_t zeros = 0;
        while (zeros < span && v[zeros] == 0) ++zeros;
        p += static_cast<std::int64_t>(zeros);
        skipped += static_cast<std::int64_t>(zeros);
        if (zeros < span) break;
    }
    return p;
}

// The end of an APEv2 tag whose header lies at `at`, or none when there is no such tag. The header
// alone does not vouch for its size: the footer it announces must be there and agree with it.
std::optional<std::int64_t> afterAPETag(BlockReader& reader, std::int64_t at) {
    auto block = reader.view(at, kAPEBlockSize);
    if (static_cast<std::int64_t>(block.size()) < kAPEBlockSize || std::memcmp(block.data(), "APETAGEX", 8) != 0)
        return std::nullopt;
    const std::uint32_t version = readLE32(block, 8);
    const std::int64_t tagSize = readLE32(block, 12);
    const std::uint32_t items = readLE32(block, 16);
    if (version != kAPEVersion2 || !(readLE32(block, 20) & kAPEFlagIsHeader) || tagSize < kAPEBlockSize)
        return std::nullopt;
    const std::int64_t footerAt = at + tagSize;
    block = reader.view(footerAt, kAPEBlockSize);
    if (static_cast<std::int64_t>(block.size()) < kAPEBlockSize || std::memcmp(block.data(), "APETAGEX", 8) != 0 ||
        readLE32(block, 8) != version || readLE32(block, 12) != tagSize || readLE32(block, 16) != items ||
        (readLE32(block, 20) & kAPEFlagIsHeader))
        return std::nullopt;
    return footerAt + kAPEBlockSize;
}

}  // namespace

std::optional<CarvedFile> mp3(BlockReader& reader, std::int64_t offset) {
    const std::int64_t mediaSize = reader.size();
    if (offset < 0 || offset >= mediaSize) return std::nullopt;
    // The scan's window already holds this sector: the common rejection (chance FF Ex bytes) costs a
    // few comparisons and no allocation.
    const auto head = reader.view(offset, kID3v2HeaderSize);
    if (static_cast<std::int64_t>(head.size()) < kID3v2HeaderSize) return std::nullopt;

    std::int64_t p = offset;
    if (head[0] == 'I' && head[1] == 'D' && head[2] == '3') {
        const auto start = afterTag(reader, offset, head);
        if (!start) return std::nullopt;
        p = *start;
        // ADTS writers put the same tag before AAC frames, whose sync is an MPEG sync with layer bits 00,
        // and some taggers put it before a FLAC stream.
        if (const auto frame = reader.view(p, kFrameHeaderSize);
            static_cast<std::int64_t>(frame.size()) >= kFrameHeaderSize) {
            if (adtsSync(frame.data())) return adtsFrom(reader, offset, p);
            if (std::memcmp(frame.data(), "fLaC", 4) == 0) return flacFrom(reader, offset, p);
        }
    } else if (!parseHeader(head.data())) {
        return std::nullopt;
    }

    const std::int64_t limit = mediaSize - offset > kMP3ScanLimit ? offset + kMP3ScanLimit : mediaSize;
    std::int64_t frames = 0;
    std::int64_t ticks = 0;
    // `window` holds the media bytes from `windowAt` on; refreshed when a header is not inside it.
    std::span<const std::uint8_t> window;
    std::int64_t windowAt = 0;
    while (rangeInside(p, kFrameHeaderSize, limit)) {
        if (p < windowAt || p - windowAt > static_cast<std::int64_t>(window.size()) - kFrameHeaderSize) {
            window = reader.view(p, kFrameHeaderSize);
            windowAt = p;
            if (static_cast<std::int64_t>(window.size()) < kFrameHeaderSize) break;
        }
        const auto kind = parseHeader(window.data() + (p - windowAt));
        if (!kind || kind->length < kMinFrameLength) break;
        ticks += kind->ticks;
        p += kind->length;
        ++frames;
    }
    if (frames < kMinFrames) return std::nullopt;

    std::int64_t end = std::min(limit, p);
    if (const auto tagEnd = afterAPETag(reader, end)) end = *tagEnd;
    const auto trailer = reader.view(end, 3);
    if (trailer.size() >= 3 && std::memcmp(trailer.data(), "TAG", 3) == 0)
        end = mediaSize - end > kID3v1Size ? end + kID3v1Size : mediaSize;

    return fileOfKind(offset, end - offset, "mp3", durationText(roundedSeconds(ticks)));
}

}  // namespace tessora::Carvers
