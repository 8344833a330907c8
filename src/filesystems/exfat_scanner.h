#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/records.h"
#include "filesystems/boot_sector.h"

namespace tessora {

/// One accepted exFAT entry set.
struct ExFATFile {
    std::int64_t sector = 0;  ///< media sector of the set's file entry
    std::string name;
    std::uint32_t cluster = 0;
    std::int64_t size = 0;
    std::optional<Date> modified;
    bool deleted = false;
    bool contiguous = false;
};

/// One allocation bitmap entry: the bitmap's first cluster and its length in bytes.
struct ExFATBitmap {
    std::uint32_t cluster = 0;
    std::int64_t length = 0;
    friend bool operator==(const ExFATBitmap&, const ExFATBitmap&) = default;
};

/// Streaming reader of the sectors no carver claimed, fed in media order: keeps every FAT or exFAT
/// boot sector it meets (and, for exFAT volumes, their directory entry sets and allocation bitmaps).
class ExFATScanner {
public:
    /// Shows the scanner media sector `sectorNumber`.
    void feedSector(ByteSpan sector, std::int64_t sectorNumber);

    std::vector<ExFATFile> files;        ///< entry sets without the directory attribute
    std::vector<ExFATFile> directories;  ///< entry sets with the directory attribute
    std::vector<VolumeHint> volumes;     ///< every boot sector recognised, FAT and exFAT alike
    std::vector<ExFATBitmap> bitmaps;    ///< allocation bitmap entries, without duplicates
};

}  // namespace tessora
