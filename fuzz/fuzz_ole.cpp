// Feeds arbitrary bytes to the compound document carver as a media, at offset 0 and (when the input
// reaches past it) at offset 512, and checks that any file it returns lies inside the media, starts
// with the signature, spans whole sectors beyond the header and FAT and directory sectors, and carries
// one of the extension and label pairs the carver can produce.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "carvers/ole.h"
#include "core/l10n.h"
#include "fuzz_carver.h"

namespace {

bool knownKind(const tessora::CarvedFile& file) {
    if (file.ext == "doc") return file.typeLabel == "Word document" || file.typeLabel == "Office document";
    if (file.ext == "xls") return file.typeLabel == "Excel spreadsheet";
    if (file.ext == "ppt") return file.typeLabel == "PowerPoint presentation";
    if (file.ext == "msg") return file.typeLabel == "Outlook message";
    return false;
}

void carveAndCheck(tessora::BlockReader& reader, std::span<const std::uint8_t> media, std::int64_t offset) {
    const auto file = tessora::Carvers::ole(reader, offset);
    if (!file) return;
    tessora::fuzzing::checkDelimited(*file, offset, media, 3 * 512);
    FUZZ_CHECK(file->size % 512 == 0);
    FUZZ_CHECK(knownKind(*file));
    FUZZ_CHECK(file->detail.empty());
    const std::size_t first = static_cast<std::size_t>(file->offset);
    FUZZ_CHECK(media[first] == 0xD0 && media[first + 1] == 0xCF && media[first + 2] == 0x11 &&
               media[first + 3] == 0xE0);
    const unsigned shift = media[first + 30];
    FUZZ_CHECK(shift == 9 || shift == 12);
    FUZZ_CHECK(file->size % (std::int64_t{1} << shift) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool english = (tessora::L10n::overrideLanguage(false), true);
    (void)english;
    const std::span<const std::uint8_t> media(data, size);
    tessora::fuzzing::carveAtBothOffsets(media, carveAndCheck);
    return 0;
}
