// Feeds arbitrary bytes to the ADTS carver as a media, at offset 0 and (when the input reaches past it)
// at offset 512, and checks that any file it returns lies inside the media, starts with an ADTS header
// and holds at least the minimum run of frames.

#include <cstddef>
#include <cstdint>
#include <span>

#include "carvers/adts.h"
#include "fuzz_carver.h"

namespace {

// 23 frames of the shortest length (8 bytes) and the header of the 24th, which the media end may cut.
constexpr std::int64_t kSmallestFile = 23 * 8 + 7;

void carveAndCheck(tessora::BlockReader& reader, std::span<const std::uint8_t> media, std::int64_t offset) {
    const auto file = tessora::Carvers::adts(reader, offset);
    if (!file) return;
    tessora::fuzzing::checkDelimited(*file, offset, media, kSmallestFile);
    FUZZ_CHECK(file->ext == "aac" && file->typeLabel == "Audio AAC");
    FUZZ_CHECK(tessora::Carvers::adtsSync(media.data() + offset));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tessora::fuzzing::carveAtBothOffsets(std::span<const std::uint8_t>(data, size), carveAndCheck);
    return 0;
}
