// Feeds arbitrary bytes to the MPEG transport stream carver as a media, at offset 0 and (when the input
// reaches past it) at offset 512, and checks that any file it returns lies inside the media, starts with
// a PAT or SDT packet in one of the two packet layouts, is whole packets of that layout, at least the
// minimum run, and has one of the two extensions with its label.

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
    tessora::fuzzing::checkDelimited(*file, offset, media, kMinPackets * packet);
    FUZZ_CHECK(file->size % packet == 0);
    for (std::int64_t at = offset; at < offset + file->size; at += packet)
        FUZZ_CHECK(media[static_cast<std::size_t>(at + packet - 188)] == 0x47);
    FUZZ_CHECK(opensStream(media.data() + offset + (packet - 188)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> media(data, size);
    tessora::fuzzing::carveAtBothOffsets(media, carveAndCheck);
    return 0;
}
