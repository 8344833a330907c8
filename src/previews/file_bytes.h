#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/block_reader.h"
#include "core/records.h"
#include "core/units.h"

namespace tessora {

/// The logical content of one found file: its pieces on the media, read in file order.
struct FileBytes {
    /// What is read for a file whose end was never found.
    static constexpr std::int64_t kOpenEndedLimit = 64 * MiB;

    std::shared_ptr<const BlockReader> reader;
    std::vector<Extent> pieces;  ///< in file order
    std::int64_t size = 0;       ///< sum of the pieces' lengths

    /// The bytes of `file` on `reader`: its pieces, or for a size of 0 or less the 64 MiB after its
    /// offset (less at the media's end).
    static FileBytes of(const CarvedFile& file, std::shared_ptr<const BlockReader> reader);

    /// At most `count` logical bytes from `start`, never past `size`; empty for count < 1, a negative
    /// start or a start at or past `size`. Reads with readDetached(), so it may run beside a scan; stops
    /// early, with what it has, when the media gives fewer bytes than asked.
    std::vector<std::uint8_t> read(std::int64_t start, std::int64_t count) const;
};

}  // namespace tessora
