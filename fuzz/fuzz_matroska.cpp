// Feeds arbitrary bytes to the Matroska carver as a media, at offset 0 and (when the input reaches past
// it) at offset 512, and checks that any file it returns starts with the EBML header's ID, is one of the
// four Matroska kinds with its label, and lies inside the media: whole, truncated exactly at the media's
// end, or (a Segment of unknown size) estimated, open-ended only past the walk's limit.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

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
    // A media of fuzzer size never reaches the open walk's limit.
    FUZZ_CHECK(file->size > 0 && file->knownPrefix == 0);
    FUZZ_CHECK(file->offset + file->size <= mediaSize);
    if (file->truncated) {
        FUZZ_CHECK(file->offset + file->size == mediaSize);
        FUZZ_CHECK(file->detail.ends_with("truncated"));
    }
    if (file->sizeEstimated) FUZZ_CHECK(file->detail.find("estimated size") != std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tessora::L10n::overrideLanguage(false);
    const std::span<const std::uint8_t> media(data, size);
    tessora::fuzzing::carveAtBothOffsets(media, carveAndCheck);
    return 0;
}
