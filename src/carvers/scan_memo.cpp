#include "carvers/scan_memo.h"

#include <algorithm>
#include <cstring>

namespace tessora::Carvers {

std::optional<std::int64_t> NextOccurrenceMemo::find(BlockReader& reader, std::string_view needle, std::int64_t from,
                                                     std::int64_t to) {
    const auto n = static_cast<std::int64_t>(needle.size());
    if (n == 0 || from >= to) return std::nullopt;
    if (from < from_ || from > upTo_) {
        from_ = from;
        upTo_ = from;
        hit_ = false;
    }
    // Searching moves the reader's window, and the scan then reads its own part of the media again:
    // the search goes at least kSearchAhead beyond what was asked, so that candidates a sector apart,
    // each asking a little further, move the window once per stretch and not once each.
    while (!hit_ && upTo_ < to) {
        const std::int64_t p = upTo_;
        const auto view = reader.view(p, n);
        if (static_cast<std::int64_t>(view.size()) < n) {
            // The media ends: no whole occurrence starts from here on.
            upTo_ = std::numeric_limits<std::int64_t>::max();
            return std::nullopt;
        }
        // Occurrences are looked for where they start before the stretch's end; consecutive views
        // overlap by n - 1 bytes so that one cut by a window's edge is still seen whole.
        const std::int64_t stretchEnd = std::max(to, p + kSearchAhead);
        const std::int64_t searchable = std::min(static_cast<std::int64_t>(view.size()), stretchEnd - p + n - 1);
        if (const auto* hit = static_cast<const std::uint8_t*>(
                ::memmem(view.data(), static_cast<std::size_t>(searchable), needle.data(), needle.size()))) {
            upTo_ = p + (hit - view.data());
            hit_ = true;
        } else {
            upTo_ = p + searchable - (n - 1);
        }
    }
    if (hit_ && upTo_ < to) return upTo_;
    return std::nullopt;
}

void ChainMemo::forgetBelow(std::int64_t offset) {
    if (!jumps_.empty() && jumps_.begin()->first < offset) jumps_.erase(jumps_.begin(), jumps_.lower_bound(offset));
}

std::optional<ChainMemo::Jump> ChainMemo::at(std::int64_t position) const {
    if (jumps_.empty()) return std::nullopt;
    const auto it = jumps_.find(position);
    if (it == jumps_.end()) return std::nullopt;
    return it->second;
}

void ChainMemo::Walk::stopped(std::int64_t position, std::int64_t step) {
    if (!memo_) return;
    for (const auto& [at, atStep] : marks_) {
        if (at >= position || atStep >= step) continue;
        if (memo_->jumps_.size() >= kMaxPositions && !memo_->jumps_.contains(at)) break;
        memo_->jumps_[at] = Jump{position, step - atStep};
    }
    marks_.clear();
}

}  // namespace tessora::Carvers
