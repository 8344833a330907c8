#include "engine/ole_reassembly.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string>

#include "carvers/ole.h"
#include "core/bytes.h"
#include "core/file_kinds.h"
#include "core/l10n.h"

namespace tessora {
namespace {

// Compound file header (MS-CFB 2.2), the fields read here.
constexpr std::int64_t kHeaderBytes = 512;
constexpr std::array<std::uint8_t, 8> kSignature = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
constexpr std::size_t kByteOrderAt = 28;
constexpr std::size_t kSectorShiftAt = 30;
constexpr std::size_t kFATSectorsAt = 44;
constexpr std::size_t kFirstDirectoryAt = 48;
constexpr std::size_t kMiniCutoffAt = 56;
constexpr std::size_t kFirstMiniFATAt = 60;
constexpr std::size_t kMiniFATSectorsAt = 64;
constexpr std::size_t kFirstDIFATAt = 68;
constexpr std::size_t kDIFATSectorsAt = 72;
constexpr std::size_t kHeaderDIFATAt = 76;
constexpr std::size_t kHeaderDIFATEntries = 109;
constexpr std::uint16_t kByteOrderMark = 0xFFFE;
constexpr std::uint16_t kShift512 = 9;
constexpr std::uint16_t kShift4096 = 12;

// Sector numbers from here on are markers (MS-CFB 2.1).
constexpr std::uint32_t kDIFATSector = 0xFFFFFFFC;
constexpr std::uint32_t kFATSector = 0xFFFFFFFD;
constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr std::uint32_t kFreeSector = 0xFFFFFFFF;
constexpr std::uint32_t kNoStream = 0xFFFFFFFF;
constexpr std::int64_t kMiniSectorBytes = 64;
// Mini sectors of 64 bytes in a 512-byte sector: a mini FAT may number that many more.
constexpr std::uint32_t kMiniSectorsPerSector = 8;

// Directory entries (MS-CFB 2.6): name, its length in bytes, the object type, the red-black colour, the
// left and right siblings and the first child, then the start sector and the stream's size.
constexpr std::size_t kEntryBytes = 128;
constexpr std::size_t kNameLengthAt = 64;
constexpr std::size_t kTypeAt = 66;
constexpr std::size_t kColourAt = 67;
constexpr std::size_t kLeftAt = 68;
constexpr std::size_t kRightAt = 72;
constexpr std::size_t kChildAt = 76;
constexpr std::size_t kStartAt = 116;
constexpr std::size_t kSizeAt = 120;
constexpr std::uint8_t kEmpty = 0;
constexpr std::uint8_t kStorage = 1;
constexpr std::uint8_t kStream = 2;
constexpr std::uint8_t kRoot = 5;
constexpr std::uint16_t kMaxNameBytes = 64;

// Clusters of random bytes (compressed data, another file's photo) carry close to 8 bits a byte; the text
// and tables of a document far fewer.
constexpr double kForeignEntropy = 7.2;
constexpr int kStrongEvidence = 1000;
constexpr int kWeakEvidence = 1;
// Clusters between the last structure sector in place and the first one moved that are weighed.
constexpr std::int64_t kMaxPinnedClusters = 65'536;

struct Header {
    std::int64_t sectorBytes = 0;
    std::uint32_t fatSectors = 0;
    std::uint32_t firstDirectory = 0;
    std::uint32_t miniCutoff = 0;
    std::uint32_t firstMiniFAT = 0;
    std::uint32_t miniFATSectors = 0;
    std::uint32_t firstDIFAT = 0;
    std::uint32_t difatSectors = 0;
    std::vector<std::uint32_t> headerDIFAT;
};

std::optional<Header> headerOf(ByteSpan bytes) {
    if (bytes.size() < static_cast<std::size_t>(kHeaderBytes)) return std::nullopt;
    if (!std::equal(kSignature.begin(), kSignature.end(), bytes.begin())) return std::nullopt;
    if (readLE16(bytes, kByteOrderAt) != kByteOrderMark) return std::nullopt;
    const std::uint16_t shift = readLE16(bytes, kSectorShiftAt);
    if (shift != kShift512 && shift != kShift4096) return std::nullopt;
    Header header;
    header.sectorBytes = std::int64_t{1} << shift;
    header.fatSectors = readLE32(bytes, kFATSectorsAt);
    const std::int64_t entries = header.sectorBytes / 4;
    if (header.fatSectors < 1 || header.fatSectors > kOLEMaxFileBytes / header.sectorBytes / entries + 1)
        return std::nullopt;
    header.firstDirectory = readLE32(bytes, kFirstDirectoryAt);
    header.miniCutoff = readLE32(bytes, kMiniCutoffAt);
    header.firstMiniFAT = readLE32(bytes, kFirstMiniFATAt);
    header.miniFATSectors = readLE32(bytes, kMiniFATSectorsAt);
    header.firstDIFAT = readLE32(bytes, kFirstDIFATAt);
    header.difatSectors = readLE32(bytes, kDIFATSectorsAt);
    for (std::size_t i = 0; i < kHeaderDIFATEntries; ++i)
        header.headerDIFAT.push_back(readLE32(bytes, kHeaderDIFATAt + 4 * i));
    return header;
}

// The bytes of file offsets [at, at + count) as `pieces` place them.
std::vector<std::uint8_t> readAt(BlockReader& reader, const std::vector<OLEPiece>& pieces, std::int64_t at,
                                 std::int64_t count, std::int64_t& work) {
    std::vector<std::uint8_t> bytes;
    work += count;
    for (std::size_t i = 0; i < pieces.size() && count > 0; ++i) {
        const std::int64_t end = i + 1 < pieces.size() ? pieces[i + 1].fileOffset : INT64_MAX;
        if (at >= end) continue;
        const std::int64_t take = std::min(count, end - at);
        const auto part = reader.read(pieces[i].offset + (at - pieces[i].fileOffset), take);
        bytes.insert(bytes.end(), part.begin(), part.end());
        if (static_cast<std::int64_t>(part.size()) < take) break;
        at += take;
        count -= take;
    }
    return bytes;
}

// The sectors of the chain from `first`: none when it loops, leaves the file's `sectors` or ends on
// anything but the end-of-chain mark.
std::optional<std::vector<std::uint32_t>> chainOf(const std::vector<std::uint32_t>& table, std::uint32_t first,
                                                  std::uint32_t sectors) {
    std::vector<std::uint32_t> chain;
    for (std::uint32_t n = first; n != kEndOfChain;) {
        if (n >= sectors || n >= table.size() || chain.size() >= sectors) return std::nullopt;
        chain.push_back(n);
        n = table[n];
    }
    return chain;
}

// Whether the words of a table sector are sector numbers below `limit` or markers, none twice.
bool holdsTableEntries(ByteSpan sector, std::uint32_t limit, bool fat) {
    std::vector<std::uint32_t> regular;
    for (std::size_t i = 0; i + 4 <= sector.size(); i += 4) {
        const std::uint32_t v = readLE32(sector, i);
        if (v < limit) {
            regular.push_back(v);
        } else if (!(v == kEndOfChain || v == kFreeSector || (fat && (v == kFATSector || v == kDIFATSector)))) {
            return false;
        }
    }
    std::sort(regular.begin(), regular.end());
    return std::adjacent_find(regular.begin(), regular.end()) == regular.end();
}

// Whether the 128-byte directory entries of `sector` are entries of a directory of `capacity` entries.
bool holdsDirectoryEntries(ByteSpan sector, std::uint32_t capacity, bool startsTheDirectory) {
    for (std::size_t at = 0; at + kEntryBytes <= sector.size(); at += kEntryBytes) {
        const ByteSpan entry = sector.subspan(at, kEntryBytes);
        const std::uint8_t type = entry[kTypeAt];
        const std::uint16_t nameBytes = readLE16(entry, kNameLengthAt);
        if (at == 0 && startsTheDirectory && type != kRoot) return false;
        if (type == kEmpty) {
            if (nameBytes > kMaxNameBytes) return false;
            continue;
        }
        if (type != kStorage && type != kStream && type != kRoot) return false;
        if (nameBytes < 2 || nameBytes > kMaxNameBytes || nameBytes % 2 != 0) return false;
        if (readLE16(entry, nameBytes - 2) != 0 || entry[kColourAt] > 1) return false;
        for (const std::size_t link : {kLeftAt, kRightAt, kChildAt}) {
            const std::uint32_t id = readLE32(entry, link);
            if (id != kNoStream && id >= capacity) return false;
        }
    }
    return true;
}

double entropyOf(ByteSpan bytes) {
    std::array<std::size_t, 256> counts{};
    for (const std::uint8_t b : bytes) ++counts[b];
    double bits = 0;
    const auto n = static_cast<double>(bytes.size());
    for (const std::size_t c : counts)
        if (c > 0) bits -= static_cast<double>(c) / n * std::log2(static_cast<double>(c) / n);
    return bits;
}

}  // namespace

std::optional<OLEJudgement> judgeOLE(BlockReader& reader, const std::vector<OLEPiece>& pieces, std::int64_t& work) {
    if (pieces.empty() || pieces.front().fileOffset != 0) return std::nullopt;
    const auto header = headerOf(readAt(reader, pieces, 0, kHeaderBytes, work));
    if (!header) return std::nullopt;
    const std::int64_t ss = header->sectorBytes;
    const auto perSector = static_cast<std::uint32_t>(ss / 4);
    const std::uint32_t limit = header->fatSectors * perSector;  // sectors the FAT can describe
    OLEJudgement judgement;
    const auto at = [ss](std::uint32_t n) { return (std::int64_t{n} + 1) * ss; };
    const auto sectorBytes = [&](std::uint32_t n) { return readAt(reader, pieces, at(n), ss, work); };
    const auto note = [&judgement](std::int64_t offset, bool sound) {
        if (sound) {
            judgement.sound.push_back(offset);
        } else if (!judgement.firstBroken || offset < *judgement.firstBroken) {
            judgement.firstBroken = offset;
        }
        return sound;
    };

    // Where the FAT lies: the header's list, then the chain of DIFAT sectors.
    std::vector<std::uint32_t> fatList;
    for (const std::uint32_t n : header->headerDIFAT) {
        if (fatList.size() == header->fatSectors) break;
        if (n >= limit) return judgement;
        fatList.push_back(n);
    }
    std::vector<std::uint32_t> difatList;
    for (std::uint32_t n = header->firstDIFAT; fatList.size() < header->fatSectors;) {
        if (n >= limit || difatList.size() > header->difatSectors) return judgement;
        const auto sector = sectorBytes(n);
        if (!note(at(n), static_cast<std::int64_t>(sector.size()) == ss &&
                             holdsTableEntries(ByteSpan(sector).first(sector.size() - 4), limit, false)))
            return judgement;
        difatList.push_back(n);
        for (std::uint32_t i = 0; i + 1 < perSector && fatList.size() < header->fatSectors; ++i)
            fatList.push_back(readLE32(sector, 4 * i));
        n = readLE32(sector, static_cast<std::size_t>(ss - 4));
    }

    // The FAT, each of its sectors on its own, then as a whole: its own sectors marked, no sector the
    // successor of two, nothing past the last sector in use.
    std::vector<std::uint32_t> fat;
    fat.reserve(limit);
    for (const std::uint32_t n : fatList) {
        const auto sector = sectorBytes(n);
        if (!note(at(n), static_cast<std::int64_t>(sector.size()) == ss && holdsTableEntries(sector, limit, true)))
            return judgement;
        for (std::uint32_t i = 0; i < perSector; ++i) fat.push_back(readLE32(sector, 4 * i));
    }
    // A FAT sector that passed alone but says wrong things is broken all the same.
    const auto brokenEntry = [&](std::uint32_t index) {
        const std::int64_t offset = at(fatList[index / perSector]);
        judgement.sound.erase(std::remove(judgement.sound.begin(), judgement.sound.end(), offset),
                              judgement.sound.end());
        note(offset, false);
        return judgement;
    };
    for (const std::uint32_t n : fatList)
        if (fat[n] != kFATSector) return brokenEntry(n);
    for (const std::uint32_t n : difatList)
        if (fat[n] != kDIFATSector) return brokenEntry(n);
    std::uint32_t sectors = 0;
    for (std::uint32_t i = limit; i-- > 0;) {
        if (fat[i] != kFreeSector) {
            sectors = i + 1;
            break;
        }
    }
    std::vector<bool> successor(limit, false);
    for (std::uint32_t i = 0; i < limit; ++i) {
        const std::uint32_t next = fat[i];
        if (next >= limit) continue;
        if (next >= sectors || successor[next]) return brokenEntry(i);
        successor[next] = true;
    }
    judgement.size = (std::int64_t{sectors} + 1) * ss;

    // The directory, a sector at a time, then the tree of its entries from the root.
    const auto directoryChain = chainOf(fat, header->firstDirectory, sectors);
    if (!directoryChain || directoryChain->empty()) return judgement;
    const auto capacity = static_cast<std::uint32_t>(directoryChain->size() * static_cast<std::size_t>(ss) / kEntryBytes);
    for (const std::uint32_t n : *directoryChain) {
        const auto sector = sectorBytes(n);
        if (!note(at(n), static_cast<std::int64_t>(sector.size()) == ss &&
                             holdsDirectoryEntries(sector, capacity, n == directoryChain->front())))
            return judgement;
        judgement.directory.insert(judgement.directory.end(), sector.begin(), sector.end());
    }
    const ByteSpan directory(judgement.directory);
    const auto entryAt = [&](std::uint32_t id) { return directory.subspan(std::size_t{id} * kEntryBytes, kEntryBytes); };
    std::vector<bool> reached(capacity, false);
    std::vector<std::uint32_t> pending{0};
    while (!pending.empty()) {
        const std::uint32_t id = pending.back();
        pending.pop_back();
        if (id == kNoStream) continue;
        const std::uint32_t sectorIndex = id / static_cast<std::uint32_t>(ss / kEntryBytes);
        // An entry the tree names must be one: a zeroed sector in the chain passes alone, not here.
        if (reached[id] || entryAt(id)[kTypeAt] == kEmpty) {
            judgement.sound.erase(std::remove(judgement.sound.begin(), judgement.sound.end(),
                                              at((*directoryChain)[sectorIndex])),
                                  judgement.sound.end());
            note(at((*directoryChain)[sectorIndex]), false);
            return judgement;
        }
        reached[id] = true;
        for (const std::size_t link : {kLeftAt, kRightAt, kChildAt}) pending.push_back(readLE32(entryAt(id), link));
    }

    // The mini FAT, and every stream's chain against its size.
    std::vector<std::uint32_t> miniFAT;
    if (header->miniFATSectors > 0) {
        const auto chain = chainOf(fat, header->firstMiniFAT, sectors);
        if (!chain || chain->size() != header->miniFATSectors) return judgement;
        const std::uint32_t miniLimit = header->miniFATSectors * perSector;
        for (const std::uint32_t n : *chain) {
            const auto sector = sectorBytes(n);
            if (!note(at(n), static_cast<std::int64_t>(sector.size()) == ss && holdsTableEntries(sector, miniLimit, false)))
                return judgement;
            for (std::uint32_t i = 0; i < perSector; ++i) miniFAT.push_back(readLE32(sector, 4 * i));
        }
    }
    const auto fits = [](const std::optional<std::vector<std::uint32_t>>& chain, std::uint64_t size, std::int64_t unit) {
        return chain && chain->size() == (size + static_cast<std::uint64_t>(unit) - 1) / static_cast<std::uint64_t>(unit);
    };
    for (std::uint32_t id = 0; id < capacity; ++id) {
        if (!reached[id]) continue;
        const ByteSpan entry = entryAt(id);
        const std::uint8_t type = entry[kTypeAt];
        const std::uint32_t start = readLE32(entry, kStartAt);
        // Version 3 files keep only the low half of the size.
        const std::uint64_t size = ss == 512 ? readLE32(entry, kSizeAt) : readLE64(entry, kSizeAt);
        if (type == kRoot || (type == kStream && size >= header->miniCutoff)) {
            if (size == 0) continue;
            if (!fits(chainOf(fat, start, sectors), size, ss)) return judgement;
        } else if (type == kStream && size > 0) {
            const auto miniSectors = static_cast<std::uint32_t>(miniFAT.size());
            if (!fits(chainOf(miniFAT, start, miniSectors), size, kMiniSectorBytes)) return judgement;
        }
    }
    judgement.whole = true;
    return judgement;
}

namespace {

struct Rebuilt {
    std::vector<Extent> extents;
    OLEJudgement judgement;
};

// How strongly a cluster says it is none of the document's: held by another file or random-looking
// (another file's photo, compressed data, noise) counts for much, one byte value throughout (free space,
// but documents pad with zeros too) for little.
int foreignness(const ReassemblyContext& context, std::int64_t at, std::int64_t length, std::int64_t& work) {
    if (context.owned.overlaps(at, at + length)) return kStrongEvidence;
    const auto bytes = context.reader.read(at, length);
    work += length;
    if (bytes.empty()) return kStrongEvidence;
    if (std::all_of(bytes.begin(), bytes.end(), [&](std::uint8_t b) { return b == bytes[0]; })) return kWeakEvidence;
    return entropyOf(bytes) >= kForeignEntropy ? kStrongEvidence : 0;
}

// The cluster boundary in [lowest, highest] (absolute, on `grid`) where the break is: each cluster before
// it is the file's in place, each one from it on lies `gap` further on, so the break is where the
// foreign-looking clusters taken count least. None when two boundaries count the same.
std::optional<std::int64_t> pinBreak(const ReassemblyContext& context, const ClusterGrid& grid, std::int64_t lowest,
                                     std::int64_t highest, std::int64_t gap, std::int64_t& work) {
    const std::int64_t clusters = (highest - lowest) / grid.size;
    if (clusters > kMaxPinnedClusters) return std::nullopt;
    // cost[k]: the break at lowest + k clusters.
    std::vector<int> inPlace;
    std::vector<int> moved;
    for (std::int64_t c = lowest; c < highest; c += grid.size) {
        inPlace.push_back(foreignness(context, c, grid.size, work));
        moved.push_back(foreignness(context, c + gap, grid.size, work));
    }
    std::vector<std::int64_t> cost(static_cast<std::size_t>(clusters) + 1, 0);
    for (const int m : moved) cost[0] += m;
    for (std::size_t k = 1; k < cost.size(); ++k) cost[k] = cost[k - 1] + inPlace[k - 1] - moved[k - 1];
    const auto best = std::min_element(cost.begin(), cost.end());
    if (std::count(cost.begin(), cost.end(), *best) != 1) return std::nullopt;
    const std::int64_t from = lowest + (best - cost.begin()) * grid.size;
    // A grid coarser than the volume's may pin a boundary off the true one: the cluster before it in
    // place, or the one after it moved, then holds foreign sectors, or sectors of one byte value next to
    // others (a zeroed gap's start or end). A cluster of one byte value throughout says nothing.
    const auto ours = [&](std::int64_t at) {
        const auto bytes = context.reader.read(at, grid.size);
        work += grid.size;
        int uniform = 0;
        int sectors = 0;
        for (std::size_t s = 0; s < bytes.size(); s += kSectorSize, ++sectors) {
            const auto sector = ByteSpan(bytes).subspan(s, std::min<std::size_t>(kSectorSize, bytes.size() - s));
            const std::int64_t sectorAt = at + static_cast<std::int64_t>(s);
            const int foreign = context.owned.overlaps(sectorAt, sectorAt + kSectorSize)
                                    ? kStrongEvidence
                                    : foreignness(context, sectorAt, static_cast<std::int64_t>(sector.size()), work);
            if (foreign >= kStrongEvidence) return false;
            if (foreign > 0) ++uniform;
        }
        return uniform == 0 || uniform == sectors;
    };
    if (!ours(from - grid.size) || !ours(from + gap)) return std::nullopt;
    return from;
}

// The pieces of the compound file at `start` whose structures do not hold together in one run.
std::optional<Rebuilt> rebuild(const ReassemblyContext& context, std::int64_t start, std::int64_t& work) {
    BlockReader& reader = context.reader;
    std::vector<OLEPiece> pieces{{0, start}};
    const auto physical = [&pieces](std::int64_t fileOffset) {
        const OLEPiece& last = pieces.back();
        return last.offset + (fileOffset - last.fileOffset);
    };
    for (std::size_t round = 0; round < kMaxOLEPieces; ++round) {
        auto judged = judgeOLE(reader, pieces, work);
        if (!judged) return std::nullopt;
        if (judged->whole) {
            if (judged->size <= pieces.back().fileOffset) return std::nullopt;
            Rebuilt rebuilt{{}, std::move(*judged)};
            for (std::size_t i = 0; i < pieces.size(); ++i) {
                const std::int64_t end = i + 1 < pieces.size() ? pieces[i + 1].fileOffset : rebuilt.judgement.size;
                rebuilt.extents.push_back({pieces[i].offset, end - pieces[i].fileOffset});
            }
            return rebuilt;
        }
        if (round + 1 == kMaxOLEPieces || !judged->firstBroken) return std::nullopt;
        const std::int64_t broken = *judged->firstBroken;
        const auto header = headerOf(readAt(reader, pieces, 0, kHeaderBytes, work));
        if (!header) return std::nullopt;
        const std::int64_t ss = header->sectorBytes;
        const std::uint32_t limit = header->fatSectors * static_cast<std::uint32_t>(ss / 4);
        // Whether the sector the structures broke at, moved by `gap`, may be a structure sector at all: most
        // gaps are refused on this one read.
        const auto mayHoldStructure = [&](std::int64_t gap) {
            const auto sector = reader.read(physical(broken) + gap, ss);
            work += ss;
            return static_cast<std::int64_t>(sector.size()) == ss &&
                   (holdsTableEntries(sector, limit * kMiniSectorsPerSector, true) ||
                    holdsDirectoryEntries(sector, kNoStream, false));
        };
        // The break lies in the last piece, after the last structure sector in place before the broken one.
        std::int64_t lowest = std::max(pieces.back().fileOffset, ss);
        for (const std::int64_t sound : judged->sound)
            if (sound < broken) lowest = std::max(lowest, sound + ss);
        if (broken < lowest) return std::nullopt;

        bool found = false;
        for (const ClusterGrid& grid : context.gridsAt(start)) {
            const std::int64_t lowBoundary = grid.boundaryAtOrAfter(physical(lowest));
            const std::int64_t highBoundary = grid.boundaryAtOrBefore(physical(broken));
            if (lowBoundary > highBoundary || lowBoundary <= pieces.back().offset) continue;
            const auto fileOffsetOf = [&pieces](std::int64_t at) {
                return pieces.back().fileOffset + (at - pieces.back().offset);
            };
            const auto movedFrom = [&](std::int64_t boundary, std::int64_t gap) {
                std::vector<OLEPiece> trial = pieces;
                trial.push_back({fileOffsetOf(boundary), boundary + gap});
                return judgeOLE(reader, trial, work);
            };
            const auto progress = [broken](const std::optional<OLEJudgement>& moved) {
                if (!moved || std::find(moved->sound.begin(), moved->sound.end(), broken) == moved->sound.end())
                    return false;
                return moved->whole || (moved->firstBroken && *moved->firstBroken > broken);
            };
            for (std::int64_t gap = grid.size; gap <= kOLEMaxGap && !found; gap += grid.size) {
                if (context.cancel.isCancelled() || work >= kOLEWorkBytes) return std::nullopt;
                if (highBoundary + gap >= std::min(reader.size(), grid.to)) break;
                if (!mayHoldStructure(gap)) continue;
                // Everything from the first boundary the break may be at moved, and everything up to the
                // last one in place: structure sectors between the two (the FAT found moved names them)
                // bound the break from both sides.
                const auto movedEarly = movedFrom(lowBoundary, gap);
                const auto movedLate = highBoundary == lowBoundary ? movedEarly : movedFrom(highBoundary, gap);
                if (!progress(movedEarly) && !progress(movedLate)) continue;
                std::int64_t low = lowBoundary;
                std::int64_t high = highBoundary;
                const std::int64_t lowFileOffset = fileOffsetOf(lowBoundary);
                const std::int64_t highFileOffset = fileOffsetOf(highBoundary);
                if (movedLate)
                    for (const std::int64_t sound : movedLate->sound)
                        if (sound >= lowFileOffset && sound < highFileOffset)
                            low = std::max(low, grid.boundaryAtOrAfter(physical(sound + ss)));
                if (movedEarly)
                    for (const std::int64_t sound : movedEarly->sound)
                        if (sound >= lowFileOffset && sound < highFileOffset)
                            high = std::min(high, grid.boundaryAtOrBefore(physical(sound)));
                if (low > high) break;
                const auto pinned = pinBreak(context, grid, low, high, gap, work);
                if (!pinned) break;  // this grid cannot tell: maybe a finer one can
                pieces.push_back({fileOffsetOf(*pinned), *pinned + gap});
                found = true;
            }
            if (found) break;
        }
        if (!found) return std::nullopt;
    }
    return std::nullopt;
}

std::string inconsistentRemark() {
    return t("struttura interna incoerente: parti del file mancano o appartengono ad altri file",
             "inner structure inconsistent: parts of the file are missing or belong to other files");
}

}  // namespace

int reassembleOLEs(const ReassemblyContext& context, std::vector<CarvedFile>& files,
                   const std::vector<RejectedStart>& rejected) {
    BlockReader& reader = context.reader;
    OwnedRanges& owned = context.owned;
    struct Candidate {
        std::int64_t start;
        std::optional<std::size_t> file;
    };
    std::vector<Candidate> candidates;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const CarvedFile& file = files[i];
        if (file.extents || file.size <= 0) continue;
        const auto head = reader.read(file.offset, kSignature.size());
        if (head.size() == kSignature.size() && std::equal(kSignature.begin(), kSignature.end(), head.begin()))
            candidates.push_back({file.offset, i});
    }
    for (const RejectedStart& start : rejected)
        if (start.kind == CarverKind::ole && !owned.holds(start.offset)) candidates.push_back({start.offset, std::nullopt});

