#include "filesystems/boot_sector.h"

namespace tessora {

bool hasBootSignature(ByteSpan sector) {
    return sector.size() >= 512 && sector[510] == 0x55 && sector[511] == 0xAA && (sector[0] | 2) == 0xEB;
}

std::optional<VolumeHint> readBootSector(ByteSpan /*sector*/, std::int64_t /*sectorNumber*/) { return std::nullopt; }

}  // namespace tessora
