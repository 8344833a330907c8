// Reads a found file through pieces the input chooses, over a media made of the rest of the input,
// and checks each read against the same bytes taken straight from the input: the logical bytes from
// the start asked for, never past the file's size, ending early exactly where a piece runs off the
// media's end.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_media.h"
#include "previews/file_bytes.h"

namespace {

constexpr int kMaxPieces = 8;
constexpr int kMaxReads = 8;
// Pieces may start and reach somewhat past the media, so that short reads happen.
constexpr std::int64_t kReach = 70000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const int pieceCount = input.ConsumeIntegralInRange(0, kMaxPieces);
    std::vector<tessora::Extent> pieces;
    for (int i = 0; i < pieceCount; ++i) {
        const std::int64_t offset = input.ConsumeIntegralInRange<std::int64_t>(0, kReach);
        const std::int64_t length = input.ConsumeIntegralInRange<std::int64_t>(0, kReach);
        pieces.push_back({offset, length});
    }
    struct Read {
        std::int64_t start, count;
    };
    std::vector<Read> reads;
    const int readCount = input.ConsumeIntegralInRange(1, kMaxReads);
    for (int i = 0; i < readCount; ++i)
        reads.push_back({input.ConsumeIntegralInRange<std::int64_t>(-2, 2 * kReach),
                         input.ConsumeIntegralInRange<std::int64_t>(-2, 2 * kReach)});
    const std::vector<std::uint8_t> media = input.ConsumeRemainingBytes<std::uint8_t>();
    if (media.empty()) return 0;
    const std::shared_ptr<const tessora::BlockReader> reader = tessora::fuzzing::mediaOver(media);

    tessora::CarvedFile file;
    file.offset = pieces.empty() ? 0 : pieces.front().offset;
    file.size = 1;
    file.extents = pieces;
    const tessora::FileBytes bytes = tessora::FileBytes::of(file, reader);

    // The file's logical bytes as the input holds them; none where a piece lies past the media.
    std::vector<std::optional<std::uint8_t>> logical;
    for (const tessora::Extent& piece : pieces)
        for (std::int64_t i = 0; i < piece.length; ++i) {
            const std::int64_t at = piece.offset + i;
            logical.push_back(at < static_cast<std::int64_t>(media.size()) ? std::optional(media[at]) : std::nullopt);
        }
    FUZZ_CHECK(bytes.size == static_cast<std::int64_t>(logical.size()));

    for (const Read& read : reads) {
        const std::vector<std::uint8_t> got = bytes.read(read.start, read.count);
        std::vector<std::uint8_t> want;
        if (read.start >= 0 && read.count >= 1)
            for (std::int64_t i = read.start; i < std::min(bytes.size, read.start + read.count) && logical[i]; ++i)
                want.push_back(*logical[i]);
        FUZZ_CHECK(got == want);
    }
    return 0;
}
