/*
 * Walks the RIFF chunks at the start of an AVI, one header at a time, until it meets a large
 * enough video chunk. The result is a view into the caller's bytes, not a copy.
 */
#include "previews/avi_frame.h"

#include <cstring>

#include "core/bytes.h"

namespace tessora {
namespace {

bool tagIs(std::span<const std::uint8_t> bytes, std::uint64_t pos, const char* tag) {
    return std::memcmp(bytes.data() + pos, tag, 4) == 0;
}

}  // namespace

std::optional<std::span<const std::uint8_t>> firstAVIFrame(std::span<const std::uint8_t> bytes) {
    constexpr std::uint64_t kHeaderBytes = 12;  // "RIFF", length, "AVI "
    if (bytes.size() <= 64 || !tagIs(bytes, 0, "RIFF") || !tagIs(bytes, 8, "AVI ")) return std::nullopt;
    const std::uint64_t total = bytes.size();
    std::uint64_t pos = kHeaderBytes;
    for (int chunk = 0; chunk < kAVIPreviewChunks; ++chunk) {
        // A chunk header needs 8 bytes, a list's type 4 more.
        if (pos >= total || total - pos < 12) return std::nullopt;
        const std::uint32_t length = readLE32(bytes, pos + 4);
        // Chunk data is padded to an even length: at position 12 a length of 5 leads to 12 + 8 + 5
        // + 1 = 26.
        std::uint64_t next = pos + 8 + std::uint64_t(length) + (length % 2);
        if (tagIs(bytes, pos, "LIST")) {
            // These lists hold the frames, so the walk steps inside; other lists are skipped
            // whole.
            if (tagIs(bytes, pos + 8, "movi") || tagIs(bytes, pos + 8, "rec ")) next = pos + 12;
        } else if ((bytes[pos + 2] == 'd' && (bytes[pos + 3] == 'c' || bytes[pos + 3] == 'b')) &&
                   length > kAVISmallestFrame) {
            if (total - (pos + 8) >= length) return bytes.subspan(pos + 8, length);
        }
        if (next <= pos) return std::nullopt;
        pos = next;
    }
    return std::nullopt;
}

}  // namespace tessora
