// Feeds arbitrary bytes to the FLAC carver as a media, at offset 0 and (when the input reaches past it)
// at offset 512, and checks that any file it returns lies inside the media, starts with "fLaC" and a
// STREAMINFO block, holds a frame, and is truncated exactly when it says so.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "carvers/flac.h"
#include "fuzz_carver.h"

namespace {

// "fLaC", the STREAMINFO block with its header, and the smallest frame (a header and CRC-16).
constexpr std::int64_t kSmallestFile = 4 + 4 + 34 + 6 + 1 + 2;

void carveAndCheck(tessora::BlockReader& reader, std::span<const std::uint8_t> media, std::int64_t offset) {
    const auto file = tessora::Carvers::flac(reader, offset);
    if (!file) return;
    FUZZ_CHECK(file->offset == offset);
    FUZZ_CHECK(file->size >= kSmallestFile);
    FUZZ_CHECK(file->offset + file->size <= static_cast<std::int64_t>(media.size()));
    FUZZ_CHECK(!file->sizeEstimated && file->knownPrefix == 0);
    FUZZ_CHECK(file->ext == "flac" && file->typeLabel == "Audio FLAC");
    FUZZ_CHECK(std::memcmp(media.data() + offset, "fLaC", 4) == 0 && (media[offset + 4] & 0x7F) == 0);
    FUZZ_CHECK(file->detail.find(" kHz") != std::string::npos);
    FUZZ_CHECK(file->truncated == (file->detail.find("truncated") != std::string::npos));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tessora::fuzzing::carveAtBothOffsets(std::span<const std::uint8_t>(data, size), carveAndCheck);
    return 0;
}
