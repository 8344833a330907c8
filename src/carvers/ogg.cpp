#include "carvers/ogg.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <vector>

#include "carvers/audio_detail.h"
#include "carvers/limits.h"
#include "core/bytes.h"
#include "core/file_kinds.h"
#include "core/l10n.h"

namespace tessora::Carvers {
namespace {

// The page header (RFC 3533 section 6): "OggS", version 0, header type, 64-bit granule position,
// stream serial number, page sequence number, CRC-32, segment count, then the segment table.
constexpr std::int64_t kPageHeaderSize = 27;
constexpr std::size_t kTypeAt = 5;
constexpr std::size_t kGranuleAt = 6;
constexpr std::size_t kSerialAt = 14;
constexpr std::size_t kSequenceAt = 18;
constexpr std::size_t kCRCAt = 22;
constexpr std::size_t kSegmentsAt = 26;
constexpr std::uint8_t kContinuedPacket = 0x01;
constexpr std::uint8_t kBeginningOfStream = 0x02;
constexpr std::uint8_t kEndOfStream = 0x04;
// A granule position of all ones: no packet ends on the page.
constexpr std::uint64_t kNoGranule = ~std::uint64_t{0};

// Streams multiplexed in one file, at most: their beginning pages all come first.
constexpr std::size_t kMaxStreams = 16;
// The headers of a stream take its first two pages: a file needs an audio page after them.
constexpr std::int64_t kMinPages = 3;
// Bytes of a stream's first packet read to tell its codec.
constexpr std::size_t kIdentificationBytes = 64;
// Opus counts granules at 48 kHz whatever the input rate (RFC 7845 section 4).
constexpr std::int64_t kOpusGranuleRate = 48000;

// The CRC-32 of Ogg pages: initial value 0, the page's own CRC field counted as zeros.
std::uint32_t pageCRC(ByteSpan page) {
    constexpr std::uint8_t kZeros[4] = {};
    const std::size_t field = std::min(page.size(), kCRCAt);
    const std::size_t fieldEnd = std::min(page.size(), kCRCAt + 4);
    std::uint32_t crc = crc32MSBFirst(page.first(field), 0);
    crc = crc32MSBFirst(ByteSpan(kZeros, fieldEnd - field), crc);
    return crc32MSBFirst(page.subspan(fieldEnd), crc);
}

enum class Codec { other, vorbis, opus, flac, theora };

struct Stream {
    std::uint32_t serial = 0;
    std::uint32_t nextSequence = 0;
    Codec codec = Codec::other;
    std::int64_t sampleRate = 0;  // granules a second of a sound stream
    std::int64_t preSkip = 0;
    // A Theora stream: picture size, frame rate as a fraction, and the bits of a granule that count
    // the frames since the last key frame.
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t frameRateNumerator = 0;
    std::int64_t frameRateDenominator = 0;
    int granuleShift = 0;
    std::uint64_t lastGranule = 0;
    bool ended = false;

