#include "filesystems/fat_directory.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <iterator>
#include <unordered_map>

#include "filesystems/code_page_850.h"
#include "filesystems/fat_layout.h"

namespace tessora {

namespace {

using namespace fat_layout;

// Bytes a stored 8.3 name may hold: upper-case letters, digits, every byte of the OEM upper half and
// the punctuation DOS allows. Lower-case letters, the space and the dot are not among them.
constexpr std::array<bool, 256> kShortNameChars = [] {
    std::array<bool, 256> table{};
    for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
    for (int c = '0'; c <= '9'; ++c) table[c] = true;
    for (int c = 0x80; c <= 0xFF; ++c) table[c] = true;
    for (unsigned char c : std::string_view("!#$%&'()-@^_`{}~")) table[c] = true;
    return table;
}();

// `count` bytes from `from`: allowed characters, then only spaces.
bool paddedName(const std::uint8_t* from, std::size_t count) {
    std::size_t i = 0;
    while (i < count && kShortNameChars[from[i]]) ++i;
    while (i < count && from[i] == ' ') ++i;
    return i == count;
}

std::uint32_t shortCluster(ByteSpan entry) {
    return std::uint32_t(readLE16(entry, kClusterLow)) | (std::uint32_t(readLE16(entry, kClusterHigh)) << 16);
}

bool isLongNameEntry(ByteSpan entry) { return entry[kAttributes] == kAttrLongName; }

// Sequence byte of a long-name entry: a deleted one, or an ordinal 1-20 with or without the
// last-part bit.
bool validSequence(std::uint8_t sequence) {
    if (sequence == kDeleted) return true;
    const int ordinal = sequence & kLfnOrdinalMask;
    return (sequence & 0x80) == 0 && ordinal >= 1 && ordinal <= kLfnMaxOrdinal;
}

bool validLongNameEntry(ByteSpan e) {
    return e[kLfnType] == 0 && e[kLfnCluster] == 0 && e[kLfnCluster + 1] == 0 && validSequence(e[kLfnSequence]);
}

// A short entry whose attribute, time, date and name are all plausible. The cheap tests come first:
// random bytes fail one of them at once.
bool validShortEntry(ByteSpan e) {
    const std::uint8_t attributes = e[kAttributes];
    if (attributes > kAttrHighestValid) return false;
    const std::uint16_t time = readLE16(e, kTime);
    if (e[kTime + 1] >= 0xC0) return false;       // hour 24 or more
    if ((time & 0x0780) == 0x0780) return false;  // minute 60 or more
    if ((time & 0x001E) == 0x001E) return false;  // seconds 60 or more
    const std::uint16_t date = readLE16(e, kDate);
    if (date != 0) {
        const int month = (date >> 5) & 15;
        if ((date & 31) == 0 || month < 1 || month > 12) return false;
    }
    if ((attributes & kAttrDirectory) != 0 && readLE32(e, kFileSize) != 0) return false;
    return shortNameClass(e) != ShortNameClass::invalid;
}

// Number of entries of a directory sector (up to its end-of-directory entry), or -1 when the sector
// is not a directory sector. Allocates nothing.
int directoryEntryCount(ByteSpan b) {
    int shortEntries = 0;
    for (std::size_t i = 0; i < kEntriesPerSector; ++i) {
        const ByteSpan e = b.subspan(i * kEntryBytes, kEntryBytes);
        if (e[0] == kEndOfDirectory) {
            // Without a short entry before it the sector is rejected whatever follows.
            if (shortEntries == 0) return -1;
            for (std::size_t at = i * kEntryBytes; at < kSectorBytes; ++at)
                if (b[at] != 0) return -1;
            return static_cast<int>(i);
        }
        if (isLongNameEntry(e)) {
            if (!validLongNameEntry(e)) return -1;
            continue;
        }
        if (!validShortEntry(e)) return -1;
        ++shortEntries;
    }
    return shortEntries >= 1 ? static_cast<int>(kEntriesPerSector) : -1;
}

void appendUTF8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// White space among the characters a short name can hold: the space and the no-break space (byte
// 0xFF of code page 850).
bool isNameSpace(char32_t c) { return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0; }

// Lower case of A-Z and of the accented capitals U+00C0-U+00DE (except U+00D7), which cover every
// capital letter of code page 850.
std::uint32_t lowerLatin1(std::uint32_t c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 0x20;
    return c;
}

// Short-name bytes decoded from code page 850, white space trimmed at both ends, optionally
// lower-cased. The code page has no control characters above 0x7F, and the name test lets none
// below it through.
std::string shortNameText(const std::uint8_t* bytes, std::size_t count, bool lower) {
    std::size_t first = 0, last = count;
    while (first < last && isNameSpace(fromCodePage850(bytes[first]))) ++first;
    while (last > first && isNameSpace(fromCodePage850(bytes[last - 1]))) --last;
    std::string out;
    for (std::size_t i = first; i < last; ++i) {
        const std::uint32_t c = fromCodePage850(bytes[i]);
        appendUTF8(out, lower ? lowerLatin1(c) : c);
    }
    return out;
}

// C0 and C1 control characters and DEL.
bool isControl(std::uint32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Decodes one code point of valid UTF-8 at `at` (text made by appendUTF8) and advances `at`.
std::uint32_t nextCodePoint(const std::string& s, std::size_t& at) {
    const auto lead = static_cast<std::uint8_t>(s[at++]);
    if (lead < 0x80) return lead;
    const int extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
    std::uint32_t cp = lead & (0x3F >> extra);
    for (int k = 0; k < extra && at < s.size(); ++k) cp = (cp << 6) | (static_cast<std::uint8_t>(s[at++]) & 0x3F);
    return cp;
}

std::size_t codePointCount(const std::string& s) {
    return static_cast<std::size_t>(
        std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<std::uint8_t>(c) & 0xC0) != 0x80; }));
}

