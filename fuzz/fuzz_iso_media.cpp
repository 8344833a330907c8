// Feeds arbitrary bytes to the ISO base media carver as a media, at offset 0 and (when the input reaches
// past it) at offset 512, and checks that any file it returns starts with an "ftyp" box, has one of the
// family's extensions with its label, and either lies inside the media, is cut at the media end and
// marked truncated, or is open-ended; that a layout comes with the video extensions only and describes
// boxes inside the file; and that recording it keeps the phases distinct and below a sector.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "carvers/iso_media.h"
#include "fuzz_carver.h"

namespace {

bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool isVideo(const std::string& ext) { return ext == "mov" || ext == "mp4" || ext == "m4v" || ext == "3gp"; }

void carveAndCheck(tessora::BlockReader& reader, std::span<const std::uint8_t> media, std::int64_t offset) {
    const auto found = tessora::Carvers::isoMedia(reader, offset);
    const auto plain = tessora::Carvers::carveISO(reader, offset);
    FUZZ_CHECK(found.has_value() == plain.has_value());
    if (!found) return;
    const tessora::CarvedFile& file = found->file;
    FUZZ_CHECK(plain->size == file.size && plain->ext == file.ext && plain->detail == file.detail);
    const auto mediaSize = static_cast<std::int64_t>(media.size());
    FUZZ_CHECK(file.offset == offset);
    FUZZ_CHECK(offset + 16 <= mediaSize);
    FUZZ_CHECK(std::memcmp(media.data() + offset + 4, "ftyp", 4) == 0);
    FUZZ_CHECK(file.knownPrefix == 0 && file.declaredFrames == 0 && !file.extents.has_value());

    const std::string& ext = file.ext;
    FUZZ_CHECK(ext == "mov" || ext == "mp4" || ext == "m4v" || ext == "3gp" || ext == "m4a" || ext == "heic" ||
               ext == "avif" || ext == "cr3");
    FUZZ_CHECK(!file.typeLabel.empty());
    FUZZ_CHECK(found->layout.has_value() == isVideo(ext));

    if (file.size == 0) {
        FUZZ_CHECK(file.sizeEstimated && !file.truncated);
        FUZZ_CHECK(file.detail.starts_with("estimated size (file not finalized)") ||
                   file.detail.starts_with("dimensione stimata (file non finalizzato)"));
    } else {
        FUZZ_CHECK(!file.sizeEstimated);
        // The ftyp box and at least one header of a box that counts.
        FUZZ_CHECK(file.size >= 24);
        FUZZ_CHECK(file.offset + file.size <= mediaSize);
        if (file.truncated) FUZZ_CHECK(file.offset + file.size == mediaSize);
        if (!file.truncated) FUZZ_CHECK(!endsWith(file.detail, "truncated") && !endsWith(file.detail, "troncato"));
    }

    if (!found->layout) return;
    const tessora::MP4Layout& layout = *found->layout;
    const std::int64_t end = file.size == 0 ? mediaSize - offset : file.size;
    FUZZ_CHECK(layout.contiguousEnd >= 16 && layout.contiguousEnd <= end);
    if (file.size > 0) FUZZ_CHECK(layout.contiguousEnd == file.size);
    if (layout.moovOffset) {
        FUZZ_CHECK(*layout.moovOffset >= 16 && layout.moovSize >= 8);
        FUZZ_CHECK(*layout.moovOffset + layout.moovSize <= layout.contiguousEnd);
    } else {
        FUZZ_CHECK(layout.moovSize == 0);
    }
    if (layout.mdatOffset) FUZZ_CHECK(*layout.mdatOffset >= 16 && *layout.mdatOffset + 8 <= layout.contiguousEnd);
    if (layout.needsMoov) {
        FUZZ_CHECK(!layout.moovOffset && layout.mdatOffset && file.size > 0 && !file.truncated);
        FUZZ_CHECK(endsWith(file.detail, "index (moov) missing: may not play") ||
                   endsWith(file.detail, "indice (moov) assente: potrebbe non essere riproducibile"));
    }

    // Recording the same layout twice keeps one entry and at most one phase.
    tessora::MP4Layouts layouts;
    std::vector<int> phases;
    tessora::Carvers::recordLayout(layouts, phases, offset, layout);
    tessora::Carvers::recordLayout(layouts, phases, offset, layout);
    FUZZ_CHECK(layouts.size() == 1 && layouts.at(offset) == layout);
    FUZZ_CHECK(phases.size() == (layout.needsMoov ? 1u : 0u));
    for (const int phase : phases) FUZZ_CHECK(phase >= 0 && phase < 512 && (offset + file.size) % 512 == phase);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> media(data, size);
    tessora::fuzzing::carveAtBothOffsets(media, carveAndCheck);
    return 0;
}
