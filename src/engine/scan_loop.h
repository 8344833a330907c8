#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "carvers/dispatch.h"
#include "core/block_reader.h"
#include "core/cancel_flag.h"
#include "core/mp4_layout.h"
#include "core/records.h"
#include "engine/callbacks.h"
#include "filesystems/exfat_scanner.h"
#include "filesystems/fat_directory.h"

namespace tessora {

/// Largest size a file whose end was never found may take.
inline constexpr std::int64_t kOpenFileCap = 8LL * 1024 * 1024 * 1024;

/// The file of family `kind` that starts at `offset`, or none.
using SectorCarver = std::function<std::optional<CarvedFile>(CarverKind kind, std::int64_t offset)>;

/// What the content scan fills for the passes after it.
struct ScanTables {
    /// What the FAT directory sniffer gathers.
    FATDirectoryTables& fatDirectory;
    /// Boot sectors of every kind, and the exFAT directory records.
    ExFATScanner& volumes;
    /// Box layouts of the videos carved so far: a video that needs a detached index has its bytes walked.
    const MP4Layouts& mp4Layouts;
    /// In-sector positions at which a detached "moov" box may begin.
    const std::vector<int>& moovPhases;
    /// Absolute offsets of the "moov" boxes the probe finds.
    std::vector<std::int64_t>& orphanMoovs;
    /// Whether the directory sniffers see the sectors of this walk. The whole scan shows them every
    /// sector, those inside carved files too; a later walk over part of the media must not show them
    /// a sector twice.
    bool sniffDirectories = true;
};

/// The content scan: walks [from rounded down to a sector, to) of `reader` sector by sector, carving
/// through `carveAt` where a known format starts and handing the other sectors to the directory sniffers
/// of `tables`; appends to `files` in media order. The bytes of a file whose size is known are not
/// carved again, but the sniffers still see them: a file's size from its header says nothing about
/// where its pieces really lie, and directories may sit between them. A file whose end is unknown ends at the next file
/// found, at kOpenFileCap or at `to`; afterwards every record of `files` without a size is removed.
/// Raises RecoveryError::cancelled when `cancel` is set. The whole media is the range [0, size).
void scanContent(BlockReader& reader, std::int64_t from, std::int64_t to, const SectorCarver& carveAt,
                 const ScanTables& tables, std::vector<CarvedFile>& files, const ProgressCallback& progress,
                 const CancelFlag& cancel);

}  // namespace tessora
