#pragma once

// The records of a ZIP archive as they lie on the media (PKWARE APPNOTE.TXT, section 4.3): signatures,
// fixed lengths and the offsets of the fields read, shared by the carver and the reassembly of archives.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tessora::ZipLayout {

// Record signatures.
inline constexpr std::uint32_t kLocalHeader = 0x04034B50;
inline constexpr std::uint32_t kCentralHeader = 0x02014B50;
inline constexpr std::uint32_t kZip64EndRecord = 0x06064B50;
inline constexpr std::uint32_t kZip64Locator = 0x07064B50;
inline constexpr std::uint32_t kDataDescriptor = 0x08074B50;
inline constexpr std::uint32_t kEndRecord = 0x06054B50;
inline constexpr std::string_view kEndRecordMagic{"PK\x05\x06", 4};

// Fixed record lengths.
inline constexpr std::int64_t kLocalHeaderSize = 30;
inline constexpr std::int64_t kCentralHeaderSize = 46;
inline constexpr std::int64_t kEndRecordSize = 22;

// Local file header fields.
inline constexpr std::size_t kLocalVersion = 4;
inline constexpr std::size_t kLocalFlags = 6;
inline constexpr std::size_t kLocalCompressedSize = 18;
inline constexpr std::size_t kLocalNameLength = 26;
inline constexpr std::size_t kLocalExtraLength = 28;
// Central directory header fields.
inline constexpr std::size_t kCentralFlags = 8;
inline constexpr std::size_t kCentralMethod = 10;
inline constexpr std::size_t kCentralCRC = 16;
inline constexpr std::size_t kCentralCompressedSize = 20;
inline constexpr std::size_t kCentralUncompressedSize = 24;
inline constexpr std::size_t kCentralNameLength = 28;
inline constexpr std::size_t kCentralExtraLength = 30;
inline constexpr std::size_t kCentralCommentLength = 32;
inline constexpr std::size_t kCentralLocalOffset = 42;
// End of central directory fields.
inline constexpr std::size_t kEndTotalEntries = 10;
inline constexpr std::size_t kEndDirectorySize = 12;
inline constexpr std::size_t kEndDirectoryOffset = 16;
inline constexpr std::size_t kEndCommentLength = 20;

// General purpose flags.
inline constexpr std::uint16_t kFlagEncrypted = 0x0001;
// Bit 3: CRC and sizes follow the data in a data descriptor.
inline constexpr std::uint16_t kFlagDataDescriptor = 0x0008;
// A 32-bit size field whose value is in the ZIP64 extra field or end record.
inline constexpr std::uint32_t kSizeInZip64 = 0xFFFFFFFF;

}  // namespace tessora::ZipLayout
