// Reads arbitrary bytes as a ZIP archive and looks for the thumbnails office documents keep, and checks
// that a member found lies inside the archive with a method the previews inflate.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "previews/zip_member.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto size64 = static_cast<std::int64_t>(size);
    const tessora::ReadAt read = [&](std::int64_t offset, std::int64_t count) {
        FUZZ_CHECK(offset >= 0 && count >= 0);
        std::vector<std::uint8_t> out;
        if (offset >= size64) return out;
        const std::int64_t end = offset + std::min(count, size64 - offset);
        out.assign(data + offset, data + end);
        return out;
    };
    static constexpr std::array<std::string_view, 3> kNames = {"Thumbnails/thumbnail.png", "docProps/thumbnail.jpeg",
                                                                 "docProps/thumbnail.png"};
    const auto member = tessora::findZipMember(read, size64, kNames);
    if (!member) return 0;
    FUZZ_CHECK(member->dataOffset >= 0 && member->compressedBytes >= 0 && member->uncompressedBytes >= 0);
    FUZZ_CHECK(member->dataOffset + member->compressedBytes <= size64);
    return 0;
}
