// Feeds arbitrary bytes to the JPEG carver as a media, at offset 0 and (when the input reaches past it)
// at offset 512, and checks that any file it returns lies inside the media and is delimited by the
// start-of-image and end-of-image markers.

#include <cstddef>
#include <cstdint>
#include <span>

#include "carvers/jpeg.h"
#include "fuzz_carver.h"

namespace {

void carveAndCheck(tessora::BlockReader& reader, std::span<const std::uint8_t> media, std::int64_t offset) {
    const auto file = tessora::Carvers::jpeg(reader, offset);
    if (!file) return;
    tessora::fuzzing::checkDelimited(*file, offset, media, 4);
    FUZZ_CHECK(file->ext == "jpg");
    const std::size_t first = static_cast<std::size_t>(file->offset);
    const std::size_t last = static_cast<std::size_t>(file->offset + file->size);
    FUZZ_CHECK(media[first] == 0xFF && media[first + 1] == 0xD8);
    FUZZ_CHECK(media[last - 2] == 0xFF && media[last - 1] == 0xD9);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> media(data, size);
    tessora::fuzzing::carveAtBothOffsets(media, carveAndCheck);
    return 0;
}
