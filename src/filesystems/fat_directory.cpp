#include "filesystems/fat_directory.h"

namespace tessora {

void sniffFATSector(FATDirectoryTables& /*tables*/, ByteSpan /*sector*/, std::int64_t /*sectorNumber*/) {}

}  // namespace tessora