// The extension of a file name: the text after its last dot; empty when there is no dot or when
// the only dot starts the name (a hidden file such as ".profile").
std::string nameExtension(const std::string& name) {
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

// The first `count` characters of `s`, lower-cased.
std::string lowerPrefix(const std::string& s, std::size_t count) {
    std::string out;
    std::size_t at = 0;
    for (std::size_t taken = 0; taken < count && at < s.size(); ++taken)
        appendUTF8(out, lowerLatin1(nextCodePoint(s, at)));
    return out;
}

// The long name gathered in `parts` for the short entry `entry`, when it belongs to it.
std::optional<std::string> assembleLongName(const std::vector<LongNamePart>& parts, ByteSpan entry, bool deleted,
                                            const std::string& shortExtension) {
    if (parts.empty()) return std::nullopt;
    const std::uint8_t checksum = parts.front().checksum;
    for (const auto& part : parts)
        if (part.checksum != checksum) return std::nullopt;
    if (!deleted) {
        // Deleting overwrites the short name's first byte and the parts' sequence bytes, so these
        // tests only hold for live entries.
        if (lfnChecksum(entry.subspan(kName, kNameBytes)) != checksum) return std::nullopt;
        if ((parts.front().ordinal & kLfnLastPart) == 0) return std::nullopt;
        const std::size_t k = parts.size();
        for (std::size_t i = 0; i < k; ++i)
            if ((parts[i].ordinal & kLfnOrdinalMask) != k - i) return std::nullopt;
    }
    std::string name;
    for (auto part = parts.rbegin(); part != parts.rend(); ++part) name += part->text;
    if (name.empty() || codePointCount(name) >= 256) return std::nullopt;
    for (std::size_t at = 0; at < name.size();) {
        const std::uint32_t c = nextCodePoint(name, at);
        if (isControl(c) || c == '/' || c == '\\') return std::nullopt;
    }
    if (lowerPrefix(nameExtension(name), 3) != lowerPrefix(shortExtension, 3)) return std::nullopt;
    return name;
}

LongNamePart longNamePart(ByteSpan e) {
    std::array<std::uint16_t, kLfnUnitsPerEntry> units{};
    std::size_t count = 0;
    for (std::size_t offset : kLfnUnitOffsets) {
        const std::uint16_t unit = readLE16(e, offset);
        if (unit == 0x0000 || unit == 0xFFFF) break;
        units[count++] = unit;
    }
    return LongNamePart{e[kLfnSequence], e[kLfnChecksum], utf16ToUTF8(std::span(units.data(), count))};
}

// Whether the short entry `e` (class 1) names a file or directory worth a record: not a volume
// label, a first cluster of at least 2, and some bytes when it is a file.
bool namesSomething(ByteSpan e) {
    const std::uint8_t attributes = e[kAttributes];
    const bool directory = (attributes & kAttrDirectory) != 0;
    return (attributes & kAttrVolumeLabel) == 0 && shortCluster(e) >= 2 && (directory || readLE32(e, kFileSize) != 0);
}

struct ShortName {
    std::string name;  ///< base, then a dot and the extension when there is one
    std::string extension;
};

// The 8.3 name of the short entry `e`, as it is shown: a deleted entry's lost first letter becomes
// "_", and the case flags lower-case the base or the extension.
ShortName shortNameOf(ByteSpan e, std::uint8_t firstOfDeleted = '_') {
    std::array<std::uint8_t, kBaseBytes> base{};
    std::copy_n(e.begin() + kName, kBaseBytes, base.begin());
    if (base[0] == kDeleted)
        base[0] = firstOfDeleted;
    else if (base[0] == kEscapedE5)
        base[0] = kDeleted;
    const std::uint8_t caseFlags = e[kCaseFlags];
    const std::string baseText = shortNameText(base.data(), base.size(), (caseFlags & kLowerCaseBase) != 0);
    std::string extText = shortNameText(e.data() + kExtension, 3, (caseFlags & kLowerCaseExtension) != 0);
    std::string name = extText.empty() ? baseText : baseText + "." + extText;
    return ShortName{std::move(name), std::move(extText)};
}

// The first byte a deleted short entry `e` had, from the checksum its long-name entries `parts` keep
// of the whole 8.3 name: the checksum tells that byte apart from every other, so the parts must also
// be this entry's, their name starting with that letter.
std::optional<std::uint8_t> firstByteFromLongName(const std::vector<LongNamePart>& parts, ByteSpan e) {
    if (parts.empty() || parts.back().text.empty()) return std::nullopt;
    const std::uint8_t checksum = parts.back().checksum;
    std::array<std::uint8_t, kNameBytes> name{};
    std::copy_n(e.begin() + kName, kNameBytes, name.begin());
    for (int c = 0x21; c < 0x80; ++c) {
        name[0] = static_cast<std::uint8_t>(c);
        if (lfnChecksum(name) != checksum) continue;
        const char first = parts.back().text[0];
        const bool agrees = first == c || (first >= 'a' && first <= 'z' && first - 'a' + 'A' == c);
        if (!kShortNameChars[static_cast<std::size_t>(c)] || !agrees) return std::nullopt;
        return static_cast<std::uint8_t>(c);
    }
    return std::nullopt;
}

// The short entry `e` (class 1) as a file or directory record, when it names one.
void recordShortEntry(FATDirectoryTables& tables, ByteSpan e, std::int64_t sectorNumber) {
    if (!namesSomething(e)) return;
    const std::uint32_t cluster = shortCluster(e);
    const bool directory = (e[kAttributes] & kAttrDirectory) != 0;
    if (!directory && tables.clusterLimit != 0 && cluster >= tables.clusterLimit) return;
    ShortName shortName = shortNameOf(e);
    std::string name = std::move(shortName.name);

    const bool deleted = e[0] == kDeleted;
    bool firstLetterLost = false;
    if (auto longName = assembleLongName(tables.lfnParts, e, deleted, shortName.extension)) {
        name = std::move(*longName);
    } else if (deleted) {
        if (const auto first = firstByteFromLongName(tables.lfnParts, e))
            name = shortNameOf(e, *first).name;
        else
            firstLetterLost = true;
    }

    if (directory) {
        tables.fatDirNodes.push_back(DirNode{sectorNumber, std::move(name), cluster, deleted, 0, false});
    } else {
        DirEntry entry;
        entry.sector = sectorNumber;
        entry.name = std::move(name);
        entry.cluster = cluster;
        entry.size = readLE32(e, kFileSize);
        entry.modified = dosDate(readLE16(e, kDate), readLE16(e, kTime));
        entry.deleted = deleted;
        entry.firstLetterLost = firstLetterLost;
        tables.dirEntries.push_back(std::move(entry));
    }
}

// A deleted FAT32 entry often has the upper half of its cluster cleared; the live entries of the
// same sector suggest what it was.
void addNearHigh(std::vector<DirEntry>& entries, std::size_t from) {
    std::vector<std::uint32_t> highs;
    for (std::size_t i = from; i < entries.size(); ++i)
        if (!entries[i].deleted) highs.push_back(entries[i].cluster >> 16);
    if (highs.empty()) return;
    std::sort(highs.begin(), highs.end());
    highs.erase(std::unique(highs.begin(), highs.end()), highs.end());
    for (std::size_t i = from; i < entries.size(); ++i)
        if (entries[i].deleted && entries[i].cluster < 0x10000) entries[i].nearHigh = highs;
}

}  // namespace

