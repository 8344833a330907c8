// Feeds arbitrary bytes to the Canon CRW carver as a media, at offset 0 and (when the input reaches past
// it) at offset 512, and checks that any file it returns carries the CIFF header, lies inside the media,
// and is either sized by a record table that ends it (its last four bytes point back inside it), or left
// open (size 0, estimated) when it has none.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "carvers/crw.h"
#include "core/bytes.h"
#include "core/l10n.h"
#include "fuzz_carver.h"

namespace {

void carveAndCheck(tessora::BlockReader& reader, std::span<const std::uint8_t> media, std::int64_t offset) {
    const auto file = tessora::Carvers::crw(reader, offset);
    if (!file) return;
    const auto mediaSize = static_cast<std::int64_t>(media.size());
    FUZZ_CHECK(file->offset == offset);
    FUZZ_CHECK(media[offset] == 'I' && media[offset + 1] == 'I');
    FUZZ_CHECK(std::memcmp(media.data() + offset + 6, "HEAPCCDR", 8) == 0);
    FUZZ_CHECK(file->ext == "crw");
    FUZZ_CHECK(file->typeLabel == "Canon RAW photo");
    FUZZ_CHECK(!file->truncated && file->knownPrefix == 0);
    if (file->sizeEstimated) {
        FUZZ_CHECK(file->size == 0);
        FUZZ_CHECK(file->detail.ends_with("estimated size"));
        return;
    }
    FUZZ_CHECK(file->size > 0 && file->offset + file->size <= mediaSize);
    const std::uint32_t headerLength = tessora::readLE32(media, static_cast<std::size_t>(offset) + 2);
    const std::uint32_t tableOffset = tessora::readLE32(media, static_cast<std::size_t>(offset + file->size - 4));
    FUZZ_CHECK(headerLength + std::int64_t{tableOffset} + 2 + 10 + 4 <= file->size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tessora::L10n::overrideLanguage(false);
    const std::span<const std::uint8_t> media(data, size);
    tessora::fuzzing::carveAtBothOffsets(media, carveAndCheck);
    return 0;
}
