#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tessora {

using ByteSpan = std::span<const std::uint8_t>;

/// True when [offset, offset + length) lies inside [0, total); false for negative values, and never
/// overflows however large `offset` and `length` are.
constexpr bool rangeInside(std::int64_t offset, std::int64_t length, std::int64_t total) {
    return offset >= 0 && length >= 0 && total >= 0 && offset <= total && length <= total - offset;
}

/// True when `count` bytes from `pos` lie inside `bytes`.
constexpr bool rangeInside(ByteSpan bytes, std::size_t pos, std::size_t count) {
    // Converted, a position or count beyond the signed range is negative and so never inside.
    return rangeInside(static_cast<std::int64_t>(pos), static_cast<std::int64_t>(count),
                       static_cast<std::int64_t>(bytes.size()));
}

// Fixed-width decoders at a position in bytes already read. Callers check the length first, so a
// value that does not lie wholly inside the bytes is a programming error: it reads as 0, in release
// builds too, the way an unreadable area of the media reads as zeros. Nothing is ever read past the
// end, and a scan is never stopped by it.

/// Unsigned 16-bit little-endian at `pos`; 0 when the two bytes are not all there.
constexpr std::uint16_t readLE16(ByteSpan b, std::size_t pos) {
    if (!rangeInside(b, pos, 2)) return 0;
    return static_cast<std::uint16_t>(b[pos] | (b[pos + 1] << 8));
}
/// Unsigned 32-bit little-endian at `pos`; 0 when the four bytes are not all there.
constexpr std::uint32_t readLE32(ByteSpan b, std::size_t pos) {
    if (!rangeInside(b, pos, 4)) return 0;
    return std::uint32_t(b[pos]) | (std::uint32_t(b[pos + 1]) << 8) | (std::uint32_t(b[pos + 2]) << 16) |
           (std::uint32_t(b[pos + 3]) << 24);
}
/// Unsigned 64-bit little-endian at `pos`; 0 when the eight bytes are not all there.
constexpr std::uint64_t readLE64(ByteSpan b, std::size_t pos) {
    if (!rangeInside(b, pos, 8)) return 0;
    return std::uint64_t(readLE32(b, pos)) | (std::uint64_t(readLE32(b, pos + 4)) << 32);
}
/// Unsigned 16-bit big-endian at `pos`; 0 when the two bytes are not all there.
constexpr std::uint16_t readBE16(ByteSpan b, std::size_t pos) {
    if (!rangeInside(b, pos, 2)) return 0;
    return static_cast<std::uint16_t>((b[pos] << 8) | b[pos + 1]);
}
/// Unsigned 32-bit big-endian at `pos`; 0 when the four bytes are not all there.
constexpr std::uint32_t readBE32(ByteSpan b, std::size_t pos) {
    if (!rangeInside(b, pos, 4)) return 0;
    return (std::uint32_t(b[pos]) << 24) | (std::uint32_t(b[pos + 1]) << 16) | (std::uint32_t(b[pos + 2]) << 8) |
           std::uint32_t(b[pos + 3]);
}
/// Unsigned 64-bit big-endian at `pos`; 0 when the eight bytes are not all there.
constexpr std::uint64_t readBE64(ByteSpan b, std::size_t pos) {
    if (!rangeInside(b, pos, 8)) return 0;
    return (std::uint64_t(readBE32(b, pos)) << 32) | std::uint64_t(readBE32(b, pos + 4));
}

/// The four bytes at `pos` as text when all are printable ASCII (0x20..0x7E); none otherwise,
/// also when fewer than four bytes remain.
inline std::optional<std::string> asciiTag(ByteSpan b, std::size_t pos) {
    if (!rangeInside(b, pos, 4)) return std::nullopt;
    for (std::size_t i = 0; i < 4; ++i)
        if (b[pos + i] < 0x20 || b[pos + i] > 0x7E) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(b.data() + pos), 4);
}

