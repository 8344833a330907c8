#include "engine/reassembly.h"

#include <algorithm>
#include <iterator>

#include "core/l10n.h"
#include "engine/jpeg_reassembly.h"
#include "engine/avi_reassembly.h"
#include "engine/pdf_reassembly.h"

namespace tessora {
namespace {

constexpr std::int64_t kMediaSector = 512;
// A FAT32 volume keeps a copy of its boot sector 6 sectors in, an exFAT volume 12: a copy seen alone
// names a volume that many sectors earlier.
constexpr std::int64_t kFAT32BackupDistance = 6;
constexpr std::int64_t kExFATBackupDistance = 12;
constexpr int kMaxClusterShift = 16;

std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

std::int64_t ClusterGrid::boundaryAtOrAfter(std::int64_t at) const {
    const std::int64_t before = boundaryAtOrBefore(at);
    return before == at ? at : before + size;
}

std::int64_t ClusterGrid::boundaryAtOrBefore(std::int64_t at) const {
    return origin + floorDiv(at - origin, size) * size;
}

std::vector<ClusterGrid> clusterGridsAt(const std::vector<VolumeHint>& volumes, std::int64_t mediaSize,
                                        std::int64_t at) {
    std::vector<ClusterGrid> grids;
    for (const VolumeHint& hint : volumes) {
        if (hint.shift < 0 || hint.shift > kMaxClusterShift || hint.sectorBytes < kMediaSector) continue;
        const std::int64_t clusterBytes = kMediaSector << hint.shift;
        const std::int64_t volumeSector = hint.sectorBytes / kMediaSector;
        const std::int64_t backup = (hint.exfat ? kExFATBackupDistance : kFAT32BackupDistance) * volumeSector;
        for (const std::int64_t volumeStart : {hint.bootSector, hint.bootSector - backup}) {
            if (volumeStart < 0) continue;
            ClusterGrid grid;
            grid.size = clusterBytes;
            grid.origin = (volumeStart + hint.dataOffsetSectors) * kMediaSector;
            grid.from = grid.origin;
            grid.to = hint.clusterCount > 0 ? std::min(mediaSize, grid.origin + hint.clusterCount * clusterBytes)
                                            : mediaSize;
            if (at < grid.from || at >= grid.to) continue;
            if (std::find(grids.begin(), grids.end(), grid) == grids.end()) grids.push_back(grid);
        }
    }
    if (!grids.empty()) return grids;
    for (const std::int64_t size : kUsualClusterSizes) grids.push_back({size, 0, 0, mediaSize});
    return grids;
}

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
    auto it = depth_.upper_bound(at);
    if (it != depth_.begin() && std::prev(it)->second > 0) return at;
    for (; it != depth_.end() && it->first < to; ++it)
        if (it->second > 0) return it->first;
    return to;
}

std::int64_t OwnedRanges::nextFree(std::int64_t at, std::int64_t to) const {
    auto it = depth_.upper_bound(at);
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
    appendRemark(file.detail, reassembledRemark(pieces.size()));
    file.extents = std::move(pieces);
}

std::vector<Extent> swallowedRanges(std::int64_t carvedOffset, std::int64_t carvedSize,
                                    const std::vector<Extent>& pieces) {
    std::vector<Extent> sorted = pieces;
    std::sort(sorted.begin(), sorted.end(), [](const Extent& a, const Extent& b) { return a.offset < b.offset; });
    std::vector<Extent> gaps;
    std::int64_t at = carvedOffset;
    const std::int64_t end = carvedOffset + carvedSize;
    for (const Extent& piece : sorted) {
        if (piece.offset > at && at < end) gaps.push_back({at, std::min(piece.offset, end) - at});
        at = std::max(at, piece.offset + piece.length);
    }
    if (at < end) gaps.push_back({at, end - at});
    return gaps;
}

int reassembleByContent(const ReassemblyContext& context, std::vector<CarvedFile>& files,
                        const std::vector<RejectedStart>& rejected) {
    for (const CarvedFile& file : files) context.owned.addFile(file);
    // What each file held before, to scan what a reassembly gives back.
    std::vector<Extent> before;
    before.reserve(files.size());
    for (const CarvedFile& file : files) before.push_back({file.offset, file.size});

    std::vector<std::int64_t> rejectedJPEGs;
    for (const RejectedStart& start : rejected)
        if (start.kind == CarverKind::jpeg) rejectedJPEGs.push_back(start.offset);
    // One reassembly per family, each given what the others left free.
    int rebuilt = 0;
    rebuilt += reassembleJPEGs(context, files, rejectedJPEGs);
    rebuilt += reassemblePDFs(context, files, rejected);
    rebuilt += reassembleAVIs(context, files, rejected);

    if (rebuilt == 0 || !context.rescan || context.cancel.isCancelled()) return rebuilt;
    // The bytes a carve swallowed and no piece now holds may hold files of their own.
    std::vector<Extent> free;
    for (std::size_t i = 0; i < before.size() && i < files.size(); ++i) {
        if (!files[i].extents || files[i].offset != before[i].offset) continue;
        for (const Extent& gap : swallowedRanges(before[i].offset, before[i].length, *files[i].extents)) {
            const std::int64_t end = gap.offset + gap.length;
            for (std::int64_t at = context.owned.nextFree(gap.offset, end); at < end;) {
                const std::int64_t held = context.owned.nextHeld(at, end);
                free.push_back({at, held - at});
                at = context.owned.nextFree(held, end);
            }
        }
    }
    for (const Extent& range : free) {
        if (context.cancel.isCancelled()) break;
        context.rescan(range.offset, range.offset + range.length, files);
    }
    return rebuilt;
}

}  // namespace tessora
