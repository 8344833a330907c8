// Reads arbitrary bytes as the header of a photo the previews would decode, and as a HEIF file, and checks
// that a stated picture is one the previews can reason about: a size above zero, what the reader was
// handed read only inside the bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_check.h"
#include "previews/stated_picture.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const auto size64 = static_cast<std::int64_t>(size);
    const tessora::ReadAt read = [&](std::int64_t offset, std::int64_t count) {
        FUZZ_CHECK(offset >= 0 && count >= 0);
        std::vector<std::uint8_t> out;
        if (offset >= size64) return out;
        const std::int64_t end = offset + std::min(count, size64 - offset);
        out.assign(data + offset, data + end);
        return out;
    };
    const auto stated = tessora::statedPicture(read);
    const auto inMemory = tessora::statedPicture(bytes);
    FUZZ_CHECK(stated.has_value() == inMemory.has_value());
    if (stated) {
        FUZZ_CHECK(stated->width > 0 && stated->height > 0);
        FUZZ_CHECK(stated->width == inMemory->width && stated->height == inMemory->height);
        FUZZ_CHECK(stated->workingBytes >= 0);
    }
    if (const auto derived = tessora::heifLargestDerivedImage(bytes))
        FUZZ_CHECK(derived->width >= 0 && derived->height >= 0);
    (void)tessora::heifTurnsItself(bytes);
    return 0;
}
