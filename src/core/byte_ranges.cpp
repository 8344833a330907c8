/*
 * Keeps a set of half-open ranges as a start-to-end map whose entries never overlap or touch.
 * add() and remove() restore that form on each change and adjust total_ in step, so the total
 * needs no walk over the map. Since the entries are disjoint, their ends rise with their starts,
 * and a lookup has to inspect at most one entry before the position.
 */
#include "core/byte_ranges.h"

#include <algorithm>
#include <iterator>
#include <limits>

namespace tessora {

std::map<std::int64_t, std::int64_t>::const_iterator ByteRanges::firstEndingAfter(std::int64_t position) const {
    auto it = ranges_.upper_bound(position);
    // Only the entry just before can still reach past the position. Ends are exclusive, so [0, 4)
    // does not end after 4.
    if (it != ranges_.begin()) {
        const auto previous = std::prev(it);
        if (previous->second > position) return previous;
    }
    return it;
}

// With [0, 4) and [8, 12) held, adding [4, 8) leaves the single range [0, 12) and returns 4.
std::int64_t ByteRanges::add(std::int64_t from, std::int64_t to) {
    if (from >= to) return 0;
    const std::int64_t before = total_;
    std::int64_t start = from;
    std::int64_t end = to;
    // Ranges that overlap or touch [from, to) are merged into one.
    auto it = ranges_.upper_bound(from);
    if (it != ranges_.begin() && std::prev(it)->second >= from) --it;
    while (it != ranges_.end() && it->first <= to) {
        start = std::min(start, it->first);
        end = std::max(end, it->second);
        total_ -= it->second - it->first;
        it = ranges_.erase(it);
    }
    ranges_.emplace(start, end);
    total_ += end - start;
    return total_ - before;
}

std::int64_t ByteRanges::remove(std::int64_t from, std::int64_t to) {
    if (from >= to) return 0;
    std::int64_t removed = 0;
    auto it = ranges_.upper_bound(from);
    if (it != ranges_.begin() && std::prev(it)->second > from) --it;
    while (it != ranges_.end() && it->first < to) {
        const std::int64_t start = it->first;
        const std::int64_t end = it->second;
        it = ranges_.erase(it);
        removed += std::min(end, to) - std::max(start, from);
        if (start < from) ranges_.emplace(start, from);
        // Removing [4, 8) from [0, 12) leaves [0, 4) and [8, 12). Later ranges start beyond `to`,
        // so the loop can stop.
        if (end > to) {
            ranges_.emplace(to, end);
            break;
        }
    }
    total_ -= removed;
    return removed;
}

std::int64_t ByteRanges::overlap(std::int64_t from, std::int64_t to) const {
    std::int64_t bytes = 0;
    for (auto it = firstEndingAfter(from); it != ranges_.end() && it->first < to; ++it)
        bytes += std::min(it->second, to) - std::max(it->first, from);
    return bytes;
}

std::optional<ByteRanges::Range> ByteRanges::find(std::int64_t position) const {
    const auto it = firstEndingAfter(position);
    // The candidate may start after the position, which then lies in a gap.
    if (it == ranges_.end() || it->first > position) return std::nullopt;
    return Range{it->first, it->second};
}

std::int64_t ByteRanges::nextStart(std::int64_t position) const {
    const auto it = ranges_.lower_bound(position);
    return it == ranges_.end() ? std::numeric_limits<std::int64_t>::max() : it->first;
}

}  // namespace tessora
