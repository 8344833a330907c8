#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/records.h"

namespace tessora {

/// One file entry of a FAT or exFAT directory.
struct DirEntry {
    std::int64_t sector = 0;  ///< media sector holding the entry (exFAT: where the entry set begins)
    std::string name;         ///< long name when one was accepted, else the 8.3 name
    std::int64_t size = 0;
    std::optional<Date> modified;
    std::vector<std::uint32_t> nearHigh;  ///< deleted FAT32 entries: candidate upper cluster halves
    std::uint32_t cluster = 0;
    bool deleted = false;
    bool exfat = false;
    bool contiguous = false;  ///< exFAT: no FAT chain, consecutive clusters
    /// A deleted 8.3 name whose first byte was overwritten: it reads "_MG_1003.JPG".
    bool firstLetterLost = false;
    /// The lost first letter was put back from the entry's numbered neighbours: a guess.
    bool nameInferred = false;
};
static_assert(sizeof(DirEntry) <= 104, "millions of entries are kept: mind the padding");

/// One directory entry that names a subdirectory.
struct DirNode {
    std::int64_t sector = 0;
    std::string name;
    std::uint32_t cluster = 0;
    bool deleted = false;
    std::int64_t size = 0;    ///< 0 for FAT; the data length for exFAT
    bool contiguous = false;  ///< exFAT only
};

/// One VFAT long-name entry.
struct LongNamePart {
    std::uint8_t ordinal = 0;   ///< sequence byte as stored (0x40 on the last part, 0xE5 when deleted)
    std::uint8_t checksum = 0;  ///< checksum of the short name it belongs to
    std::string text;           ///< up to 13 characters, UTF-8
};

/// A "." entry: the directory sector `sector` belongs to the directory starting at `cluster`.
struct SelfRef {
    std::int64_t sector = 0;
    std::uint32_t cluster = 0;
    friend bool operator==(const SelfRef&, const SelfRef&) = default;
};

/// The long-name entries that end a full directory sector, waiting for the rest of their name.
struct OpenLongName {
    std::int64_t sector = 0;          ///< media sector they end
    std::vector<LongNamePart> parts;  ///< in storage order
};

/// What the FAT directory sniffer gathers during the content scan.
struct FATDirectoryTables {
    std::vector<DirNode> fatDirNodes;
    std::vector<DirEntry> dirEntries;
    std::vector<SelfRef> selfRefs;
    std::vector<LongNamePart> lfnParts;  ///< parts since the last short entry, in media order
    std::int64_t lfnNextSector = -1;     ///< the sector that would continue the current long name
    /// Long names cut by the end of a sector. The sniffer itself joins a name that goes on in the
    /// directly following sector; the metadata pass follows a directory's cluster chain for the others.
    std::vector<OpenLongName> openLongNames;
    /// File entries whose cluster is at or above this are not recorded: their data would begin past
    /// the media's end whatever the geometry (clusters are at least one sector, the data area starts at
    /// or after sector 0), so they can neither be matched nor read. 0 records every entry. It also
    /// sets the memory the entries may take before they are thinned (thinEntries).
    std::uint32_t clusterLimit = 0;
    /// The number of entries, and of folder entries, at which they are thinned next.
    std::size_t thinAt = 0;
    std::size_t thinNodesAt = 0;
};

/// File entries are thinned when they would take more than this share of the media's bytes...
inline constexpr std::int64_t kEntryMemoryShare = 8;
/// ... and never before there are this many.
inline constexpr std::size_t kMinEntriesThinned = std::size_t{1} << 16;

/// Drops from `entries` every file entry whose first cluster another entry that the metadata pass
/// prefers has too (live before deleted, then the newest, then the first met): one position holds one
/// file, which the preferred entry names. A deleted FAT32 entry below cluster 65,536 may have lost its
/// cluster's upper half and stands for its cluster only with the same candidate halves. Keeps the order
/// of the others. Only a card dense with entries (millions of them, most sharing their clusters) has
/// entries to drop: the sniffer thins them once they take more than a kEntryMemoryShare-th of the media.
void thinEntries(std::vector<DirEntry>& entries);

/// Drops from `nodes` every folder entry whose first cluster an earlier one has too, live ones
/// before deleted ones: the folder of a cluster is named by the first of them. Keeps the order of the
/// others. The sniffer thins them as it thins the file entries.
void thinNodes(std::vector<DirNode>& nodes);

/// The `clusterLimit` of a media of `mediaSize` bytes.
std::uint32_t clusterLimitFor(std::int64_t mediaSize);

/// The entry that a long name begun in one directory sector ends with in another.
struct FinishedLongName {
    std::string name;
    std::uint32_t cluster = 0;
    std::int64_t size = 0;
    bool directory = false;
    bool deleted = false;
};

/// Records the entries of media sector `sectorNumber` when it looks like a FAT directory sector;
/// changes nothing otherwise. Cheap for sectors that are not directories.
void sniffFATSector(FATDirectoryTables& tables, ByteSpan sector, std::int64_t sectorNumber);

/// The long name whose first entries are `open` and whose remaining entries and short entry open
/// `sector`, a directory sector that continues them; none when they do not make one accepted name
/// of a file or directory (another name begins first, the checksums or the order disagree).
std::optional<FinishedLongName> finishLongName(const std::vector<LongNamePart>& open, ByteSpan sector);

/// Appends to `parts` the entries of `sector` when every one of them is a long-name entry that goes
/// on with the name (no new name begins in it): a name of about 196 characters or more fills whole
/// sectors with them. False, `parts` unchanged, for any other sector.
bool continueLongName(std::vector<LongNamePart>& parts, ByteSpan sector);

/// What the 11 name bytes of a short entry hold.
enum class ShortNameClass : std::uint8_t {
    invalid,  ///< not an 8.3 name
    valid,    ///< an 8.3 name of a file or directory
    dot,      ///< ".", the directory itself
    dotDot,   ///< "..", its parent
};

/// The class of the name in the entry's bytes 0-10; invalid for fewer bytes.
ShortNameClass shortNameClass(ByteSpan entry);
/// The VFAT checksum of the 11 stored name bytes.
std::uint8_t lfnChecksum(ByteSpan nameBytes);
/// A FAT date and time in local time; none when the date is 0 or not a real date. Reads the time
/// zone only as tzset() or the first conversion of the process last read it: no file is opened or
/// looked at per date.
std::optional<Date> dosDate(std::uint16_t date, std::uint16_t time);

/// The instant at which the local clock showed `wall` (seconds since 1970-01-01 00:00 of the clock's
/// own reading), as mktime with tm_isdst -1 gives it, without reading the time zone again.
std::optional<std::time_t> localWallClockToUTC(std::int64_t wall);

/// UTF-16 code units as UTF-8; unpaired surrogates become U+FFFD.
std::string utf16ToUTF8(std::span<const std::uint16_t> units);

}  // namespace tessora
