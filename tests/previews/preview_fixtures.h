#pragma once

// Small builders of picture and container bytes for the preview tests: ISO boxes, PNG chunks with their
// CRC, and ZIP archives of stored members.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/byte_builder.h"

namespace tessora::testing {

/// An ISO base media box (ISO/IEC 14496-12, 4.2): size, type, payload.
inline std::vector<std::uint8_t> isoBox(std::string_view type, const std::vector<std::uint8_t>& payload) {
    return ByteBuilder().be32(static_cast<std::uint32_t>(8 + payload.size())).text(type).bytes(payload).build();
}

/// A full box: a box whose payload starts with a version byte and 24 bits of flags.
inline std::vector<std::uint8_t> isoFullBox(std::string_view type, std::uint8_t version, std::uint32_t flags,
                                            const std::vector<std::uint8_t>& payload) {
    return isoBox(type, ByteBuilder().u8(version).u8(flags >> 16).be16(flags & 0xFFFF).bytes(payload).build());
}

inline std::vector<std::uint8_t> joined(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

/// CRC-32 of ISO 3309 (PNG chunks, ZIP members).
inline std::uint32_t crc32Of(const std::uint8_t* data, std::size_t size) {
    std::uint32_t crc = 0xFFFFFFFF;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

/// A PNG chunk: length, type, data and the CRC of type and data.
inline std::vector<std::uint8_t> pngChunk(std::string_view type, const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> typed(type.begin(), type.end());
    typed.insert(typed.end(), data.begin(), data.end());
    return ByteBuilder()
        .be32(static_cast<std::uint32_t>(data.size()))
        .bytes(typed)
        .be32(crc32Of(typed.data(), typed.size()))
        .build();
}

/// A PNG signature and IHDR of the given size, bit depth and colour type (0 grey, 2 RGB).
inline std::vector<std::uint8_t> pngHeader(std::uint32_t width, std::uint32_t height, std::uint8_t depth = 8,
                                           std::uint8_t colourType = 0) {
    return joined({{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'},
                   pngChunk("IHDR", ByteBuilder().be32(width).be32(height).u8(depth).u8(colourType).u8(0).u8(0).u8(0).build())});
}

/// One member of a ZIP archive: its name, its data as stored, the method (0 stored, 8 deflated) and
/// the size and CRC of its data unpacked.
struct ZipEntry {
    std::string name;
    std::vector<std::uint8_t> data;
    std::uint16_t method = 0;
    std::uint32_t unpackedBytes = 0;
    std::uint32_t crc = 0;
};

/// A stored member.
inline ZipEntry storedEntry(std::string name, std::vector<std::uint8_t> data) {
    ZipEntry entry{std::move(name), std::move(data)};
    entry.unpackedBytes = static_cast<std::uint32_t>(entry.data.size());
    entry.crc = crc32Of(entry.data.data(), entry.data.size());
    return entry;
}

/// A ZIP archive (APPNOTE.TXT 4.3): local headers and data, the central directory, the end record.
inline std::vector<std::uint8_t> zipArchive(const std::vector<ZipEntry>& entries) {
    ByteBuilder out, directory;
    for (const ZipEntry& e : entries) {
        const auto local = static_cast<std::uint32_t>(out.size());
        out.le32(0x04034B50).le16(20).le16(0).le16(e.method).le16(0).le16(0x21);  // version, flags, method, time, date
        out.le32(e.crc).le32(static_cast<std::uint32_t>(e.data.size())).le32(e.unpackedBytes);
        out.le16(static_cast<std::uint16_t>(e.name.size())).le16(0).text(e.name).bytes(e.data);
        directory.le32(0x02014B50).le16(20).le16(20).le16(0).le16(e.method).le16(0).le16(0x21);
        directory.le32(e.crc).le32(static_cast<std::uint32_t>(e.data.size())).le32(e.unpackedBytes);
        directory.le16(static_cast<std::uint16_t>(e.name.size())).le16(0).le16(0);  // name, extra, comment
        directory.le16(0).le16(0).le32(0).le32(local).text(e.name);  // disk, attributes, offset
    }
    const auto directoryOffset = static_cast<std::uint32_t>(out.size());
    out.bytes(directory.build());
    out.le32(0x06054B50).le16(0).le16(0).le16(static_cast<std::uint16_t>(entries.size()));
    out.le16(static_cast<std::uint16_t>(entries.size())).le32(static_cast<std::uint32_t>(directory.size()));
    out.le32(directoryOffset).le16(0);
    return out.build();
}

}  // namespace tessora::testing
