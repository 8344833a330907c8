// Feeds arbitrary bytes to the GIF carver as a media, at offset 0 and (when the input reaches past it)
// at offset 512, and checks that any file it returns lies inside the media, starts with a GIF header
// and ends with the trailer byte, and that its detail names the logical screen.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "carvers/gif.h"
#include "core/records.h"
#include "fuzz_carver.h"

namespace {

void carveAndCheck(tessora::BlockReader& reader, std::span<const std::uint8_t> media, std::int64_t offset) {
    const auto file = tessora::Carvers::gif(reader, offset);
    if (!file) return;
    // Header (13), one image descriptor with code size and terminator (12), trailer (1) at the least.
    tessora::fuzzing::checkDelimited(*file, offset, media, 26);
    FUZZ_CHECK(file->ext == "gif");
    FUZZ_CHECK(file->typeLabel == "GIF image" || file->typeLabel == "Immagine GIF");
    const std::uint8_t* first = media.data() + file->offset;
    FUZZ_CHECK(std::memcmp(first, "GIF8", 4) == 0);
    FUZZ_CHECK(first[file->size - 1] == 0x3B);
    const int width = first[6] | (first[7] << 8);
    const int height = first[8] | (first[9] << 8);
    const std::string dimensions = tessora::dimensionsText(width, height);
    FUZZ_CHECK(file->detail.compare(0, dimensions.size(), dimensions) == 0);
    // A single frame carries no frame note; any other count does.
    FUZZ_CHECK(file->detail.size() == dimensions.size() || file->detail.find(" \u00B7 ") == dimensions.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> media(data, size);
    tessora::fuzzing::carveAtBothOffsets(media, carveAndCheck);
    return 0;
}
