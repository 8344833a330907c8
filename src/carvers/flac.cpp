#include "carvers/flac.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "carvers/audio_detail.h"
#include "carvers/limits.h"
#include "core/bytes.h"
#include "core/file_kinds.h"
#include "core/l10n.h"

namespace tessora::Carvers {
namespace {

// Layouts from RFC 9639. A metadata block header: last-block flag and 7-bit type, 24-bit length.
constexpr std::int64_t kMagicSize = 4;
constexpr std::int64_t kBlockHeaderSize = 4;
constexpr std::uint8_t kLastBlockFlag = 0x80;
constexpr std::uint8_t kStreamInfoType = 0;
constexpr std::uint8_t kForbiddenBlockType = 127;
constexpr std::int64_t kStreamInfoSize = 34;
constexpr std::int64_t kMinBlockSize = 16;
// A frame header: sync and blocking bit, block size and rate codes, channels and depth codes, the
// frame or sample number (1 to 7 bytes), up to 2 bytes each of block size and rate, CRC-8.
constexpr std::int64_t kMaxFrameHeaderSize = 4 + 7 + 2 + 2 + 1;
constexpr std::int64_t kFrameFooterSize = 2;  // CRC-16

struct StreamInfo {
    std::int64_t maxBlockSize = 0;
    std::int64_t maxFrameSize = 0;  // 0: not known
    std::int64_t sampleRate = 0;
    int channels = 0;
    int bitsPerSample = 0;
    std::int64_t totalSamples = 0;  // 0: not known
};

template <std::uint32_t Polynomial, int Width>
struct CRCTable {
    std::array<std::uint16_t, 256> entries{};
    constexpr CRCTable() {
        constexpr std::uint32_t top = 1u << (Width - 1);
        constexpr std::uint32_t mask = (1u << Width) - 1;
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t r = i << (Width - 8);
            for (int bit = 0; bit < 8; ++bit) r = (r & top) ? ((r << 1) ^ Polynomial) & mask : (r << 1) & mask;
            entries[i] = static_cast<std::uint16_t>(r);
        }
    }
};
// Both CRCs start at 0, are not reflected and have no final xor.
constexpr CRCTable<0x07, 8> kCRC8;
constexpr CRCTable<0x8005, 16> kCRC16;

std::uint8_t crc8(ByteSpan b) {
    std::uint8_t crc = 0;
    for (const std::uint8_t v : b) crc = static_cast<std::uint8_t>(kCRC8.entries[crc ^ v]);
    return crc;
}

std::uint16_t crc16(ByteSpan b) {
    std::uint16_t crc = 0;
    for (const std::uint8_t v : b) crc = static_cast<std::uint16_t>((crc << 8) ^ kCRC16.entries[(crc >> 8) ^ v]);
    return crc;
}

// Bits of a frame, most significant first. Every read is checked against the end of the bytes.
class BitReader {
public:
    explicit BitReader(ByteSpan bytes, std::int64_t fromByte)
        : bytes_(bytes), pos_(fromByte * 8), end_(static_cast<std::int64_t>(bytes.size()) * 8) {}

    std::int64_t bytePosition() const { return (pos_ + 7) / 8; }
    bool skip(std::int64_t bits) {
        if (bits < 0 || bits > end_ - pos_) return false;
        pos_ += bits;
        return true;
    }
    /// The next `count` (at most 32) bits as a number.
    std::optional<std::uint32_t> bits(int count) {
        if (count > end_ - pos_) return std::nullopt;
        const std::uint32_t value = count == 0 ? 0 : static_cast<std::uint32_t>(peek() >> (64 - count));
        pos_ += count;
        return value;
    }
    /// The zeros before the next 1 bit, which is consumed with them.
    std::optional<std::int64_t> unary() {
        std::int64_t zeros = 0;
        while (pos_ < end_) {
            const std::int64_t valid = std::min<std::int64_t>(kPeekBits, end_ - pos_);
            const std::int64_t z = std::countl_zero(peek());
            if (z < valid) {
                pos_ += z + 1;
                return zeros + z;
            }
            zeros += valid;
            pos_ += valid;
        }
        return std::nullopt;
    }
    /// Steps over `count` Rice-coded values of parameter `parameter`.
    bool skipRice(std::int64_t count, int parameter) {
        for (std::int64_t i = 0; i < count; ++i) {
            const std::int64_t z = std::countl_zero(peek());
            if (z + 1 + parameter <= kPeekBits && z + 1 + parameter <= end_ - pos_) {
                pos_ += z + 1 + parameter;  // the common case: quotient and remainder in one word
            } else if (!unary() || !skip(parameter)) {
                return false;
            }
        }
        return true;
    }
    /// Whether the bits up to the next byte boundary are zero; steps over them.
    bool zeroToByte() {
        const int rest = static_cast<int>((8 - pos_ % 8) % 8);
        const auto padding = bits(rest);
        return padding && *padding == 0;
    }

private:
    // Bits of peek() that come from the bytes: a word loaded at a byte, less the bits already read of it.
    static constexpr std::int64_t kPeekBits = 57;
    std::uint64_t peek() const {
        const std::size_t at = static_cast<std::size_t>(pos_ / 8);
        std::uint64_t word = 0;
        if (at + 8 <= bytes_.size()) {
            word = readBE64(bytes_, at);
        } else {
            for (std::size_t i = 0; i < 8; ++i) word = (word << 8) | (at + i < bytes_.size() ? bytes_[at + i] : 0);
        }
        return word << (pos_ % 8);
    }

