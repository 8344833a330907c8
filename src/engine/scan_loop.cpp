#include "engine/scan_loop.h"

#include <array>
#include <chrono>
#include <cstring>

#include "carvers/dispatch.h"
#include "carvers/iso_media.h"
#include "carvers/limits.h"
#include "core/errors.h"
#include "core/format.h"
#include "core/l10n.h"
#include "core/units.h"
#include "engine/recovery_engine.h"
#include "video/mp4_index.h"

namespace tessora {
namespace {

void sniffDirectorySector(const ScanTables& tables, ByteSpan sector, std::int64_t sectorNumber) {
    // The FAT directory sniffer, then the exFAT directory scanner, see every sector no carver claimed.
    sniffFATSector(tables.fatDirectory, sector, sectorNumber);
    tables.volumes.feedSector(sector, sectorNumber);
}

// The most bytes of a movie index read to check a video's size during the scan.
constexpr std::int64_t kLargestCheckedIndex = 64 * MiB;

// A video whose index comes before its media data, the file's last box: an "mdat" that claims more than
// the samples its index places (a damaged size field) would take the files behind them. The file ends
// where its index's data ends; truncated no longer when that lies on the media.
void endWhereTheIndexedDataEnds(BlockReader& reader, std::int64_t offset, Carvers::ISOMedia& found) {
    MP4Layout& layout = *found.layout;
    CarvedFile& file = found.file;
    if (!found.lastMdat || !layout.moovOffset || *layout.moovOffset > *found.lastMdat || file.size < 1) return;
    if (layout.moovSize < 1 || layout.moovSize > kLargestCheckedIndex) return;
    const std::vector<std::uint8_t> moov = reader.read(offset + *layout.moovOffset, layout.moovSize);
    const std::optional<MP4Index> index = MP4Index::parse(moov);
    if (!index || index->dataEnd <= *found.lastMdat || index->dataEnd >= file.size) return;
    if (index->dataEnd > reader.size() - offset) return;  // the media's end cut the data: truncated indeed
    file.size = index->dataEnd;
    layout.contiguousEnd = index->dataEnd;
    if (!file.truncated) return;
    file.truncated = false;
    std::string detail;
    for (std::size_t from = 0; from <= file.detail.size();) {
        const std::size_t end = std::min(file.detail.find(kDetailSeparator, from), file.detail.size());
        if (const std::string remark = file.detail.substr(from, end - from); remark != t("troncato", "truncated"))
            appendRemark(detail, remark);
        from = end + kDetailSeparator.size();
    }
    file.detail = std::move(detail);
}

}  // namespace

std::optional<CarvedFile> RecoveryEngine::carveAt(CarverKind kind, std::int64_t offset) {
    if (carverOverride_) return carverOverride_(kind, offset);
    if (kind == CarverKind::iso) {
        // The one carver that also tells the scan where a video's boxes lie.
        std::optional<Carvers::ISOMedia> found = Carvers::isoMedia(*reader_, offset);
        if (!found) return std::nullopt;
        if (found->layout) {
            endWhereTheIndexedDataEnds(*reader_, offset, *found);
            Carvers::recordLayout(mp4Layouts, moovPhases, offset, *found->layout);
        }
        return std::move(found->file);
    }
    const Carver carve = carverFor(kind);
    if (carve == nullptr) return std::nullopt;
    return carve(*reader_, offset, &carverMemo_);
}

void scanContent(BlockReader& reader, std::int64_t from, std::int64_t to, const SectorCarver& carveAt,
                 const ScanTables& tables, std::vector<CarvedFile>& files, const ProgressCallback& progress,
                 const CancelFlag& cancel) {
    using Clock = std::chrono::steady_clock;
    tables.fatDirectory.clusterLimit = clusterLimitFor(reader.size());
    const std::vector<int>& moovPhases = tables.moovPhases;
    std::vector<std::int64_t>& orphanMoovs = tables.orphanMoovs;
    const double mediaSize = reader.size() < 2 ? 1.0 : static_cast<double>(reader.size());

    std::int64_t position = std::max<std::int64_t>(from, 0) / kSectorSize * kSectorSize;
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::size_t open = kNone;  // index of the record whose end is not known yet
    // The bytes of the last file of known size: no carver looks at them, the sniffers do.
    std::int64_t hiddenEnd = position;
    const auto sniff = [&tables](ByteSpan sector, std::int64_t sectorNumber) {
        if (tables.sniffDirectories) sniffDirectorySector(tables, sector, sectorNumber);
    };
    Clock::time_point lastReport{};
    std::array<std::uint8_t, kSectorSize> partial{};  // the media's last sector when it is not whole
    // The first `count` bytes of a sector that the media cuts short, then zeros.
    const auto padded = [&partial](const std::uint8_t* bytes, std::int64_t count) {
        std::memcpy(partial.data(), bytes, static_cast<std::size_t>(count));
        std::memset(partial.data() + count, 0, static_cast<std::size_t>(kSectorSize - count));
        return partial.data();
    };

    // The walk covers the range up to its last byte: a media whose size is not a multiple of 512 (an
    // interrupted copy, a partition cut short) ends in a partial sector, which is examined as if the
    // missing bytes were zeros. Carvers read the real bytes through the reader and stop at its end.
    while (position < to) {
        if (cancel.isCancelled()) throw RecoveryError::cancelled();

        const auto window = reader.view(position, kSectorSize);
        const std::int64_t usable = std::min<std::int64_t>(static_cast<std::int64_t>(window.size()), to - position);
        if (usable <= 0) break;
        const std::int64_t sectors = (usable + kSectorSize - 1) / kSectorSize;
        const std::int64_t lastBytes = usable - (sectors - 1) * kSectorSize;  // 1..512

        std::optional<std::int64_t> carvedAt;
        std::optional<CarvedFile> carved;
        for (std::int64_t i = 0; i < sectors; ++i) {
            const std::uint8_t* sector = window.data() + i * kSectorSize;
            const std::int64_t pos = position + i * kSectorSize;
            const bool lastOfWindow = i + 1 == sectors;
            if (lastOfWindow && lastBytes < kSectorSize) sector = padded(sector, lastBytes);

            // Sectors that start with four zeros hold no format's start and no directory entries.
            const bool zeroLed = sector[0] == 0 && sector[1] == 0 && sector[2] == 0 && sector[3] == 0;
            if (pos < hiddenEnd) {
                if (!zeroLed) sniff(ByteSpan(sector, kSectorSize), pos / kSectorSize);
                continue;
            }

            // The list only grows through a carver call, which comes after this loop.
            for (const int phase : moovPhases) {
                if (!lastOfWindow || phase + Carvers::kMoovProbeBytes <= lastBytes) {
                    if (Carvers::looksLikeDetachedMoov(ByteSpan(sector + phase, Carvers::kMoovProbeBytes)))
                        orphanMoovs.push_back(pos + phase);
                } else if (pos + phase + Carvers::kMoovProbeBytes <= to) {
                    // A box header that crosses the window's end: its bytes come from the reader
                    // without moving the window.
                    if (Carvers::looksLikeDetachedMoov(reader.read(pos + phase, Carvers::kMoovProbeBytes)))
                        orphanMoovs.push_back(pos + phase);
                }
            }

            if (zeroLed) continue;
            const CarverKind kind = dispatchSector(sector);
            if (kind == CarverKind::none) {
                sniff(ByteSpan(sector, kSectorSize), pos / kSectorSize);
                continue;
            }
            carvedAt = pos;
            carved = carveAt(kind, pos);  // may move the reader's window: `window` is stale after this
            break;
        }

        if (!carvedAt) {
            position += sectors * kSectorSize;
        } else if (!carved) {
            const std::int64_t pos = *carvedAt;
            const auto again = reader.view(pos, kSectorSize);
            const std::int64_t have = std::min<std::int64_t>(static_cast<std::int64_t>(again.size()), to - pos);
            if (have >= kSectorSize) {
                sniff(again.first(kSectorSize), pos / kSectorSize);
            } else if (have > 0) {
                sniff(ByteSpan(padded(again.data(), have), kSectorSize), pos / kSectorSize);
            }
            position = pos + kSectorSize;
        } else {
            const std::int64_t pos = *carvedAt;
            if (open != kNone) {
                files[open].size = pos - files[open].offset;
                open = kNone;
            }
            files.push_back(std::move(*carved));
            const CarvedFile& found = files.back();
            if (found.size == 0) {
                open = files.size() - 1;
                position = pos + std::max(kSectorSize, roundUpToSector(found.knownPrefix));
            } else if (const auto layout = tables.mp4Layouts.find(pos);
                       layout != tables.mp4Layouts.end() && layout->second.needsMoov) {
                // Media data whose index is missing: the index, and other files, may lie inside it.
                position = pos + kSectorSize;
            } else if (tables.sniffDirectories) {
                // Not carved again, but walked: the sniffers see these sectors.
                hiddenEnd = std::min(roundUpToSector(pos + found.size), roundUpToSector(to));
                position = pos + kSectorSize;
            } else {
                position = roundUpToSector(pos + found.size);
            }
        }

        if (open != kNone && position - files[open].offset >= kOpenFileCap) {
            files[open].size = kOpenFileCap;
            open = kNone;
        }

        const auto now = Clock::now();
        if (progress && std::chrono::duration<double>(now - lastReport).count() > kProgressInterval) {
            const std::string done = formatBytes(std::min(to, position));
            const std::string found = counted(static_cast<std::int64_t>(files.size()), "file trovato", "file trovati",
                                              "file found", "files found");
            progress(t(done + " analizzati \u00B7 ", done + " analyzed \u00B7 ") + found,
                     static_cast<double>(position) / mediaSize);
            lastReport = now;
        }
    }

    if (open != kNone) files[open].size = std::min(to - files[open].offset, kOpenFileCap);
    std::erase_if(files, [](const CarvedFile& f) { return f.size < 1; });
}

}  // namespace tessora
