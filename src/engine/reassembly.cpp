/*
 * Rebuilds carved files that lie in pieces, and holds the tools the format-specific reassemblies
 * share: cluster grids derived from boot sectors, a depth map of the bytes files hold, a way to
 * run work on several threads, and the arithmetic of gaps between pieces. The main pass registers
 * the bytes of all files as held, then runs the families one after another on the same owned
 * ranges. Bytes that rebuilt or shortened files let go are scanned again, and what turns up there
 * goes through the same families, for a limited number of rounds.
 */
#include "engine/reassembly.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>

#include "core/l10n.h"
#include "engine/jpeg_reassembly.h"
#include "engine/avi_reassembly.h"
#include "engine/ole_reassembly.h"
#include "engine/pdf_reassembly.h"
#include "engine/wav_reassembly.h"
#include "engine/zip_reassembly.h"

namespace tessora {
namespace {

constexpr std::int64_t kMediaSector = 512;
// A FAT32 volume keeps a copy of its boot sector 6 sectors in, an exFAT volume 12: a copy seen alone
// names a volume that many sectors earlier.
constexpr std::int64_t kFAT32BackupDistance = 6;
constexpr std::int64_t kExFATBackupDistance = 12;
// Caps a cluster at 512 << 16 bytes, 32 MiB; a hint beyond that is ignored rather than shifted
// into a meaningless size.
constexpr int kMaxClusterShift = 16;

// Rounds towards minus infinity, where C++ division rounds towards zero. Offsets before a grid's
// origin need this: floorDiv(-1, 4096) is -1, so the boundary found lies before the offset and not
// after it.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

std::int64_t ClusterGrid::boundaryAtOrAfter(std::int64_t at) const {
    const std::int64_t before = boundaryAtOrBefore(at);
    // An offset already on a boundary is returned unchanged; otherwise the boundary before it plus
    // one cluster is the next one.
    return before == at ? at : before + size;
}

std::int64_t ClusterGrid::boundaryAtOrBefore(std::int64_t at) const {
    return origin + floorDiv(at - origin, size) * size;
}

// Each hint is tried twice, as the volume's own boot sector and as the backup copy, since a boot
// sector seen alone does not tell which it is. Only a grid whose data area holds `at` is kept, so
// a wrong guess often drops out by its range; both may still stay, and the caller has to try each.
std::vector<ClusterGrid> clusterGridsAt(const std::vector<VolumeHint>& volumes, std::int64_t mediaSize,
                                        std::int64_t at) {
    std::vector<ClusterGrid> grids;
    for (const VolumeHint& hint : volumes) {
        if (hint.shift < 0 || hint.shift > kMaxClusterShift || hint.sectorBytes < kMediaSector) continue;
        const std::int64_t clusterBytes = kMediaSector << hint.shift;
        // Volume sectors are converted to 512-byte media sectors: with 4096-byte sectors the
        // factor is 8, so a FAT32 backup lies 6 * 8 = 48 media sectors after the original.
        const std::int64_t volumeSector = hint.sectorBytes / kMediaSector;
        const std::int64_t backup = (hint.exfat ? kExFATBackupDistance : kFAT32BackupDistance) * volumeSector;
        for (const std::int64_t volumeStart : {hint.bootSector, hint.bootSector - backup}) {
            if (volumeStart < 0) continue;
            ClusterGrid grid;
            grid.size = clusterBytes;
            grid.origin = (volumeStart + hint.dataOffsetSectors) * kMediaSector;
            grid.from = grid.origin;
            // Without a cluster count the grid runs to the end of the media; with one, it is still
            // clamped there, as a volume may state more than the media holds.
            grid.to = hint.clusterCount > 0 ? std::min(mediaSize, grid.origin + hint.clusterCount * clusterBytes)
                                            : mediaSize;
            if (at < grid.from || at >= grid.to) continue;
            // When both the boot sector and its copy were seen, they lead to the same grid: FAT32
            // hints at sectors 100 and 106 both give a start at 100. Keeping one avoids searching
            // it twice.
            if (std::find(grids.begin(), grids.end(), grid) == grids.end()) grids.push_back(grid);
        }
    }
    if (!grids.empty()) return grids;
    for (const std::int64_t size : kUsualClusterSizes) grids.push_back({size, 0, 0, mediaSize});
    return grids;
}

void runConcurrently(std::size_t count, const std::function<void(std::size_t)>& work) {
    // hardware_concurrency() may return 0 when the count is unknown; that is taken as one thread.
    const unsigned machine = std::max(1u, std::thread::hardware_concurrency());
    const auto threads = static_cast<std::size_t>(std::min({machine, kReassemblyMaxThreads}));
    if (count <= 1 || threads <= 1) {
        for (std::size_t i = 0; i < count; ++i) work(i);
        return;
    }
    std::atomic<std::size_t> next{0};
    std::mutex lock;
    std::exception_ptr failure;
    const auto run = [&] {
        // The atomic increment hands each index to exactly one thread, and a thread that finishes
        // early simply takes the next, so uneven work balances itself.
        for (std::size_t i = next++; i < count; i = next++) {
            try {
                work(i);
            } catch (...) {
                // An exception leaving a thread's function would end the program, so it is caught
                // here. Only the first is kept, and the remaining indices are still worked
                // through.
                const std::lock_guard guard(lock);
                if (!failure) failure = std::current_exception();
            }
        }
    };
    std::vector<std::thread> pool;
    // The calling thread takes part through run() below, so the pool needs one thread less.
    pool.reserve(std::min(threads, count) - 1);
    for (std::size_t t = 1; t < std::min(threads, count); ++t) pool.emplace_back(run);
    run();
    // `next`, `lock` and `failure` live on this stack frame and the threads use them by reference,
    // so all must be joined before the function leaves. After the joins `failure` can be read
    // without the lock.
    for (std::thread& thread : pool) thread.join();
    if (failure) std::rethrow_exception(failure);
}

// Adds `by` to the depth of every byte in the extent. Each key holds the depth from itself up to
// the next key. Adding [0, 10) and then [5, 15) gives 0:1, 5:2, 10:1, 15:0, and removing the
// second brings back 0:1, 10:0. An empty extent changes nothing.
void OwnedRanges::change(const Extent& extent, int by) {
    if (extent.length <= 0) return;
    const std::int64_t from = extent.offset;
    const std::int64_t to = extent.offset + extent.length;
    // Keys at both ends, carrying the depth that held there before.
    for (const std::int64_t at : {from, to}) {
        auto next = depth_.upper_bound(at);
        if (next != depth_.begin() && std::prev(next)->first == at) continue;
        const int before = next == depth_.begin() ? 0 : std::prev(next)->second;
        depth_.emplace_hint(next, at, before);
    }
    // Both ends are keys by now, so the loop changes whole stretches only and the depth from `to`
    // on stays as it was.
    for (auto it = depth_.find(from); it != depth_.end() && it->first < to; ++it) it->second += by;
    // Neighbouring keys of the same depth say nothing.
    for (const std::int64_t at : {from, to}) {
        const auto it = depth_.find(at);
        if (it == depth_.end()) continue;
        const int before = it == depth_.begin() ? 0 : std::prev(it)->second;
        if (it->second == before) depth_.erase(it);
    }
}

void OwnedRanges::add(const Extent& extent) { change(extent, +1); }
void OwnedRanges::remove(const Extent& extent) { change(extent, -1); }

void OwnedRanges::addFile(const CarvedFile& file) {
    for (const Extent& piece : file.pieces()) add(piece);
}

void OwnedRanges::removeFile(const CarvedFile& file) {
    for (const Extent& piece : file.pieces()) remove(piece);
}

bool OwnedRanges::overlaps(std::int64_t from, std::int64_t to) const { return nextHeld(from, to) < to; }

std::int64_t OwnedRanges::nextHeld(std::int64_t at, std::int64_t to) const {
    // upper_bound finds the first key past `at`, so the key before it, if there is one, carries
    // the depth at `at` itself.
    auto it = depth_.upper_bound(at);
    if (it != depth_.begin() && std::prev(it)->second > 0) return at;
    for (; it != depth_.end() && it->first < to; ++it)
        if (it->second > 0) return it->first;
    return to;
}

std::int64_t OwnedRanges::nextFree(std::int64_t at, std::int64_t to) const {
    auto it = depth_.upper_bound(at);
    // Before the first key nothing is held. The minimum keeps the result within `to` when `at`
    // already lies past it.
    if (it == depth_.begin() || std::prev(it)->second <= 0) return std::min(at, to);
    for (; it != depth_.end() && it->first < to; ++it)
        if (it->second <= 0) return it->first;
    return to;
}

std::string reassembledRemark(std::size_t pieces) {
    const std::string n = std::to_string(pieces);
    return t("riassemblato da " + n + " pezzi dal contenuto: da verificare",
             "reassembled from " + n + " pieces by content: check it");
}

bool keepsRejectedStarts(CarverKind kind) {
    switch (kind) {
        case CarverKind::jpeg:
        case CarverKind::zip:
        case CarverKind::pdf:
        case CarverKind::riff:
        case CarverKind::ole:
            return true;
        default:
            return false;
    }
}

void giveReassembledPieces(CarvedFile& file, std::vector<Extent> pieces, const std::string& detail) {
    std::int64_t size = 0;
    for (const Extent& piece : pieces) size += piece.length;
    file.size = size;
    file.truncated = false;
    file.sizeEstimated = false;
    file.detail = detail;
    // The count is read here, before the move below empties `pieces`.
    appendRemark(file.detail, reassembledRemark(pieces.size()));
    file.extents = std::move(pieces);
}

// Sweeps the pieces in media order, with `at` as the end of what is covered so far. A carve of [0,
// 100) with pieces [0, 30) and [60, 90) gives [30, 60) and [90, 100). Pieces past the carve's end
// add no range of their own, and with no pieces the whole carve is returned.
std::vector<Extent> swallowedRanges(std::int64_t carvedOffset, std::int64_t carvedSize,
                                    const std::vector<Extent>& pieces) {
    // A copy is sorted because the caller's order is that of the file's bytes, which need not be
    // that of the media.
    std::vector<Extent> sorted = pieces;
    std::sort(sorted.begin(), sorted.end(), [](const Extent& a, const Extent& b) { return a.offset < b.offset; });
    std::vector<Extent> gaps;
    std::int64_t at = carvedOffset;
    const std::int64_t end = carvedOffset + carvedSize;
    for (const Extent& piece : sorted) {
        if (piece.offset > at && at < end) gaps.push_back({at, std::min(piece.offset, end) - at});
        // The maximum keeps `at` from stepping back when a piece lies inside or overlaps an
        // earlier one.
        at = std::max(at, piece.offset + piece.length);
    }
    if (at < end) gaps.push_back({at, end - at});
    return gaps;
}

namespace {

// Every family's reassembly over `files`, each given what the others left free.
int reassembleFamilies(const ReassemblyContext& context, std::vector<CarvedFile>& files,
                       const std::vector<RejectedStart>& rejected) {
    std::vector<std::int64_t> rejectedJPEGs;
    for (const RejectedStart& start : rejected)
        if (start.kind == CarverKind::jpeg) rejectedJPEGs.push_back(start.offset);
    // One reassembly per family, each given what the others left free.
    int rebuilt = 0;
    // The order matters: all families work on the same `files` and owned ranges, so clusters an
    // earlier one claims are no longer free to a later one.
    rebuilt += reassembleJPEGs(context, files, rejectedJPEGs);
    rebuilt += reassembleZIPs(context, files, rejected);
    rebuilt += reassemblePDFs(context, files, rejected);
    rebuilt += reassembleAVIs(context, files, rejected);
    rebuilt += reassembleOLEs(context, files, rejected);
    rebuilt += reassembleWAVs(context, files, rejected);
    return rebuilt;
}

// The stretches of what `files` held before (by offset) that they hold no more and no other file holds:
// between a rebuilt file's pieces, and past a carve cut back to its own bytes.
std::vector<Extent> givenBack(const ReassemblyContext& context, const std::map<std::int64_t, std::int64_t>& before,
                              const std::vector<CarvedFile>& files) {
    std::vector<Extent> free;
    for (const CarvedFile& file : files) {
        const auto held = before.find(file.offset);
        if (held == before.end()) continue;
        // A file without a fragment list counts only if it became shorter than its carve; an
        // untouched one has nothing to give back.
        const bool cut = !file.extents && file.size < held->second;
        if (!file.extents && !cut) continue;
        for (const Extent& gap : swallowedRanges(file.offset, held->second, file.pieces())) {
            const std::int64_t end = gap.offset + gap.length;
            // Steps from free stretch to held stretch within the gap. If another file holds [40,
            // 50) of a gap [30, 60), the result is [30, 40) and [50, 60). Bytes still counted in
            // the owned ranges are not given back, so those must already match the files' new
            // pieces.
            for (std::int64_t at = context.owned.nextFree(gap.offset, end); at < end;) {
                const std::int64_t taken = context.owned.nextHeld(at, end);
                free.push_back({at, taken - at});
                at = context.owned.nextFree(taken, end);
            }
        }
    }
    return free;
}

// Rounds of rescanning what the reassemblies gave back, each round's new files reassembled in turn.
constexpr int kRescanRounds = 2;
// A multiple of the sector size, so that each chunk begins on a sector boundary as the first one
// does.
constexpr std::int64_t kStartSearchChunk = 1 << 20;

// The sectors of `ranges` that start a file of a family whose refused starts are kept: the rescan's
// carvers refuse them without a word, and the next round looks at them again.
std::vector<RejectedStart> startsIn(BlockReader& reader, const std::vector<Extent>& ranges) {
    std::vector<RejectedStart> starts;
    for (const Extent& range : ranges) {
        const std::int64_t end = range.offset + range.length;
        // Rounds the start up to a whole sector: a range from byte 1000 is searched from 1024.
        for (std::int64_t chunk = (range.offset + kMediaSector - 1) / kMediaSector * kMediaSector; chunk < end;
             chunk += kStartSearchChunk) {
            const std::vector<std::uint8_t> bytes = reader.read(chunk, std::min(kStartSearchChunk, end - chunk));
            // A last sector with fewer than 8 bytes read is not handed to dispatchSector. The cap
            // counts the starts of all ranges together.
            for (std::size_t at = 0; at + 8 <= bytes.size() && starts.size() < kMaxRejectedStarts; at += kMediaSector) {
                const CarverKind kind = dispatchSector(bytes.data() + at);
                if (keepsRejectedStarts(kind)) starts.push_back({kind, chunk + static_cast<std::int64_t>(at)});
            }
        }
    }
    return starts;
}

}  // namespace

int reassembleByContent(const ReassemblyContext& context, std::vector<CarvedFile>& files,
                        const std::vector<RejectedStart>& rejected) {
    for (const CarvedFile& file : files) context.owned.addFile(file);
    // What each file held before, by its offset, to scan what a reassembly gives back. A file another
    // one took in (a member of an archive) is gone from the list and gives nothing back.
    std::map<std::int64_t, std::int64_t> before;
    // emplace keeps the first entry, so of two files at the same offset the size of the first
    // counts.
    for (const CarvedFile& file : files) before.emplace(file.offset, file.size);
    int rebuilt = reassembleFamilies(context, files, rejected);
    if (!context.rescan) return rebuilt;

    std::set<std::int64_t> known;
    for (const CarvedFile& file : files) known.insert(file.offset);
    std::vector<Extent> free = givenBack(context, before, files);
    for (int round = 0; round < kRescanRounds && !free.empty(); ++round) {
        std::vector<CarvedFile> found;
        for (const Extent& range : free) {
            // Cancelling leaves the finds of the current round out of `files`; what earlier rounds
            // added stays.
            if (context.cancel.isCancelled()) return rebuilt;
            context.rescan(range.offset, range.offset + range.length, found);
        }
        // The insert both tests and records an offset, which also drops duplicates within `found`.
        // The size is tested first, so an empty record does not claim its offset.
        std::erase_if(found, [&](const CarvedFile& file) { return file.size < 1 || !known.insert(file.offset).second; });
        std::vector<RejectedStart> refused = startsIn(context.reader, free);
        // startsIn reports accepted starts as well. Those were entered into `known` just above, so
        // this must come after that step to leave only the refused ones.
        std::erase_if(refused, [&](const RejectedStart& start) { return known.contains(start.offset); });
        if (found.empty() && refused.empty()) break;
        // What lies there may be in pieces too: its own carve may have run over foreign bytes.
        before.clear();
        for (const CarvedFile& file : found) {
            // The finds must count as held before the families run, or one could take clusters
            // that belong to another.
            context.owned.addFile(file);
            before.emplace(file.offset, file.size);
        }
        rebuilt += reassembleFamilies(context, found, refused);
        free = givenBack(context, before, found);
        // The families may have changed `found`, so its offsets are recorded again for the next
        // round. This and givenBack read the records before they are moved into `files` below.
        for (CarvedFile& file : found) known.insert(file.offset);
        files.insert(files.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    }
    return rebuilt;
}

}  // namespace tessora
