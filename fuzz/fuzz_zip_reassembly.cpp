// Looks for the pieces of a ZIP archive starting at the media's first byte, on a media made of the input
// (its last byte chooses whether a stand-in inflater is given, whether some bytes are held by another
// file, and which files a list given to the reassembly holds). Checks that every piece lies inside the
// media, that the first starts where the archive does, that each later piece starts after the one before
// ends, that no piece takes held bytes, and that the list's files keep to the media at distinct starts.

#include <algorithm>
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
    // The same search over a list of files: one its directory entry gave at the start, a carve further on,
    // when the options say so. Every file keeps to the media and no two start at the same place.
    {
        OwnedRanges held;
        const ReassemblyContext listed{*reader, volumes, held, cancel, nullptr, context.inflate};
        std::vector<CarvedFile> files;
        if ((options & 0x40) != 0) {
            CarvedFile entry;
            entry.size = std::min<std::int64_t>(reader->size(), 4096 * ((options >> 2) % 4 + 1));
            entry.ext = "docx";
            entry.nameSource = CarvedFile::NameSource::directory;
            files.push_back(entry);
        }
        if ((options & 0x80) != 0 && reader->size() > 1024) {
            CarvedFile carve;
            carve.offset = 512 * (1 + (options >> 2) % 8) % (reader->size() / 512 * 512);
            carve.size = std::min<std::int64_t>(reader->size() - carve.offset, 512);
            carve.ext = "zip";
            if (carve.offset > 0) files.push_back(carve);
        }
        reassembleZIPs(listed, files, {{CarverKind::zip, 0}});
        std::vector<std::int64_t> starts;
        for (const CarvedFile& file : files) {
            starts.push_back(file.offset);
            for (const Extent& piece : file.pieces())
                FUZZ_CHECK(piece.offset >= 0 && piece.length >= 0 && piece.offset + piece.length <= reader->size());
        }
        std::sort(starts.begin(), starts.end());
        FUZZ_CHECK(std::adjacent_find(starts.begin(), starts.end()) == starts.end());
    }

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
