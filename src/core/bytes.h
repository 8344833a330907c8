#pragma once

#include <cassert>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tessora {

using ByteSpan = std::span<const std::uint8_t>;

/// True when [offset, offset + length) lies inside a buffer of `total` bytes; safe against overflow.
constexpr bool rangeInside(std::int64_t offset, std::int64_t length, std::int64_t total) {
    return offset >= 0 && length >= 0 && total >= 0 && offset <= total && length <= total - offset;
}

// Fixed-width decoders. Callers check the length first: a position outside the bytes is a
// programming error, never a value.

/// Unsigned 16-bit little-endian at `pos`.
inline std::uint16_t readLE16(ByteSpan b, std::size_t pos) {
    assert(pos + 2 <= b.size());
    return static_cast<std::uint16_t>(b[pos] | (b[pos + 1] << 8));
}
/// Unsigned 32-bit little-endian at `pos`.
inline std::uint32_t readLE32(ByteSpan b, std::size_t pos) {
    assert(pos + 4 <= b.size());
    return std::uint32_t(b[pos]) | (std::uint32_t(b[pos + 1]) << 8) | (std::uint32_t(b[pos + 2]) << 16) |
           (std::uint32_t(b[pos + 3]) << 24);
}
/// 64-bit little-endian at `pos`.
inline std::uint64_t readLE64(ByteSpan b, std::size_t pos) {
    assert(pos + 8 <= b.size());
    return std::uint64_t(readLE32(b, pos)) | (std::uint64_t(readLE32(b, pos + 4)) << 32);
}
/// Unsigned 16-bit big-endian at `pos`.
inline std::uint16_t readBE16(ByteSpan b, std::size_t pos) {
    assert(pos + 2 <= b.size());
    return static_cast<std::uint16_t>((b[pos] << 8) | b[pos + 1]);
}
/// Unsigned 32-bit big-endian at `pos`.
inline std::uint32_t readBE32(ByteSpan b, std::size_t pos) {
    assert(pos + 4 <= b.size());
    return (std::uint32_t(b[pos]) << 24) | (std::uint32_t(b[pos + 1]) << 16) | (std::uint32_t(b[pos + 2]) << 8) |
           std::uint32_t(b[pos + 3]);
}
/// Unsigned 64-bit big-endian at `pos`.
inline std::uint64_t readBE64(ByteSpan b, std::size_t pos) {
    assert(pos + 8 <= b.size());
    return (std::uint64_t(readBE32(b, pos)) << 32) | std::uint64_t(readBE32(b, pos + 4));
}

/// The four bytes at `pos` as text when all are printable ASCII (0x20..0x7E); none otherwise,
/// also when fewer than four bytes remain.
inline std::optional<std::string> asciiTag(ByteSpan b, std::size_t pos) {
    if (pos > b.size() || b.size() - pos < 4) return std::nullopt;
    for (std::size_t i = 0; i < 4; ++i)
        if (b[pos + i] < 0x20 || b[pos + i] > 0x7E) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(b.data() + pos), 4);
}

/// The first four bytes of `tag` as a little-endian word, comparable with readLE32 of the same bytes.
constexpr std::uint32_t fourCC(std::string_view tag) {
    assert(tag.size() >= 4);
    return std::uint32_t(std::uint8_t(tag[0])) | (std::uint32_t(std::uint8_t(tag[1])) << 8) |
           (std::uint32_t(std::uint8_t(tag[2])) << 16) | (std::uint32_t(std::uint8_t(tag[3])) << 24);
}

/// A bounds-checked cursor over bytes: reads return none and consume nothing when too few bytes remain.
class SpanReader {
public:
    explicit SpanReader(ByteSpan bytes) : bytes_(bytes) {}

    std::size_t remaining() const { return bytes_.size() - pos_; }
    std::size_t position() const { return pos_; }

    std::optional<std::uint8_t> readU8() {
        if (remaining() < 1) return std::nullopt;
        return bytes_[pos_++];
    }
    std::optional<std::uint16_t> readBE16() { return take<std::uint16_t>(2, [](ByteSpan b) { return tessora::readBE16(b, 0); }); }
    std::optional<std::uint32_t> readBE32() { return take<std::uint32_t>(4, [](ByteSpan b) { return tessora::readBE32(b, 0); }); }
    std::optional<std::uint16_t> readLE16() { return take<std::uint16_t>(2, [](ByteSpan b) { return tessora::readLE16(b, 0); }); }
    std::optional<std::uint32_t> readLE32() { return take<std::uint32_t>(4, [](ByteSpan b) { return tessora::readLE32(b, 0); }); }
    std::optional<std::uint64_t> readLE64() { return take<std::uint64_t>(8, [](ByteSpan b) { return tessora::readLE64(b, 0); }); }
    /// Skips `count` bytes; false (and nothing consumed) when fewer remain.
    bool skip(std::size_t count) {
        if (remaining() < count) return false;
        pos_ += count;
        return true;
    }
    /// The next `count` bytes; none when fewer remain.
    std::optional<ByteSpan> readSpan(std::size_t count) {
        if (remaining() < count) return std::nullopt;
        ByteSpan s = bytes_.subspan(pos_, count);
        pos_ += count;
        return s;
    }

private:
    template <typename T, typename F>
    std::optional<T> take(std::size_t width, F decode) {
        if (remaining() < width) return std::nullopt;
        T value = decode(bytes_.subspan(pos_, width));
        pos_ += width;
        return value;
    }

    ByteSpan bytes_;
    std::size_t pos_ = 0;
};

}  // namespace tessora
