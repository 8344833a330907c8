// Feeds arbitrary bytes to the MP3 carver as a media, at offset 0 and (when the input reaches past it)
// at offset 512, and checks that any file it returns lies inside the media, starts with a frame header
// or an ID3v2 tag, and holds at least the minimum run of frames.

#include <cstddef>
#include <cstdint>
#include <span>

#include "carvers/mp3.h"
#include "fuzz_carver.h"

namespace {

// 23 frames of the shortest length (24 bytes) and the header of the 24th, which may be cut by the media end.
constexpr std::int64_t kSmallestFile = 23 * 24 + 4;

void carveAndCheck(tessora::BlockReader& reader, std::span<const std::uint8_t> media, std::int64_t offset) {
    const auto file = tessora::Carvers::mp3(reader, offset);
    if (!file) return;
    tessora::fuzzing::checkDelimited(*file, offset, media, kSmallestFile);
    FUZZ_CHECK(file->ext == "mp3");
    FUZZ_CHECK(file->typeLabel == "Audio MP3");
    FUZZ_CHECK(file->detail.size() >= 3 && file->detail.compare(file->detail.size() - 2, 2, " s") == 0);
    const std::uint8_t* first = media.data() + offset;
    const bool tag = first[0] == 'I' && first[1] == 'D' && first[2] == '3';
    const bool frame = first[0] == 0xFF && (first[1] & 0xE0) == 0xE0 && ((first[1] >> 1) & 3) == 1;
    FUZZ_CHECK(tag || frame);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> media(data, size);
    tessora::fuzzing::carveAtBothOffsets(media, carveAndCheck);
    return 0;
}
