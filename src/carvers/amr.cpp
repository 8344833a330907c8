#include "carvers/amr.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "carvers/audio_detail.h"
#include "carvers/limits.h"
#include "core/bytes.h"
#include "core/file_kinds.h"

namespace tessora::Carvers {
namespace {

constexpr std::string_view kNarrowbandMagic = "#!AMR\n";
constexpr std::string_view kWidebandMagic = "#!AMR-WB\n";

// Every frame lasts 20 ms and opens with a table-of-contents byte: a zero bit, the 4-bit frame type,
// the quality bit and two zero padding bits. Encoders mark their frames good (quality 1); a frame
// marked bad, as zeros after the file would read, ends the walk.
constexpr std::uint8_t kTOCMask = 0x87;  // the zero bit, the quality bit, the padding bits
constexpr std::uint8_t kTOCGood = 0x04;
constexpr std::int64_t kFramesPerSecond = 50;

// Frame sizes in bytes, the TOC byte included, by frame type (RFC 4867 section 5.3; 3GPP TS 26.101 and
// 26.201 for the speech bits of each mode). 0 marks a type reserved for future use; type 15 (no data)
// and the wideband type 14 (speech lost) are the TOC byte alone.
constexpr std::array<std::int64_t, 16> kNarrowbandSizes = {13, 14, 16, 18, 20, 21, 27, 32, 6, 0, 0, 0, 0, 0, 0, 1};
constexpr std::array<std::int64_t, 16> kWidebandSizes = {18, 24, 33, 37, 41, 47, 51, 59, 61, 6, 0, 0, 0, 0, 1, 1};

// Fewer frames than this after the magic are not taken for a recording.
constexpr std::int64_t kMinFrames = 10;

}  // namespace

std::optional<CarvedFile> amr(BlockReader& reader, std::int64_t offset) {
    const std::int64_t mediaSize = reader.size();
    if (offset < 0 || offset >= mediaSize) return std::nullopt;
    const auto head = reader.view(offset, static_cast<std::int64_t>(kWidebandMagic.size()));
    const auto opensWith = [&head](std::string_view magic) {
        return head.size() >= magic.size() && std::memcmp(head.data(), magic.data(), magic.size()) == 0;
    };
    const bool wideband = opensWith(kWidebandMagic);
    if (!wideband && !opensWith(kNarrowbandMagic)) return std::nullopt;
    const auto& sizes = wideband ? kWidebandSizes : kNarrowbandSizes;

    const std::int64_t limit = mediaSize - offset > kAMRScanLimit ? offset + kAMRScanLimit : mediaSize;
    std::int64_t p = offset + static_cast<std::int64_t>((wideband ? kWidebandMagic : kNarrowbandMagic).size());
    std::int64_t frames = 0;
    std::span<const std::uint8_t> window;
    std::int64_t windowAt = 0;
    while (p < limit) {
        if (p < windowAt || p - windowAt >= static_cast<std::int64_t>(window.size())) {
            window = reader.view(p, 1);
            windowAt = p;
            if (window.empty()) break;
        }
        const std::uint8_t toc = window[static_cast<std::size_t>(p - windowAt)];
        if ((toc & kTOCMask) != kTOCGood) break;
        const std::int64_t size = sizes[(toc >> 3) & 0x0F];
        if (size == 0) break;
        p += size;
        ++frames;
    }
    if (frames < kMinFrames) return std::nullopt;
    return fileOfKind(offset, std::min(limit, p) - offset, "amr",
                      durationText(roundedSeconds(frames, kFramesPerSecond)));
}

}  // namespace tessora::Carvers
