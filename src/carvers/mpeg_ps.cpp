#include "carvers/mpeg_ps.h"

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "carvers/limits.h"
#include "carvers/mpeg_video.h"
#include "core/bytes.h"
#include "core/file_kinds.h"
#include "core/l10n.h"

namespace tessora::Carvers {
namespace {

// Every unit of a program stream starts with the prefix 00 00 01 and a start code byte.
constexpr std::int64_t kStartCodeSize = 4;
constexpr std::uint8_t kPackStart = 0xBA;
constexpr std::uint8_t kSystemHeader = 0xBB;
constexpr std::uint8_t kProgramEnd = 0xB9;
// Stream IDs from the program stream map (0xBC) on are PES packets with a 16-bit length.
constexpr std::uint8_t kFirstStreamID = 0xBC;
// DVD-Video puts a navigation pack (a system header, then the PCI and DSI in private stream 2) at the
// start of every video object unit: a stream whose first pack is one is a DVD's ".vob".
constexpr std::uint8_t kPrivateStream2 = 0xBF;
constexpr std::uint8_t kFirstVideoStream = 0xE0;
constexpr std::uint8_t kLastVideoStream = 0xEF;
constexpr std::uint8_t kFirstAudioStream = 0xC0;
constexpr std::uint8_t kLastAudioStream = 0xDF;
// Pack headers: MPEG-1 (ISO/IEC 11172-1) 12 bytes, MPEG-2 (ISO/IEC 13818-1) 14 bytes and up to 7 stuffing
// bytes. Enough is read at each unit for either, and for a PES header's length.
constexpr std::int64_t kMPEG1PackSize = 12;
constexpr std::int64_t kMPEG2PackSize = 14;
constexpr std::int64_t kUnitHeaderRead = kMPEG2PackSize;

// Zero bytes that may lie between a pack and the next: the Video CD standard puts 20 after each audio pack.
constexpr std::int64_t kMaxZeroStuffing = 32;

// Fewer packs than this are not taken for a stream.
constexpr std::int64_t kMinPacks = 3;
// The system clock steps by a fraction of a second from pack to pack; a step back, or forward by more
// than this, is the start of another recording.
constexpr std::int64_t kSCRHz = 27'000'000;
constexpr std::int64_t kLongestSCRStep = 5 * kSCRHz;

// Encoders repeat the sequence header before every group of pictures: the first video packets hold one.
constexpr int kSequenceHeaderPackets = 8;

bool startCode(const std::uint8_t* b) { return b[0] == 0 && b[1] == 0 && b[2] == 1; }

/// The system clock reference of a pack header in 27 MHz ticks, and the header's length; none when
/// the marker bits of neither layout are right.
std::optional<std::pair<std::int64_t, std::int64_t>> packHeader(const std::uint8_t* b) {
    if ((b[4] & 0xC0) == 0x40) {
        // '01', SCR base 32..30, marker, 29..15, marker, 14..0, marker, 9-bit extension, marker, 22-bit mux
        // rate, two markers, 5 reserved bits, 3-bit stuffing length.
        if (!(b[4] & 0x04) || !(b[6] & 0x04) || !(b[8] & 0x04) || !(b[9] & 0x01) || (b[12] & 0x03) != 0x03)
            return std::nullopt;
        const std::int64_t base = (std::int64_t((b[4] >> 3) & 0x07) << 30) | (std::int64_t(b[4] & 0x03) << 28) |
                                  (std::int64_t(b[5]) << 20) | (std::int64_t(b[6] >> 3) << 15) |
                                  (std::int64_t(b[6] & 0x03) << 13) | (std::int64_t(b[7]) << 5) | (b[8] >> 3);
        const std::int64_t extension = ((b[8] & 0x03) << 7) | (b[9] >> 1);
        return std::pair(base * 300 + extension, kMPEG2PackSize + (b[13] & 0x07));
    }
    if ((b[4] & 0xF0) == 0x20) {
        // '0010', SCR 32..30, marker, 29..15, marker, 14..0, marker, marker, 22-bit mux rate, marker.
        if (!(b[4] & 0x01) || !(b[6] & 0x01) || !(b[8] & 0x01) || !(b[9] & 0x80) || !(b[11] & 0x01))
            return std::nullopt;
        const std::int64_t base = (std::int64_t((b[4] >> 1) & 0x07) << 30) | (std::int64_t(b[5]) << 22) |
                                  (std::int64_t(b[6] >> 1) << 15) | (std::int64_t(b[7]) << 7) | (b[8] >> 1);
        return std::pair(base * 300, kMPEG1PackSize);
    }
    return std::nullopt;
}

/// Zero bytes at a position, counted up to kMaxZeroStuffing and then some, and whether a pack start code
/// follows them (its own two zero bytes then not counted).
struct ZeroRun {
    std::int64_t zeros = 0;
    bool packFollows = false;
};

ZeroRun zeroRun(BlockReader& reader, std::int64_t at, std::int64_t limit) {
    const std::vector<std::uint8_t> bytes = reader.read(at, std::min(kMaxZeroStuffing + kStartCodeSize, limit - at));
    std::size_t zeros = 0;
    while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
    if (zeros >= 2 && zeros + 2 <= bytes.size() && bytes[zeros] == 1 && bytes[zeros + 1] == kPackStart)
        return {static_cast<std::int64_t>(zeros) - 2, true};
    return {static_cast<std::int64_t>(zeros), false};
}

}  // namespace

std::optional<CarvedFile> mpegPS(BlockReader& reader, std::int64_t offset) {
    const std::int64_t mediaSize = reader.size();
    if (offset < 0 || offset >= mediaSize) return std::nullopt;
    const std::int64_t limit = mediaSize - offset > kPSScanLimit ? offset + kPSScanLimit : mediaSize;

    std::int64_t p = offset;
    // Where the last pack header lies while nothing has followed it: a walk that stops there ends before it.
    std::optional<std::int64_t> barePack;
    std::int64_t packs = 0;
    std::int64_t lastSCR = 0;
    std::int64_t ticks = 0;
    std::optional<VideoPicture> picture;
    int videoPacketsLooked = 0;
    // Whether the last pack carried MPEG audio, and the zero bytes last seen between packs.
    bool packHasAudio = false;
    std::int64_t zerosBetweenPacks = 0;
    bool ended = false;
    bool cut = false;
    bool navigationPack = false;
    std::span<const std::uint8_t> window;
    std::int64_t windowAt = 0;
    while (rangeInside(p, kStartCodeSize, limit)) {
        const std::int64_t want = std::min(kUnitHeaderRead, limit - p);
        if (p < windowAt || p - windowAt > static_cast<std::int64_t>(window.size()) - want) {
            window = reader.view(p, want);
            windowAt = p;
            if (static_cast<std::int64_t>(window.size()) < want) break;
        }
        const std::uint8_t* b = window.data() + (p - windowAt);
        if (!startCode(b)) {
            const ZeroRun run = zeroRun(reader, p, limit);
            if (!run.packFollows || run.zeros > kMaxZeroStuffing || packs == 0) break;
            zerosBetweenPacks = run.zeros;
            p += run.zeros;
            continue;
        }
        const std::uint8_t code = b[3];
        if (code == kProgramEnd) {
            p += kStartCodeSize;
            barePack.reset();
            ended = true;
            break;
        }
        if (want < kUnitHeaderRead) {
            // No whole unit header before the limit: at the media's end, a unit's start all the same.
            cut = packs > 0 && (code == kPackStart || code == kSystemHeader || code >= kFirstStreamID);
            break;
        }
        std::int64_t length = 0;
        if (code == kPackStart) {
            const auto pack = packHeader(b);
            if (!pack) break;
            if (packs > 0) {
                const std::int64_t step = pack->first - lastSCR;
                if (step < 0 || step > kLongestSCRStep) break;
                ticks += step;
            } else if (p != offset) {
                break;
            }
            lastSCR = pack->first;
            length = pack->second;
            barePack = p;
            ++packs;
        } else if (packs == 0) {
            break;  // the stream opens with a pack header
        } else if (code == kSystemHeader || code >= kFirstStreamID) {
            length = 6 + readBE16(ByteSpan(b, 6), 4);
            if (length == 6 && code != kSystemHeader) break;  // an unbounded PES belongs to transport streams
            if (!picture && code >= kFirstVideoStream && code <= kLastVideoStream &&
                videoPacketsLooked < kSequenceHeaderPackets && rangeInside(p, length, limit)) {
                ++videoPacketsLooked;
                picture = firstPicture(reader.read(p + 6, length - 6), VideoCoding::mpeg12);
            }
        } else {
            break;
        }
        if (!rangeInside(p, length, limit)) {
            cut = packs > 0;
            break;
        }
        if (code != kPackStart) barePack.reset();
        if (code == kPrivateStream2 && packs == 1) navigationPack = true;
        if (code == kPackStart) packHasAudio = false;
        if (code >= kFirstAudioStream && code <= kLastAudioStream) packHasAudio = true;
        p += length;
    }
    // A unit the media's end cuts short: the recording went on, and its bytes up to there belong to it.
    const bool truncated = cut && limit == mediaSize;
    if (truncated) {
        p = mediaSize;
    } else if (barePack) {
        // A pack header with nothing after it carries nothing: the file ends before it.
        p = *barePack;
        --packs;
    } else if (!ended && packHasAudio && zerosBetweenPacks > 0 &&
               zeroRun(reader, p, limit).zeros >= zerosBetweenPacks) {
        p += zerosBetweenPacks;  // the last audio pack has its zero bytes too
    }
    if (packs < kMinPacks) return std::nullopt;

    std::string detail;
    if (picture) {
        appendRemark(detail, dimensionsText(picture->width, picture->height));
        appendRemark(detail, picture->codec);
    }
    const std::int64_t seconds = (ticks + kSCRHz / 2) / kSCRHz;
    if (seconds >= 1) appendRemark(detail, durationText(seconds));
    if (truncated) appendRemark(detail, t("troncato", "truncated"));
    CarvedFile file = fileOfKind(offset, p - offset, navigationPack ? "vob" : "mpg", std::move(detail));
    file.truncated = truncated;
    return file;
}

}  // namespace tessora::Carvers
