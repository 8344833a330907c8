/*
 * Runs a table of additions and removals against one set of half-open byte ranges, and checks
 * after each step the count returned, the running total and the resulting layout. All steps share
 * that one set, so each row starts from the layout the row before it left and the rows cannot be
 * reordered. The layout is rebuilt through the set's own lookups, which puts those under test as
 * well.
 */
#include "core/byte_ranges.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace tessora {
namespace {

/// The set's ranges in order, read back through find() and nextStart().
std::string layout(const ByteRanges& ranges) {
    std::string text;
    // The maximum 64-bit value is what nextStart() gives when no range starts at or after the
    // position, so it ends the walk.
    for (std::int64_t at = ranges.nextStart(0); at != std::numeric_limits<std::int64_t>::max();) {
        const auto range = ranges.find(at);
        // Getting here means nextStart() named a start that find() does not cover. The "?" makes
        // the comparison fail visibly instead of reading an empty result.
        if (!range) return text + "?";
        text += "[" + std::to_string(range->start) + "," + std::to_string(range->end) + ")";
        at = ranges.nextStart(range->end);
    }
    return text;
}

struct Step {
    bool add;
    std::int64_t from;
    std::int64_t to;
    std::int64_t changed;  // bytes added or removed
    const char* after;
};

TEST(ByteRanges, MergesOverlappingAndTouchingRangesAndSplitsOnRemoval) {
    const Step steps[] = {
        {true, 100, 200, 100, "[100,200)"},
        {true, 300, 400, 100, "[100,200)[300,400)"},
        {true, 150, 250, 50, "[100,250)[300,400)"},  // overlaps one
        {true, 250, 300, 50, "[100,400)"},           // touches both: one range
        {true, 120, 130, 0, "[100,400)"},            // already inside
        {true, 50, 500, 150, "[50,500)"},            // covers all
        {false, 200, 210, 10, "[50,200)[210,500)"},  // splits
        {false, 0, 60, 10, "[60,200)[210,500)"},     // cuts the front
        {false, 190, 220, 20, "[60,190)[220,500)"},  // across a gap
        {false, 600, 700, 0, "[60,190)[220,500)"},   // outside
        {true, 10, 10, 0, "[60,190)[220,500)"},      // empty
        {false, 0, 1000, 410, ""},
    };
    ByteRanges ranges;
    std::int64_t total = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(::testing::Message() << (s.add ? "add " : "remove ") << s.from << ".." << s.to);
        const std::int64_t changed = s.add ? ranges.add(s.from, s.to) : ranges.remove(s.from, s.to);
        EXPECT_EQ(changed, s.changed);
        // The last row removes 130 bytes of [60,190) and 280 of [220,500), the 410 expected, which
        // brings this sum back to 0.
        total += s.add ? changed : -changed;
        EXPECT_EQ(ranges.total(), total);
        EXPECT_EQ(layout(ranges), s.after);
    }
}

TEST(ByteRanges, OverlapCountsOnlyTheBytesInside) {
    ByteRanges ranges;
    ranges.add(100, 200);
    ranges.add(300, 400);
    EXPECT_EQ(ranges.overlap(0, 1000), 200);
    // Takes 50 bytes from the end of the first range and 50 from the start of the second; the gap
    // counts for nothing.
    EXPECT_EQ(ranges.overlap(150, 350), 100);
    EXPECT_EQ(ranges.overlap(200, 300), 0);
    EXPECT_EQ(ranges.overlap(399, 400), 1);
    // The end is exclusive: 200 is already outside [100,200), while 199 is its last byte.
    EXPECT_FALSE(ranges.find(200));
    EXPECT_EQ(ranges.find(199)->start, 100);
    EXPECT_EQ(ranges.nextStart(101), 300);
}

}  // namespace
}  // namespace tessora
