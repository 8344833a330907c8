#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace tessora {

/// A set of byte ranges [start, end) on the media, kept merged, so that its size grows with the number of
/// separate ranges and not with how often the same bytes are added.
class ByteRanges {
public:
    struct Range {
        std::int64_t start;
        std::int64_t end;
    };

    /// Adds [from, to); returns how many of its bytes were not in the set yet.
    std::int64_t add(std::int64_t from, std::int64_t to);
    /// Removes [from, to); returns how many of its bytes were in the set.
    std::int64_t remove(std::int64_t from, std::int64_t to);
    /// Bytes of [from, to) that are in the set.
    std::int64_t overlap(std::int64_t from, std::int64_t to) const;
    /// The range holding `position`, if any.
    std::optional<Range> find(std::int64_t position) const;
    /// The start of the first range starting at or after `position`, or INT64_MAX.
    std::int64_t nextStart(std::int64_t position) const;
    std::int64_t total() const { return total_; }
    bool empty() const { return ranges_.empty(); }
    /// Every range, by ascending start.
    std::vector<Range> all() const {
        std::vector<Range> ranges;
        for (const auto& [start, end] : ranges_) ranges.push_back({start, end});
        return ranges;
    }

private:
    /// The first range that ends after `position`.
    std::map<std::int64_t, std::int64_t>::const_iterator firstEndingAfter(std::int64_t position) const;

    std::map<std::int64_t, std::int64_t> ranges_;  // start -> end
    std::int64_t total_ = 0;
};

}  // namespace tessora
