// Feeds arbitrary bytes to the PDF carver as a media, at offset 0 and (when the input reaches past it)
// at offset 512, and checks that any document it returns lies inside the media, starts with the PDF
// header and is closed by an end-of-file marker in its last 1,024 bytes. The test applied after each
// marker also runs on the raw input.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "carvers/pdf.h"
#include "core/l10n.h"
#include "fuzz_carver.h"

namespace {

constexpr std::size_t kTail = 1024;
constexpr std::string_view kMarker = "%%EOF";

void carveAndCheck(tessora::BlockReader& reader, std::span<const std::uint8_t> media, std::int64_t offset) {
    const auto file = tessora::Carvers::pdf(reader, offset);
    if (!file) return;
    tessora::fuzzing::checkDelimited(*file, offset, media, 65);
    FUZZ_CHECK(file->ext == "pdf");
    FUZZ_CHECK(file->typeLabel == "PDF document");
    FUZZ_CHECK(file->detail.rfind("PDF ", 0) == 0 && file->detail.size() <= 7);
    const auto first = static_cast<std::size_t>(file->offset);
    const auto size = static_cast<std::size_t>(file->size);
    FUZZ_CHECK(std::memcmp(media.data() + first, "%PDF-", 5) == 0);
    const std::size_t tail = size < kTail ? size : kTail;
    const std::uint8_t* end = media.data() + first + size;
    FUZZ_CHECK(::memmem(end - tail, tail, kMarker.data(), kMarker.size()) != nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tessora::L10n::overrideLanguage(false);
    const std::span<const std::uint8_t> media(data, size);
    if (tessora::Carvers::pdfUpdateFollows(media)) {
        const std::uint8_t c = data[0];
        FUZZ_CHECK(c == '%' || c == 'x' || (c >= '0' && c <= '9'));
    }
    tessora::fuzzing::carveAtBothOffsets(media, carveAndCheck);
    return 0;
}
