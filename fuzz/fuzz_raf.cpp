// Feeds arbitrary bytes to the Fujifilm RAF carver as a media, at offset 0 and (when the input reaches
// past it) at offset 512, and checks that any file it returns carries the RAF signature, lies inside
// the media, and is marked truncated exactly when it was cut at the media end.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "carvers/raf.h"
#include "core/l10n.h"
#include "fuzz_carver.h"

namespace {

void carveAndCheck(tessora::BlockReader& reader, std::span<const std::uint8_t> media, std::int64_t offset) {
    const auto file = tessora::Carvers::raf(reader, offset);
    if (!file) return;
    const auto mediaSize = static_cast<std::int64_t>(media.size());
    FUZZ_CHECK(file->offset == offset);
    FUZZ_CHECK(file->size > 0);
    FUZZ_CHECK(file->offset + file->size <= mediaSize);
    FUZZ_CHECK(std::memcmp(media.data() + offset, "FUJIFILMCCD-RAW", 15) == 0);
    if (file->truncated) {
        FUZZ_CHECK(file->offset + file->size == mediaSize);
        FUZZ_CHECK(file->detail.ends_with("truncated"));
    } else {
        FUZZ_CHECK(file->size >= 4097);
    }
    FUZZ_CHECK(file->ext == "raf");
    FUZZ_CHECK(file->typeLabel == "Fujifilm RAW photo");
    FUZZ_CHECK(!file->sizeEstimated && file->knownPrefix == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tessora::L10n::overrideLanguage(false);
    const std::span<const std::uint8_t> media(data, size);
    tessora::fuzzing::carveAtBothOffsets(media, carveAndCheck);
    return 0;
}
