#include "engine/jpeg_reassembly.h"

#include <algorithm>
#include <optional>
#include <span>

#include "core/byte_ranges.h"

#include "carvers/jpeg_entropy.h"
#include "carvers/limits.h"
#include "core/file_kinds.h"
#include "core/l10n.h"

namespace tessora {
namespace {

using Verdict = Carvers::JPEGEntropyVerdict;
using Checkpoint = Carvers::JPEGEntropyCheckpoint;

constexpr std::int64_t kFirstWindow = 1024 * 1024;
constexpr std::int64_t kFirstContinuationWindow = 4 * 1024;
// A break this close to the photo's start leaves too little to tell its data from any other.
constexpr std::int64_t kMinFirstPiece = 512;
constexpr std::int64_t kMediaSector = 512;
// How far before the first piece's earliest end the photo's walk is kept, for the checkpoints at its ends.
constexpr std::int64_t kLeadMargin = 4096;
// A byte only read (to find it zero) costs this many times less of a photo's work than a decoded one.
constexpr std::int64_t kReadShare = 8;
// The DC values below a seam may move from the row above at most this many times as far as they moved
// over the row before it, plus kSeamSlack: a continuation taken from another photo lays its picture
// under this one's, several times as far off.
constexpr std::uint64_t kSeamJump = 2;
constexpr std::uint64_t kSeamSlack = 3;

// The first sector of the media (512-byte grid) wholly zero in `bytes`, which start at `base`, from
// `from` on: entropy-coded data never holds 512 zero bytes, while zeros decode as valid codes of most
// tables for as long as they last. bytes.size() when there is none.
std::size_t firstZeroSector(std::span<const std::uint8_t> bytes, std::int64_t base, std::size_t from) {
    const std::int64_t first = (base + static_cast<std::int64_t>(from) + kMediaSector - 1) / kMediaSector * kMediaSector;
    for (auto at = static_cast<std::size_t>(first - base); at + kMediaSector <= bytes.size(); at += kMediaSector) {
        const auto sector = bytes.subspan(at, kMediaSector);
        if (std::all_of(sector.begin(), sector.end(), [](std::uint8_t b) { return b == 0; })) return at;
    }
    return bytes.size();
}

// Where the photo's own data stops in `bytes` read from `base`: where the walk failed, or earlier where a
// zero sector lies inside its scan data.
std::size_t breakOf(std::span<const std::uint8_t> bytes, std::int64_t base, const Verdict& verdict,
                    std::size_t scanData) {
    const std::size_t upTo = std::min(verdict.offset, bytes.size());
    const std::size_t zeros = firstZeroSector(bytes.first(upTo), base, std::min(scanData, upTo));
    return std::min(upTo, zeros);
}

// How many of the `length` bytes from `at` can be read before the first stretch the media could not
// deliver: those are zeros, and reading them again costs the failing reads once more.
std::int64_t readableLength(const BlockReader& reader, std::int64_t at, std::int64_t length) {
    const auto bad = reader.unreadableAfter(at, at + length);
    return bad ? std::max<std::int64_t>(0, bad->start - at) : length;
}

// What the walks and the search of one photo read and ask of the owned ranges. On the pass's own thread
// that is the reader and the owned ranges themselves. Beside other photos' searches (`detached`) the
// bytes are read without touching the reader's state, any read that does not go through cleanly makes
// the outcome unsound (to be had again on the pass's thread), and every range found free is noted: an
// outcome holds for as long as no piece given meanwhile lies where it looked.
class Access {
public:
    Access(BlockReader& reader, const OwnedRanges& owned, bool detached)
        : reader_(reader), owned_(owned), detached_(detached) {}

    const BlockReader& reader() const { return reader_; }
    std::int64_t size() const { return reader_.size(); }

    std::vector<std::uint8_t> read(std::int64_t at, std::int64_t count) {
        if (!detached_) return reader_.read(at, count);
        // Bytes the reader already lost read as zeros on its thread, perhaps otherwise here.
        if (reader_.unreadableWithin(at, count) > 0) sound_ = false;
        bool whole = true;
        std::vector<std::uint8_t> bytes = reader_.readDetached(at, count, &whole);
        if (!whole) sound_ = false;
        return bytes;
    }

