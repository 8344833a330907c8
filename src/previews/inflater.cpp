#include "previews/inflater.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace tessora {
namespace {

// Output grows in steps of this size: a stated size is never trusted, so none is allocated up front.
constexpr std::size_t kOutputStep = 64 * 1024;
// zlib's lengths are unsigned int: larger inputs are handed over in slices.
constexpr std::size_t kMaxSlice = std::numeric_limits<uInt>::max();
// Window bits of zlib: 15 for the largest window, negative for a raw stream.
constexpr int kWindowBits = 15;

}  // namespace

std::optional<std::vector<std::uint8_t>> inflateStream(std::span<const std::uint8_t> data, bool zlibWrapped,
                                                       std::size_t limit) {
    z_stream stream{};
    if (inflateInit2(&stream, zlibWrapped ? kWindowBits : -kWindowBits) != Z_OK) return std::nullopt;
    std::vector<std::uint8_t> out;
    std::size_t consumed = 0;
    int status = Z_OK;
    while (status == Z_OK) {
        if (stream.avail_in == 0 && consumed < data.size()) {
            const std::size_t slice = std::min(kMaxSlice, data.size() - consumed);
            stream.next_in = const_cast<Bytef*>(data.data() + consumed);
            stream.avail_in = static_cast<uInt>(slice);
            consumed += slice;
        }
        if (out.size() >= limit) {
            // A stream that goes on past the limit is refused; one that ends exactly there is checked
            // with a byte of room more.
            std::uint8_t probe = 0;
            stream.next_out = &probe;
            stream.avail_out = 1;
            status = inflate(&stream, Z_NO_FLUSH);
            if (stream.avail_out == 0) status = Z_BUF_ERROR;
            break;
        }
        const std::size_t room = std::min({kOutputStep, limit - out.size(), kMaxSlice});
        const std::size_t before = out.size();
        out.resize(before + room);
        stream.next_out = out.data() + before;
        stream.avail_out = static_cast<uInt>(room);
        // Z_BUF_ERROR: no progress with all the input handed over, the stream needs bytes it was not given.
        status = inflate(&stream, Z_NO_FLUSH);
        out.resize(before + room - stream.avail_out);
    }
    inflateEnd(&stream);
    if (status != Z_STREAM_END) return std::nullopt;
    return out;
}

}  // namespace tessora