    ByteSpan bytes_;
    std::int64_t pos_;
    std::int64_t end_;
};

struct FrameHeader {
    bool variableBlocking = false;
    std::uint64_t number = 0;  // frame number (fixed blocking) or first sample's number (variable)
    std::int64_t blockSize = 0;
    int channels = 0;
    int assignment = 0;  // channel bits: 0-7 independent, 8 left/side, 9 side/right, 10 mid/side
    int bitsPerSample = 0;
    std::int64_t size = 0;
};

constexpr std::array<std::int64_t, 12> kRates = {0,     88200, 176400, 192000, 8000,  16000,
                                                 22050, 24000, 32000,  44100,  48000, 96000};
constexpr std::array<int, 8> kDepths = {0, 8, 12, 0, 16, 20, 24, 32};
constexpr int kChannelsLeftSide = 8;
constexpr int kChannelsSideRight = 9;
constexpr int kChannelsMidSide = 10;

// The header at the start of `b`, when its CRC-8 holds and it agrees with the stream's STREAMINFO.
std::optional<FrameHeader> parseFrameHeader(ByteSpan b, const StreamInfo& info) {
    if (b.size() < 6 || b[0] != 0xFF || (b[1] & 0xFE) != 0xF8 || (b[3] & 0x01) != 0) return std::nullopt;
    FrameHeader h;
    h.variableBlocking = b[1] & 0x01;
    const int sizeCode = b[2] >> 4;
    const int rateCode = b[2] & 0x0F;
    h.assignment = b[3] >> 4;
    const int depthCode = (b[3] >> 1) & 0x07;
    if (sizeCode == 0 || rateCode == 15 || h.assignment > kChannelsMidSide || depthCode == 3) return std::nullopt;
    h.channels = h.assignment < kChannelsLeftSide ? h.assignment + 1 : 2;
    h.bitsPerSample = depthCode == 0 ? info.bitsPerSample : kDepths[static_cast<std::size_t>(depthCode)];

    // The number, coded like UTF-8 extended to 36 bits.
    std::size_t at = 4;
    const std::uint8_t lead = b[at++];
    int continuation = 0;
    if (lead >= 0x80) {
        const int ones = std::countl_one(lead);
        if (ones == 1 || ones == 8) return std::nullopt;  // a continuation byte first, or FF
        continuation = ones - 1;
    }
    h.number = continuation == 0 ? lead : lead & (0x7F >> (continuation + 1));
    for (int i = 0; i < continuation; ++i) {
        if (at >= b.size() || (b[at] & 0xC0) != 0x80) return std::nullopt;
        h.number = (h.number << 6) | (b[at++] & 0x3F);
    }

    const auto take = [&](int width) -> std::optional<std::int64_t> {
        if (at + std::size_t(width) > b.size()) return std::nullopt;
        std::int64_t v = 0;
        for (int i = 0; i < width; ++i) v = (v << 8) | b[at++];
        return v;
    };
    if (sizeCode == 1) {
        h.blockSize = 192;
    } else if (sizeCode <= 5) {
        h.blockSize = 576 << (sizeCode - 2);
    } else if (sizeCode <= 7) {
        const auto v = take(sizeCode == 6 ? 1 : 2);
        if (!v) return std::nullopt;
        h.blockSize = *v + 1;
    } else {
        h.blockSize = std::int64_t{256} << (sizeCode - 8);
    }
    std::int64_t rate = 0;
    if (rateCode >= 12) {
        const auto v = take(rateCode == 12 ? 1 : 2);
        if (!v) return std::nullopt;
        rate = rateCode == 12 ? *v * 1000 : rateCode == 13 ? *v : *v * 10;
    } else {
        rate = kRates[static_cast<std::size_t>(rateCode)];
    }
    if (at >= b.size() || crc8(b.first(at)) != b[at]) return std::nullopt;
    h.size = static_cast<std::int64_t>(at) + 1;

    if (h.channels != info.channels || h.bitsPerSample != info.bitsPerSample ||
        (rate != 0 && rate != info.sampleRate) || h.blockSize > info.maxBlockSize)
        return std::nullopt;
    return h;
}

// Steps over a residual of `blockSize` samples less the predictor's `order` warm-up samples.
bool skipResidual(BitReader& bits, std::int64_t blockSize, int order) {
    const auto method = bits.bits(2);
    const auto partitionOrder = bits.bits(4);
    if (!method || *method > 1 || !partitionOrder) return false;
    const int parameterBits = *method == 0 ? 4 : 5;
    const std::uint32_t escape = (1u << parameterBits) - 1;
    const std::int64_t partitions = std::int64_t{1} << *partitionOrder;
    if (blockSize % partitions != 0 || blockSize / partitions < order) return false;
    for (std::int64_t i = 0; i < partitions; ++i) {
        const std::int64_t samples = blockSize / partitions - (i == 0 ? order : 0);
        const auto parameter = bits.bits(parameterBits);
        if (!parameter) return false;
        if (*parameter == escape) {
            const auto width = bits.bits(5);
            if (!width || !bits.skip(samples * *width)) return false;
        } else if (!bits.skipRice(samples, static_cast<int>(*parameter))) {
            return false;
        }
    }
    return true;
}

// Steps over one subframe of samples `sampleBits` wide.
bool skipSubframe(BitReader& bits, std::int64_t blockSize, int sampleBits) {
    const auto header = bits.bits(8);
    if (!header || (*header & 0x80)) return false;
    const int type = static_cast<int>(*header >> 1) & 0x3F;
    if (*header & 0x01) {
        const auto wasted = bits.unary();
        if (!wasted || *wasted + 1 >= sampleBits) return false;
        sampleBits -= static_cast<int>(*wasted + 1);
    }
    if (type == 0) return bits.skip(sampleBits);              // constant
    if (type == 1) return bits.skip(blockSize * sampleBits);  // verbatim
    if (type >= 8 && type <= 12) {                            // fixed predictor of order 0-4
        const int order = type - 8;
        if (order > blockSize) return false;
        return bits.skip(std::int64_t{order} * sampleBits) && skipResidual(bits, blockSize, order);
    }
    if (type >= 32) {  // linear predictor of order 1-32
        const int order = (type & 0x1F) + 1;
        if (order > blockSize || !bits.skip(std::int64_t{order} * sampleBits)) return false;
        const auto precision = bits.bits(4);
        if (!precision || *precision == 0x0F || !bits.skip(5)) return false;
        return bits.skip(std::int64_t{order} * (*precision + 1)) && skipResidual(bits, blockSize, order);
    }
    return false;  // reserved types
}

// The length of the frame at the start of `bytes` whose header is `h`, when its subframes end before
// its CRC-16 and that CRC holds.
std::optional<std::int64_t> frameLength(ByteSpan bytes, const FrameHeader& h) {
    BitReader bits(bytes, h.size);
    for (int channel = 0; channel < h.channels; ++channel) {
        const bool side = (h.assignment == kChannelsLeftSide && channel == 1) ||
                          (h.assignment == kChannelsSideRight && channel == 0) ||
                          (h.assignment == kChannelsMidSide && channel == 1);
        if (!skipSubframe(bits, h.blockSize, h.bitsPerSample + (side ? 1 : 0))) return std::nullopt;
    }
    if (!bits.zeroToByte()) return std::nullopt;
    const std::int64_t length = bits.bytePosition() + kFrameFooterSize;
    if (length > static_cast<std::int64_t>(bytes.size())) return std::nullopt;
    const std::size_t body = static_cast<std::size_t>(length - kFrameFooterSize);
    if (crc16(bytes.first(body)) != readBE16(bytes, body)) return std::nullopt;
    return length;
}

// The most bytes a frame of `h` may take: its samples stored verbatim, with room for the subframe
// headers, or the largest frame STREAMINFO gives when that is more.
std::int64_t frameBound(const FrameHeader& h, const StreamInfo& info) {
    const std::int64_t verbatim = h.channels * ((h.blockSize * (h.bitsPerSample + 1) + 7) / 8 + 8);
    return std::max(kMaxFrameHeaderSize + verbatim + kFrameFooterSize, info.maxFrameSize);
}

std::optional<StreamInfo> parseStreamInfo(ByteSpan b) {
    if (static_cast<std::int64_t>(b.size()) < kStreamInfoSize) return std::nullopt;
    StreamInfo info;
    const std::int64_t minBlockSize = readBE16(b, 0);
    info.maxBlockSize = readBE16(b, 2);
    info.maxFrameSize = (std::int64_t(b[7]) << 16) | (std::int64_t(b[8]) << 8) | b[9];
    info.sampleRate = (std::int64_t(b[10]) << 12) | (std::int64_t(b[11]) << 4) | (b[12] >> 4);
    info.channels = ((b[12] >> 1) & 0x07) + 1;
    info.bitsPerSample = (((b[12] & 0x01) << 4) | (b[13] >> 4)) + 1;
    info.totalSamples = (std::int64_t(b[13] & 0x0F) << 32) | readBE32(b, 14);
    if (minBlockSize < kMinBlockSize || info.maxBlockSize < minBlockSize || info.sampleRate < 1 ||
        info.bitsPerSample < 4)
        return std::nullopt;
    return info;
}

}  // namespace

