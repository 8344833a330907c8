// Feeds arbitrary bytes to the AMR carver as a media, at offset 0 and (when the input reaches past it)
// at offset 512, and checks that any file it returns lies inside the media, starts with the magic and
// holds at least the minimum run of frames.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "carvers/amr.h"
#include "fuzz_carver.h"

namespace {

// "#!AMR\n" and nine frames of one byte (no data), the tenth's byte cut by the media end at the least.
constexpr std::int64_t kSmallestFile = 6 + 10;

void carveAndCheck(tessora::BlockReader& reader, std::span<const std::uint8_t> media, std::int64_t offset) {
    const auto file = tessora::Carvers::amr(reader, offset);
    if (!file) return;
    tessora::fuzzing::checkDelimited(*file, offset, media, kSmallestFile);
    FUZZ_CHECK(file->ext == "amr" && file->typeLabel == "Audio AMR");
    FUZZ_CHECK(std::memcmp(media.data() + offset, "#!AMR", 5) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tessora::fuzzing::carveAtBothOffsets(std::span<const std::uint8_t>(data, size), carveAndCheck);
    return 0;
}