    int rebuilt = 0;
    for (const Candidate& candidate : candidates) {
        if (context.cancel.isCancelled()) break;
        std::int64_t work = 0;
        {
            const auto whole = judgeOLE(reader, {{0, candidate.start}}, work);
            if (!whole || whole->whole) continue;
        }
        // The carve's own bytes past the break are no more its than any other's.
        if (candidate.file) owned.removeFile(files[*candidate.file]);
        auto result = rebuild(context, candidate.start, work);
        if (result) {
            for (const Extent& piece : result->extents)
                if (piece.offset + piece.length > reader.size() || owned.overlaps(piece.offset, piece.offset + piece.length))
                    result.reset();
        }
        if (!result) {
            if (candidate.file) {
                appendRemark(files[*candidate.file].detail, inconsistentRemark());
                owned.addFile(files[*candidate.file]);
            }
            continue;
        }
        CarvedFile rebuiltFile = fileOfKind(candidate.start, 0, "doc", "");
        CarvedFile& file = candidate.file ? files[*candidate.file] : rebuiltFile;
        Carvers::describeOLE(file, result->judgement.directory);
        giveReassembledPieces(file, result->extents, file.detail);
        owned.addFile(file);
        if (!candidate.file) files.push_back(std::move(rebuiltFile));
        ++rebuilt;
    }
    return rebuilt;
}

}  // namespace tessora
