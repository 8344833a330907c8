// Feeds arbitrary bytes to the picture-size reader of MPEG-1/2, H.264 and HEVC sequence headers (the
// first byte chooses the coding) and checks that a size it gives is one a picture can have, with the
// codec names of that coding.

#include <cstddef>
#include <cstdint>
#include <span>

#include "carvers/mpeg_video.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using tessora::Carvers::VideoCoding;
    if (size < 1) return 0;
    const auto coding = static_cast<VideoCoding>(data[0] % 3);
    const std::span<const std::uint8_t> bytes(data + 1, size - 1);
    const auto picture = tessora::Carvers::firstPicture(bytes, coding);
    if (!picture) return 0;
    FUZZ_CHECK(picture->width >= 1 && picture->width <= 16384);
    FUZZ_CHECK(picture->height >= 1 && picture->height <= 16384);
    switch (coding) {
        case VideoCoding::mpeg12: FUZZ_CHECK(picture->codec == "MPEG-1" || picture->codec == "MPEG-2"); break;
        case VideoCoding::h264: FUZZ_CHECK(picture->codec == "H.264"); break;
        case VideoCoding::hevc: FUZZ_CHECK(picture->codec == "HEVC"); break;
    }
    return 0;
}
