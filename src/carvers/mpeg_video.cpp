#include "carvers/mpeg_video.h"

#include <algorithm>
#include <array>
#include <vector>

namespace tessora::Carvers {
namespace {

constexpr std::uint8_t kSequenceHeader = 0xB3;
constexpr std::uint8_t kExtensionStart = 0xB5;
constexpr std::uint8_t kSequenceExtensionID = 1;
// The MPEG-1/2 sequence header with both quantiser matrices is 140 bytes; its extension follows at once.
constexpr std::size_t kSequenceSearch = 150;
constexpr std::uint8_t kH264SPS = 7;
constexpr std::uint8_t kHEVCSPS = 33;
// A parameter set with its emulation prevention bytes removed is read from at most this many bytes.
constexpr std::size_t kMaxParameterSet = 512;
// A larger picture is taken for a damaged header.
constexpr std::int64_t kLargestDimension = 16384;

bool startCodeAt(ByteSpan b, std::size_t i) { return i + 3 <= b.size() && b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1; }

/// Bits of a parameter set, most significant first; a read past the end reads zeros and marks the
/// reader failed.
class BitReader {
public:
    explicit BitReader(ByteSpan bytes) : bytes_(bytes) {}

    std::uint32_t bits(int count) {
        std::uint32_t value = 0;
        for (int i = 0; i < count; ++i) value = (value << 1) | bit();
        return value;
    }
    std::uint32_t bit() {
        if (position_ >= bytes_.size() * 8) {
            failed_ = true;
            return 0;
        }
        const std::uint32_t value = (bytes_[position_ / 8] >> (7 - position_ % 8)) & 1;
        ++position_;
        return value;
    }
    void skip(std::size_t count) {
        position_ += count;
        if (position_ > bytes_.size() * 8) failed_ = true;
    }
    /// Unsigned Exp-Golomb code; codes longer than 32 bits fail.
    std::uint32_t ue() {
        int zeros = 0;
        while (bit() == 0) {
            if (failed_ || ++zeros > 31) {
                failed_ = true;
                return 0;
            }
        }
        return (std::uint32_t{1} << zeros) - 1 + bits(zeros);
    }
    /// Signed Exp-Golomb code.
    std::int64_t se() {
        const std::uint32_t k = ue();
        return (k & 1) ? std::int64_t(k + 1) / 2 : -std::int64_t(k / 2);
    }
    bool failed() const { return failed_; }

private:
    ByteSpan bytes_;
    std::size_t position_ = 0;
    bool failed_ = false;
};

/// The NAL unit's payload from `at` (after its header) to the next start code, without the emulation
/// prevention bytes (00 00 03 → 00 00), at most kMaxParameterSet bytes.
std::vector<std::uint8_t> rbsp(ByteSpan b, std::size_t at) {
    std::vector<std::uint8_t> out;
    std::size_t zeros = 0;
    for (std::size_t i = at; i < b.size() && out.size() < kMaxParameterSet; ++i) {
        if (zeros >= 2 && b[i] == 0x03) {
            zeros = 0;
            continue;
        }
        if (startCodeAt(b, i)) break;
        zeros = b[i] == 0 ? zeros + 1 : 0;
        out.push_back(b[i]);
    }
    return out;
}

std::optional<VideoPicture> sized(std::int64_t width, std::int64_t height, std::string_view codec) {
    if (width < 1 || height < 1 || width > kLargestDimension || height > kLargestDimension) return std::nullopt;
    return VideoPicture{width, height, codec};
}

std::optional<VideoPicture> mpegSequence(ByteSpan b, std::size_t i) {
    if (i + 8 > b.size()) return std::nullopt;
    const std::int64_t width = (b[i + 4] << 4) | (b[i + 5] >> 4);
    const std::int64_t height = ((b[i + 5] & 0x0F) << 8) | b[i + 6];
    // The next start code tells the two apart; bytes that end before one tell nothing.
    const std::size_t end = std::min(b.size(), i + kSequenceSearch);
    for (std::size_t j = i + 12; j + 5 <= end; ++j) {
        if (startCodeAt(b, j)) {
            const bool mpeg2 = b[j + 3] == kExtensionStart && (b[j + 4] >> 4) == kSequenceExtensionID;
            return sized(width, height, mpeg2 ? "MPEG-2" : "MPEG-1");
        }
    }
    return std::nullopt;
}

// scaling_list(): only walked over, its values are not needed.
void skipScalingList(BitReader& r, int size) {
    std::int64_t last = 8;
    std::int64_t next = 8;
    for (int j = 0; j < size && !r.failed(); ++j) {
        if (next != 0) next = (last + r.se() + 256) % 256;
        last = next == 0 ? last : next;
    }
}

std::optional<VideoPicture> h264SPS(ByteSpan rbspBytes) {
    BitReader r(rbspBytes);
    const std::uint32_t profile = r.bits(8);
    r.skip(16);  // constraint flags, level
    r.ue();      // seq_parameter_set_id
    std::uint32_t chroma = 1;
    bool separatePlanes = false;
    static constexpr std::array<std::uint32_t, 13> kHighProfiles = {100, 110, 122, 244, 44,  83, 86,
                                                                    118, 128, 138, 139, 134, 135};
    if (std::find(kHighProfiles.begin(), kHighProfiles.end(), profile) != kHighProfiles.end()) {
        chroma = r.ue();
        if (chroma > 3) return std::nullopt;
        if (chroma == 3) separatePlanes = r.bit();
        r.ue();  // bit depths
        r.ue();
        r.bit();  // qpprime_y_zero_transform_bypass
        if (r.bit()) {
            for (int i = 0; i < (chroma != 3 ? 8 : 12) && !r.failed(); ++i)
                if (r.bit()) skipScalingList(r, i < 6 ? 16 : 64);
        }
    }
    r.ue();  // log2_max_frame_num_minus4
    const std::uint32_t orderType = r.ue();
    if (orderType == 0) {
        r.ue();
    } else if (orderType == 1) {
        r.bit();
        r.se();
        r.se();
        const std::uint32_t cycle = r.ue();
        if (cycle > 255) return std::nullopt;
        for (std::uint32_t i = 0; i < cycle && !r.failed(); ++i) r.se();
    } else if (orderType != 2) {
        return std::nullopt;
    }
    r.ue();   // max_num_ref_frames
    r.bit();  // gaps_in_frame_num_value_allowed
    const std::int64_t widthMBs = std::int64_t(r.ue()) + 1;
    const std::int64_t heightUnits = std::int64_t(r.ue()) + 1;
    const std::int64_t frameMBsOnly = r.bit();
    if (!frameMBsOnly) r.bit();  // mb_adaptive_frame_field
    r.bit();                     // direct_8x8_inference
    std::int64_t left = 0, right = 0, top = 0, bottom = 0;
    if (r.bit()) {
        left = r.ue();
        right = r.ue();
        top = r.ue();
        bottom = r.ue();
    }
    if (r.failed()) return std::nullopt;
    // Cropping is counted in chroma samples (luma samples without chroma), doubled vertically for fields.
    const bool monochrome = chroma == 0 || separatePlanes;
    const std::int64_t unitX = monochrome ? 1 : (chroma == 3 ? 1 : 2);
    const std::int64_t unitY = (monochrome ? 1 : (chroma == 1 ? 2 : 1)) * (2 - frameMBsOnly);
    return sized(widthMBs * 16 - unitX * (left + right), (2 - frameMBsOnly) * heightUnits * 16 - unitY * (top + bottom),
                 "H.264");
}

std::optional<VideoPicture> hevcSPS(ByteSpan rbspBytes) {
    BitReader r(rbspBytes);
    r.skip(4);  // sps_video_parameter_set_id
    const std::uint32_t subLayers = r.bits(3);
    r.skip(1);
    // profile_tier_level(1, subLayers): the general profile (88 bits) and level (8 bits), then per sub-layer
    // two presence flags, padding to 8 layers, and the profiles and levels present.
    r.skip(96);
    std::array<bool, 8> profilePresent{}, levelPresent{};
    for (std::uint32_t i = 0; i < subLayers; ++i) {
        profilePresent[i] = r.bit();
        levelPresent[i] = r.bit();
    }
    if (subLayers > 0) r.skip(2 * (8 - subLayers));
    for (std::uint32_t i = 0; i < subLayers; ++i) {
        if (profilePresent[i]) r.skip(88);
        if (levelPresent[i]) r.skip(8);
    }
    r.ue();  // sps_seq_parameter_set_id
    const std::uint32_t chroma = r.ue();
    if (chroma > 3) return std::nullopt;
    if (chroma == 3) r.bit();  // separate_colour_plane
    const std::int64_t width = r.ue();
    const std::int64_t height = r.ue();
    std::int64_t left = 0, right = 0, top = 0, bottom = 0;
    if (r.bit()) {
        left = r.ue();
        right = r.ue();
        top = r.ue();
        bottom = r.ue();
    }
    if (r.failed()) return std::nullopt;
    const std::int64_t unitX = (chroma == 1 || chroma == 2) ? 2 : 1;
    const std::int64_t unitY = chroma == 1 ? 2 : 1;
    return sized(width - unitX * (left + right), height - unitY * (top + bottom), "HEVC");
}

}  // namespace

std::optional<VideoPicture> firstPicture(ByteSpan bytes, VideoCoding coding) {
    for (std::size_t i = 0; i + 4 < bytes.size(); ++i) {
        if (!startCodeAt(bytes, i)) continue;
        const std::uint8_t header = bytes[i + 3];
        switch (coding) {
            case VideoCoding::mpeg12:
                if (header == kSequenceHeader) return mpegSequence(bytes, i);
                break;
            case VideoCoding::h264:
                if ((header & 0x80) == 0 && (header & 0x1F) == kH264SPS) return h264SPS(rbsp(bytes, i + 4));
                break;
            case VideoCoding::hevc:
                if ((header & 0x80) == 0 && ((header >> 1) & 0x3F) == kHEVCSPS) return hevcSPS(rbsp(bytes, i + 5));
                break;
        }
    }
    return std::nullopt;
}

}  // namespace tessora::Carvers