    bool sound() const { return codec == Codec::vorbis || codec == Codec::opus || codec == Codec::flac; }
    /// Whole seconds up to the last granule position seen.
    std::int64_t seconds() const {
        const auto granule = static_cast<std::int64_t>(std::min<std::uint64_t>(lastGranule, INT64_MAX >> 1));
        if (codec == Codec::theora) {
            // A key frame's number in the high bits, the frames after it in the low ones.
            const std::int64_t frames = (granule >> granuleShift) + (granule & ((std::int64_t{1} << granuleShift) - 1));
            if (frames > INT64_MAX / std::max<std::int64_t>(frameRateDenominator, 1)) return 0;
            return roundedSeconds(frames * frameRateDenominator, frameRateNumerator);
        }
        return roundedSeconds(codec == Codec::opus ? std::max<std::int64_t>(0, granule - preSkip) : granule,
                              sampleRate);
    }
};

struct Page {
    std::uint8_t type = 0;
    std::uint64_t granule = 0;
    std::uint32_t serial = 0;
    std::uint32_t sequence = 0;
    std::int64_t size = 0;
    // The first bytes of the page's first packet.
    std::array<std::uint8_t, kIdentificationBytes> packet{};
    std::size_t packetBytes = 0;
};

// The page at `at` when it lies whole before `limit` and its CRC holds.
std::optional<Page> readPage(BlockReader& reader, std::int64_t at, std::int64_t limit) {
    if (!rangeInside(at, kPageHeaderSize, limit)) return std::nullopt;
    auto header = reader.view(at, kPageHeaderSize);
    if (static_cast<std::int64_t>(header.size()) < kPageHeaderSize || std::memcmp(header.data(), "OggS", 4) != 0 ||
        header[4] != 0)
        return std::nullopt;
    const std::int64_t segments = header[kSegmentsAt];
    if (!rangeInside(at, kPageHeaderSize + segments, limit)) return std::nullopt;
    auto bytes = reader.view(at, kPageHeaderSize + segments);
    if (static_cast<std::int64_t>(bytes.size()) < kPageHeaderSize + segments) return std::nullopt;
    std::int64_t body = 0;
    std::int64_t firstPacket = 0;
    bool firstPacketEnded = false;
    for (std::int64_t i = 0; i < segments; ++i) {
        const std::uint8_t lacing = bytes[static_cast<std::size_t>(kPageHeaderSize + i)];
        body += lacing;
        if (!firstPacketEnded) firstPacket += lacing;
        if (lacing < 255) firstPacketEnded = true;
    }
    Page page;
    page.size = kPageHeaderSize + segments + body;
    if (!rangeInside(at, page.size, limit)) return std::nullopt;
    bytes = reader.view(at, page.size);
    if (static_cast<std::int64_t>(bytes.size()) < page.size) return std::nullopt;
    const ByteSpan whole = bytes.first(static_cast<std::size_t>(page.size));
    if (pageCRC(whole) != readLE32(whole, kCRCAt)) return std::nullopt;
    page.type = whole[kTypeAt];
    page.granule = readLE64(whole, kGranuleAt);
    page.serial = readLE32(whole, kSerialAt);
    page.sequence = readLE32(whole, kSequenceAt);
    page.packetBytes = static_cast<std::size_t>(std::min<std::int64_t>(firstPacket, kIdentificationBytes));
    std::copy_n(whole.begin() + kPageHeaderSize + segments, page.packetBytes, page.packet.begin());
    return page;
}

// The codec of a stream from its first packet (the identification headers of Xiph's Vorbis I and
// FLAC-in-Ogg mappings and of RFC 7845 for Opus), with the rate it counts granules at.
void identify(const Page& page, Stream& stream) {
    const ByteSpan p(page.packet.data(), page.packetBytes);
    const auto opensWith = [&p](std::string_view magic) {
        return p.size() >= magic.size() && std::memcmp(p.data(), magic.data(), magic.size()) == 0;
    };
    if (opensWith("\x01vorbis") && p.size() >= 30 && readLE32(p, 7) == 0 && p[11] >= 1) {
        stream.codec = Codec::vorbis;
        stream.sampleRate = readLE32(p, 12);
    } else if (opensWith("OpusHead") && p.size() >= 19 && p[8] < 16 && p[9] >= 1) {
        stream.codec = Codec::opus;
        stream.sampleRate = kOpusGranuleRate;
        stream.preSkip = readLE16(p, 10);
    } else if (opensWith("\x7F"
                         "FLAC\x01") &&
               p.size() >= 51 && std::memcmp(p.data() + 9, "fLaC", 4) == 0) {
        // The STREAMINFO block follows "fLaC" and its 4-byte block header; the rate is its 20 bits from byte 10.
        const std::size_t info = 17;
        stream.codec = Codec::flac;
        stream.sampleRate = (std::int64_t(p[info + 10]) << 12) | (std::int64_t(p[info + 11]) << 4) |
                            (p[info + 12] >> 4);
    } else if (opensWith("\x80theora") && p.size() >= 42 && p[7] == 3) {
        // Theora's identification header: version, macroblock counts, picture size (24 bits each) and
        // offset, frame rate numerator and denominator (32 bits each), aspect, colour space, bit rate,
        // then quality (6 bits) and the granule shift (5 bits).
        stream.codec = Codec::theora;
        stream.width = (std::int64_t(p[14]) << 16) | (std::int64_t(p[15]) << 8) | p[16];
        stream.height = (std::int64_t(p[17]) << 16) | (std::int64_t(p[18]) << 8) | p[19];
        stream.frameRateNumerator = readBE32(p, 22);
        stream.frameRateDenominator = readBE32(p, 26);
        stream.granuleShift = (readBE16(p, 40) >> 5) & 0x1F;
        if (stream.width < 1 || stream.height < 1 || stream.frameRateNumerator < 1 || stream.frameRateDenominator < 1)
            stream.codec = Codec::other;
    }
    if (stream.sound() && stream.sampleRate < 1) stream.codec = Codec::other;
}

std::string_view codecName(Codec codec) {
    switch (codec) {
        case Codec::vorbis: return "Vorbis";
        case Codec::opus: return "Opus";
        case Codec::flac: return "FLAC";
        case Codec::theora: return "Theora";
        case Codec::other: break;
    }
    return "";
}

}  // namespace

std::optional<CarvedFile> ogg(BlockReader& reader, std::int64_t offset) {
    const std::int64_t mediaSize = reader.size();
    if (offset < 0 || offset >= mediaSize) return std::nullopt;
    // A page that does not begin a stream is a page inside a file, never the start of one: rejected
    // before its CRC is worked out.
    const auto head = reader.view(offset, kPageHeaderSize);
    if (static_cast<std::int64_t>(head.size()) < kPageHeaderSize || std::memcmp(head.data(), "OggS", 4) != 0 ||
        (head[kTypeAt] & (kBeginningOfStream | kContinuedPacket)) != kBeginningOfStream ||
        readLE32(head, kSequenceAt) != 0)
        return std::nullopt;

    const std::int64_t limit = mediaSize - offset > kOggScanLimit ? offset + kOggScanLimit : mediaSize;
    std::vector<Stream> streams;
    bool openingPages = true;  // the beginning pages of all streams come before any other page
    bool complete = false;
    std::int64_t pages = 0;
    std::int64_t p = offset;
    while (!complete) {
        const auto page = readPage(reader, p, limit);
        if (!page) break;
        auto stream =
            std::find_if(streams.begin(), streams.end(), [&](const Stream& s) { return s.serial == page->serial; });
        if (stream == streams.end()) {
            if (!(page->type & kBeginningOfStream) || !openingPages || page->sequence != 0 ||
                streams.size() >= kMaxStreams)
                break;
            Stream added;
            added.serial = page->serial;
            identify(*page, added);
            streams.push_back(added);
            stream = streams.end() - 1;
        } else {
            if ((page->type & kBeginningOfStream) || stream->ended || page->sequence != stream->nextSequence) break;
            openingPages = false;
        }
        stream->nextSequence = page->sequence + 1;
        if (page->granule != kNoGranule) stream->lastGranule = page->granule;
        if (page->type & kEndOfStream) stream->ended = true;
        p += page->size;
        ++pages;
        complete = std::all_of(streams.begin(), streams.end(), [](const Stream& s) { return s.ended; });
    }
    const auto audio = std::find_if(streams.begin(), streams.end(), [](const Stream& s) { return s.sound(); });
    const auto video =
        std::find_if(streams.begin(), streams.end(), [](const Stream& s) { return s.codec == Codec::theora; });
    if ((audio == streams.end() && video == streams.end()) || pages < kMinPages) return std::nullopt;

    std::string detail;
    std::string_view ext = "ogg";
    if (video != streams.end()) {
        // A video: its picture, its codecs, the playing time of its sound or else of its frames.
        ext = "ogv";
        appendRemark(detail, dimensionsText(video->width, video->height));
        appendRemark(detail, codecName(video->codec));
        if (audio != streams.end()) appendRemark(detail, codecName(audio->codec));
        appendRemark(detail, durationText((audio != streams.end() ? audio : video)->seconds()));
    } else {
        if (audio->codec == Codec::opus) ext = "opus";
        appendRemark(detail, durationText(audio->seconds()));
        appendRemark(detail, codecName(audio->codec));
        // Opus always plays at 48 kHz, whatever the rate it was made from.
        if (audio->codec != Codec::opus) appendRemark(detail, sampleRateText(audio->sampleRate));
    }
    CarvedFile file = fileOfKind(offset, p - offset, ext, std::move(detail));
    if (!complete) {
        // The walk stopped at a page that is missing or damaged before every stream had ended.
        file.truncated = true;
        appendRemark(file.detail, t("troncato", "truncated"));
    }
    return file;
}

}  // namespace tessora::Carvers