    bool overlaps(std::int64_t from, std::int64_t to) {
        const bool held = owned_.overlaps(from, to);
        if (!held) note(from, to);
        return held;
    }
    /// Not noted: the walk notes the bytes it used.
    std::int64_t nextHeld(std::int64_t at, std::int64_t to) const { return owned_.nextHeld(at, to); }
    void note(std::int64_t from, std::int64_t to) {
        if (detached_ && from < to) seen_.add(from, to);
    }

    bool sound() const { return sound_; }
    ByteRanges& seen() { return seen_; }

private:
    BlockReader& reader_;
    const OwnedRanges& owned_;
    const bool detached_;
    bool sound_ = true;
    ByteRanges seen_;
};

struct Walk {
    std::vector<std::uint8_t> bytes;
    Verdict verdict;
    std::optional<Checkpoint> lead;  // the walk kept where it was asked to be, when an MCU started there
};

// The photo's bytes from `start`, read in growing windows from `window` until the walker stops before
// their end; not past the first byte the owned ranges hold, when `bounded`: another photo's content went
// on there. With `lead`, the walk is also kept at the first MCU that starts at or after it.
Walk walkFrom(Access& access, std::int64_t start, std::int64_t window, bool bounded = false,
              std::optional<std::size_t> lead = std::nullopt) {
    std::int64_t limit = readableLength(access.reader(), start, std::min(kJPEGScanLimit, access.size() - start));
    if (bounded) limit = access.nextHeld(start, start + limit) - start;
    Walk walk;
    for (window = std::min(window, limit);; window = std::min(window * 4, limit)) {
        walk.bytes = access.read(start, window);
        if (lead) {
            Checkpoint::Kept kept = Checkpoint::walkKeeping(walk.bytes, *lead);
            walk.verdict = kept.verdict;
            walk.lead = std::move(kept.lead);
        } else {
            walk.verdict = Carvers::validateJPEGEntropy(walk.bytes);
        }
        const bool ranOut = walk.verdict.kind == Verdict::Kind::truncated && walk.verdict.offset == walk.bytes.size();
        if (!ranOut || window >= limit) break;
    }
    // The same windows, and so the same walk, for as long as nothing is held among the bytes it read.
    if (bounded) access.note(start, start + static_cast<std::int64_t>(walk.bytes.size()));
    return walk;
}

// Whether the DC values below the seam go on from those above it as a picture does. Judged over a whole
// row of MCUs on each side: a part of a row may cross an edge of the picture that the row before did not.
bool seamHolds(const Verdict& verdict) {
    if (verdict.seamColumns == 0 || verdict.seamMCUsAfter < verdict.seamColumns) return true;
    // Means over the MCUs on each side, compared without division.
    const std::uint64_t after = verdict.seamStepAfter * verdict.seamColumns;
    const std::uint64_t before = verdict.seamStepBefore * verdict.seamMCUsAfter;
    return after <= kSeamJump * before + kSeamSlack * verdict.seamColumns * verdict.seamMCUsAfter;
}

// Where the other photos in want of their rest decode from their own starts: a piece of this photo is first
// looked for outside them. Photos of the same tables decode through each other's clusters, and a search
// that tries each cluster of a neighbour's data spends its work there before reaching its own rest.
struct OthersData {
    const ByteRanges* all = nullptr;  // every such photo's decoded bytes, this one's among them
    std::int64_t ownFrom = 0;
    std::int64_t ownTo = 0;

    bool holds(std::int64_t from, std::int64_t to) const {
        if (all == nullptr) return false;
        const std::int64_t own = std::max<std::int64_t>(0, std::min(to, ownTo) - std::max(from, ownFrom));
        return all->overlap(from, to) > own;
    }
};

// What the bytes from a candidate piece's start do when they follow the photo's pieces so far.
struct Continuation {
    enum class Kind { none, ends, breaks } kind = Kind::none;
    std::int64_t length = 0;            // ends: the bytes from the start that end the photo
    std::vector<std::uint8_t> bytes;    // breaks: the bytes read from the start
    std::size_t brokenAt = 0;           // breaks: where, in `bytes`, the photo's data stops
};

class PieceSearch {
public:
    /// `lead`, when given, is the photo's walk kept at an MCU before the first piece's ends.
    PieceSearch(const ReassemblyContext& context, Access& access, const Checkpoint* lead)
        : context_(context), access_(access), lead_(lead) {}