ShortNameClass shortNameClass(ByteSpan entry) {
    if (entry.size() < kNameBytes) return ShortNameClass::invalid;
    const std::uint8_t* n = entry.data() + kName;
    const auto spacesFrom = [n](std::size_t from) {
        return std::all_of(n + from, n + kNameBytes, [](std::uint8_t c) { return c == ' '; });
    };
    if (n[0] == '.' && spacesFrom(1)) return ShortNameClass::dot;
    if (n[0] == '.' && n[1] == '.' && spacesFrom(2)) return ShortNameClass::dotDot;
    const bool firstOK = kShortNameChars[n[0]] || n[0] == kEscapedE5;  // 0xE5 is in the allowed set
    if (!firstOK || !paddedName(n + 1, kBaseBytes - 1) || !paddedName(n + kExtension, 3))
        return ShortNameClass::invalid;
    return ShortNameClass::valid;
}

std::uint8_t lfnChecksum(ByteSpan nameBytes) {
    std::uint8_t sum = 0;
    for (std::uint8_t c : nameBytes) sum = static_cast<std::uint8_t>(((sum >> 1) | (sum << 7)) + c);
    return sum;
}

std::optional<Date> dosDate(std::uint16_t date, std::uint16_t time) {
    if (date == 0) return std::nullopt;
    const int month = (date >> 5) & 15;
    const int day = date & 31;
    if (month < 1 || month > 12 || day == 0) return std::nullopt;
    using namespace std::chrono;
    // Days beyond the month's end (February 30) roll over into the next month.
    const sys_days days{year_month_day{year{(date >> 9) + 1980}, std::chrono::month{static_cast<unsigned>(month)},
                                       std::chrono::day{static_cast<unsigned>(day)}}};
    const std::int64_t wall = days.time_since_epoch().count() * 86'400 + (time >> 11) * 3600 + ((time >> 5) & 63) * 60 +
                              (time & 31) * 2;
    const auto seconds = localWallClockToUTC(wall);
    if (!seconds) return std::nullopt;
    return system_clock::from_time_t(*seconds);
}

