#include "filesystems/exfat_scanner.h"

namespace tessora {

void ExFATScanner::feedSector(ByteSpan /*sector*/, std::int64_t /*sectorNumber*/) {}

}  // namespace tessora