    /// The photo's pieces in file order, the first from its start, when the bytes from `pieceStart`
    /// (`bytes`, whose data stops at `brokenAt`) and the pieces after them decode to the image's end.
    /// `after` is the walk up to `pieceStart` (none for the first piece).
    std::optional<std::vector<Extent>> search(const ClusterGrid& grid, const Checkpoint* after,
                                              std::int64_t pieceStart, std::span<const std::uint8_t> bytes,
                                              std::size_t brokenAt, std::int64_t budget,
                                              const OthersData* skipped = nullptr) {
        budget_ = budget;
        skipped_ = skipped;
        work_ = 0;
        pieces_.clear();
        auto found = step(grid, after, pieceStart, bytes, brokenAt);
        // A search cut short by its budget may have gone further with fewer clusters to try.
        if (work_ >= budget_) cutShort_ = true;
        return found;
    }

    /// Whether a search so far stopped on its budget.
    bool cutShort() const { return cutShort_; }

private:
    std::optional<std::vector<Extent>> step(const ClusterGrid& grid, const Checkpoint* after, std::int64_t pieceStart,
                                            std::span<const std::uint8_t> bytes, std::size_t brokenAt) {
        if (pieces_.size() + 2 > kReassemblyMaxPieces) return std::nullopt;
        const std::int64_t broken = pieceStart + static_cast<std::int64_t>(brokenAt);
        const std::int64_t minimum = pieces_.empty() ? kMinFirstPiece : 1;
        // The decoder may read a little past the piece's end before it fails: the boundary before may be the
        // one. A stuffed FF 00 cut by the piece's end fails at its FF, the piece's last byte.
        std::vector<std::int64_t> ends;
        std::vector<std::size_t> offsets;  // the ends, as offsets in the photo
        const std::int64_t photoAt = after == nullptr ? 0 : static_cast<std::int64_t>(after->boundary());
        for (const std::int64_t back : {std::int64_t{0}, grid.size}) {
            const std::int64_t end = grid.boundaryAtOrBefore(broken + 1) - back;
            if (end - pieceStart > static_cast<std::int64_t>(bytes.size())) continue;
            if (end - pieceStart < minimum || access_.overlaps(pieceStart, end)) continue;
            ends.push_back(end);
            offsets.push_back(static_cast<std::size_t>(photoAt + end - pieceStart));
        }
        if (ends.empty()) return std::nullopt;
        // The pieces so far are decoded once per end; each candidate for the next then goes on from there.
        work_ += static_cast<std::int64_t>(bytes.size());
        std::vector<std::optional<Checkpoint>> checkpoints;
        if (after != nullptr) {
            checkpoints = after->atEachAfter(bytes, offsets);
        } else if (lead_ != nullptr && lead_->boundary() < *std::min_element(offsets.begin(), offsets.end())) {
            // The walk kept before the first piece's ends: only the bytes after it are walked again.
            checkpoints = lead_->atEachAfter(bytes.subspan(lead_->boundary()), offsets);
        } else {
            checkpoints = Checkpoint::atEach(bytes, offsets);
        }
        for (std::size_t t = 0; t < ends.size(); ++t) {
            if (!checkpoints[t]) continue;
            const Checkpoint& checkpoint = *checkpoints[t];
            const std::int64_t end = ends[t];
            pieces_.push_back({pieceStart, end - pieceStart});
            for (std::int64_t gap = grid.size; gap <= kReassemblyMaxGap && work_ < budget_; gap += grid.size) {
                if (context_.cancel.isCancelled()) return std::nullopt;
                const std::int64_t next = end + gap;
                if (next >= std::min(access_.size(), grid.to)) break;
                if (skipped_ != nullptr && skipped_->holds(next, next + grid.size)) continue;
                if (access_.overlaps(next, next + grid.size) || access_.reader().unreadableWithin(next, grid.size) > 0)
                    continue;
                Continuation c = continuation(checkpoint, next, grid);
                if (c.kind == Continuation::Kind::ends) {
                    if (access_.overlaps(next, next + c.length)) continue;
                    std::vector<Extent> all = pieces_;
                    all.push_back({next, c.length});
                    return all;
                }
                if (c.kind != Continuation::Kind::breaks) continue;
                // A piece of at least one whole cluster whose data stops again: the next piece goes on from there.
                if (static_cast<std::int64_t>(c.brokenAt) < grid.size) continue;
                if (auto found = step(grid, &checkpoint, next, c.bytes, c.brokenAt)) return found;
            }
            pieces_.pop_back();
        }
        return std::nullopt;
    }

