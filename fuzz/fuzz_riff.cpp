// Feeds arbitrary bytes to the RIFF carver as a media, at offset 0 and (when the input reaches past it)
// at offset 512, and checks that any file it returns starts with "RIFF", is one of the three forms with
// its label, and either lies inside the media, is cut at the media end and marked truncated, or is the
// open-ended estimate of a header that was never finalised (an AVI's with a resume prefix inside the media).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "carvers/riff.h"
#include "fuzz_carver.h"

namespace {

bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

void carveAndCheck(tessora::BlockReader& reader, std::span<const std::uint8_t> media, std::int64_t offset) {
    const auto file = tessora::Carvers::riff(reader, offset);
    if (!file) return;
    const auto mediaSize = static_cast<std::int64_t>(media.size());
    FUZZ_CHECK(file->offset == offset);
    FUZZ_CHECK(offset + 12 <= mediaSize);
    FUZZ_CHECK(std::memcmp(media.data() + offset, "RIFF", 4) == 0);
    FUZZ_CHECK(file->knownPrefix >= 0 && file->knownPrefix <= mediaSize - offset);
    if (file->ext != "avi" || file->size != 0) FUZZ_CHECK(file->knownPrefix == 0);
    FUZZ_CHECK(!file->extents.has_value());
    FUZZ_CHECK(file->declaredFrames >= 0);

    if (file->ext == "avi") {
        FUZZ_CHECK(file->typeLabel == "Video AVI");
    } else if (file->ext == "wav") {
        FUZZ_CHECK(file->typeLabel == "Audio WAV");
    } else {
        FUZZ_CHECK(file->ext == "webp");
        FUZZ_CHECK(file->typeLabel == "WebP image" || file->typeLabel == "Immagine WebP");
    }
    if (file->ext != "avi") FUZZ_CHECK(file->declaredFrames == 0);

    if (file->size == 0) {
        // A header never finalised: only the start is known.
        FUZZ_CHECK(file->sizeEstimated);
        FUZZ_CHECK(!file->truncated);
        FUZZ_CHECK(file->declaredFrames == 0);
        FUZZ_CHECK(endsWith(file->detail, "estimated size (file not finalized)") ||
                   endsWith(file->detail, "dimensione stimata (file non finalizzato)"));
        return;
    }
    FUZZ_CHECK(!file->sizeEstimated);
    FUZZ_CHECK(file->size > 0);
    FUZZ_CHECK(file->offset + file->size <= mediaSize);
    if (file->truncated) {
        FUZZ_CHECK(file->offset + file->size == mediaSize);
        FUZZ_CHECK(endsWith(file->detail, "truncated") || endsWith(file->detail, "troncato"));
    } else {
        // The smallest finalised header declares 12 bytes after its size field.
        FUZZ_CHECK(file->size >= 20);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> media(data, size);
    tessora::fuzzing::carveAtBothOffsets(media, carveAndCheck);
    return 0;
}
