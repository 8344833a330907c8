/*
 * Appends fixture data to one growing byte vector through chained calls. Wider integer fields are
 * split by shifts until single bytes reach u8, so the host's own byte order never shows in the
 * result. build() returns a reference to the builder's own vector, so a caller that needs the
 * bytes after the builder is gone must copy them.
 */
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace tessora::testing {

/// Builds test fixtures byte by byte: markers, big- and little-endian fields, text, filler.
class ByteBuilder {
public:
    ByteBuilder& u8(std::uint8_t v) {
        bytes_.push_back(v);
        return *this;
    }
    ByteBuilder& bytes(std::initializer_list<std::uint8_t> list) {
        bytes_.insert(bytes_.end(), list);
        return *this;
    }
    ByteBuilder& bytes(const std::vector<std::uint8_t>& list) {
        bytes_.insert(bytes_.end(), list.begin(), list.end());
        return *this;
    }
    ByteBuilder& be16(std::uint16_t v) { return u8(std::uint8_t(v >> 8)).u8(std::uint8_t(v)); }
    // The upper half goes first: 0x11223344 becomes be16(0x1122), then be16(0x3344), stored as 11
    // 22 33 44. le32 sends the lower half first and stores 44 33 22 11.
    ByteBuilder& be32(std::uint32_t v) { return be16(std::uint16_t(v >> 16)).be16(std::uint16_t(v)); }
    ByteBuilder& le16(std::uint16_t v) { return u8(std::uint8_t(v)).u8(std::uint8_t(v >> 8)); }
    ByteBuilder& le32(std::uint32_t v) { return le16(std::uint16_t(v)).le16(std::uint16_t(v >> 16)); }
    ByteBuilder& text(std::string_view s) {
        bytes_.insert(bytes_.end(), s.begin(), s.end());
        return *this;
    }
    ByteBuilder& fill(std::size_t count, std::uint8_t value) {
        bytes_.insert(bytes_.end(), count, value);
        return *this;
    }
    /// Pads with `value` up to a multiple of `alignment` bytes.
    ByteBuilder& padTo(std::size_t alignment, std::uint8_t value = 0) {
        while (bytes_.size() % alignment != 0) bytes_.push_back(value);
        return *this;
    }
    std::size_t size() const { return bytes_.size(); }
    const std::vector<std::uint8_t>& build() const { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
};

}  // namespace tessora::testing
