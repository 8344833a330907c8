#include "carvers/adts.h"

#include <algorithm>
#include <array>

#include "carvers/audio_detail.h"
#include "carvers/limits.h"
#include "core/bytes.h"
#include "core/file_kinds.h"

namespace tessora::Carvers {
namespace {

// The ADTS header: 12-bit sync, ID, layer (00), protection_absent, profile, sampling_frequency_index,
// private bit, channel_configuration, original/copy, home — the fixed part, equal in every frame of a
// stream — then copyright bits, the 13-bit frame length (header included), buffer fullness and the
// number of raw data blocks less one. A CRC of two bytes follows when protection_absent is 0.
constexpr std::int64_t kHeaderSize = 7;
constexpr std::int64_t kCRCSize = 2;
// The fixed header ends inside byte 3: its top four bits still belong to it.
constexpr std::uint8_t kFixedBitsOfByte3 = 0xF0;
constexpr std::int64_t kSamplesPerBlock = 1024;

// Fewer consecutive frames than this are taken for chance FF Fx bytes, not audio.
constexpr std::int64_t kMinFrames = 24;

constexpr std::array<std::int64_t, 13> kSampleRates = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                                       22050, 16000, 12000, 11025, 8000,  7350};

struct Frame {
    std::int64_t length = 0;  // bytes, header included
    std::int64_t blocks = 0;  // raw data blocks of 1024 samples each
};

// The frame a header describes; none for a header outside the format.
std::optional<Frame> parseHeader(const std::uint8_t* h) {
    if (!adtsSync(h)) return std::nullopt;
    const std::uint8_t rateIndex = (h[2] >> 2) & 0x0F;
    if (rateIndex >= kSampleRates.size()) return std::nullopt;
    const std::int64_t length = (std::int64_t(h[3] & 0x03) << 11) | (std::int64_t(h[4]) << 3) | (h[5] >> 5);
    const bool protectionAbsent = h[1] & 0x01;
    // A frame holds at least its header, its CRC and one byte of a raw data block.
    if (length <= kHeaderSize + (protectionAbsent ? 0 : kCRCSize)) return std::nullopt;
    return Frame{length, (h[6] & 0x03) + 1};
}

bool sameFixedHeader(const std::uint8_t* a, const std::uint8_t* b) {
    return a[1] == b[1] && a[2] == b[2] && (a[3] & kFixedBitsOfByte3) == (b[3] & kFixedBitsOfByte3);
}

}  // namespace

std::optional<CarvedFile> adts(BlockReader& reader, std::int64_t offset) { return adtsFrom(reader, offset, offset); }

std::optional<CarvedFile> adtsFrom(BlockReader& reader, std::int64_t offset, std::int64_t framesAt) {
    const std::int64_t mediaSize = reader.size();
    if (offset < 0 || framesAt < offset || framesAt >= mediaSize) return std::nullopt;
    const auto head = reader.view(framesAt, kHeaderSize);
    if (static_cast<std::int64_t>(head.size()) < kHeaderSize || !parseHeader(head.data())) return std::nullopt;
    std::array<std::uint8_t, kHeaderSize> first{};
    std::copy_n(head.begin(), kHeaderSize, first.begin());

    const std::int64_t limit = mediaSize - offset > kADTSScanLimit ? offset + kADTSScanLimit : mediaSize;
    std::int64_t p = framesAt;
    std::int64_t frames = 0;
    std::int64_t blocks = 0;
    // `window` holds the media bytes from `windowAt` on; refreshed when a header is not inside it.
    std::span<const std::uint8_t> window;
    std::int64_t windowAt = 0;
    while (rangeInside(p, kHeaderSize, limit)) {
        if (p < windowAt || p - windowAt > static_cast<std::int64_t>(window.size()) - kHeaderSize) {
            window = reader.view(p, kHeaderSize);
            windowAt = p;
            if (static_cast<std::int64_t>(window.size()) < kHeaderSize) break;
        }
        const std::uint8_t* h = window.data() + (p - windowAt);
        const auto frame = parseHeader(h);
        if (!frame || !sameFixedHeader(h, first.data())) break;
        blocks += frame->blocks;
        p += frame->length;
        ++frames;
    }
    if (frames < kMinFrames) return std::nullopt;

    const std::int64_t rate = kSampleRates[(first[2] >> 2) & 0x0F];
    const int channels = ((first[2] & 0x01) << 2) | (first[3] >> 6);
    std::string detail = durationText(roundedSeconds(blocks * kSamplesPerBlock, rate));
    appendRemark(detail, sampleRateText(rate));
    // Configuration 0 leaves the channels to a program config element inside the audio.
    if (channels > 0) appendRemark(detail, channelsText(channels == 7 ? 8 : channels));
    return fileOfKind(offset, std::min(limit, p) - offset, "aac", std::move(detail));
}

}  // namespace tessora::Carvers