std::optional<CarvedFile> flac(BlockReader& reader, std::int64_t offset) { return flacFrom(reader, offset, offset); }

std::optional<CarvedFile> flacFrom(BlockReader& reader, std::int64_t offset, std::int64_t streamAt) {
    const std::int64_t mediaSize = reader.size();
    if (offset < 0 || streamAt < offset || streamAt >= mediaSize) return std::nullopt;
    const auto head = reader.view(streamAt, kMagicSize + kBlockHeaderSize + kStreamInfoSize);
    if (static_cast<std::int64_t>(head.size()) < kMagicSize + kBlockHeaderSize + kStreamInfoSize ||
        std::memcmp(head.data(), "fLaC", 4) != 0 || (head[4] & ~kLastBlockFlag) != kStreamInfoType ||
        readBE32(head, 4) % (1u << 24) != kStreamInfoSize)
        return std::nullopt;
    const auto info = parseStreamInfo(head.subspan(kMagicSize + kBlockHeaderSize));
    if (!info) return std::nullopt;

    const std::int64_t limit = mediaSize - offset > kFLACScanLimit ? offset + kFLACScanLimit : mediaSize;
    // The metadata blocks: STREAMINFO first and only there, the others (tags, seek table, pictures,
    // padding) stepped over.
    std::int64_t p = streamAt + kMagicSize;
    for (std::int64_t count = 0;; ++count) {
        if (count >= kFLACMaxMetadataBlocks || !rangeInside(p, kBlockHeaderSize, limit)) return std::nullopt;
        const auto block = reader.view(p, kBlockHeaderSize);
        if (static_cast<std::int64_t>(block.size()) < kBlockHeaderSize) return std::nullopt;
        const std::uint8_t type = block[0] & ~kLastBlockFlag;
        if ((count > 0 && type == kStreamInfoType) || type == kForbiddenBlockType) return std::nullopt;
        const bool last = block[0] & kLastBlockFlag;
        p += kBlockHeaderSize + (readBE32(block, 0) & 0xFFFFFF);
        if (p > limit) return std::nullopt;
        if (last) break;
    }

    std::int64_t samples = 0;
    std::int64_t frames = 0;
    bool variableBlocking = false;
    // The bytes of a view from `p` that lie before the limit.
    const auto beforeLimit = [&p, limit](ByteSpan view) {
        return view.first(
            static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(view.size()), limit - p)));
    };
    while (info->totalSamples == 0 || samples < info->totalSamples) {
        const auto header = parseFrameHeader(beforeLimit(reader.view(p, kMaxFrameHeaderSize)), *info);
        // Every frame counts the same way, and counts on from the frame before.
        if (!header || (frames > 0 && header->variableBlocking != variableBlocking) ||
            header->number != static_cast<std::uint64_t>(header->variableBlocking ? samples : frames))
            break;
        const auto length = frameLength(beforeLimit(reader.view(p, frameBound(*header, *info))), *header);
        if (!length) break;
        variableBlocking = header->variableBlocking;
        p += *length;
        samples += header->blockSize;
        ++frames;
    }
    if (frames == 0) return std::nullopt;

    std::string detail = durationText(roundedSeconds(samples, info->sampleRate));
    appendRemark(detail, sampleRateText(info->sampleRate));
    CarvedFile file = fileOfKind(offset, p - offset, "flac", std::move(detail));
    if (info->totalSamples != 0 && samples < info->totalSamples) {
        // A frame that does not check before the count is reached: the rest of the file is elsewhere or gone.
        file.truncated = true;
        appendRemark(file.detail, t("troncato", "truncated"));
    }
    return file;
}

}  // namespace tessora::Carvers