    // The bytes from `next` after the photo's bytes up to `checkpoint`'s boundary: whether they end the
    // photo with at least kReassemblyMinContinuation bytes, or decode at least that far and stop.
    Continuation continuation(const Checkpoint& checkpoint, std::int64_t next, const ClusterGrid& grid) {
        const auto photoAt = static_cast<std::int64_t>(checkpoint.boundary());
        const std::int64_t limit =
            readableLength(access_.reader(), next, std::min(kJPEGScanLimit - photoAt, access_.size() - next));
        Continuation result;
        for (std::int64_t window = std::min(kFirstContinuationWindow, limit); window > 0;
             window = std::min(window * 4, limit)) {
            std::vector<std::uint8_t> rest = access_.read(next, window);
            // Zeros are no photo's data: the candidate ends before them.
            const std::size_t zeros = firstZeroSector(rest, next, 0);
            if (zeros == 0) {
                // Read, not decoded: the search through a stretch of zeros is bounded too.
                work_ += static_cast<std::int64_t>(rest.size()) / kReadShare;
                return result;
            }
            const bool cutByZeros = zeros < rest.size();
            const std::span<const std::uint8_t> decoded = std::span(rest).first(zeros);
            work_ += static_cast<std::int64_t>(decoded.size());
            const Verdict verdict = checkpoint.resume(decoded);
            if (!seamHolds(verdict)) return result;
            const std::int64_t reached = static_cast<std::int64_t>(verdict.offset) - photoAt;
            if (verdict.kind == Verdict::Kind::complete) {
                if (reached < kReassemblyMinContinuation) return result;
                result.kind = Continuation::Kind::ends;
                result.length = reached;
                return result;
            }
            const bool ranOut = verdict.kind == Verdict::Kind::truncated &&
                                reached == static_cast<std::int64_t>(decoded.size());
            if (verdict.kind == Verdict::Kind::broken || (ranOut && cutByZeros)) {
                if (reached < std::max(kReassemblyMinContinuation, grid.size)) return result;
                // Data that stops at an end-of-image marker is the end of some photo, of another one
                // when it is not this one's: a piece this photo goes on from never ends so.
                const auto at = static_cast<std::size_t>(reached);
                if (at + 1 < decoded.size() && decoded[at] == 0xFF && decoded[at + 1] == 0xD9) return result;
                result.kind = Continuation::Kind::breaks;
                result.brokenAt = static_cast<std::size_t>(reached);
                rest.resize(std::min(rest.size(), static_cast<std::size_t>(reached) + 1));
                result.bytes = std::move(rest);
                return result;
            }
            if (!ranOut || window >= limit || work_ >= budget_) return result;
        }
        return result;
    }

