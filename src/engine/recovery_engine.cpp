#include "engine/recovery_engine.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <unordered_set>
#include <utility>

#include "core/errors.h"
#include "core/format.h"
#include "core/l10n.h"
#include "core/text.h"
#include "engine/directory_pass.h"
#include "engine/report.h"
#include "engine/safe_paths.h"
#include "engine/scan_loop.h"
#include "engine/unreadable_remark.h"
#include "engine/video_pass.h"
#include "engine/writer.h"

namespace tessora {
namespace {

// The metadata pass over `entries` of one kind, its rescans of the gaps between a file's pieces
// included, stopped when `cancel` is set.
void runDirectoryPass(RecoveryEngine& engine, const LogCallback& log, const std::set<std::int64_t>& looseEnds,
                      std::vector<CarvedFile>& files, std::vector<DirEntry> entries, std::string_view kind,
                      const CancelFlag& cancel) {
    const RangeScan rescanGap = [&engine, &cancel](std::int64_t from, std::int64_t to, std::vector<CarvedFile>& found) {
        engine.rescan(from, to, found, cancel);
    };
    const DirectoryPassContext context{engine.reader(), log,       engine.fatDirectory, engine.volumes,
                                       engine.fatCache, rescanGap, &looseEnds,          &cancel};
    tessora::directoryPass(context, files, std::move(entries), kind);
}

void stopWhenCancelled(const CancelFlag& cancel) {
    if (cancel.isCancelled()) throw RecoveryError::cancelled();
}

}  // namespace

RecoveryEngine::RecoveryEngine(std::shared_ptr<BlockReader> reader, LogCallback log)
    : reader_(std::move(reader)), log_(std::move(log)) {
    if (!log_) log_ = [](const std::string&) {};
}

std::vector<CarvedFile> RecoveryEngine::scan(const ProgressCallback& progress, const CancelFlag& cancel) {
    std::vector<CarvedFile> files;
    scanContent(reader_->size(), files, progress, cancel);
    // Files found past a media that ended early are zeros, not files.
    if (const auto ended = reader_->endedAt()) throw RecoveryError::failed(mediaEndedText(*ended, reader_->size()));

    const auto count = static_cast<std::int64_t>(files.size());
    if (progress) progress(counted(count, "file trovato", "file trovati", "file found", "files found"), 1.0);
    const auto entries = static_cast<std::int64_t>(directoryEntryCount());
    log_(t("Scansione completata: ", "Scan complete: ") +
         counted(count, "file riconosciuto dal contenuto", "file riconosciuti dal contenuto",
                 "file recognized by content", "files recognized by content") +
         ", " + counted(entries, "voce di directory", "voci di directory", "directory entry", "directory entries") +
         ".");
    if (reader_->unreadableBytes() > 0) {
        const std::string amount = formatBytes(reader_->unreadableBytes());
        log_(t("Attenzione: " + amount + " non leggibili (riempiti con zeri).",
               "Warning: " + amount + " unreadable (filled with zeros)."));
    }
    verifyVideos(files, progress, cancel);
    stopWhenCancelled(cancel);

    sortByOffset(files);
    if (std::getenv("TESSORA_SOLO_CONTENUTO") != nullptr) {
        assignOutputNames(files);
        for (CarvedFile& file : files) noteUnreadable(file);
        return files;
    }

    // The FAT entries are handed on, not copied: a card can hold millions of them.
    fatEntriesHandedOn_ = static_cast<std::int64_t>(fatDirectory.dirEntries.size());
    runDirectoryPass(*this, log_, looseEnds_, files, std::exchange(fatDirectory.dirEntries, {}), "FAT", cancel);
    runDirectoryPass(*this, log_, looseEnds_, files, exfatEntries(), "exFAT", cancel);
    stopWhenCancelled(cancel);
    reassembleByContent(files, std::exchange(rejectedStarts_, {}), cancel);
    stopWhenCancelled(cancel);
    sortByOffset(files);

    assignOutputNames(files);
    for (CarvedFile& file : files) noteUnreadable(file);
    return files;
}

void RecoveryEngine::scanContent(std::int64_t length, std::vector<CarvedFile>& files, const ProgressCallback& progress,
                                 const CancelFlag& cancel) {
    carverMemo_ = {};
    rejectedStarts_.clear();
    const ScanTables tables{fatDirectory, volumes, mp4Layouts, moovPhases, orphanMoovs};
    const SectorCarver carver = [this](CarverKind kind, std::int64_t offset) {
        auto carved = carveAt(kind, offset);
        // A file the carver cannot delimit may lie in pieces: the reassembly pass looks at it again.
        if (!carved && keepsRejectedStarts(kind) && rejectedStarts_.size() < kMaxRejectedStarts)
            rejectedStarts_.push_back({kind, offset});
        return carved;
    };
    tessora::scanContent(*reader_, 0, length, carver, tables, files, progress, cancel);
}

void RecoveryEngine::rescan(std::int64_t from, std::int64_t to, std::vector<CarvedFile>& files,
                            const CancelFlag& cancel) {
    // A walk of its own: what the carvers remembered about the bytes ahead belongs to another one.
    // The whole scan already showed the directory sniffers every sector of the range.
    carverMemo_ = {};
    // The final false turns the sniffers off, so entries are not gathered twice, and lets the walk
    // jump past a found file instead of visiting its sectors.
    const ScanTables tables{fatDirectory, volumes, mp4Layouts, moovPhases, orphanMoovs, false};
    const SectorCarver carver = [this](CarverKind kind, std::int64_t offset) { return carveAt(kind, offset); };
    // The walk drops records without a size, keeping the order of the others: the records kept from
    // before come first.
    const auto kept = static_cast<std::ptrdiff_t>(
        std::count_if(files.begin(), files.end(), [](const CarvedFile& f) { return f.size >= 1; }));
    // The count above has to precede this call. With sizes 10, 0 and 20 it is 2; if the walk finds
    // one file, the list becomes 10, 20, new, and the additions start at index 2.
    tessora::scanContent(*reader_, from, to, carver, tables, files, nullptr, cancel);
    // A file the list already holds (found by another walk over the same bytes) is not added twice. The
    // walk of a gap finds few files: each is looked for among the others.
    const auto added = files.begin() + std::min<std::ptrdiff_t>(kept, std::ssize(files));
    files.erase(std::remove_if(added, files.end(),
                               [&](const CarvedFile& f) {
                                   // Only offsets are compared, not sizes. The range searched
                                   // stays intact because remove_if shifts records from `added`
                                   // onwards only. New records need no check among themselves,
                                   // since the walk moves forward and never carves one offset
                                   // twice.
                                   return std::any_of(files.begin(), added, [&f](const CarvedFile& known) {
                                       return known.offset == f.offset;
                                   });
                               }),
                files.end());
}

void RecoveryEngine::reassembleByContent(std::vector<CarvedFile>& files, const std::vector<RejectedStart>& rejected,
                                         const CancelFlag& cancel) {
    OwnedRanges owned;
    const RangeScan rescanGap = [this, &cancel](std::int64_t from, std::int64_t to, std::vector<CarvedFile>& found) {
        rescan(from, to, found, cancel);
    };
    const ReassemblyContext context{*reader_, volumes.volumes, owned, cancel, rescanGap, inflate_};
    tessora::reassembleByContent(context, files, rejected);
}

void RecoveryEngine::verifyVideos(std::vector<CarvedFile>& files, const ProgressCallback& progress,
                                  const CancelFlag& cancel) {
    // The caller's flag is passed on, so cancelling during a gap rescan raises out of the video
    // pass too.
    const RangeScan rescanGap = [this, &cancel](std::int64_t from, std::int64_t to, std::vector<CarvedFile>& found) {
        rescan(from, to, found, cancel);
    };
    tessora::verifyVideos(VideoPassContext{*reader_, mp4Layouts, &orphanMoovs, rescanGap, log_, &looseEnds_}, files,
                          progress, cancel);
}

std::vector<DirEntry> RecoveryEngine::exfatEntries() const { return tessora::exfatEntries(volumes); }

void RecoveryEngine::directoryPass(std::vector<CarvedFile>& files, std::vector<DirEntry> entries,
                                   std::string_view kind) {
    // Called on its own, the pass runs to its end.
    const CancelFlag never;
    runDirectoryPass(*this, log_, looseEnds_, files, std::move(entries), kind, never);
}

std::vector<CarvedFile> RecoveryEngine::recover(const std::vector<CarvedFile>& files, const std::string& destination,
                                                const ProgressCallback& progress, const CancelFlag& cancel,
                                                WriteObserver* observer) {
    std::vector<CarvedFile> written;
    recoverInto(files, destination, progress, cancel, written, observer);
    return written;
}

void RecoveryEngine::recoverInto(const std::vector<CarvedFile>& files, const std::string& destination,
                                 const ProgressCallback& progress, const CancelFlag& cancel,
                                 std::vector<CarvedFile>& written, WriteObserver* observer) {
    RecoveryWriter(*reader_, log_, destination).write(files, progress, cancel, written, observer);
}

void RecoveryEngine::noteUnreadable(CarvedFile& file) const { tessora::noteUnreadable(file, *reader_); }

void sortByOffset(std::vector<CarvedFile>& files) {
    // Strictly less, so records with equal offsets count as sorted and keep their list order.
    const auto byOffset = [](const CarvedFile& a, const CarvedFile& b) { return a.offset < b.offset; };
    // Usually already in media order: a stable sort would still move every record.
    if (std::is_sorted(files.begin(), files.end(), byOffset)) return;
    std::stable_sort(files.begin(), files.end(), byOffset);
}

void assignOutputNames(std::vector<CarvedFile>& files) {
    std::unordered_set<std::string> used;
    long counter = 0;
    const std::string word = t("recuperato", "recovered");
    for (CarvedFile& file : files) {
        std::string base;
        if (file.originalName) {
            base = *file.originalName;
            // Only the output name is changed; originalName keeps its characters. "a/b:c.jpg"
            // gives "a_b_c.jpg".
            std::replace(base.begin(), base.end(), '/', '_');
            std::replace(base.begin(), base.end(), ':', '_');
        } else {
            // Advances for unnamed records only and runs on across folders. Five digits are a
            // minimum: 7 gives "_00007." and 123456 gives "_123456.".
            ++counter;
            char number[32];
            std::snprintf(number, sizeof number, "_%05ld.", counter);
            base = word + number + file.ext;
        }
        // The folder the writer will really use, so that the listing and the report show it.
        file.folder = safeFolder(file.folder);
        // Built from the cleaned folder, since different raw folders can end up the same: "a//b"
        // and "a/b" both become "a/b". Equal names in different folders do not collide.
        const std::string folderKey = asciiLower(file.folder) + "/";
        std::string chosen = base;
        std::string key = folderKey + asciiLower(base);
        if (used.contains(key)) {
            const auto dot = base.rfind('.');
            // A leading dot starts no extension: a second ".nomedia" becomes ".nomedia_2", while a
            // second "IMG.JPG" becomes "IMG_2.JPG".
            const bool hasExtension = dot != std::string::npos && dot > 0;
            const std::string stem = hasExtension ? base.substr(0, dot) : base;
            const std::string extension = hasExtension ? base.substr(dot) : "";
            // Each candidate is checked against all names given so far. After two "A.jpg" have
            // taken "A.jpg" and "A_2.jpg", a record really named "A_2.jpg" becomes "A_2_2.jpg".
            for (long k = 2;; ++k) {
                chosen = stem + "_" + std::to_string(k) + extension;
                key = folderKey + asciiLower(chosen);
                if (!used.contains(key)) break;
            }
        }
        used.insert(key);
        file.outputName = chosen;
    }
}

std::string RecoveryEngine::reportFileName() { return tessora::reportFileName(); }

}  // namespace tessora
