// Feeds arbitrary bytes to the Matroska carver as a media, at offset 0 and (when the input reaches past
// it) at offset 512, and checks that any file it returns starts with the EBML header's ID, is one of the
// four Matroska kinds with its label, and lies inside the media: whole, truncated exactly at the media's
// end, or (a Segment of unknown size cut inside its last Cluster) open after a prefix inside the media.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "carvers/matroska.h"
#include "core/l10n.h"
#include "fuzz_carver.h"

namespace {

void carveAndCheck(tessora::BlockReader& reader, std::span<const std::uint8_t> media, std::int64_t offset) {
    const auto file = tessora::Carvers::matroska(reader, offset);
    if (!file) return;
    const auto mediaSize = static_cast<std::int64_t>(media.size());
    FUZZ_CHECK(file->offset == offset);
    FUZZ_CHECK(std::memcmp(media.data() + offset, "\x1A\x45\xDF\xA3", 4) == 0);
    FUZZ_CHECK(file->ext == "mkv" || file->ext == "webm" || file->ext == "mka" || file->ext == "weba");
    FUZZ_CHECK(!file->typeLabel.empty());
    if (file->sizeEstimated) {
        // Cut inside its last Cluster (a media of fuzzer size never reaches the walk's limit): left open
        // after a prefix that lies inside the media.
        FUZZ_CHECK(file->size == 0 && !file->truncated);
        FUZZ_CHECK(file->knownPrefix > 0 && file->offset + file->knownPrefix <= mediaSize);
        FUZZ_CHECK(file->detail.ends_with("estimated size (file not finalized)"));
        return;
    }
    FUZZ_CHECK(file->size > 0 && file->knownPrefix == 0);
    FUZZ_CHECK(file->offset + file->size <= mediaSize);
    if (file->truncated) {
        FUZZ_CHECK(file->offset + file->size == mediaSize);
        FUZZ_CHECK(file->detail.ends_with("truncated"));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tessora::L10n::overrideLanguage(false);
    const std::span<const std::uint8_t> media(data, size);
    tessora::fuzzing::carveAtBothOffsets(media, carveAndCheck);
    return 0;
}
