#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/bytes.h"

namespace tessora::Carvers {

/// The picture size a video stream's headers give, and the codec they belong to.
struct VideoPicture {
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::string_view codec;  ///< "MPEG-1", "MPEG-2", "H.264" or "HEVC"
};

/// The video elementary stream kinds whose headers give a picture size.
enum class VideoCoding : std::uint8_t { mpeg12, h264, hevc };

/// The picture size of the first sequence header in `bytes` (start codes and the bytes between them, as
/// a PES packet carries them): an MPEG-1/2 sequence header (ISO/IEC 13818-2; MPEG-2 when a sequence
/// extension follows it), an H.264 or an HEVC sequence parameter set (ITU-T H.264 7.3.2.1.1, H.265
/// 7.3.2.2) with its cropping window applied. None when there is none, it is cut short, or the size is 0.
std::optional<VideoPicture> firstPicture(ByteSpan bytes, VideoCoding coding);

}  // namespace tessora::Carvers