std::optional<std::time_t> localWallClockToUTC(std::int64_t wall) {
    // mktime would do, but it reads the time zone again on every call (with TZ unset, a stat of
    // /etc/localtime): millions of directory entries would cost millions of system calls. localtime_r
    // uses the zone as it was last read. It gives the offset in force at an instant; the instant
    // whose offset puts it at `wall` is found the way mktime finds it, starting from the offset found
    // last, so that a wall-clock hour shown twice (the clocks going back) resolves as it does there.
    thread_local long lastOffset = 0;
    struct Local {
        long offset;
        bool summer;
    };
    const auto local = [](std::time_t at) -> std::optional<Local> {
        std::tm tm{};
        if (localtime_r(&at, &tm) == nullptr) return std::nullopt;
        return Local{tm.tm_gmtoff, tm.tm_isdst > 0};
    };
    std::time_t at = static_cast<std::time_t>(wall - lastOffset);
    std::time_t before = at;
    constexpr int kSteps = 4;  // two offsets meet at a change of clock: two steps find the instant
    for (int step = 0; step < kSteps; ++step) {
        const auto found = local(at);
        if (!found) return std::nullopt;
        if (wall - found->offset == at) {
            lastOffset = found->offset;
            return at;
        }
        before = at;
        at = static_cast<std::time_t>(wall - found->offset);
    }
    // A wall-clock time the clocks skipped (they went forward): like mktime, the instant read with
    // the offset of the other side, preferring the one in summer time.
    const auto a = local(before);
    const auto b = local(at);
    if (!a || !b) return std::nullopt;
    return b->summer || !a->summer ? at : before;
}

std::string utf16ToUTF8(std::span<const std::uint16_t> units) {
    std::string out;
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        const std::uint32_t u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            appendUTF8(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            appendUTF8(out, 0xFFFD);
        } else {
            appendUTF8(out, u);
        }
    }
    return out;
}