    const ReassemblyContext& context_;
    Access& access_;
    const Checkpoint* lead_;
    bool cutShort_ = false;
    std::int64_t budget_ = 0;
    std::int64_t work_ = 0;
    const OthersData* skipped_ = nullptr;
    std::vector<Extent> pieces_;
};

// The pieces a search found, and the size of the clusters of the grid it found them on.
struct Found {
    std::vector<Extent> pieces;
    std::int64_t clusterSize = 0;
};

// One grid's search for the pieces of the photo at `start`, whose walk `walk` stops at `brokenAt`.
struct GridSearch {
    std::optional<Found> found;
    bool cutShort = false;  // the search stopped on its budget
    bool sound = true;      // as Access::sound()
    ByteRanges seen;        // as Access::seen()
};

GridSearch searchGrid(const ReassemblyContext& context, bool detached, std::int64_t start, const Walk& walk,
                      std::size_t brokenAt, const ClusterGrid& grid, std::int64_t budget,
                      const OthersData& others) {
    Access access(context.reader, context.owned, detached);
    PieceSearch search(context, access, walk.lead ? &*walk.lead : nullptr);
    // The walk up to a little past the break is all the first piece can hold.
    const std::size_t read = std::min(walk.bytes.size(), brokenAt + 1);
    GridSearch result;
    const auto first = std::span(walk.bytes).first(read);
    // Outside the other photos' data first, then anywhere, each with the whole budget.
    std::optional<std::vector<Extent>> pieces;
    if (others.holds(start, access.size())) pieces = search.search(grid, nullptr, start, first, brokenAt, budget, &others);
    if (!pieces) pieces = search.search(grid, nullptr, start, first, brokenAt, budget);
    if (pieces) result.found = Found{std::move(*pieces), grid.size};
    result.cutShort = search.cutShort();
    result.sound = access.sound();
    result.seen = std::move(access.seen());
    return result;
}

}  // namespace

std::string undecodableRemark(std::int64_t offset) {
    const std::string at = std::to_string(offset);
    return t("i dati non si decodificano dal byte " + at + ": forse sono di un altro file, da verificare",
             "the data does not decode from byte " + at + " on: it may be another file's, check it");
}

namespace {

// A photo whose data breaks.
struct Candidate {
    std::int64_t start = 0;
    std::optional<std::size_t> file;
    std::size_t brokenAt = 0;
    bool done = false;
};

// Whether the carved photo at `start` (`carved` bytes, 0 for a refused start) breaks, and where.
std::optional<Candidate> candidateAt(Access& access, std::int64_t start, std::optional<std::size_t> file,
                                     std::int64_t carved) {
    if (start < 0 || start >= access.size()) return std::nullopt;
    const Walk walk = walkFrom(access, start, std::max(carved, kFirstWindow));
    const Verdict::Kind kind = walk.verdict.kind;
    if (kind == Verdict::Kind::unsupported) return std::nullopt;
    const std::size_t brokenAt = breakOf(walk.bytes, start, walk.verdict, walk.verdict.firstScan);
    if (kind == Verdict::Kind::complete && brokenAt == walk.verdict.offset) return std::nullopt;
    // Headers the walk cannot follow tell nothing of where the photo's data goes on.
    if (walk.verdict.firstScan == 0 || brokenAt <= walk.verdict.firstScan) return std::nullopt;
    if (start + static_cast<std::int64_t>(brokenAt) >= access.size()) return std::nullopt;
    // A photo the media could not deliver whole is damaged, not in pieces: its remarks say so.
    const std::int64_t checked = std::max(carved, static_cast<std::int64_t>(brokenAt) + kMediaSector);
    if (access.reader().unreadableWithin(start, checked) > 0) return std::nullopt;
    return Candidate{start, file, brokenAt};
}

// One search of a candidate's rest, against the owned ranges as they stood: its walk, then its grids in
// turn, the first that gives pieces ending it.
struct Attempt {
    bool sound = true;            // every read went through as on the pass's thread
    std::int64_t unreadable = 0;  // the reader's unreadable bytes when it began
    std::size_t snapshot = 0;     // how many pieces of the round were given when it began
    ByteRanges looked;            // where a piece given since would change its outcome
    bool repeated = false;        // the walk stopped where it did in the round before: not searched
    std::size_t brokenAt = 0;
    Verdict verdict;
    std::optional<Found> found;
    // While grids are left to search: the walk, the grids, how many were searched, and what they saw.
    Walk walk;
    std::vector<ClusterGrid> grids;
    std::size_t searched = 0;
    bool cutShort = false;
    ByteRanges seen;
    bool finished = false;

