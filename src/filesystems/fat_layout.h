#pragma once

// Byte offsets of the on-disk structures of FAT12/16/32 and exFAT that the readers in this folder
// decode. All multi-byte values on disk are little-endian.

#include <cstddef>
#include <cstdint>

#include "core/units.h"

namespace tessora::fat_layout {

inline constexpr std::size_t kSectorBytes = kSectorSize;

// Boot sector, common part.
inline constexpr std::size_t kJump = 0;            // 1 byte: EB (short jump) or E9 (near jump)
inline constexpr std::size_t kFileSystemName = 3;  // "EXFAT   " on exFAT, the OEM name on FAT
inline constexpr std::size_t kSignature = 510;     // 2 bytes: 55 AA

// FAT BIOS parameter block.
inline constexpr std::size_t kBytesPerSector = 11;     // 2 bytes
inline constexpr std::size_t kSectorsPerCluster = 13;  // 1 byte
inline constexpr std::size_t kReservedSectors = 14;    // 2 bytes
inline constexpr std::size_t kFATCount = 16;           // 1 byte
inline constexpr std::size_t kRootEntries = 17;        // 2 bytes, 0 on FAT32
inline constexpr std::size_t kTotalSectors16 = 19;     // 2 bytes, 0 when the 32-bit field is used
inline constexpr std::size_t kMediaDescriptor = 21;    // 1 byte, F0..FF
inline constexpr std::size_t kFATSectors16 = 22;       // 2 bytes, 0 on FAT32
inline constexpr std::size_t kTotalSectors32 = 32;     // 4 bytes
inline constexpr std::size_t kFATSectors32 = 36;       // 4 bytes (FAT32 extended block)
inline constexpr std::size_t kRootCluster32 = 44;      // 4 bytes (FAT32 extended block)

// exFAT boot sector (offsets in volume sectors unless noted).
inline constexpr std::size_t kExFATFATOffset = 80;                // 4 bytes
inline constexpr std::size_t kExFATFATLength = 84;                // 4 bytes
inline constexpr std::size_t kExFATHeapOffset = 88;               // 4 bytes: cluster heap (cluster 2)
inline constexpr std::size_t kExFATClusterCount = 92;             // 4 bytes
inline constexpr std::size_t kExFATRootCluster = 96;              // 4 bytes
inline constexpr std::size_t kExFATBytesPerSectorShift = 108;     // 1 byte, 9..12
inline constexpr std::size_t kExFATSectorsPerClusterShift = 109;  // 1 byte
inline constexpr std::size_t kExFATFATCount = 110;                // 1 byte

// FAT directory entry: 32 bytes, 16 per 512-byte sector.
inline constexpr std::size_t kEntryBytes = 32;
inline constexpr std::size_t kEntriesPerSector = kSectorBytes / kEntryBytes;

// Short (8.3) entry.
inline constexpr std::size_t kName = 0;  // 8 bytes base + 3 bytes extension, space-padded
inline constexpr std::size_t kNameBytes = 11;
inline constexpr std::size_t kBaseBytes = 8;
inline constexpr std::size_t kExtension = 8;     // 3 bytes
inline constexpr std::size_t kAttributes = 11;   // 1 byte
inline constexpr std::size_t kCaseFlags = 12;    // 1 byte (Windows NT lower-case flags)
inline constexpr std::size_t kClusterHigh = 20;  // 2 bytes
inline constexpr std::size_t kTime = 22;         // 2 bytes: hour 15-11, minute 10-5, seconds/2 4-0
inline constexpr std::size_t kDate = 24;         // 2 bytes: year-1980 15-9, month 8-5, day 4-0
inline constexpr std::size_t kClusterLow = 26;   // 2 bytes
inline constexpr std::size_t kFileSize = 28;     // 4 bytes

inline constexpr std::uint8_t kEndOfDirectory = 0x00;  // first name byte: no entries follow
inline constexpr std::uint8_t kDeleted = 0xE5;         // first name byte of a deleted entry
inline constexpr std::uint8_t kEscapedE5 = 0x05;       // first name byte standing for a real 0xE5

inline constexpr std::uint8_t kAttrVolumeLabel = 0x08;
inline constexpr std::uint8_t kAttrDirectory = 0x10;
inline constexpr std::uint8_t kAttrLongName = 0x0F;      // read-only | hidden | system | volume label
inline constexpr std::uint8_t kAttrHighestValid = 0x3F;  // bits 0x40 and 0x80 are never set

inline constexpr std::uint8_t kLowerCaseBase = 0x08;
inline constexpr std::uint8_t kLowerCaseExtension = 0x10;

// VFAT long-name entry (attribute 0x0F).
inline constexpr std::size_t kLfnSequence = 0;   // ordinal 1-20 in bits 0-5, 0x40 on the last part
inline constexpr std::size_t kLfnType = 12;      // always 0
inline constexpr std::size_t kLfnChecksum = 13;  // checksum of the short name
inline constexpr std::size_t kLfnCluster = 26;   // 2 bytes, always 0
inline constexpr std::uint8_t kLfnLastPart = 0x40;
inline constexpr std::uint8_t kLfnOrdinalMask = 0x3F;
inline constexpr std::uint8_t kLfnMaxOrdinal = 20;
inline constexpr std::size_t kLfnUnitsPerEntry = 13;
// Where the 13 UTF-16 code units of one long-name entry lie.
inline constexpr std::size_t kLfnUnitOffsets[kLfnUnitsPerEntry] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

// exFAT directory entries: 32 bytes each, like FAT's. Bit 7 of the type byte is the in-use bit, so a
// deleted entry keeps its type with that bit cleared. Offsets after the type are within the entry.
inline constexpr std::uint8_t kExFATInUse = 0x80;
inline constexpr std::uint8_t kExFATFileEntry = 0x85;    // a file or directory's primary entry
inline constexpr std::uint8_t kExFATStreamEntry = 0xC0;  // stream extension: cluster, length, name length
inline constexpr std::uint8_t kExFATNameEntry = 0xC1;    // 15 UTF-16 code units of the name
inline constexpr std::uint8_t kExFATBitmapEntry = 0x81;  // allocation bitmap (only ever live)

// File entry.
inline constexpr std::size_t kExFATSecondaryCount = 1;            // 1 byte: entries after this one, 2..18
inline constexpr std::size_t kExFATSetChecksum = 2;               // 2 bytes, over the whole set but these two
inline constexpr std::size_t kExFATAttributes = 4;                // 2 bytes, 0x10 = directory
inline constexpr std::size_t kExFATModified = 12;                 // 4 bytes, DOS-style date and time
inline constexpr std::size_t kExFATModifiedTenMilliseconds = 21;  // 1 byte: 0..199, added to the time
inline constexpr std::uint8_t kExFATMaxTenMilliseconds = 199;
inline constexpr std::size_t kExFATModifiedUTC = 23;  // 1 byte: bit 7 valid, bits 0-6 quarter hours
inline constexpr std::uint8_t kExFATMinSecondary = 2;
inline constexpr std::uint8_t kExFATMaxSecondary = 18;  // a stream entry and 17 name entries (255 units)

// Stream extension entry (the second entry of a set).
inline constexpr std::size_t kExFATStreamFlags = 1;    // 1 byte, bit 1 = no FAT chain
inline constexpr std::size_t kExFATNameLength = 3;     // 1 byte, in UTF-16 units
inline constexpr std::size_t kExFATFirstCluster = 20;  // 4 bytes (also in the bitmap entry)
inline constexpr std::size_t kExFATDataLength = 24;    // 8 bytes (also in the bitmap entry)
inline constexpr std::uint8_t kExFATNoFATChain = 0x02;

// File name entry (the third entry of a set on).
inline constexpr std::size_t kExFATNameUnits = 2;  // 15 UTF-16 code units up to the entry's end
inline constexpr std::size_t kExFATUnitsPerNameEntry = 15;

// Allocation bitmap entry.
inline constexpr std::size_t kExFATBitmapFlags = 1;     // 1 byte: which FAT the bitmap goes with, 0 or 1
inline constexpr std::size_t kExFATBitmapReserved = 2;  // bytes 2..18 are zero
inline constexpr std::size_t kExFATBitmapReservedEnd = 19;
inline constexpr std::int64_t kExFATMaxBitmapBytes = (std::int64_t{1} << 29) - 1;

}  // namespace tessora::fat_layout
