// Feeds arbitrary bytes to the BMP carver as a media, at offset 0 and (when the input reaches past it)
// at offset 512, and checks that any file it returns lies inside the media and has exactly the size
// its file header declares.

#include <cstddef>
#include <cstdint>
#include <span>

#include "carvers/bmp.h"
#include "fuzz_carver.h"

namespace {

void carveAndCheck(tessora::BlockReader& reader, std::span<const std::uint8_t> media, std::int64_t offset) {
    const auto file = tessora::Carvers::bmp(reader, offset);
    if (!file) return;
    tessora::fuzzing::checkDelimited(*file, offset, media, 64);
    FUZZ_CHECK(file->ext == "bmp");
    FUZZ_CHECK(file->typeLabel == "BMP image" || file->typeLabel == "Immagine BMP");
    FUZZ_CHECK(!file->detail.empty());
    const std::uint8_t* first = media.data() + file->offset;
    FUZZ_CHECK(first[0] == 'B' && first[1] == 'M');
    const std::int64_t declared = std::int64_t{first[2]} | (std::int64_t{first[3]} << 8) |
                                  (std::int64_t{first[4]} << 16) | (std::int64_t{first[5]} << 24);
    FUZZ_CHECK(file->size == declared);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> media(data, size);
    tessora::fuzzing::carveAtBothOffsets(media, carveAndCheck);
    return 0;
}