    bool searching() const { return !repeated && !found && searched < grids.size(); }
    std::int64_t budget() const { return kReassemblyWorkBytes / static_cast<std::int64_t>(grids.size()); }

    // Takes the search of the next grid.
    void add(GridSearch&& grid) {
        ++searched;
        sound = sound && grid.sound;
        cutShort = cutShort || grid.cutShort;
        for (const ByteRanges::Range& range : grid.seen.all()) seen.add(range.start, range.end);
        found = std::move(grid.found);
    }

    // Once the search is over: where it looked that matters.
    void finish() {
        if (finished) return;
        finished = true;
        // With more clusters held the search tries fewer of them, in the same order and each the same
        // way: it fails again, or finds the same pieces while none of the clusters it took is held. Only
        // a budget spent on clusters held since may have kept it from going further.
        if (cutShort) {
            for (const ByteRanges::Range& range : seen.all()) looked.add(range.start, range.end);
        } else if (found) {
            const auto& pieces = found->pieces;
            for (std::size_t k = 0; k < pieces.size(); ++k) {
                const std::int64_t end = pieces[k].offset + std::max(pieces[k].length, k == 0 ? 0 : found->clusterSize);
                looked.add(pieces[k].offset, end);
            }
        }
        walk = Walk{};
        seen = ByteRanges{};
    }
};

// The attempt's walk and the search of its first `grids` grids (all of them on the pass's thread).
Attempt attemptOf(const ReassemblyContext& context, const Candidate& candidate, int round, bool detached,
                  const OthersData& others, std::size_t grids = SIZE_MAX) {
    Access access(context.reader, context.owned, detached);
    Attempt attempt;
    attempt.unreadable = context.reader.unreadableBytes();
    attempt.grids = context.gridsAt(candidate.start);
    // The walk is kept before the ends the first piece may have on any grid, were it to stop where it did.
    std::int64_t widest = 0;
    for (const ClusterGrid& grid : attempt.grids) widest = std::max(widest, grid.size);
    const std::int64_t lead = static_cast<std::int64_t>(candidate.brokenAt) - 2 * widest - kLeadMargin;
    attempt.walk = walkFrom(access, candidate.start,
                            std::max(static_cast<std::int64_t>(candidate.brokenAt) + 1, kFirstWindow), true,
                            lead > 0 ? std::optional(static_cast<std::size_t>(lead)) : std::nullopt);
    attempt.verdict = attempt.walk.verdict;
    attempt.brokenAt = breakOf(attempt.walk.bytes, candidate.start, attempt.verdict, attempt.verdict.firstScan);
    // The same stop as in the round before: the same search would fail again.
    attempt.repeated = round > 0 && attempt.brokenAt == candidate.brokenAt;
    // The walk's bytes decide it whatever the outcome.
    attempt.looked.add(candidate.start, candidate.start + static_cast<std::int64_t>(attempt.walk.bytes.size()));
    attempt.sound = access.sound();
    while (attempt.searching() && attempt.searched < grids && !context.cancel.isCancelled())
        attempt.add(searchGrid(context, detached, candidate.start, attempt.walk, attempt.brokenAt,
                               attempt.grids[attempt.searched], attempt.budget(), others));
    if (!attempt.searching()) attempt.finish();
    return attempt;
}

}  // namespace

int reassembleJPEGs(const ReassemblyContext& context, std::vector<CarvedFile>& files,
                    const std::vector<std::int64_t>& rejectedStarts) {
    BlockReader& reader = context.reader;
    OwnedRanges& owned = context.owned;

    // Every photo in one piece whose bytes do not decode to a whole image (a carve that went on to the
    // media's end, or through a gap to another photo's end marker), and the photos the carver refused.
    // Each is walked on its own, side by side; a walk whose reads did not go through cleanly, or that
    // began before the reader found bytes it cannot read, is walked again here in turn.
    struct Start {
        std::int64_t offset;
        std::optional<std::size_t> file;
        std::int64_t carved;
    };
    std::vector<Start> starts;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const CarvedFile& file = files[i];
        if (file.ext == "jpg" && !file.extents && file.size > 0) starts.push_back({file.offset, i, file.size});
    }
    for (const std::int64_t start : rejectedStarts)
        if (!owned.holds(start)) starts.push_back({start, std::nullopt, 0});
    struct Considered {
        std::optional<Candidate> candidate;
        bool sound = false;
        std::int64_t unreadable = 0;
    };
    std::vector<Considered> considered(starts.size());
    // The largest first, so that no long walk is left for the end.
    std::vector<std::size_t> bySize(starts.size());
    for (std::size_t i = 0; i < bySize.size(); ++i) bySize[i] = i;
    std::stable_sort(bySize.begin(), bySize.end(),
                     [&](std::size_t a, std::size_t b) { return starts[a].carved > starts[b].carved; });
    runConcurrently(starts.size(), [&](std::size_t k) {
        if (context.cancel.isCancelled()) return;
        const std::size_t i = bySize[k];
        Access access(reader, owned, true);
        considered[i].unreadable = reader.unreadableBytes();
        considered[i].candidate = candidateAt(access, starts[i].offset, starts[i].file, starts[i].carved);
        considered[i].sound = access.sound();
    });
    std::vector<Candidate> candidates;
    for (std::size_t i = 0; i < starts.size(); ++i) {
        if (context.cancel.isCancelled()) return 0;
        Considered& walked = considered[i];
        if (!walked.sound || walked.unreadable != reader.unreadableBytes()) {
            Access access(reader, owned, false);
            walked.candidate = candidateAt(access, starts[i].offset, starts[i].file, starts[i].carved);
        }
        if (walked.candidate) candidates.push_back(*walked.candidate);
    }
    // Every candidate's carve is given back before any search: a carve that ran past its break must not
    // keep the clusters another photo's content goes on through.
    for (const Candidate& candidate : candidates)
        if (candidate.file) owned.removeFile(files[*candidate.file]);
    std::sort(candidates.begin(), candidates.end(),
              [](const Candidate& a, const Candidate& b) { return a.start < b.start; });