/// The first four bytes of `tag` as a little-endian word, comparable with readLE32 of the same bytes;
/// 0, like readLE32, for a tag shorter than four bytes.
constexpr std::uint32_t fourCC(std::string_view tag) {
    if (tag.size() < 4) return 0;
    return std::uint32_t(std::uint8_t(tag[0])) | (std::uint32_t(std::uint8_t(tag[1])) << 8) |
           (std::uint32_t(std::uint8_t(tag[2])) << 16) | (std::uint32_t(std::uint8_t(tag[3])) << 24);
}

/// A cursor over bytes for structures read field by field. Each read names its byte order and
/// returns none, consuming nothing, when too few bytes remain; no count, however large, makes it
/// read or step past the end.
class ByteCursor {
public:
    explicit ByteCursor(ByteSpan bytes) : bytes_(bytes) {}

    /// Bytes consumed so far.
    std::size_t position() const { return pos_; }
    /// Bytes left to read.
    std::size_t remaining() const { return bytes_.size() - pos_; }

    std::optional<std::uint8_t> u8() {
        return take<std::uint8_t>(1, [](ByteSpan b) { return b[0]; });
    }
    std::optional<std::uint16_t> le16() {
        return take<std::uint16_t>(2, [](ByteSpan b) { return readLE16(b, 0); });
    }
    std::optional<std::uint16_t> be16() {
        return take<std::uint16_t>(2, [](ByteSpan b) { return readBE16(b, 0); });
    }
    std::optional<std::uint32_t> le32() {
        return take<std::uint32_t>(4, [](ByteSpan b) { return readLE32(b, 0); });
    }
    std::optional<std::uint32_t> be32() {
        return take<std::uint32_t>(4, [](ByteSpan b) { return readBE32(b, 0); });
    }
    std::optional<std::uint64_t> le64() {
        return take<std::uint64_t>(8, [](ByteSpan b) { return readLE64(b, 0); });
    }
    std::optional<std::uint64_t> be64() {
        return take<std::uint64_t>(8, [](ByteSpan b) { return readBE64(b, 0); });
    }

    /// The next `count` bytes; none when fewer remain.
    std::optional<ByteSpan> bytes(std::size_t count) {
        return take<ByteSpan>(count, [](ByteSpan b) { return b; });
    }
    /// Steps over `count` bytes; false, and nothing consumed, when fewer remain.
    bool skip(std::size_t count) { return bytes(count).has_value(); }
    /// A cursor over the next `length` bytes, a length-prefixed structure, which this cursor steps
    /// over: reads through the new cursor end at the structure's end. None when fewer bytes remain.
    std::optional<ByteCursor> sub(std::size_t length) {
        const auto structure = bytes(length);
        if (!structure) return std::nullopt;
        return ByteCursor(*structure);
    }

private:
    template <typename T, typename Decode>
    std::optional<T> take(std::size_t width, Decode decode) {
        if (remaining() < width) return std::nullopt;
        const T value = decode(bytes_.subspan(pos_, width));
        pos_ += width;
        return value;
    }

    ByteSpan bytes_;
    std::size_t pos_ = 0;
};

/// The table of the CRC-32 of polynomial 0x04C11DB7 taken most significant bit first (not reflected), as
/// MPEG's table sections and Ogg's pages use it.
inline constexpr std::array<std::uint32_t, 256> kCRC32MSBFirstTable = [] {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i << 24;
        for (int bit = 0; bit < 8; ++bit) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
        table[i] = c;
    }
    return table;
}();

/// That CRC of `bytes` going on from `crc` (each format chooses its initial value); no final xor.
inline std::uint32_t crc32MSBFirst(ByteSpan bytes, std::uint32_t crc) {
    for (const std::uint8_t b : bytes) crc = (crc << 8) ^ kCRC32MSBFirstTable[((crc >> 24) ^ b) & 0xFF];
    return crc;
}

}  // namespace tessora
