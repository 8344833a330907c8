// Feeds arbitrary bytes to the TIFF-based carver as a media, at offset 0 and (when the input reaches
// past it) at offset 512, and checks that any file it returns starts with a TIFF byte-order mark,
// lies inside the media, and is either sized exactly or (camera raws only) open-ended with a known prefix.

#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <string>

#include "carvers/tiff.h"
#include "core/l10n.h"
#include "fuzz_carver.h"

namespace {

const std::set<std::string> kExtensions = {"tif", "cr2", "nef", "arw", "dng", "pef", "srw", "orf", "rw2"};

void carveAndCheck(tessora::BlockReader& reader, std::span<const std::uint8_t> media, std::int64_t offset) {
    const auto file = tessora::Carvers::tiff(reader, offset);
    if (!file) return;
    const auto available = static_cast<std::int64_t>(media.size()) - offset;
    FUZZ_CHECK(file->offset == offset);
    const std::size_t first = static_cast<std::size_t>(offset);
    FUZZ_CHECK(media[first] == media[first + 1] && (media[first] == 'I' || media[first] == 'M'));
    FUZZ_CHECK(file->knownPrefix >= 256 && file->knownPrefix <= available);
    if (file->size == 0) {
        FUZZ_CHECK(file->sizeEstimated);
    } else {
        FUZZ_CHECK(!file->sizeEstimated);
        FUZZ_CHECK(file->size >= file->knownPrefix);
        FUZZ_CHECK(file->size <= available);
    }
    FUZZ_CHECK(!file->truncated);
    FUZZ_CHECK(kExtensions.count(file->ext) == 1);
    FUZZ_CHECK(file->ext != "tif" || !file->sizeEstimated);  // only camera raws are open-ended
    FUZZ_CHECK(!file->typeLabel.empty());
    FUZZ_CHECK(file->declaredFrames == 0 && !file->extents);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tessora::L10n::overrideLanguage(false);
    const std::span<const std::uint8_t> media(data, size);
    tessora::fuzzing::carveAtBothOffsets(media, carveAndCheck);
    return 0;
}
