#pragma once

// Builders of FAT directory entries and sectors for tests, byte for byte as the VFAT layout has them.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "filesystems/fat_directory.h"
#include "support/byte_builder.h"

namespace tessora::testing::fat {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint16_t kDate20210715 = ((2021 - 1980) << 9) | (7 << 5) | 15;
inline constexpr std::uint16_t kTime143520 = (14 << 11) | (35 << 5) | (20 / 2);

// One 32-byte short (8.3) directory entry.
struct Short {
    std::string name = "PHOTO   JPG";  // base padded to 8 bytes, extension padded to 3
    std::uint8_t attributes = 0x20;    // archive
    std::uint8_t caseFlags = 0;
    std::uint32_t cluster = 100;
    std::uint16_t time = kTime143520;
    std::uint16_t date = kDate20210715;
    std::uint32_t size = 5000;

    Bytes build() const {
        EXPECT_EQ(name.size(), 11u);
        ByteBuilder b;
        b.text(name);                                       // 0: name and extension
        b.u8(attributes);                                   // 11: attributes
        b.u8(caseFlags);                                    // 12: lower-case flags
        b.u8(0);                                            // 13: creation time, tenths of a second
        b.le16(0).le16(0);                                  // 14: creation time, creation date
        b.le16(0);                                          // 18: last access date
        b.le16(static_cast<std::uint16_t>(cluster >> 16));  // 20: cluster, upper half
        b.le16(time);                                       // 22: modification time
        b.le16(date);                                       // 24: modification date
        b.le16(static_cast<std::uint16_t>(cluster));        // 26: cluster, lower half
        b.le32(size);                                       // 28: file size
        return b.build();
    }
};

// One 32-byte VFAT long-name entry holding up to 13 UTF-16 units of `text`; a shorter text is
// closed by 0x0000 and padded with 0xFFFF, as Windows writes it.
inline Bytes longEntry(std::uint8_t sequence, std::uint8_t checksum, std::u16string_view text) {
    std::vector<std::uint16_t> units(text.begin(), text.end());
    if (units.size() < 13) units.push_back(0x0000);
    while (units.size() < 13) units.push_back(0xFFFF);
    ByteBuilder b;
    b.u8(sequence);                                  // 0: sequence byte
    for (int i = 0; i < 5; ++i) b.le16(units[i]);    // 1: characters 1-5
    b.u8(0x0F);                                      // 11: long-name attributes
    b.u8(0);                                         // 12: type
    b.u8(checksum);                                  // 13: short-name checksum
    for (int i = 5; i < 11; ++i) b.le16(units[i]);   // 14: characters 6-11
    b.le16(0);                                       // 26: cluster
    for (int i = 11; i < 13; ++i) b.le16(units[i]);  // 28: characters 12-13
    return b.build();
}

inline std::uint8_t checksumOf(std::string_view name11) {
    return lfnChecksum(ByteSpan(reinterpret_cast<const std::uint8_t*>(name11.data()), name11.size()));
}

// The long-name entries of `name` in storage order (last part first), for the short name `name11`.
inline std::vector<Bytes> longName(std::u16string_view name, std::string_view name11) {
    const std::uint8_t checksum = checksumOf(name11);
    const std::size_t parts = (name.size() + 12) / 13;
    std::vector<Bytes> out;
    for (std::size_t i = parts; i >= 1; --i) {
        const auto sequence = static_cast<std::uint8_t>(i | (i == parts ? 0x40 : 0));
        out.push_back(longEntry(sequence, checksum, name.substr((i - 1) * 13, 13)));
    }
    return out;
}

// A 512-byte sector holding `entries` in order, zero-filled after them.
inline Bytes sectorOf(const std::vector<Bytes>& entries) {
    ByteBuilder b;
    for (const auto& e : entries) b.bytes(e);
    EXPECT_LE(b.size(), 512u);
    b.fill(512 - b.size(), 0);
    return b.build();
}

// The entries of `a`, then those of `b` (bring it in with a using-declaration: std::vector is not ours).
inline std::vector<Bytes> operator+(std::vector<Bytes> a, const std::vector<Bytes>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace tessora::testing::fat
