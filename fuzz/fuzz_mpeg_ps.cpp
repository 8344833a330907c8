// Feeds arbitrary bytes to the MPEG program stream carver as a media, at offset 0 and (when the input
// reaches past it) at offset 512, and checks that any file it returns lies inside the media, starts with
// a pack header, holds at least three of them, runs to the media's end when marked truncated, and is
// labelled as an MPEG or a DVD video.

#include <cstddef>
#include <cstdint>
#include <span>

#include "carvers/mpeg_ps.h"
#include "fuzz_carver.h"

namespace {

// Three MPEG-1 pack headers, the shortest.
constexpr std::int64_t kSmallestFile = 3 * 12;

void carveAndCheck(tessora::BlockReader& reader, std::span<const std::uint8_t> media, std::int64_t offset) {
    const auto file = tessora::Carvers::mpegPS(reader, offset);
    if (!file) return;
    const auto mediaSize = static_cast<std::int64_t>(media.size());
    FUZZ_CHECK(file->offset == offset && file->offset + file->size <= mediaSize);
    FUZZ_CHECK(file->size >= kSmallestFile);
    FUZZ_CHECK(!file->sizeEstimated && file->knownPrefix == 0);
    if (file->truncated) FUZZ_CHECK(file->offset + file->size == mediaSize && file->detail.ends_with("truncated"));
    FUZZ_CHECK(file->ext == "mpg" || file->ext == "vob");
    FUZZ_CHECK(file->typeLabel == (file->ext == "vob" ? "Video VOB" : "Video MPEG"));
    const std::uint8_t* first = media.data() + offset;
    FUZZ_CHECK(first[0] == 0 && first[1] == 0 && first[2] == 1 && first[3] == 0xBA);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> media(data, size);
    tessora::fuzzing::carveAtBothOffsets(media, carveAndCheck);
    return 0;
}
