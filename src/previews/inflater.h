#pragma once

// Deflate streams decompressed with zlib, for the layers below that check a file's content through them
// (the reassembly of ZIP members and PDF streams) but link no decompression library themselves.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tessora {

/// Inflates `data`, a raw deflate stream (`zlibWrapped` false: ZIP members) or one with its zlib header and
/// Adler-32 check (PDF's FlateDecode), to at most `limit` bytes. None when the bytes are no valid stream, the
/// stream does not end inside `data`, or it inflates to more than `limit` bytes.
std::optional<std::vector<std::uint8_t>> inflateStream(std::span<const std::uint8_t> data, bool zlibWrapped,
                                                       std::size_t limit);

}  // namespace tessora
