#pragma once

// Files in pieces on media whose FAT is gone: what every reassembly by content shares. A file whose carved
// bytes do not hold together (its data stops decoding, its own offsets point past foreign bytes) is given
// the pieces its content says it has, taken from clusters no other file holds; the bytes between the pieces
// are then scanned again for the files they hold.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "carvers/dispatch.h"
#include "core/block_reader.h"
#include "core/cancel_flag.h"
#include "core/records.h"
#include "engine/callbacks.h"
#include "filesystems/boot_sector.h"

namespace tessora {

/// Clusters of `size` bytes lying from `origin` on (absolute byte offsets), between `from` and `to`.
struct ClusterGrid {
    std::int64_t size = 0;
    std::int64_t origin = 0;
    std::int64_t from = 0;
    std::int64_t to = 0;
    friend bool operator==(const ClusterGrid&, const ClusterGrid&) = default;

    /// The first cluster boundary at or after `at`.
    std::int64_t boundaryAtOrAfter(std::int64_t at) const;
    /// The last cluster boundary at or before `at`.
    std::int64_t boundaryAtOrBefore(std::int64_t at) const;
};

/// Usual cluster sizes of cards, tried where no volume gives its own, the most common first.
inline constexpr std::int64_t kUsualClusterSizes[] = {4096, 32768, 16384, 8192, 65536, 2048, 1024, 512};

/// The grids a piece starting at `at` may lie on: the grid of each volume seen (`volumes`, from their boot
/// sectors) whose data area holds `at`, else one grid per usual cluster size aligned to the media's start.
std::vector<ClusterGrid> clusterGridsAt(const std::vector<VolumeHint>& volumes, std::int64_t mediaSize,
                                        std::int64_t at);

/// The byte ranges files hold: what a reassembly must not take from them. A range may be held by several
/// files (a carve that swallowed another file): each add() is undone by its own remove().
class OwnedRanges {
public:
    void add(const Extent& extent);
    void remove(const Extent& extent);
    /// add() or remove() of every piece of `file`.
    void addFile(const CarvedFile& file);
    void removeFile(const CarvedFile& file);
    /// Whether any byte of [from, to) is held.
    bool overlaps(std::int64_t from, std::int64_t to) const;
    bool holds(std::int64_t at) const { return overlaps(at, at + 1); }
    /// The first held byte in [at, to); `to` when none is.
    std::int64_t nextHeld(std::int64_t at, std::int64_t to) const;
    /// The first byte in [at, to) that nothing holds; `to` when all are held.
    std::int64_t nextFree(std::int64_t at, std::int64_t to) const;

private:
    void change(const Extent& extent, int by);
    // How many ranges hold each byte, from each key to the next; absent before the first key.
    std::map<std::int64_t, int> depth_;
};

/// "reassembled from N pieces by content: check it".
std::string reassembledRemark(std::size_t pieces);

/// A start of a file of a family whose signature is rare in other data, that its carver refused.
struct RejectedStart {
    CarverKind kind = CarverKind::none;
    std::int64_t offset = 0;
    friend bool operator==(const RejectedStart&, const RejectedStart&) = default;
};

/// Whether refused starts of `kind` are kept for the reassembly pass: only families whose signature is four
/// bytes or more, so that random data adds no more than a handful.
bool keepsRejectedStarts(CarverKind kind);
/// The most refused starts kept by one scan.
inline constexpr std::size_t kMaxRejectedStarts = 65'536;

/// Inflates a deflate stream, raw (`zlibWrapped` false: ZIP members) or with its zlib header and check
/// (PDF's FlateDecode), to at most `limit` bytes; none when the bytes are no valid stream or it needs more
/// bytes than given. Supplied by the layers that link a decompression library; null where none does.
using Inflater = std::function<std::optional<std::vector<std::uint8_t>>(std::span<const std::uint8_t> data,
                                                                         bool zlibWrapped, std::size_t limit)>;

/// What every reassembly is handed.
struct ReassemblyContext {
    BlockReader& reader;
    /// Boot sectors seen by the scan: the cluster grids of their volumes.
    const std::vector<VolumeHint>& volumes;
    /// Bytes other files hold; each reassembly adds the pieces it gives.
    OwnedRanges& owned;
    const CancelFlag& cancel;
    /// Scans the bytes of [from, to) for the files they hold (the gap between two pieces); none in tests.
    RangeScan rescan = nullptr;
    /// Decompresses what a format stores deflated, to check a seam inside it; may be null.
    Inflater inflate = nullptr;

    std::vector<ClusterGrid> gridsAt(std::int64_t at) const {
        return clusterGridsAt(volumes, reader.size(), at);
    }
};

/// Gives `file` the pieces `pieces` (offset order not required: the order of the file's bytes) and the
/// reassembly remark, keeping its other fields (a name, a date from a directory entry).
void giveReassembledPieces(CarvedFile& file, std::vector<Extent> pieces, const std::string& detail);

/// The byte ranges between `file`'s carved range and its new pieces: what the carve swallowed and no piece
/// holds, where other files may lie.
std::vector<Extent> swallowedRanges(std::int64_t carvedOffset, std::int64_t carvedSize,
                                    const std::vector<Extent>& pieces);

/// Most threads the reassembly passes run their independent walks and searches on.
inline constexpr unsigned kReassemblyMaxThreads = 16;

/// Calls `work` once with each of 0 to count - 1, in no set order, on up to kReassemblyMaxThreads threads
/// (no more than the machine runs at once), and returns when all calls have; an exception thrown by a
/// call is thrown again here once the others are done.
void runConcurrently(std::size_t count, const std::function<void(std::size_t)>& work);

/// Runs every reassembly by content over `files` (after the directory passes: a file with a fragment list
/// from its volume is left alone), then scans what the reassembled files no longer hold. `rejected` are
/// the refused starts of the scan. Returns the number of files reassembled.
int reassembleByContent(const ReassemblyContext& context, std::vector<CarvedFile>& files,
                        const std::vector<RejectedStart>& rejected);

}  // namespace tessora
