/*
 * Maps positions in a found file to the extents that hold it on the media and reads across their
 * borders.
 */
#include "previews/file_bytes.h"

#include <algorithm>

namespace tessora {

FileBytes FileBytes::of(const CarvedFile& file, std::shared_ptr<const BlockReader> reader) {
    FileBytes bytes;
    if (file.size <= 0) {
        // An offset beyond the media's end gives an empty piece, not a negative one.
        const std::int64_t available = reader ? std::max<std::int64_t>(reader->size() - file.offset, 0) : 0;
        bytes.pieces = {Extent{file.offset, std::min(available, kOpenEndedLimit)}};
    } else {
        bytes.pieces = file.pieces();
    }
    // Negative lengths count as zero here and in read(), so both agree on positions.
    for (const Extent& piece : bytes.pieces) bytes.size += std::max<std::int64_t>(piece.length, 0);
    bytes.reader = std::move(reader);
    return bytes;
}

std::vector<std::uint8_t> FileBytes::read(std::int64_t start, std::int64_t count) const {
    std::vector<std::uint8_t> out;
    if (!reader || count < 1 || start < 0 || start >= size) return out;
    // Limiting count first keeps the sum from overflowing when count is huge.
    const std::int64_t end = start + std::min(count, size - start);
    std::int64_t logical = 0;  // where the current piece begins in the file
    for (const Extent& piece : pieces) {
        if (logical >= end) break;
        const std::int64_t length = std::max<std::int64_t>(piece.length, 0);
        // For pieces of 100 and 50 bytes, reading 40 from 80 takes the last 20 of the first and
        // the first 20 of the second.
        const std::int64_t from = std::max(start, logical);
        const std::int64_t to = std::min(end, logical + length);
        if (from < to) {
            const std::int64_t wanted = to - from;
            std::vector<std::uint8_t> got = reader->readDetached(piece.offset + (from - logical), wanted);
            const bool shortRead = static_cast<std::int64_t>(got.size()) < wanted;
            // A contiguous file is one piece: its bytes are handed on without another copy.
            if (out.empty()) {
                out = std::move(got);
                if (to < end && !shortRead) out.reserve(static_cast<std::size_t>(end - start));
            } else {
                out.insert(out.end(), got.begin(), got.end());
            }
            // Going on after a gap would put later bytes at wrong positions.
            if (shortRead) break;
        }
        logical += length;
    }
    return out;
}

}  // namespace tessora