    // A photo whose data ran on into the rest of another of the same coding stops where that one's
    // content, once rebuilt, goes on: those still in want of their rest are searched again.
    // The searches of a round run side by side against the owned ranges as they stood, and are taken in
    // offset order as the pass would have made them one after another: one that looked where a piece
    // given since lies is made again, side by side with the others in that case, from the ranges as
    // they stand then; one whose reads did not go through cleanly is made again here.
    int rebuilt = 0;
    for (int round = 0; round < kReassemblyRounds; ++round) {
        const int before = rebuilt;
        std::vector<std::size_t> pending;
        for (std::size_t i = 0; i < candidates.size(); ++i)
            if (!candidates[i].done) pending.push_back(i);
        std::vector<Attempt> attempts(pending.size());
        // Where the photos still in want of their rest decode, as the round began.
        ByteRanges decoded;
        std::vector<std::int64_t> decodedTo(candidates.size());
        for (const std::size_t i : pending) {
            decodedTo[i] = candidates[i].start + static_cast<std::int64_t>(candidates[i].brokenAt);
            decoded.add(candidates[i].start, decodedTo[i]);
        }
        const auto othersOf = [&](std::size_t i) { return OthersData{&decoded, candidates[i].start, decodedTo[i]}; };
        std::vector<Extent> given;  // the pieces given in this round, in turn
        const auto stillHolds = [&](const Attempt& attempt) {
            if (!attempt.sound || attempt.unreadable != reader.unreadableBytes()) return false;
            for (std::size_t g = attempt.snapshot; g < given.size(); ++g)
                if (attempt.looked.overlap(given[g].offset, given[g].offset + given[g].length) > 0) return false;
            return true;
        };
        // Each walk and its first grid's search side by side, then the other grids of those still searching,
        // each grid apart; taken in the grids' order, up to the first that gives pieces.
        const auto attemptAll = [&](const std::vector<std::size_t>& which) {
            runConcurrently(which.size(), [&](std::size_t w) {
                if (context.cancel.isCancelled()) return;
                Attempt& attempt = attempts[which[w]];
                attempt = attemptOf(context, candidates[pending[which[w]]], round, true, othersOf(pending[which[w]]), 1);
                attempt.snapshot = given.size();
            });
            std::vector<std::pair<std::size_t, std::size_t>> rest;  // (attempt, grid)
            for (const std::size_t k : which)
                for (std::size_t g = attempts[k].searched; attempts[k].searching() && g < attempts[k].grids.size(); ++g)
                    rest.emplace_back(k, g);
            std::vector<GridSearch> searches(rest.size());
            runConcurrently(rest.size(), [&](std::size_t r) {
                if (context.cancel.isCancelled()) return;
                const Attempt& attempt = attempts[rest[r].first];
                searches[r] = searchGrid(context, true, candidates[pending[rest[r].first]].start, attempt.walk,
                                         attempt.brokenAt, attempt.grids[rest[r].second], attempt.budget(),
                                         othersOf(pending[rest[r].first]));
            });
            for (std::size_t r = 0; r < rest.size(); ++r) {
                Attempt& attempt = attempts[rest[r].first];
                if (attempt.searching()) attempt.add(std::move(searches[r]));
            }
            for (const std::size_t k : which) {
                // Cancelled before all its grids were searched: made again, or not at all.
                if (attempts[k].searching()) {
                    attempts[k].sound = false;
                } else {
                    attempts[k].finish();
                }
            }
        };
        std::vector<std::size_t> all(pending.size());
        for (std::size_t k = 0; k < all.size(); ++k) all[k] = k;
        attemptAll(all);
        for (std::size_t k = 0; k < pending.size(); ++k) {
            if (context.cancel.isCancelled()) break;
            Candidate& candidate = candidates[pending[k]];
            if (!stillHolds(attempts[k])) {
                std::vector<std::size_t> again;
                for (std::size_t j = k; j < pending.size(); ++j)
                    if (!stillHolds(attempts[j]) && attempts[j].sound) again.push_back(j);
                attemptAll(again);
                if (context.cancel.isCancelled()) break;
                if (!stillHolds(attempts[k])) {
                    attempts[k] = attemptOf(context, candidate, round, false, othersOf(pending[k]));
                    attempts[k].snapshot = given.size();
                }
            }
            const Attempt& attempt = attempts[k];
            if (attempt.repeated) continue;
            candidate.brokenAt = attempt.brokenAt;
            if (!attempt.found) continue;
            const std::vector<Extent>& pieces = attempt.found->pieces;
            candidate.done = true;
            std::string detail;
            if (attempt.verdict.width != 0 && attempt.verdict.height != 0)
                detail = dimensionsText(static_cast<std::int64_t>(attempt.verdict.width),
                                        static_cast<std::int64_t>(attempt.verdict.height));
            if (candidate.file) {
                giveReassembledPieces(files[*candidate.file], pieces, detail);
            } else {
                CarvedFile rebuiltFile = fileOfKind(candidate.start, 0, "jpg", "");
                giveReassembledPieces(rebuiltFile, pieces, detail);
                files.push_back(std::move(rebuiltFile));
            }
            for (const Extent& piece : pieces) {
                owned.add(piece);
                given.push_back(piece);
            }
            ++rebuilt;
        }
        if (rebuilt == before || context.cancel.isCancelled()) break;
    }
    // The carves whose rest was not found keep their bytes up to the first one a rebuilt photo took, and
    // say where their data stops holding together.
    for (const Candidate& candidate : candidates) {
        if (candidate.done || !candidate.file) continue;
        CarvedFile& file = files[*candidate.file];
        const std::int64_t taken = owned.nextHeld(file.offset, file.offset + file.size);
        if (taken < file.offset + file.size && taken > file.offset) {
            file.size = taken - file.offset;
            file.truncated = true;
            file.sizeEstimated = false;
            appendRemark(file.detail, t("troncato", "truncated"));
        } else if (!file.truncated && file.size > static_cast<std::int64_t>(candidate.brokenAt)) {
            // What follows the break may still be its own, in a coding the walk does not follow.
            appendRemark(file.detail, undecodableRemark(static_cast<std::int64_t>(candidate.brokenAt)));
        }
        owned.addFile(file);
    }
    return rebuilt;
}

}  // namespace tessora
