// Feeds arbitrary bytes to the JPEG carver as a media, at offset 0 and (when the input reaches past it)
// at offset 512, and checks that any file it returns lies inside the media and is delimited by the
// start-of-image and end-of-image markers.

#include <cstddef>
#include <cstdint>
#include <span>

#include "carvers/jpeg.h"
#include "fuzz_check.h"
#include "fuzz_media.h"

namespace {

void carveAndCheck(tessora::BlockReader& reader, std::span<const std::uint8_t> media, std::int64_t offset) {
    const auto file = tessora::Carvers::jpeg(reader, offset);
    if (!file) return;
    const auto mediaSize = static_cast<std::int64_t>(media.size());
    FUZZ_CHECK(file->offset == offset);
    FUZZ_CHECK(file->size > 0);
    FUZZ_CHECK(file->size >= 4);
    FUZZ_CHECK(file->offset + file->size <= mediaSize);
    FUZZ_CHECK(file->ext == "jpg");
    const std::size_t first = static_cast<std::size_t>(file->offset);
    const std::size_t last = static_cast<std::size_t>(file->offset + file->size);
    FUZZ_CHECK(media[first] == 0xFF && media[first + 1] == 0xD8);
    FUZZ_CHECK(media[last - 2] == 0xFF && media[last - 1] == 0xD9);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> media(data, size);
    auto reader = tessora::fuzzing::mediaOver(media);
    carveAndCheck(*reader, media, 0);
    if (size > 512) carveAndCheck(*reader, media, 512);
    // Nothing the carver does may count bytes of a healthy media as unreadable.
    FUZZ_CHECK(reader->unreadableBytes() == 0);
    return 0;
}