std::optional<FinishedLongName> finishLongName(const std::vector<LongNamePart>& open, ByteSpan sector) {
    if (open.empty() || sector.size() < kSectorBytes) return std::nullopt;
    const int count = directoryEntryCount(sector);
    if (count < 0) return std::nullopt;
    std::vector<LongNamePart> parts = open;
    for (int i = 0; i < count; ++i) {
        const ByteSpan e = sector.subspan(static_cast<std::size_t>(i) * kEntryBytes, kEntryBytes);
        if (isLongNameEntry(e)) {
            const std::uint8_t sequence = e[kLfnSequence];
            // Another name begins here: the open one never got its short entry.
            if ((sequence & kLfnLastPart) != 0 && sequence != kDeleted) return std::nullopt;
            parts.push_back(longNamePart(e));
            continue;
        }
        if (shortNameClass(e) != ShortNameClass::valid || !namesSomething(e)) return std::nullopt;
        const bool deleted = e[0] == kDeleted;
        auto name = assembleLongName(parts, e, deleted, shortNameOf(e).extension);
        if (!name) return std::nullopt;
        return FinishedLongName{std::move(*name), shortCluster(e), readLE32(e, kFileSize),
                                (e[kAttributes] & kAttrDirectory) != 0, deleted};
    }
    return std::nullopt;
}

namespace {

// Whether all 16 entries of `sector` are valid long-name entries.
bool longNamesOnly(ByteSpan sector) {
    for (std::size_t i = 0; i < kEntriesPerSector; ++i) {
        const ByteSpan e = sector.subspan(i * kEntryBytes, kEntryBytes);
        if (!isLongNameEntry(e) || !validLongNameEntry(e)) return false;
    }
    return true;
}

bool startsName(ByteSpan entry) {
    const std::uint8_t sequence = entry[kLfnSequence];
    return (sequence & kLfnLastPart) != 0 && sequence != kDeleted;
}

// Thins `table` with `thin` once it reaches `thinAt` records, which starts at the count that takes
// a kEntryMemoryShare-th of the media's bytes. What is left after thinning names clusters of its own:
// thinned again once it has grown by half, in a table that holds that many and no more.
template <typename Record>
void keepThin(std::vector<Record>& table, std::size_t& thinAt, std::int64_t mediaBytes,
              void (*thin)(std::vector<Record>&)) {
    if (table.size() < thinAt) return;
    const auto budget = static_cast<std::size_t>(mediaBytes / kEntryMemoryShare / std::int64_t{sizeof(Record)});
    if (thinAt == 0) {
        thinAt = std::max(budget, kMinEntriesThinned);
        return;
    }
    thin(table);
    const std::size_t kept = table.size();
    thinAt = std::max({budget, kMinEntriesThinned, kept + kept / 2});
    std::vector<Record> fresh;
    fresh.reserve(thinAt + kEntriesPerSector);
    std::move(table.begin(), table.end(), std::back_inserter(fresh));
    table = std::move(fresh);
}

}  // namespace

bool continueLongName(std::vector<LongNamePart>& parts, ByteSpan sector) {
    if (parts.empty() || sector.size() < kSectorBytes || !longNamesOnly(sector)) return false;
    for (std::size_t i = 0; i < kEntriesPerSector; ++i)
        if (startsName(sector.subspan(i * kEntryBytes, kEntryBytes))) return false;
    for (std::size_t i = 0; i < kEntriesPerSector; ++i)
        parts.push_back(longNamePart(sector.subspan(i * kEntryBytes, kEntryBytes)));
    return true;
}

std::uint32_t clusterLimitFor(std::int64_t mediaSize) {
    const auto sectorBytes = static_cast<std::int64_t>(kSectorBytes);
    const std::int64_t sectors = (std::max<std::int64_t>(mediaSize, 0) + sectorBytes - 1) / sectorBytes;
    return static_cast<std::uint32_t>(std::min<std::int64_t>(sectors + 2, 0xFFFFFFFF));
}

