#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "carvers/dispatch.h"
#include "carvers/iso_media.h"
#include "carvers/scan_memo.h"
#include "core/block_reader.h"
#include "core/bytes.h"
#include "core/cancel_flag.h"
#include "core/mp4_layout.h"
#include "core/records.h"
#include "engine/callbacks.h"
#include "engine/reassembly.h"
#include "engine/writer.h"
#include "filesystems/exfat_scanner.h"
#include "filesystems/fat_directory.h"
#include "filesystems/fat_table.h"

namespace tessora {

/// One scan of one media: the reader, the log, and the tables the passes of a scan fill for each other.
/// The same engine then writes the chosen files (recover) through the same reader.
class RecoveryEngine {
public:
    RecoveryEngine(std::shared_ptr<BlockReader> reader, LogCallback log);

    BlockReader& reader() { return *reader_; }
    std::shared_ptr<BlockReader> sharedReader() const { return reader_; }

    /// Runs every pass in order and returns the found files sorted by offset, each with a unique
    /// output name. Raises RecoveryError::cancelled when `cancel` is set during any of its passes.
    std::vector<CarvedFile> scan(const ProgressCallback& progress, const CancelFlag& cancel);

    /// The video pass: checks each video with a recorded box layout against its index, gives fragmented
    /// videos their pieces and rescans the gaps between them, pairs videos without an index with the
    /// detached indexes the scan found. Raises RecoveryError::cancelled when `cancel` is set.
    void verifyVideos(std::vector<CarvedFile>& files, const ProgressCallback& progress, const CancelFlag& cancel);

    /// The reassembly by content of files whose carved bytes do not hold together, over the cluster grids
    /// of the volumes the scan saw; `rejected` are the starts the carvers refused. Scans what the
    /// reassembled files no longer hold. Stops when `cancel` is set.
    void reassembleByContent(std::vector<CarvedFile>& files, const std::vector<RejectedStart>& rejected,
                             const CancelFlag& cancel);

    /// The content scan: walks [0, length) sector by sector, carving where a known format starts and
    /// handing the other sectors to the directory sniffers; appends to `files` in media order.
    void scanContent(std::int64_t length, std::vector<CarvedFile>& files, const ProgressCallback& progress,
                     const CancelFlag& cancel);

    /// The content scan over [from rounded down to a sector, to) only, without progress reports: what it
    /// finds is appended to `files`, and records of `files` without a size are removed afterwards.
    void rescan(std::int64_t from, std::int64_t to, std::vector<CarvedFile>& files, const CancelFlag& cancel);

    /// Writes `files` below `destination` (created when missing) and returns them with the names used.
    /// Nothing is ever created outside `destination`. `observer`, when given, sees every file's bytes as
    /// they are written. Raises RecoveryError, or std::system_error when a folder cannot be created.
    std::vector<CarvedFile> recover(const std::vector<CarvedFile>& files, const std::string& destination,
                                    const ProgressCallback& progress, const CancelFlag& cancel,
                                    WriteObserver* observer = nullptr);

    /// Gives `file`'s detail the remark on how many of its bytes could not be read and are zeros, in
    /// place of an earlier such remark; no remark when all its bytes were read.
    void noteUnreadable(CarvedFile& file) const;

    /// recover, appending each file to `written` once it is complete on disk, so that a caller still
    /// knows what was written when the run stops. A file or folder that cannot be created for a reason
    /// of its own (a link or a file in the way, a name the destination refuses) is skipped with a log
    /// line; errors of the destination as a whole (full, read-only, failing) stop the run.
    void recoverInto(const std::vector<CarvedFile>& files, const std::string& destination,
                     const ProgressCallback& progress, const CancelFlag& cancel, std::vector<CarvedFile>& written,
                     WriteObserver* observer = nullptr);

    /// The report's file name in the run's language.
    static std::string reportFileName();

    /// Directory entries gathered by the sniffers so far (FAT entries plus exFAT file records).
    std::int64_t directoryEntryCount() const {
        return static_cast<std::int64_t>(fatDirectory.dirEntries.size() + volumes.files.size()) + fatEntriesHandedOn_;
    }

    /// The file-system metadata pass over one kind of directory ("FAT" or "exFAT"): chooses the
    /// volume's geometry, ties `entries` (the pass's own) to the carved files, and gives the
    /// matched files their original names, dates and folders. Changes `files` in place; never raises.
    void directoryPass(std::vector<CarvedFile>& files, std::vector<DirEntry> entries, std::string_view kind);

    /// The exFAT file records of `volumes` as directory entries.
    std::vector<DirEntry> exfatEntries() const;

    /// The decompression the reassembly pass may use to check a seam inside deflated data.
    void setInflater(Inflater inflate) { inflate_ = std::move(inflate); }

    /// Replaces every carver by `carver` (tests of the scan loop's own rules).
    using CarverOverride = std::function<std::optional<CarvedFile>(CarverKind kind, std::int64_t offset)>;
    void setCarverOverride(CarverOverride carver) { carverOverride_ = std::move(carver); }

    /// Box layouts of the videos carved so far, by the offset of each video.
    MP4Layouts mp4Layouts;
    /// In-sector positions at which the content scan probes for a detached "moov" box, each once, in
    /// the order the videos that need one were found.
    std::vector<int> moovPhases;
    /// Absolute offsets of "moov" boxes found by the scan's probe.
    std::vector<std::int64_t> orphanMoovs;

    /// What the FAT directory sniffer gathered during the content scan.
    FATDirectoryTables fatDirectory;
    /// Boot sectors of every kind, and the exFAT directory records, seen during the content scan.
    ExFATScanner volumes;
    /// FAT blocks read by one run of the metadata pass; emptied at the start of every run.
    FATCache fatCache;

private:
    std::optional<CarvedFile> carveAt(CarverKind kind, std::int64_t offset);

    std::shared_ptr<BlockReader> reader_;
    LogCallback log_;
    CarverOverride carverOverride_;
    Inflater inflate_;
    // What the carvers found out about the bytes ahead during the current walk of the media.
    Carvers::ScanMemo carverMemo_;
    // FAT entries already moved into the metadata pass.
    std::int64_t fatEntriesHandedOn_ = 0;
    // Offsets of the videos that do not own every byte of their carved range (index missing, frames
    // overwritten): their carved size says nothing of where their data ends.
    std::set<std::int64_t> looseEnds_;
    // Where the content scan met a start of a rare signature that its carver could not delimit.
    std::vector<RejectedStart> rejectedStarts_;
};

/// Stable sort by ascending offset.
void sortByOffset(std::vector<CarvedFile>& files);

/// Gives every record a unique `outputName` within its folder, regardless of letter case; unnamed
/// records are numbered "recovered_00001.ext" ... in list order.
void assignOutputNames(std::vector<CarvedFile>& files);

}  // namespace tessora
