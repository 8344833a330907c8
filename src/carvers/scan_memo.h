#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "core/block_reader.h"
#include "core/units.h"

namespace tessora::Carvers {

/// Where a byte string occurs next, remembered across the searches of one scan. A media full of one
/// signature (a PDF header in every sector, each looking for an end-of-file marker that never comes)
/// would otherwise have every candidate walk the same megabytes again.
class NextOccurrenceMemo {
public:
    /// The first position h in [from, to) at which `needle` lies whole in the media; none when there is
    /// none. The answer is the same with and without earlier calls.
    std::optional<std::int64_t> find(BlockReader& reader, std::string_view needle, std::int64_t from, std::int64_t to);

private:
    static constexpr std::int64_t kSearchAhead = 4 * MiB;
    // No occurrence starts in [from_, upTo_); when `hit_`, one starts at upTo_.
    std::int64_t from_ = 0;
    std::int64_t upTo_ = -1;
    bool hit_ = false;
};

/// Shortcuts along a chain of positions where each step depends only on the bytes at the position
/// (GIF sub-blocks, PNG chunks, ZIP records): a walk records where it ended and after how many steps,
/// and a later walk that lands on one of its positions jumps there at once. Candidates starting in
/// every sector of a long chain then cost the chain's length once, not once each.
class ChainMemo {
public:
    struct Jump {
        std::int64_t to = 0;     ///< where the recorded walk stopped (an end, or the last position it reached)
        std::int64_t steps = 0;  ///< steps from the recorded position to `to`
    };

    /// Forgets positions below `offset`: walks only go forward from where the scan is.
    void forgetBelow(std::int64_t offset);
    /// The shortcut recorded at `position`, if any.
    std::optional<Jump> at(std::int64_t position) const;
    /// One walk: positions are offered as they are reached, in order, with the walk's step count.
    class Walk {
    public:
        explicit Walk(ChainMemo* memo) : memo_(memo) {}
        Walk(const Walk&) = delete;
        Walk& operator=(const Walk&) = delete;
        /// Remembers every few positions of the walk.
        void passed(std::int64_t position, std::int64_t step) {
            if (memo_ && step % kEvery == 0) marks_.push_back({position, step});
        }
        /// The walk stopped at `position` after `step` steps: every remembered position leads there.
        void stopped(std::int64_t position, std::int64_t step);

    private:
        ChainMemo* memo_;
        std::vector<std::pair<std::int64_t, std::int64_t>> marks_;
    };

private:
    // Positions remembered per walk: a later walk merging into this one meets one within this many steps.
    static constexpr std::int64_t kEvery = 16;
    // Bound on the positions held: beyond it new ones are not remembered (walks stay correct, only slower).
    static constexpr std::size_t kMaxPositions = 1'000'000;
    std::map<std::int64_t, Jump> jumps_;
};

/// What the carvers of one scan remember between calls. The caller that walks the media owns it and
/// hands it to every carver call of that walk; carvers give the same answers without it.
struct ScanMemo {
    NextOccurrenceMemo pdfMarkers;
    NextOccurrenceMemo zipEndRecords;
    ChainMemo gifSubBlocks;
    ChainMemo pngChunks;
    ChainMemo zipRecords;
    /// Compound-file sectors read by candidates so far: the work the scan may still spend on headers
    /// that lead nowhere grows with the bytes walked.
    std::int64_t oleBytesRead = 0;
    /// Transport stream packets walked by candidates before their tables were complete, in bytes.
    std::int64_t tsBytesBeforeTables = 0;
};

}  // namespace tessora::Carvers
