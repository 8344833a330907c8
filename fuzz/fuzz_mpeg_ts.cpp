// Feeds arbitrary bytes to the MPEG transport stream carver as a media, at offset 0 and (when the input
// reaches past it) at offset 512, and checks that any file it returns lies inside the media, starts with
// a PAT or SDT packet in one of the two packet layouts, is whole packets of that layout (or runs to the
// media's end inside a last one, marked truncated), at least the minimum run, and has one of the two
// extensions with its label.

#include <cstddef>
#include <cstdint>
#include <span>

#include "carvers/mpeg_ts.h"
#include "fuzz_carver.h"

namespace {

constexpr std::int64_t kMinPackets = 32;

bool opensStream(const std::uint8_t* b) {
    const int pid = ((b[1] & 0x1F) << 8) | b[2];
    return b[0] == 0x47 && (b[1] & 0xC0) == 0x40 && (pid == 0x0000 || pid == 0x0011);
}

void carveAndCheck(tessora::BlockReader& reader, std::span<const std::uint8_t> media, std::int64_t offset) {
    const auto file = tessora::Carvers::mpegTS(reader, offset);
    if (!file) return;
    const bool timed = file->ext == "mts";
    FUZZ_CHECK(timed || file->ext == "ts");
    FUZZ_CHECK(file->typeLabel == (timed ? "Video MTS" : "Video TS"));
    const std::int64_t packet = timed ? 192 : 188;
    const auto mediaSize = static_cast<std::int64_t>(media.size());
    FUZZ_CHECK(file->offset == offset && file->offset + file->size <= mediaSize);
    FUZZ_CHECK(file->size >= kMinPackets * packet);
    FUZZ_CHECK(!file->sizeEstimated && file->knownPrefix == 0);
    // Whole packets, or up to the media's end inside a last one, marked truncated.
    if (file->truncated) {
        FUZZ_CHECK(file->offset + file->size == mediaSize && file->size % packet != 0);
        FUZZ_CHECK(file->detail.ends_with("truncated"));
    } else {
        FUZZ_CHECK(file->size % packet == 0);
    }
    for (std::int64_t at = offset; at + packet - 188 < offset + file->size; at += packet)
        FUZZ_CHECK(media[static_cast<std::size_t>(at + packet - 188)] == 0x47);
    FUZZ_CHECK(opensStream(media.data() + offset + (packet - 188)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> media(data, size);
    tessora::fuzzing::carveAtBothOffsets(media, carveAndCheck);
    return 0;
}
