#include "filesystems/exfat_scanner.h"

namespace tessora {

void ExFATScanner::feedSector(ByteSpan sector, std::int64_t sectorNumber) {
    // A sector that starts with a jump and ends with 55 AA is a boot sector, or what is left of one:
    // keep its hint when it describes a volume, and never read it as directory entries, whose type
    // bytes a boot sector's code and parameters would imitate.
    if (hasBootSignature(sector)) {
        if (auto hint = readBootSector(sector, sectorNumber)) volumes.push_back(*hint);
        return;
    }
}

}  // namespace tessora
