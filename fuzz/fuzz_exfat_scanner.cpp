// Feeds arbitrary bytes to the exFAT directory scanner as 512-byte sectors (the last one zero-padded)
// and checks what it records: files and directories from fed sectors that were no boot sectors, with
// clusters of at least 2, lengths below 2^44 (0 only for directories) and names of 1 to 255 characters
// in valid UTF-8 without control characters or '/'; allocation bitmaps that can exist, each once;
// a pending set shorter than the set it waits for; one hint per boot sector the recogniser accepts;
// cut sets as well formed as the pending set, and sets finished from them (with every sector of the
// input) that pass the same checks as the files and directories read in one go.
// The first input byte numbers the sectors: bit k set leaves a gap before sector k + 1 (a claimed
// sector, which breaks a pending set), and bit 7 writes the right checksum into every set that starts
// in the input, so that most runs get past the checksum. The last five bytes also go through
// exfatTimestamp: a valid UTC offset moves the date by exactly that offset.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "filesystems/boot_sector.h"
#include "filesystems/exfat_scanner.h"
#include "fuzz_check.h"

namespace {

constexpr std::size_t kSector = 512;
constexpr std::size_t kEntry = 32;

// The number of code points of valid UTF-8 without C0 controls or '/'; -1 otherwise.
long cleanNameLength(const std::string& s) {
    long count = 0;
    for (std::size_t i = 0; i < s.size(); ++count) {
        const auto lead = static_cast<std::uint8_t>(s[i]);
        const int extra = lead < 0x80             ? 0
                          : (lead & 0xE0) == 0xC0 ? 1
                          : (lead & 0xF0) == 0xE0 ? 2
                          : (lead & 0xF8) == 0xF0 ? 3
                                                  : -1;
        if (extra < 0 || i + 1 + static_cast<std::size_t>(extra) > s.size()) return -1;
        std::uint32_t cp = extra == 0 ? lead : lead & (0x3F >> extra);
        for (int k = 1; k <= extra; ++k) {
            const auto c = static_cast<std::uint8_t>(s[i + static_cast<std::size_t>(k)]);
            if ((c & 0xC0) != 0x80) return -1;
            cp = (cp << 6) | (c & 0x3F);
        }
        const std::uint32_t minimum[] = {0, 0x80, 0x800, 0x10000};
        if (cp < minimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
        if (cp < 0x20 || cp == '/') return -1;
        i += 1 + static_cast<std::size_t>(extra);
    }
    return count;
}

// Writes the exFAT set checksum into every file entry (85 or 05) whose whole set lies in `media`.
void fixChecksums(std::vector<std::uint8_t>& media) {
    for (std::size_t at = 0; at + kEntry <= media.size(); at += kEntry) {
        if ((media[at] | 0x80) != 0x85) continue;
        const std::size_t length = (std::size_t{media[at + 1]} + 1) * kEntry;
        if (at + length > media.size()) continue;
        std::uint16_t sum = 0;
        for (std::size_t i = 0; i < length; ++i) {
            if (i == 2 || i == 3) continue;
            const std::uint8_t v = i % kEntry == 0 ? media[at + i] | 0x80 : media[at + i];
            sum = static_cast<std::uint16_t>(((sum >> 1) | (std::uint32_t{sum} << 15)) + v);
        }
        media[at + 2] = static_cast<std::uint8_t>(sum);
        media[at + 3] = static_cast<std::uint8_t>(sum >> 8);
    }
}

void checkTimestamp(const std::uint8_t* bytes) {
    const std::uint32_t stamp = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (std::uint32_t{bytes[3]} << 24);
    const std::uint8_t offset = bytes[4];
    const auto inUTC = tessora::exfatTimestamp(stamp, 0x80);
    const auto withOffset = tessora::exfatTimestamp(stamp, offset | 0x80);
    const auto local = tessora::exfatTimestamp(stamp, offset & 0x7F);
    FUZZ_CHECK(inUTC.has_value() == withOffset.has_value() && inUTC.has_value() == local.has_value());
    FUZZ_CHECK(stamp != 0 || !inUTC);
    if (!inUTC) return;
    const int quarters = (offset & 0x40) != 0 ? (offset & 0x7F) - 0x80 : offset & 0x7F;
    FUZZ_CHECK(*withOffset == *inUTC - std::chrono::seconds(quarters * 900));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t mode = data[0];
    if (size >= 6) checkTimestamp(data + size - 5);
    std::vector<std::uint8_t> media(data + 1, data + size);
    media.resize((media.size() + kSector - 1) / kSector * kSector, 0);
    if ((mode & 0x80) != 0) fixChecksums(media);

    tessora::ExFATScanner scanner;
    std::set<std::int64_t> entrySectors;
    std::size_t hints = 0;
    std::int64_t number = 1000;
    std::int64_t expectedNext = -1;
    for (std::size_t at = 0, k = 0; at < media.size(); at += kSector, ++k) {
        const std::span<const std::uint8_t> sector(media.data() + at, kSector);
        const std::size_t recordsBefore = scanner.files.size() + scanner.directories.size() + scanner.bitmaps.size();
        scanner.feedSector(sector, number);
        if (tessora::hasBootSignature(sector)) {
            // Never read as entries, and the continuation stays where it was.
            if (tessora::readBootSector(sector, number)) ++hints;
            FUZZ_CHECK(scanner.files.size() + scanner.directories.size() + scanner.bitmaps.size() == recordsBefore);
        } else {
            entrySectors.insert(number);
            expectedNext = number + 1;
        }
        FUZZ_CHECK(scanner.nextSector == expectedNext);
        FUZZ_CHECK(scanner.pending.size() % kEntry == 0);
        if (!scanner.pending.empty()) {
            FUZZ_CHECK(scanner.pendingNeed >= 3 && scanner.pendingNeed <= 19);
            FUZZ_CHECK(scanner.pending.size() < static_cast<std::size_t>(scanner.pendingNeed) * kEntry);
            FUZZ_CHECK(entrySectors.count(scanner.pendingSector) == 1);
        }
        number += 1 + (k < 7 ? (mode >> k) & 1 : 0);
    }
    FUZZ_CHECK(scanner.volumes.size() == hints);

    const auto checkRecord = [&](const tessora::ExFATFile& f, bool directory) {
        FUZZ_CHECK(entrySectors.count(f.sector) == 1);
        FUZZ_CHECK(f.cluster >= 2);
        FUZZ_CHECK(f.size >= 0 && f.size < (std::int64_t{1} << 44));
        FUZZ_CHECK(directory || f.size > 0);
        const long length = cleanNameLength(f.name);
        FUZZ_CHECK(length >= 1 && length <= 255);
    };
    for (const tessora::ExFATFile& f : scanner.files) checkRecord(f, false);
    for (const tessora::ExFATFile& f : scanner.directories) checkRecord(f, true);

    const std::vector<tessora::ExFATCutSet> cuts = scanner.unfinishedSets();
    FUZZ_CHECK(cuts.size() >= scanner.cutSets.size());
    for (const tessora::ExFATCutSet& cut : cuts) {
        FUZZ_CHECK(cut.need >= 3 && cut.need <= 19);
        FUZZ_CHECK(!cut.entries.empty() && cut.entries.size() % kEntry == 0);
        FUZZ_CHECK(cut.entries.size() < static_cast<std::size_t>(cut.need) * kEntry);
        FUZZ_CHECK(entrySectors.count(cut.sector) == 1 && entrySectors.count(cut.lastSector) == 1);
        FUZZ_CHECK(cut.sector <= cut.lastSector);
        for (std::size_t at = 0; at < media.size(); at += kSector) {
            const auto set = tessora::finishCutSet(cut, std::span<const std::uint8_t>(media.data() + at, kSector));
            if (!set) continue;
            FUZZ_CHECK(set->file.sector == cut.sector);
            checkRecord(set->file, set->directory);
        }
    }
    for (std::size_t i = 0; i < scanner.bitmaps.size(); ++i) {
        const tessora::ExFATBitmap& b = scanner.bitmaps[i];
        FUZZ_CHECK(b.cluster >= 2 && b.length >= 1 && b.length < (std::int64_t{1} << 29));
        FUZZ_CHECK(std::find(scanner.bitmaps.begin(), scanner.bitmaps.begin() + static_cast<std::ptrdiff_t>(i), b) ==
                   scanner.bitmaps.begin() + static_cast<std::ptrdiff_t>(i));
    }
    return 0;
}
