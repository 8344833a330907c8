#pragma once

// Shared driver and invariants of the carver fuzz targets.

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/block_reader.h"
#include "core/records.h"
#include "fuzz_check.h"
#include "fuzz_media.h"

namespace tessora::fuzzing {

/// Carves `media` through `check(reader, media, offset)` at offset 0 and, when the input reaches past
/// it, at offset 512, over one reader; then checks that nothing a carver did counted bytes of the
/// healthy media as unreadable.
template <class Check>
void carveAtBothOffsets(std::span<const std::uint8_t> media, Check check) {
    auto reader = mediaOver(media);
    check(*reader, media, std::int64_t{0});
    if (media.size() > 512) check(*reader, media, std::int64_t{512});
    FUZZ_CHECK(reader->unreadableBytes() == 0);
}

/// A file the carver delimited itself: it starts where asked, has at least `minimumSize` bytes, lies
/// inside the media and carries no estimate, truncation or resume prefix.
inline void checkDelimited(const CarvedFile& file, std::int64_t offset, std::span<const std::uint8_t> media,
                           std::int64_t minimumSize) {
    FUZZ_CHECK(file.offset == offset);
    FUZZ_CHECK(file.size >= minimumSize && file.size > 0);
    FUZZ_CHECK(file.offset + file.size <= static_cast<std::int64_t>(media.size()));
    FUZZ_CHECK(!file.sizeEstimated && !file.truncated && file.knownPrefix == 0);
}

}  // namespace tessora::fuzzing
