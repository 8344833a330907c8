// Feeds arbitrary bytes to the PNG carver as a media, at offset 0 and (when the input reaches past it)
// at offset 512, and checks that any file it returns lies inside the media, starts with the PNG
// signature and ends with an IEND chunk.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "carvers/png.h"
#include "fuzz_carver.h"

namespace {

void carveAndCheck(tessora::BlockReader& reader, std::span<const std::uint8_t> media, std::int64_t offset) {
    const auto file = tessora::Carvers::png(reader, offset);
    if (!file) return;
    // Signature (8), IHDR (25) and an empty IEND (12) at the least.
    tessora::fuzzing::checkDelimited(*file, offset, media, 45);
    FUZZ_CHECK(file->ext == "png");
    FUZZ_CHECK(file->typeLabel == "PNG image" || file->typeLabel == "Immagine PNG");
    FUZZ_CHECK(file->detail.find("\u00D7") != std::string::npos);
    const std::uint8_t* first = media.data() + file->offset;
    FUZZ_CHECK(std::memcmp(first, "\x89PNG\r\n\x1A\n", 8) == 0);
    FUZZ_CHECK(std::memcmp(first + 12, "IHDR", 4) == 0);
    // Walking the chunks again over the plain bytes reaches the first IEND exactly at the file's end.
    std::int64_t p = 8;
    for (;;) {
        FUZZ_CHECK(p + 12 <= file->size);
        const std::int64_t length = (std::int64_t{first[p]} << 24) | (first[p + 1] << 16) | (first[p + 2] << 8) |
                                    first[p + 3];
        const bool iend = std::memcmp(first + p + 4, "IEND", 4) == 0;
        p += length + 12;
        if (iend) break;
    }
    FUZZ_CHECK(p == file->size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> media(data, size);
    tessora::fuzzing::carveAtBothOffsets(media, carveAndCheck);
    return 0;
}
