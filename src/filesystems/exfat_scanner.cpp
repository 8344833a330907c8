#include "filesystems/exfat_scanner.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include "filesystems/fat_directory.h"
#include "filesystems/fat_layout.h"

namespace tessora {
namespace {

using namespace fat_layout;

constexpr std::uint16_t kAttrDirectoryBit = kAttrDirectory;
constexpr std::uint64_t kMaxDataLength = std::uint64_t{1} << 44;
constexpr std::uint8_t kUTCOffsetValid = 0x80;
constexpr int kSecondsPerQuarterHour = 15 * 60;
// Cut sets kept at most: a card's folders end a cluster inside a set far fewer times.
constexpr std::size_t kMaxCutSets = 1 << 16;

std::uint8_t entryType(ByteSpan entry) { return entry[0]; }
bool inUse(std::uint8_t type) { return (type & kExFATInUse) != 0; }
std::uint8_t liveType(std::uint8_t type) { return type | kExFATInUse; }

// The set checksum of the exFAT specification: a rotate-and-add over every byte but the checksum
// field. Type bytes count with their in-use bit set, so a deleted set checks as it did when live.
std::uint16_t setChecksum(ByteSpan set) {
    std::uint16_t sum = 0;
    for (std::size_t i = 0; i < set.size(); ++i) {
        if (i == kExFATSetChecksum || i == kExFATSetChecksum + 1) continue;
        const std::uint8_t v = i % kEntryBytes == 0 ? liveType(set[i]) : set[i];
        sum = static_cast<std::uint16_t>(((sum >> 1) | (std::uint32_t{sum} << 15)) + v);
    }
    return sum;
}

// A bitmap entry describes a bitmap that can exist: a valid flags byte, zero reserved bytes, a
// cluster of the heap and a length a cluster count of 32 bits needs at most.
std::optional<ExFATBitmap> bitmapOf(ByteSpan entry) {
    if (entry[kExFATBitmapFlags] > 1) return std::nullopt;
    for (std::size_t i = kExFATBitmapReserved; i < kExFATBitmapReservedEnd; ++i)
        if (entry[i] != 0) return std::nullopt;
    const std::uint32_t cluster = readLE32(entry, kExFATFirstCluster);
    const std::uint64_t length = readLE64(entry, kExFATDataLength);
    if (cluster < 2 || length < 1 || length > static_cast<std::uint64_t>(kExFATMaxBitmapBytes)) return std::nullopt;
    return ExFATBitmap{cluster, static_cast<std::int64_t>(length)};
}

// The stream entry comes second, name entries after it; all in use, or all deleted, as the file
// entry is.
bool continuesSet(const std::vector<std::uint8_t>& set, std::uint8_t type) {
    const std::uint8_t wanted = set.size() == kEntryBytes ? kExFATStreamEntry : kExFATNameEntry;
    return liveType(type) == wanted && inUse(type) == inUse(set[0]);
}

// The record of a whole entry set, or none when the set fails a check.
std::optional<ExFATSet> readSet(ByteSpan set, std::int64_t sector) {
    const std::size_t entries = set.size() / kEntryBytes;
    if (entries < 1u + kExFATMinSecondary) return std::nullopt;
    if (setChecksum(set) != readLE16(set, kExFATSetChecksum)) return std::nullopt;

    const ByteSpan stream = set.subspan(kEntryBytes, kEntryBytes);
    const std::size_t nameLength = stream[kExFATNameLength];
    if (nameLength == 0 || entries < (nameLength + kExFATUnitsPerNameEntry - 1) / kExFATUnitsPerNameEntry + 2)
        return std::nullopt;

    const std::uint32_t cluster = readLE32(stream, kExFATFirstCluster);
    const std::uint64_t size = readLE64(stream, kExFATDataLength);
    const bool directory = (readLE16(set, kExFATAttributes) & kAttrDirectoryBit) != 0;
    if (cluster < 2 || (size == 0 && !directory) || size >= kMaxDataLength) return std::nullopt;

    std::vector<std::uint16_t> units;
    units.reserve(nameLength);
    for (std::size_t e = 2; e < entries && units.size() < nameLength; ++e) {
        const ByteSpan nameEntry = set.subspan(e * kEntryBytes, kEntryBytes);
        for (std::size_t u = 0; u < kExFATUnitsPerNameEntry && units.size() < nameLength; ++u)
            units.push_back(readLE16(nameEntry, kExFATNameUnits + 2 * u));
    }
    // Code units below 0x20 and '/' stand for themselves in UTF-16: no name holds them.
    for (const std::uint16_t unit : units)
        if (unit < 0x20 || unit == '/') return std::nullopt;

    ExFATFile file;
    file.sector = sector;
    file.name = utf16ToUTF8(units);
    file.cluster = cluster;
    file.size = static_cast<std::int64_t>(size);
    file.modified =
        exfatTimestamp(readLE32(set, kExFATModified), set[kExFATModifiedUTC], set[kExFATModifiedTenMilliseconds]);
    file.deleted = !inUse(set[0]);
    file.contiguous = (stream[kExFATStreamFlags] & kExFATNoFATChain) != 0;
    return ExFATSet{std::move(file), directory};
}

}  // namespace

void ExFATScanner::feedSector(ByteSpan sector, std::int64_t sectorNumber) {
    // A sector that starts with a jump and ends with 55 AA is a boot sector, or what is left of one:
    // keep its hint when it describes a volume, and never read it as directory entries, whose type
    // bytes a boot sector's code and parameters would imitate.
    if (hasBootSignature(sector)) {
        if (auto hint = readBootSector(sector, sectorNumber)) volumes.push_back(*hint);
        return;
    }
    // Where a FAT copy may begin: what is left of a volume whose boot sector is gone.
    if (fatStarts.size() < kMaxFATStarts && looksLikeFATStart(sector)) fatStarts.push_back(sectorNumber);
    // A set goes on here only when this sector follows the one where it was cut; else it may go on
    // in its folder's next cluster, which only the volume's FAT can tell.
    if (!pending.empty() && sectorNumber != nextSector) {
        keepCutSet();
        pending.clear();
    }

    for (std::size_t at = 0; at + kEntryBytes <= sector.size() && at < kSectorBytes; at += kEntryBytes) {
        const ByteSpan entry = sector.subspan(at, kEntryBytes);
        const std::uint8_t type = entryType(entry);
        if (!pending.empty()) {
            if (continuesSet(pending, type)) {
                pending.insert(pending.end(), entry.begin(), entry.end());
                if (pending.size() == static_cast<std::size_t>(pendingNeed) * kEntryBytes) completeSet();
                continue;
            }
            if (at == 0) keepCutSet();
            pending.clear();
        }
        if (liveType(type) == kExFATFileEntry) {
            const std::uint8_t count = entry[kExFATSecondaryCount];
            if (count >= kExFATMinSecondary && count <= kExFATMaxSecondary) {
                pending.assign(entry.begin(), entry.end());
                pendingNeed = count + 1;
                pendingSector = sectorNumber;
            }
        } else if (type == kExFATBitmapEntry) {
            // A backup of the root directory, or a directory sector met twice, repeats the entry.
            const auto bitmap = bitmapOf(entry);
            if (bitmap && std::find(bitmaps.begin(), bitmaps.end(), *bitmap) == bitmaps.end())
                bitmaps.push_back(*bitmap);
        }
    }
    nextSector = sectorNumber + 1;
}

void ExFATScanner::completeSet() {
    const std::vector<std::uint8_t> bytes = std::move(pending);
    pending.clear();
    if (auto set = readSet(bytes, pendingSector))
        (set->directory ? directories : files).push_back(std::move(set->file));
}

void ExFATScanner::keepCutSet() {
    if (cutSets.size() < kMaxCutSets)
        cutSets.push_back(ExFATCutSet{pendingSector, nextSector - 1, pending, pendingNeed});
}

std::vector<ExFATCutSet> ExFATScanner::unfinishedSets() const {
    std::vector<ExFATCutSet> sets = cutSets;
    if (!pending.empty()) sets.push_back(ExFATCutSet{pendingSector, nextSector - 1, pending, pendingNeed});
    return sets;
}

std::optional<ExFATSet> finishCutSet(const ExFATCutSet& cut, ByteSpan sector) {
    const std::size_t whole = static_cast<std::size_t>(cut.need) * kEntryBytes;
    if (cut.entries.size() < kEntryBytes || cut.entries.size() >= whole) return std::nullopt;
    std::vector<std::uint8_t> set = cut.entries;
    for (std::size_t at = 0; set.size() < whole; at += kEntryBytes) {
        if (at + kEntryBytes > sector.size() || at >= kSectorBytes) return std::nullopt;
        const ByteSpan entry = sector.subspan(at, kEntryBytes);
        if (!continuesSet(set, entryType(entry))) return std::nullopt;
        set.insert(set.end(), entry.begin(), entry.end());
    }
    return readSet(set, cut.sector);
}

std::optional<Date> exfatTimestamp(std::uint32_t timestamp, std::uint8_t utcOffset, std::uint8_t tenMilliseconds) {
    if (timestamp == 0) return std::nullopt;
    // The 2-second field's odd second and the hundredths: 0..199 tens of milliseconds.
    const std::chrono::milliseconds fine{tenMilliseconds <= kExFATMaxTenMilliseconds ? tenMilliseconds * 10 : 0};
    const int year = static_cast<int>(timestamp >> 25) + 1980;
    const int month = static_cast<int>((timestamp >> 21) & 15);
    const int day = static_cast<int>((timestamp >> 16) & 31);
    const int hour = static_cast<int>((timestamp >> 11) & 31);
    const int minute = static_cast<int>((timestamp >> 5) & 63);
    const int second = static_cast<int>(timestamp & 31) * 2;
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59) return std::nullopt;

    if ((utcOffset & kUTCOffsetValid) != 0) {
        // Bits 0-6: a signed count of quarter hours east of UTC.
        int quarters = utcOffset & 0x7F;
        if (quarters >= 0x40) quarters -= 0x80;
        using namespace std::chrono;
        // Days beyond the month's end roll over into the next month, as they do through mktime.
        const sys_days date{year_month_day{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                           std::chrono::day{static_cast<unsigned>(day)}}};
        const sys_seconds local = date + hours{hour} + minutes{minute} + seconds{second};
        return time_point_cast<system_clock::duration>(local - seconds{quarters * kSecondsPerQuarterHour} + fine);
    }
    // Without an offset the fields are local time, packed as a DOS date and time.
    const auto date =
        dosDate(static_cast<std::uint16_t>(timestamp >> 16), static_cast<std::uint16_t>(timestamp & 0xFFFF));
    if (!date) return std::nullopt;
    return *date + std::chrono::duration_cast<Date::duration>(fine);
}

}  // namespace tessora
