// Feeds arbitrary bytes to the FAT directory sniffer as consecutive 512-byte sectors (the last one
// zero-padded; the first input byte may open a gap in the numbering after the first sector, which
// drops a long name waiting there) and checks what it records: clusters of at least 2, non-empty
// files, names in valid UTF-8 without control characters (C0, DEL, C1) or path separators,
// near-high candidates only on deleted entries of low clusters, long-name parts of at most 13
// characters, and at most 15 of them left open at a sector's end. The same bytes also go through
// the UTF-16 decoder as code units, whose output must be valid UTF-8.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "filesystems/fat_directory.h"
#include "fuzz_check.h"

namespace {

// Valid UTF-8 of Unicode scalar values; returns the number of code points, or -1.
long utf8Length(const std::string& s) {
    long count = 0;
    for (std::size_t i = 0; i < s.size(); ++count) {
        const auto lead = static_cast<std::uint8_t>(s[i]);
        int extra = 0;
        std::uint32_t cp = 0;
        if (lead < 0x80)
            cp = lead;
        else if ((lead & 0xE0) == 0xC0)
            extra = 1, cp = lead & 0x1F;
        else if ((lead & 0xF0) == 0xE0)
            extra = 2, cp = lead & 0x0F;
        else if ((lead & 0xF8) == 0xF0)
            extra = 3, cp = lead & 0x07;
        else
            return -1;
        if (i + 1 + static_cast<std::size_t>(extra) > s.size()) return -1;
        for (int k = 1; k <= extra; ++k) {
            const auto c = static_cast<std::uint8_t>(s[i + static_cast<std::size_t>(k)]);
            if ((c & 0xC0) != 0x80) return -1;
            cp = (cp << 6) | (c & 0x3F);
        }
        const std::uint32_t minimum[] = {0, 0x80, 0x800, 0x10000};
        if (cp < minimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
        i += 1 + static_cast<std::size_t>(extra);
    }
    return count;
}

// No control character (C0, DEL or C1: U+0080-U+009F, which UTF-8 writes as C2 80-C2 9F) and no
// path separator.
bool cleanName(const std::string& name) {
    if (utf8Length(name) < 0) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<std::uint8_t>(name[i]);
        if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
        if (c == 0xC2 && i + 1 < name.size() && static_cast<std::uint8_t>(name[i + 1]) < 0xA0) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::int64_t gap = data[0] & 3;
    std::vector<std::uint8_t> media(data + 1, data + size);
    media.resize((media.size() + 511) / 512 * 512, 0);

    tessora::FATDirectoryTables tables;
    std::int64_t number = 100;
    std::int64_t lastAccepted = -1;
    for (std::size_t at = 0; at < media.size(); at += 512) {
        const std::size_t entriesBefore = tables.dirEntries.size() + tables.fatDirNodes.size() + tables.selfRefs.size();
        const std::int64_t nextBefore = tables.lfnNextSector;
        const std::size_t partsBefore = tables.lfnParts.size();
        tessora::sniffFATSector(tables, std::span<const std::uint8_t>(media.data() + at, 512), number);
        if (tables.lfnNextSector != nextBefore) {
            FUZZ_CHECK(tables.lfnNextSector == number + 1);
            lastAccepted = number;
        } else {
            // A rejected sector changes nothing (an accepted one always moves the continuation on).
            FUZZ_CHECK(tables.dirEntries.size() + tables.fatDirNodes.size() + tables.selfRefs.size() == entriesBefore);
            FUZZ_CHECK(tables.lfnParts.size() == partsBefore);
        }
        number += at == 0 ? 1 + gap : 1;
    }
    FUZZ_CHECK(tables.lfnNextSector == (lastAccepted < 0 ? -1 : lastAccepted + 1));

    for (const auto& e : tables.dirEntries) {
        FUZZ_CHECK(e.cluster >= 2);
        FUZZ_CHECK(e.size > 0 && e.size <= 0xFFFFFFFF);
        FUZZ_CHECK(e.sector >= 100 && e.sector < number);
        FUZZ_CHECK(!e.exfat && !e.contiguous);
        FUZZ_CHECK(cleanName(e.name));
        if (!e.nearHigh.empty()) {
            FUZZ_CHECK(e.deleted && e.cluster < 0x10000);
            FUZZ_CHECK(std::adjacent_find(e.nearHigh.begin(), e.nearHigh.end(),
                                          [](std::uint32_t a, std::uint32_t b) { return a >= b; }) == e.nearHigh.end());
        }
    }
    for (const auto& d : tables.fatDirNodes) {
        FUZZ_CHECK(d.cluster >= 2 && d.size == 0 && !d.contiguous);
        FUZZ_CHECK(cleanName(d.name));
    }
    for (const auto& r : tables.selfRefs) FUZZ_CHECK(r.cluster >= 2);
    // Only the long-name entries after a sector's last short entry stay open: at most 15 of them.
    for (const auto& open : tables.openLongNames) {
        FUZZ_CHECK(!open.parts.empty() && open.parts.size() <= 15);
        FUZZ_CHECK(open.sector >= 100 && open.sector < number);
    }
    for (const auto& p : tables.lfnParts) {
        const long length = utf8Length(p.text);
        FUZZ_CHECK(length >= 0 && length <= 13);
    }

    // The raw bytes as UTF-16 code units.
    std::vector<std::uint16_t> units(size / 2);
    for (std::size_t i = 0; i < units.size(); ++i)
        units[i] = static_cast<std::uint16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    const long decoded = utf8Length(tessora::utf16ToUTF8(units));
    FUZZ_CHECK(decoded >= 0 && static_cast<std::size_t>(decoded) <= units.size());
    return 0;
}