void sniffFATSector(FATDirectoryTables& tables, ByteSpan sector, std::int64_t sectorNumber) {
    if (sector.size() < kSectorBytes) return;
    int count = directoryEntryCount(sector);
    if (count < 0) {
        // A sector of long-name entries only is the middle of a very long name: kept when it goes on
        // with the name of the sector before or begins one.
        const bool continues = sectorNumber == tables.lfnNextSector && !tables.lfnParts.empty();
        if (!(continues || startsName(sector.first(kEntryBytes))) || !longNamesOnly(sector)) return;
        count = static_cast<int>(kEntriesPerSector);
    }

    // A long name continues only into the sector directly after the one where it began.
    if (sectorNumber != tables.lfnNextSector) tables.lfnParts.clear();
    const std::size_t firstNew = tables.dirEntries.size();

    for (int i = 0; i < count; ++i) {
        const ByteSpan e = sector.subspan(static_cast<std::size_t>(i) * kEntryBytes, kEntryBytes);
        if (isLongNameEntry(e)) {
            const std::uint8_t sequence = e[kLfnSequence];
            // The part stored first carries the last-part bit: a new name begins.
            if ((sequence & kLfnLastPart) != 0 && sequence != kDeleted) tables.lfnParts.clear();
            tables.lfnParts.push_back(longNamePart(e));
            continue;
        }
        const ShortNameClass kind = shortNameClass(e);
        if (kind == ShortNameClass::dot) {
            // The "." entry opens every subdirectory's first sector and names its own cluster.
            const std::uint32_t cluster = shortCluster(e);
            if (i == 0 && (e[kAttributes] & kAttrDirectory) != 0 && cluster >= 2)
                tables.selfRefs.push_back(SelfRef{sectorNumber, cluster});
        } else if (kind == ShortNameClass::valid) {
            recordShortEntry(tables, e, sectorNumber);
        }
        tables.lfnParts.clear();
    }
    // A full sector that ends inside a long name: the name goes on in the next sector of its
    // directory, which at a cluster's end may lie anywhere on the media.
    if (count == static_cast<int>(kEntriesPerSector) && !tables.lfnParts.empty())
        tables.openLongNames.push_back(OpenLongName{sectorNumber, tables.lfnParts});
    tables.lfnNextSector = sectorNumber + 1;
    addNearHigh(tables.dirEntries, firstNew);
    if (tables.clusterLimit > 2) {
        const std::int64_t mediaBytes = (std::int64_t{tables.clusterLimit} - 2) * kSectorSize;
        keepThin(tables.dirEntries, tables.thinAt, mediaBytes, thinEntries);
        keepThin(tables.fatDirNodes, tables.thinNodesAt, mediaBytes, thinNodes);
    }
}

void thinNodes(std::vector<DirNode>& nodes) {
    std::unordered_map<std::uint32_t, std::size_t> first;  // cluster -> index of its first live, else deleted node
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const auto [at, added] = first.try_emplace(nodes[i].cluster, i);
        if (!added && nodes[at->second].deleted && !nodes[i].deleted) at->second = i;
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (first[nodes[i].cluster] != i) continue;
        if (kept != i) nodes[kept] = std::move(nodes[i]);
        ++kept;
    }
    nodes.erase(nodes.begin() + static_cast<std::ptrdiff_t>(kept), nodes.end());
}

void thinEntries(std::vector<DirEntry>& entries) {
    constexpr std::uint32_t kLowHalfLimit = 0x10000;
    const auto halfLost = [](const DirEntry& e) { return e.deleted && !e.exfat && e.cluster < kLowHalfLimit; };
    // Preferred first within each cluster.
    const auto before = [&](std::size_t a, std::size_t b) {
        const DirEntry& x = entries[a];
        const DirEntry& y = entries[b];
        if (x.cluster != y.cluster) return x.cluster < y.cluster;
        if (halfLost(x) != halfLost(y)) return halfLost(y);
        if (halfLost(x) && x.nearHigh != y.nearHigh) return x.nearHigh < y.nearHigh;
        if (x.deleted != y.deleted) return !x.deleted;
        if (x.modified != y.modified) return x.modified > y.modified;
        return a < b;
    };
    const auto sameCluster = [&](std::size_t a, std::size_t b) {
        const DirEntry& x = entries[a];
        const DirEntry& y = entries[b];
        return x.cluster == y.cluster && halfLost(x) == halfLost(y) && (!halfLost(x) || x.nearHigh == y.nearHigh);
    };
    std::vector<std::uint32_t> order(entries.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
    std::sort(order.begin(), order.end(), before);
    std::vector<bool> dropped(entries.size(), false);
    for (std::size_t i = 1; i < order.size(); ++i)
        if (sameCluster(order[i - 1], order[i])) dropped[order[i]] = true;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (dropped[i]) continue;
        if (kept != i) entries[kept] = std::move(entries[i]);
        ++kept;
    }
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(kept), entries.end());
}

}  // namespace tessora
