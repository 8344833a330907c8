// Reads arbitrary bytes as one boot sector, directly and through the exFAT scanner, and checks that a
// hint describes a volume that could exist: the FAT lies after the boot sector and before the data,
// the data area holds at least one cluster, and the widths agree with the rules for each kind.
// The first input byte chooses whether the jump and the 55 AA signature are stamped on the sector,
// so that most runs reach the parameter checks without a seed.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "filesystems/boot_sector.h"
#include "filesystems/exfat_scanner.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t mode = data[0];
    std::vector<std::uint8_t> sector(data + 1, data + size);
    if ((mode & 1) != 0) {
        sector.resize(512, 0);
        sector[0] = (mode & 2) != 0 ? 0xE9 : 0xEB;
        sector[510] = 0x55;
        sector[511] = 0xAA;
        if ((mode & 4) != 0) std::memcpy(sector.data() + 3, "EXFAT   ", 8);
    }
    const std::int64_t at = (mode >> 3) * 1000;
    const auto hint = tessora::readBootSector(std::span<const std::uint8_t>(sector), at);

    tessora::ExFATScanner scanner;
    scanner.feedSector(std::span<const std::uint8_t>(sector), at);
    FUZZ_CHECK(scanner.volumes.size() == (hint ? 1u : 0u));
    // A signed sector is never read as entries; any other may hold a whole entry set.
    if (tessora::hasBootSignature(sector)) FUZZ_CHECK(scanner.files.empty() && scanner.directories.empty());
    if (!hint) return 0;

    FUZZ_CHECK(sector.size() >= 512 && tessora::hasBootSignature(sector));
    FUZZ_CHECK(scanner.volumes[0] == *hint);
    FUZZ_CHECK(hint->bootSector == at);
    FUZZ_CHECK(hint->clusterCount >= 1);
    FUZZ_CHECK(hint->fatOffsetSectors >= 1 && hint->fatOffsetSectors < hint->dataOffsetSectors);
    FUZZ_CHECK(hint->fatSectors >= 0);
    FUZZ_CHECK(hint->exfat == (std::memcmp(sector.data() + 3, "EXFAT", 5) == 0));
    if (hint->exfat) {
        FUZZ_CHECK(hint->shift >= 0 && hint->shift <= 16);
        FUZZ_CHECK(hint->fatOffsetSectors >= 24);
        FUZZ_CHECK(hint->fatEntryBytes == 4 && hint->rootSectors == 0);
    } else {
        FUZZ_CHECK(hint->shift >= 0 && hint->shift <= 10);
        FUZZ_CHECK(hint->fatCopies == 1 || hint->fatCopies == 2);
        FUZZ_CHECK(hint->fatSectors >= 1);
        // Reserved sectors, the FAT copies and the root area come before the data.
        FUZZ_CHECK(hint->fatOffsetSectors + hint->fatCopies * hint->fatSectors + hint->rootSectors ==
                   hint->dataOffsetSectors);
        const int width = hint->clusterCount < 4085 ? 0 : hint->clusterCount < 65525 ? 2 : 4;
        FUZZ_CHECK(hint->fatEntryBytes == width);
        FUZZ_CHECK(hint->rootSectors == 0 || hint->rootCluster == 0);
        // The data area lies inside the 32-bit sector count of the volume.
        const std::int64_t maxUnits = std::int64_t{0xFFFFFFFF} * 8;
        FUZZ_CHECK(hint->dataOffsetSectors + (hint->clusterCount << hint->shift) <= maxUnits);
    }
    return 0;
}
