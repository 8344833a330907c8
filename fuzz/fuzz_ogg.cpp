// Feeds arbitrary bytes to the Ogg carver as a media, at offset 0 and (when the input reaches past it)
// at offset 512, and checks that any file it returns lies inside the media, starts with a beginning-
// of-stream page, holds the minimum of pages, and names one of its three extensions with its codec.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "carvers/ogg.h"
#include "fuzz_carver.h"

namespace {

// Three pages of a header without segments.
constexpr std::int64_t kSmallestFile = 3 * 27;

void carveAndCheck(tessora::BlockReader& reader, std::span<const std::uint8_t> media, std::int64_t offset) {
    const auto file = tessora::Carvers::ogg(reader, offset);
    if (!file) return;
    FUZZ_CHECK(file->offset == offset);
    FUZZ_CHECK(file->size >= kSmallestFile);
    FUZZ_CHECK(file->offset + file->size <= static_cast<std::int64_t>(media.size()));
    FUZZ_CHECK(!file->sizeEstimated && file->knownPrefix == 0);
    FUZZ_CHECK(std::memcmp(media.data() + offset, "OggS", 4) == 0 && (media[offset + 5] & 0x03) == 0x02);
    const bool opus = file->ext == "opus" && file->typeLabel == "Audio Opus" &&
                      file->detail.find("Opus") != std::string::npos;
    const bool other =
        file->ext == "ogg" && file->typeLabel == "Audio OGG" &&
        (file->detail.find("Vorbis") != std::string::npos || file->detail.find("FLAC") != std::string::npos);
    const bool video = file->ext == "ogv" && file->typeLabel == "Video OGV" &&
                       file->detail.find("Theora") != std::string::npos;
    FUZZ_CHECK(opus || other || video);
    FUZZ_CHECK(file->truncated == (file->detail.find("truncated") != std::string::npos));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tessora::fuzzing::carveAtBothOffsets(std::span<const std::uint8_t>(data, size), carveAndCheck);
    return 0;
}
