#pragma once

// An inflater for the reassembly's seams inside deflated data, over zlib; tests that include this header
// link ZLIB::ZLIB.

#include <zlib.h>

#include <optional>
#include <vector>

#include "engine/reassembly.h"

namespace tessora::testing {

/// Inflates through zlib: a whole stream (its end and check reached) of at most `limit` bytes, else none.
inline Inflater zlibInflater() {
    return [](std::span<const std::uint8_t> data, bool zlibWrapped,
              std::size_t limit) -> std::optional<std::vector<std::uint8_t>> {
        z_stream stream{};
        if (inflateInit2(&stream, zlibWrapped ? 15 : -15) != Z_OK) return std::nullopt;
        std::vector<std::uint8_t> out;
        std::uint8_t buffer[16384];
        stream.next_in = const_cast<Bytef*>(data.data());
        stream.avail_in = static_cast<uInt>(data.size());
        int status = Z_OK;
        while (status == Z_OK) {
            stream.next_out = buffer;
            stream.avail_out = sizeof buffer;
            status = inflate(&stream, Z_NO_FLUSH);
            out.insert(out.end(), buffer, buffer + (sizeof buffer - stream.avail_out));
            if (out.size() > limit) status = Z_BUF_ERROR;
        }
        inflateEnd(&stream);
        if (status != Z_STREAM_END) return std::nullopt;
        return out;
    };
}

}  // namespace tessora::testing
