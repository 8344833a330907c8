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

/// An entry set the sectors fed cut off: it began in `lastSector` or before and the next sector fed
/// did not continue it. A folder's next cluster need not follow its last one on the media.
struct ExFATCutSet {
    std::int64_t sector = 0;            ///< media sector of the set's file entry
    std::int64_t lastSector = 0;        ///< the sector where the set was cut
    std::vector<std::uint8_t> entries;  ///< the entries read, 32 bytes each
    int need = 0;                       ///< entries the whole set has: its secondary count + 1
};

/// A whole entry set read: a file, or a directory when it has the directory attribute.
struct ExFATSet {
    ExFATFile file;
    bool directory = false;
};

/// One allocation bitmap entry: the bitmap's first cluster and its length in bytes.
struct ExFATBitmap {
    std::uint32_t cluster = 0;
    std::int64_t length = 0;
    friend bool operator==(const ExFATBitmap&, const ExFATBitmap&) = default;
};

/// Sectors that begin like a FAT copy recorded at most; the first ones are kept, as volumes begin early.
inline constexpr std::size_t kMaxFATStarts = std::size_t{1} << 16;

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
    std::vector<ExFATCutSet> cutSets;    ///< sets the next sector fed did not continue
    /// Sectors that begin like a FAT copy (looksLikeFATStart), in media order; at most kMaxFATStarts.
    std::vector<std::int64_t> fatStarts;

    // An entry set may begin at the end of one sector and end in the next: its entries wait here
    // while the sectors fed follow each other.
    std::vector<std::uint8_t> pending;  ///< the unfinished set's entries, 32 bytes each
    int pendingNeed = 0;                ///< entries the pending set needs: its secondary count + 1
    std::int64_t pendingSector = 0;     ///< sector of the pending set's file entry
    std::int64_t nextSector = -1;       ///< the sector right after the last one read as entries

    /// The cut sets, with the pending set when the last sector fed ended inside one.
    std::vector<ExFATCutSet> unfinishedSets() const;

private:
    /// Turns the whole set in `pending` into a file or directory record, or drops it; empties `pending`.
    void completeSet();
    /// Keeps the pending set among the cut sets.
    void keepCutSet();
};

/// Finishes `cut` with the entries that open `sector` (the first sector of the cluster that follows
/// the cut one in its folder) under the checks every set passes; none when they do not continue it.
std::optional<ExFATSet> finishCutSet(const ExFATCutSet& cut, ByteSpan sector);

/// The date of an exFAT timestamp (DOS-style fields, 2 s steps, plus `tenMilliseconds` 0..199 from
/// its 10 ms field; more is ignored) read in the zone its UTC offset byte gives when that byte's bit 7
/// is set, else in local time; none when the stamp is 0 or a field is out of range.
std::optional<Date> exfatTimestamp(std::uint32_t timestamp, std::uint8_t utcOffset, std::uint8_t tenMilliseconds = 0);

}  // namespace tessora
