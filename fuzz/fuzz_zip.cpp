// Feeds arbitrary bytes to the ZIP family carver as a media, at offset 0 and (when the input reaches
// past it) at offset 512, and checks that any archive it returns lies inside the media, starts with a
// local file header, ends with an end-of-central-directory record and its comment, and carries one of
// the family's extensions with its label.

#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <string>

#include "carvers/zip.h"
#include "fuzz_carver.h"

namespace {

// Whether the archive's last bytes are an end record followed by exactly its comment.
bool endsWithEndRecord(std::span<const std::uint8_t> file) {
    constexpr std::size_t kEndRecord = 22;
    constexpr std::size_t kMaxComment = 0xFFFF;
    for (std::size_t comment = 0; comment <= kMaxComment && comment + kEndRecord <= file.size(); ++comment) {
        const auto* e = file.data() + file.size() - kEndRecord - comment;
        if (e[0] == 'P' && e[1] == 'K' && e[2] == 5 && e[3] == 6 && std::size_t(e[20] | (e[21] << 8)) == comment)
            return true;
    }
    return false;
}

void carveAndCheck(tessora::BlockReader& reader, std::span<const std::uint8_t> media, std::int64_t offset) {
    const auto file = tessora::Carvers::zip(reader, offset);
    if (!file) return;
    static const std::set<std::string> kExtensions = {"zip", "docx", "xlsx", "pptx", "epub", "odt", "ods", "odp"};
    tessora::fuzzing::checkDelimited(*file, offset, media, 30 + 22);  // a local header and the end record at least
    FUZZ_CHECK(file->declaredFrames == 0);
    FUZZ_CHECK(kExtensions.count(file->ext) == 1);
    FUZZ_CHECK(!file->typeLabel.empty());
    FUZZ_CHECK(file->ext == "zip" ? file->detail.ends_with(" items") || file->detail.ends_with(" elementi")
                                  : file->detail.empty());
    const auto bytes = media.subspan(static_cast<std::size_t>(file->offset), static_cast<std::size_t>(file->size));
    FUZZ_CHECK(bytes[0] == 'P' && bytes[1] == 'K' && bytes[2] == 3 && bytes[3] == 4);
    FUZZ_CHECK(endsWithEndRecord(bytes));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> media(data, size);
    tessora::fuzzing::carveAtBothOffsets(media, carveAndCheck);
    return 0;
}
