#include "carvers/ole.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/bytes.h"
#include "core/l10n.h"
#include "core/units.h"

namespace tessora::Carvers {
namespace {

// Compound file header (first 512 bytes; the header sector is padded to the sector size).
constexpr std::int64_t kHeaderLength = 512;
constexpr std::uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
constexpr std::size_t kByteOrderAt = 28;
constexpr std::size_t kSectorShiftAt = 30;
constexpr std::size_t kFATSectorCountAt = 44;
constexpr std::size_t kFirstDirectorySectorAt = 48;
constexpr std::size_t kFirstDIFATSectorAt = 68;
constexpr std::size_t kHeaderDIFATAt = 76;
constexpr std::size_t kHeaderDIFATEntries = 109;

constexpr std::uint16_t kByteOrderMark = 0xFFFE;
constexpr std::uint16_t kShift512 = 9;
constexpr std::uint16_t kShift4096 = 12;
constexpr std::uint32_t kMaxFATSectors = 100'000;
// Chain walks over DIFAT sectors stop here, whatever the chain says (it may loop).
constexpr std::int64_t kMaxDIFATSectors = 4'096;

// Sector numbers above this one are markers (end of chain, free, FAT sector, DIFAT sector...).
constexpr std::uint32_t kLastRegularSector = 0xFFFFFFF9;
constexpr std::uint32_t kFreeSector = 0xFFFFFFFF;

// A file is at least the header sector, one FAT sector and one directory sector.
constexpr std::int64_t kMinimumSectors = 3;

// Directory entries (MS-CFB 2.6): 128 bytes, a UTF-16LE name of at most 32 code units (with its
// terminator), the name's length in bytes at byte 64, then the entry numbers of the left and right
// siblings and of the first child. The entries of one storage form a tree through their siblings.
constexpr std::size_t kDirectoryEntryLength = 128;
constexpr std::size_t kNameLengthAt = 64;
constexpr std::size_t kLeftSiblingAt = 68;
constexpr std::size_t kRightSiblingAt = 72;
constexpr std::size_t kChildAt = 76;
constexpr std::uint16_t kMinNameBytes = 2;
constexpr std::uint16_t kMaxNameBytes = 64;
// Walks along the directory's sector chain stop here, whatever the chain says.
constexpr std::size_t kMaxDirectorySectors = 4'096;

constexpr std::u16string_view kOutlookPrefix = u"__substg1.0_";
// Within one scan, the table sectors read for all candidates together may not pass 8 MiB plus a
// quarter of the bytes walked: a media full of headers claiming large tables then costs a bounded
// multiple of its size, while real files (a few table sectors each) never come near it. A read
// outside the scan's window is a system call whatever its length, so each counts as 4 KiB at least.
constexpr std::int64_t kReadBudgetBase = 8 * MiB;
constexpr std::int64_t kReadBudgetDivisor = 4;
constexpr std::int64_t kReadCharge = 4 * KiB;

// Absolute offset of sector `n` of a compound file at `base`, when the whole sector lies in the media.
std::optional<std::int64_t> sectorStart(BlockReader& reader, std::int64_t base, std::uint32_t n,
                                        std::int64_t sectorSize) {
    const std::int64_t relative = (std::int64_t{n} + 1) * sectorSize;  // n < 2^32, sectorSize <= 2^12
    if (!rangeInside(base, relative + sectorSize, reader.size())) return std::nullopt;
    return base + relative;
}

// Appends to `list` the sector numbers of `entries` little-endian words at `from`, up to `wanted` in all,
// stopping at the first marker.
void takeSectorNumbers(ByteSpan bytes, std::size_t from, std::size_t entries, std::size_t wanted,
                       std::vector<std::uint32_t>& list) {
    for (std::size_t i = 0; i < entries && list.size() < wanted; ++i) {
        const std::uint32_t n = readLE32(bytes, from + 4 * i);
        if (n > kLastRegularSector) return;
        list.push_back(n);
    }
}

// What the names in the directory say the document is.
struct Kind {
    const char* ext;
    std::string_view italian;
    std::string_view english;
};
constexpr Kind kWord{"doc", "Documento Word", "Word document"};
constexpr Kind kExcel{"xls", "Foglio Excel", "Excel spreadsheet"};
constexpr Kind kPowerPoint{"ppt", "Presentazione PowerPoint", "PowerPoint presentation"};
constexpr Kind kOutlook{"msg", "Messaggio Outlook", "Outlook message"};
constexpr Kind kGeneric{"doc", "Documento Office", "Office document"};

// The name of a directory entry; none when its length field is out of range.
std::optional<std::u16string> entryName(ByteSpan entry) {
    const std::uint16_t nameBytes = readLE16(entry, kNameLengthAt);
    if (nameBytes < kMinNameBytes || nameBytes > kMaxNameBytes) return std::nullopt;
    // The length counts the terminator; an odd length keeps its last half unit.
    const std::size_t units = (std::size_t{nameBytes} - 2 + 1) / 2;
    std::u16string name;
    name.reserve(units);
    for (std::size_t i = 0; i < units; ++i) name.push_back(static_cast<char16_t>(readLE16(entry, 2 * i)));
    return name;
}

// What the streams held directly by the root storage (entry 0) say the document is. Streams inside
// sub-storages belong to embedded objects (an Excel workbook keeps an embedded Word document's
// "WordDocument" in a storage of its own), so only the root's tree of children is walked.
Kind kindFromDirectory(ByteSpan directory) {
    const std::size_t entries = directory.size() / kDirectoryEntryLength;
    if (entries == 0) return kGeneric;
    bool word = false;
    bool excel = false;
    bool powerPoint = false;
    bool outlook = false;
    std::vector<bool> visited(entries, false);
    visited[0] = true;
    std::vector<std::uint32_t> pending{readLE32(directory, kChildAt)};
    while (!pending.empty()) {
        const std::uint32_t id = pending.back();
        pending.pop_back();
        // Numbers past the entries read (including the "no entry" marker) end a branch; a tree that
        // links back to an entry already seen cannot loop.
        if (id >= entries || visited[id]) continue;
        visited[id] = true;
        const ByteSpan entry = directory.subspan(std::size_t{id} * kDirectoryEntryLength, kDirectoryEntryLength);
        pending.push_back(readLE32(entry, kLeftSiblingAt));
        pending.push_back(readLE32(entry, kRightSiblingAt));
        const auto name = entryName(entry);
        if (!name) continue;
        // Only ASCII names decide, so unpaired surrogates need no replacement: they never match.
        word = word || *name == u"WordDocument";
        excel = excel || *name == u"Workbook" || *name == u"Book";
        powerPoint = powerPoint || *name == u"PowerPoint Document";
        outlook = outlook || name->starts_with(kOutlookPrefix);
    }
    if (word) return kWord;
    if (excel) return kExcel;
    if (powerPoint) return kPowerPoint;
    if (outlook) return kOutlook;
    return kGeneric;
}

// The directory's sectors in chain order, read from `first` along the FAT while they lie within the
// first `fileSize` bytes. The chain ends at a marker, at a sector met before (a loop) or after
// kMaxDirectorySectors sectors; a FAT sector that cannot be read ends it too.
std::vector<std::uint8_t> readDirectory(BlockReader& reader, std::int64_t base, std::int64_t fileSize,
                                        std::int64_t sectorSize, const std::vector<std::uint32_t>& fatList,
                                        std::uint32_t first) {
    const std::size_t entriesPerSector = static_cast<std::size_t>(sectorSize / 4);
    std::vector<std::uint8_t> directory;
    std::unordered_set<std::uint32_t> seen;
    std::vector<std::uint8_t> fat;
    std::optional<std::size_t> fatPosition;  // list position of the FAT sector held in `fat`
    for (std::uint32_t n = first; n <= kLastRegularSector && seen.size() < kMaxDirectorySectors;) {
        if (!rangeInside((std::int64_t{n} + 1) * sectorSize, sectorSize, fileSize) || !seen.insert(n).second) break;
        const auto sector = reader.read(base + (std::int64_t{n} + 1) * sectorSize, sectorSize);
        if (sector.size() != static_cast<std::size_t>(sectorSize)) break;
        directory.insert(directory.end(), sector.begin(), sector.end());

        const std::size_t position = n / entriesPerSector;
        if (position >= fatList.size()) break;
        if (fatPosition != position) {
            const auto at = sectorStart(reader, base, fatList[position], sectorSize);
            if (!at) break;
            fat = reader.read(*at, sectorSize);
            if (fat.size() != static_cast<std::size_t>(sectorSize)) break;
            fatPosition = position;
        }
        n = readLE32(fat, 4 * (n % entriesPerSector));
    }
    return directory;
}

}  // namespace

void describeOLE(CarvedFile& file, ByteSpan directory) {
    const Kind kind = kindFromDirectory(directory);
    file.ext = kind.ext;
    file.typeLabel = t(kind.italian, kind.english);
}

std::optional<CarvedFile> ole(BlockReader& reader, std::int64_t offset, ScanMemo* memo) {
    if (offset < 0 || offset >= reader.size()) return std::nullopt;
    // Through the window, so that the sectors read below come from memory when the file lies in it
    // (read() never moves the window, so `view` stays valid).
    const auto view = reader.view(offset, kHeaderLength);
    if (view.size() < static_cast<std::size_t>(kHeaderLength)) return std::nullopt;
    const ByteSpan header = view.first(static_cast<std::size_t>(kHeaderLength));
    for (std::size_t i = 0; i < sizeof kSignature; ++i)
        if (header[i] != kSignature[i]) return std::nullopt;
    if (readLE16(header, kByteOrderAt) != kByteOrderMark) return std::nullopt;
    const std::uint16_t shift = readLE16(header, kSectorShiftAt);
    if (shift != kShift512 && shift != kShift4096) return std::nullopt;
    const std::uint32_t fatSectors = readLE32(header, kFATSectorCountAt);
    if (fatSectors < 1 || fatSectors > kMaxFATSectors) return std::nullopt;
    const std::int64_t sectorSize = std::int64_t{1} << shift;
    const std::size_t entriesPerSector = static_cast<std::size_t>(sectorSize / 4);

    const auto mayRead = [&]() {
        if (!memo) return true;
        const std::int64_t charge = std::max(sectorSize, kReadCharge);
        if (memo->oleBytesRead + charge > kReadBudgetBase + offset / kReadBudgetDivisor) return false;
        memo->oleBytesRead += charge;
        return true;
    };

    // Where the FAT lies: the header's list, continued by the chain of DIFAT sectors.
    std::vector<std::uint32_t> fatList;
    fatList.reserve(std::min<std::size_t>(fatSectors, 4096));
    takeSectorNumbers(header, kHeaderDIFATAt, kHeaderDIFATEntries, fatSectors, fatList);
    std::uint32_t difat = readLE32(header, kFirstDIFATSectorAt);
    for (std::int64_t walked = 0;
         fatList.size() < fatSectors && difat <= kLastRegularSector && walked < kMaxDIFATSectors; ++walked) {
        const auto at = sectorStart(reader, offset, difat, sectorSize);
        if (!at || !mayRead()) return std::nullopt;
        const auto sector = reader.read(*at, sectorSize);
        if (sector.size() != static_cast<std::size_t>(sectorSize)) return std::nullopt;
        // All words but the last are FAT sector numbers; the last one links to the next DIFAT sector.
        takeSectorNumbers(sector, 0, entriesPerSector - 1, fatSectors, fatList);
        difat = readLE32(sector, sectorSize - 4);
    }
    if (fatList.size() != fatSectors) return std::nullopt;

    // The file ends with the highest sector the FAT does not mark free.
    std::optional<std::int64_t> size;
    for (std::size_t v = fatList.size(); v-- > 0 && !size;) {
        const auto at = sectorStart(reader, offset, fatList[v], sectorSize);
        if (!at || !mayRead()) return std::nullopt;
        const auto fat = reader.read(*at, sectorSize);
        if (fat.size() != static_cast<std::size_t>(sectorSize)) return std::nullopt;
        for (std::size_t k = entriesPerSector; k-- > 0;) {
            if (readLE32(fat, 4 * k) == kFreeSector) continue;
            const std::int64_t last = static_cast<std::int64_t>(v * entriesPerSector + k);
            size = (last + 2) * sectorSize;  // the header sector and sectors 0..last
            break;
        }
    }
    if (!size || *size < kMinimumSectors * sectorSize || !rangeInside(offset, *size, reader.size()))
        return std::nullopt;

    // The kind, from the names in the directory, which may take several sectors anywhere in the file.
    const std::uint32_t directory = readLE32(header, kFirstDirectorySectorAt);
    CarvedFile file;
    file.offset = offset;
    file.size = *size;
    describeOLE(file, readDirectory(reader, offset, *size, sectorSize, fatList, directory));
    return file;
}

}  // namespace tessora::Carvers
