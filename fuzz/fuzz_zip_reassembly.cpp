// Looks for the pieces of a ZIP archive starting at the media's first byte, on a media made of the input
// (its last byte chooses whether a stand-in inflater is given and whether some bytes are held by another
// file). Checks that every piece lies inside the media, that the first starts where the archive does,
// that each later piece starts after the one before ends, and that no piece takes held bytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/cancel_flag.h"
#include "engine/zip_reassembly.h"
#include "fuzz_check.h"
#include "fuzz_media.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tessora;
    if (size < 2) return 0;
    const std::uint8_t options = data[size - 1];
    const auto reader = fuzzing::mediaOver(std::span(data, size - 1));
    const std::vector<VolumeHint> volumes;
    OwnedRanges owned;
    const Extent held{static_cast<std::int64_t>((options >> 2) % 16) * 4096, 4096};
    if ((options & 2) != 0) owned.add(held);
    const CancelFlag cancel;
    // A stand-in for zlib: a "stream" that is its own contents, within the limit.
    const Inflater copy = [](std::span<const std::uint8_t> bytes, bool,
                             std::size_t limit) -> std::optional<std::vector<std::uint8_t>> {
        if (bytes.size() > limit) return std::nullopt;
        return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    };
    const ReassemblyContext context{*reader, volumes, owned, cancel, nullptr, (options & 1) != 0 ? copy : nullptr};
    const auto found = findZIPPieces(context, 0);
    if (!found) return 0;
    FUZZ_CHECK(!found->pieces.empty());
    FUZZ_CHECK(found->pieces.front().offset == 0);
    if (found->outcome == ZIPPieces::Outcome::rebuilt) FUZZ_CHECK(found->pieces.size() >= 2);
    std::int64_t end = 0;
    for (const Extent& piece : found->pieces) {
        FUZZ_CHECK(piece.length > 0);
        FUZZ_CHECK(piece.offset >= end);
        FUZZ_CHECK(piece.offset + piece.length <= reader->size());
        if ((options & 2) != 0 && found->outcome == ZIPPieces::Outcome::rebuilt)
            FUZZ_CHECK(piece.offset + piece.length <= held.offset || piece.offset >= held.offset + held.length);
        end = piece.offset + piece.length;
    }
    return 0;
}
