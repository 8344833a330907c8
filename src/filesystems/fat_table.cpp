#include "filesystems/fat_table.h"

#include "core/units.h"

namespace tessora {
namespace {

// FAT entries are read in blocks of 64 KiB, plus a few bytes so that an entry straddling the end
// of a block is still whole.
constexpr std::int64_t kFATBlockBytes = 64 * KiB;
constexpr std::int64_t kFATBlockReadBytes = kFATBlockBytes + 8;
constexpr std::size_t kMaxFATBlocks = 64;

constexpr std::uint32_t kFAT32ValueMask = 0x0FFFFFFF;

// The first value that marks a bad cluster; every value from it on is bad or an end of chain.
std::uint32_t badClusterMark(const VolumeHint& hint) {
    if (hint.exfat) return 0xFFFFFFF7;
    return hint.fatEntryBytes == 2 ? 0xFFF7 : 0x0FFFFFF7;
}

// Free, a cluster of the volume, or a bad/end mark. A copy whose value is anything else for a
// cluster has been damaged there.
bool plausibleValue(std::uint32_t value, const VolumeHint& hint) {
    if (value == 0 || value >= badClusterMark(hint)) return true;
    return value >= 2 && static_cast<std::int64_t>(value) <= hint.clusterCount + 1;
}

// A FAT copy starts with the media descriptor (F0..FF) followed by FF FF.
bool copyStartsValid(BlockReader& reader, std::int64_t offset) {
    const auto bytes = reader.read(offset, 4);
    return bytes.size() == 4 && bytes[0] >= 0xF0 && bytes[1] == 0xFF && bytes[2] == 0xFF;
}

}  // namespace

std::optional<std::uint32_t> readFATEntry(BlockReader& reader, FATCache& cache, std::int64_t offset, int width,
                                          bool exfat) {
    if (offset < 0 || (width != 2 && width != 4)) return std::nullopt;
    const std::int64_t block = offset - offset % kFATBlockBytes;
    auto found = cache.fatBlocks.find(block);
    if (found == cache.fatBlocks.end()) {
        if (cache.fatBlocks.size() > kMaxFATBlocks) cache.fatBlocks.clear();
        found = cache.fatBlocks.emplace(block, reader.read(block, kFATBlockReadBytes)).first;
    }
    const std::vector<std::uint8_t>& bytes = found->second;
    const auto at = static_cast<std::size_t>(offset - block);
    if (!rangeInside(ByteSpan(bytes), at, static_cast<std::size_t>(width))) return std::nullopt;
    std::uint32_t value = 0;
    for (int i = width - 1; i >= 0; --i) value = (value << 8) | bytes[at + static_cast<std::size_t>(i)];
    if (width == 4 && !exfat) value &= kFAT32ValueMask;
    return value;
}

std::optional<std::uint32_t> nextCluster(BlockReader& reader, FATCache& cache, std::uint32_t cluster,
                                         const VolumeHint& hint, const Geometry& geometry) {
    const int width = hint.fatEntryBytes;
    if (width < 1) return std::nullopt;  // FAT12: the table is never read

    // The FAT is found from the volume start that the chosen geometry implies, which need not be
    // where the boot sector was seen (a backup copy, or an image cut before the volume).
    std::int64_t volumeStartSector = 0;
    std::int64_t firstCopySector = 0;
    std::int64_t firstCopy = 0;
    std::int64_t entryOffset = 0;
    if (__builtin_sub_overflow(geometry.dataStart, hint.dataOffsetSectors, &volumeStartSector) ||
        __builtin_add_overflow(volumeStartSector, hint.fatOffsetSectors, &firstCopySector) ||
        __builtin_mul_overflow(firstCopySector, kSectorSize, &firstCopy) ||
        __builtin_add_overflow(firstCopy, std::int64_t{cluster} * width, &entryOffset))
        return std::nullopt;
    const auto a = readFATEntry(reader, cache, entryOffset, width, hint.exfat);
    std::int64_t copyBytes = 0;
    std::int64_t secondEntry = 0;
    if (hint.fatCopies < 2 || hint.fatSectors <= 0 ||
        __builtin_mul_overflow(hint.fatSectors, kSectorSize, &copyBytes) ||
        __builtin_add_overflow(entryOffset, copyBytes, &secondEntry))
        return a;

    const auto b = readFATEntry(reader, cache, secondEntry, width, hint.exfat);
    if (!a) return b;
    if (!b || *a == *b) return a;

    // The copies disagree: believe the one whose value can exist, else the copy that still starts
    // like a FAT.
    const bool aPlausible = plausibleValue(*a, hint);
    const bool bPlausible = plausibleValue(*b, hint);
    if (aPlausible != bPlausible) return aPlausible ? a : b;
    if (cache.fatCopyTrusted.empty()) {
        cache.fatCopyTrusted = {copyStartsValid(reader, firstCopy), copyStartsValid(reader, firstCopy + copyBytes)};
    }
    if (cache.fatCopyTrusted[0]) return a;
    if (cache.fatCopyTrusted.size() > 1 && cache.fatCopyTrusted[1]) return b;
    return a;
}

}  // namespace tessora
