#pragma once

// Small builders of picture and container bytes for the preview tests: ISO boxes, PNG chunks with their
// CRC, and ZIP archives of stored members.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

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

/// A zlib stream (RFC 1950) of `count` zero bytes, deflated (RFC 1951) in one block of fixed Huffman
/// codes: a literal 0, then matches of 258 bytes at distance 1, 13 bits each, then literals for the rest.
/// About 160 times smaller than what it inflates to.
inline std::vector<std::uint8_t> zlibOfZeros(std::uint64_t count) {
    std::vector<std::uint8_t> out = {0x78, 0x01};
    std::uint32_t bits = 0;
    int used = 0;
    auto put = [&](std::uint32_t value, int length) {  // bits of a Huffman code, the first the most significant
        for (int i = length - 1; i >= 0; --i) {
            bits |= ((value >> i) & 1u) << used;
            if (++used == 8) out.push_back(static_cast<std::uint8_t>(bits)), bits = 0, used = 0;
        }
    };
    put(1, 1);       // BFINAL
    put(0b10, 2);    // BTYPE 01 (fixed codes), its bits sent least significant first
    const std::uint32_t literalZero = 0b00110000;  // 8 bits
    std::uint64_t left = count;
    if (left > 0) put(literalZero, 8), --left;
    for (; left >= 258; left -= 258) {
        put(0b11000101, 8);  // length symbol 285: 258 bytes
        put(0, 5);           // distance symbol 0: 1 byte back
    }
    for (; left > 0; --left) put(literalZero, 8);
    put(0, 7);  // end of block
    if (used > 0) out.push_back(static_cast<std::uint8_t>(bits));
    const auto b = static_cast<std::uint32_t>(count % 65521);  // Adler-32 of zeros: a stays 1, b counts them
    for (const std::uint32_t word : {b >> 8, b & 0xFF, 0u, 1u}) out.push_back(static_cast<std::uint8_t>(word));
    return out;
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

/// One TIFF field: tag, type (1 BYTE, 2 ASCII, 3 SHORT, 4 LONG), count and little-endian value bytes.
struct Field {
    std::uint16_t tag, type;
    std::uint32_t count;
    std::vector<std::uint8_t> value;
};

inline Field shortField(std::uint16_t tag, std::vector<std::uint16_t> values) {
    std::vector<std::uint8_t> bytes;
    for (const std::uint16_t v : values) bytes.insert(bytes.end(), {std::uint8_t(v), std::uint8_t(v >> 8)});
    return {tag, 3, static_cast<std::uint32_t>(values.size()), bytes};
}
inline Field longField(std::uint16_t tag, std::uint32_t value) {
    return {tag,
            4,
            1,
            {std::uint8_t(value), std::uint8_t(value >> 8), std::uint8_t(value >> 16), std::uint8_t(value >> 24)}};
}
inline Field textField(std::uint16_t tag, const std::string& text) {
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    bytes.push_back(0);
    return {tag, 2, static_cast<std::uint32_t>(bytes.size()), bytes};
}

/// A minimal DNG (TIFF 6.0 layout, DNG 1.4 tags): IFD 0 is a baseline-JPEG preview of the given size
/// and orientation, its sub-IFD a 16-bit Bayer image of mid grey: 64 × 64 samples, which its fields
/// say are `rawSide` × `rawSide`.
inline std::vector<std::uint8_t> dngWithPreview(const std::vector<std::uint8_t>& jpeg, int width, int height,
                                                int orientation, std::uint32_t rawSide = 64) {
    constexpr std::uint32_t kRawSide = 64;
    constexpr std::uint32_t kRawBytes = kRawSide * kRawSide * 2;
    constexpr std::size_t kPreviewFields = 16, kRawFields = 12;
    const std::uint32_t ifd0 = 8;
    const std::uint32_t ifd1 = ifd0 + 2 + 12 * kPreviewFields + 4;
    const std::uint32_t dataStart = ifd1 + 2 + 12 * kRawFields + 4;
    // Values longer than four bytes, in the order they are laid out after the IFDs.
    const Field bits = shortField(0x0102, {8, 8, 8});
    const Field make = textField(0x010F, "Tessora"), model = textField(0x0110, "Preview Test");
    const Field unique = textField(0xC614, "Tessora Preview Test");
    std::uint32_t dataSize = 0;
    for (const Field* f : {&bits, &make, &model, &unique}) dataSize += (f->value.size() + 1) / 2 * 2;
    const std::uint32_t jpegOffset = dataStart + dataSize;
    const std::uint32_t rawOffset = jpegOffset + (static_cast<std::uint32_t>(jpeg.size()) + 1) / 2 * 2;

    const std::vector<Field> preview = {
        longField(0x00FE, 1),  // NewSubfileType: reduced-resolution image
        longField(0x0100, width),
        longField(0x0101, height),
        bits,
        shortField(0x0103, {7}),  // Compression: JPEG
        shortField(0x0106, {6}),  // PhotometricInterpretation: YCbCr
        make,
        model,
        longField(0x0111, jpegOffset),
        shortField(0x0112, {std::uint16_t(orientation)}),
        shortField(0x0115, {3}),
        longField(0x0116, height),
        longField(0x0117, static_cast<std::uint32_t>(jpeg.size())),
        longField(0x014A, ifd1),       // SubIFDs
        {0xC612, 1, 4, {1, 4, 0, 0}},  // DNGVersion 1.4.0.0
        unique,
    };
    const std::vector<Field> raw = {
        longField(0x00FE, 0),         longField(0x0100, rawSide),
        longField(0x0101, rawSide),   shortField(0x0102, {16}),
        shortField(0x0103, {1}),      shortField(0x0106, {32803}),  // uncompressed colour filter array
        longField(0x0111, rawOffset), shortField(0x0115, {1}),
        longField(0x0116, rawSide),   longField(0x0117, kRawBytes),
        shortField(0x828D, {2, 2}),    // CFARepeatPatternDim
        {0x828E, 1, 4, {0, 1, 1, 2}},  // CFAPattern: RGGB
    };
    EXPECT_EQ(preview.size(), kPreviewFields);
    EXPECT_EQ(raw.size(), kRawFields);

    std::vector<std::uint8_t> out = {'I', 'I', 42, 0, std::uint8_t(ifd0), 0, 0, 0};
    std::vector<std::uint8_t> data;
    auto put16 = [&out](std::uint32_t v) { out.insert(out.end(), {std::uint8_t(v), std::uint8_t(v >> 8)}); };
    auto put32 = [&](std::uint32_t v) { put16(v & 0xFFFF), put16(v >> 16); };
    for (const auto* fields : {&preview, &raw}) {
        put16(static_cast<std::uint32_t>(fields->size()));
        for (const Field& f : *fields) {
            put16(f.tag), put16(f.type), put32(f.count);
            if (f.value.size() <= 4) {
                std::vector<std::uint8_t> inline_ = f.value;
                inline_.resize(4, 0);
                out.insert(out.end(), inline_.begin(), inline_.end());
            } else {
                put32(dataStart + static_cast<std::uint32_t>(data.size()));
                data.insert(data.end(), f.value.begin(), f.value.end());
                if (data.size() % 2) data.push_back(0);
            }
        }
        put32(0);
    }
    EXPECT_EQ(out.size(), dataStart);
    EXPECT_EQ(data.size(), dataSize);
    out.insert(out.end(), data.begin(), data.end());
    out.insert(out.end(), jpeg.begin(), jpeg.end());
    if (out.size() % 2) out.push_back(0);
    for (std::uint32_t i = 0; i < kRawBytes / 2; ++i) out.insert(out.end(), {0x00, 0x20});  // 0x2000 each
    return out;
}

}  // namespace tessora::testing
