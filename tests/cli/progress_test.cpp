#include "cli/progress.h"

#include <gtest/gtest.h>

#include "core/l10n.h"

namespace tessora::cli {
namespace {

class Progress : public ::testing::Test {
protected:
    void SetUp() override { L10n::overrideLanguage(false); }
};

TEST_F(Progress, RateFollowsTheRecentSamplesOnly) {
    RateMeter meter(10.0);
    meter.add(0.0, 0);
    meter.add(0.5, 50'000'000);
    EXPECT_EQ(meter.bytesPerSecond(), std::nullopt);  // half a second says too little
    meter.add(1.0, 100'000'000);
    EXPECT_DOUBLE_EQ(*meter.bytesPerSecond(), 100e6);
    // Then the media slows down to 10 MB/s: after a whole span the old speed is forgotten.
    for (int s = 2; s <= 12; ++s) meter.add(s, 100'000'000 + (s - 1) * 10'000'000LL);
    EXPECT_DOUBLE_EQ(*meter.bytesPerSecond(), 10e6);
}

TEST_F(Progress, RemainingTimeTexts) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "0 s"},          {59, "59 s"},        {60, "1 min 0 s"}, {187, "3 min 7 s"}, {3599, "59 min 59 s"},
        {3600, "1 h 0 min"}, {7529, "2 h 5 min"}, {-5, "0 s"},
    };
    for (const auto& [seconds, want] : cases) EXPECT_EQ(remainingTimeText(seconds), want) << seconds;
}

TEST_F(Progress, LineShowsPercentRateAndTimeLeftBeforeTheStatus) {
    const std::string status = "1.2 GB analyzed \u00B7 3 files found";
    EXPECT_EQ(progressLine(0.42, std::nullopt, 1'000'000, status), "42% \u00B7 " + status);
    // 72 MB at 1 MB/s: 72 s; a remainder of a second counts as a whole one.
    EXPECT_EQ(progressLine(0.429, 1e6, 72'000'000, status),
              "42% \u00B7 1 MB/s \u00B7 1 min 12 s left \u00B7 " + status);
    EXPECT_EQ(progressLine(0.5, 35.2e6, 35'200'001, "File 3 of 9: a.jpg"),
              "50% \u00B7 35.2 MB/s \u00B7 2 s left \u00B7 File 3 of 9: a.jpg");
    EXPECT_EQ(progressLine(1.7, 0.0, 5, ""), "100% \u00B7 0 bytes/s");  // no time left from a stalled rate
    L10n::overrideLanguage(true);
    EXPECT_EQ(progressLine(0.05, 35.2e6, 3'520'000'000, "x"), "5% \u00B7 35,2 MB/s \u00B7 mancano 1 min 40 s \u00B7 x");
}

TEST_F(Progress, LinesAreCutToTheTerminalWidthByCharacters) {
    EXPECT_EQ(fitToColumns("abcdef", 4), "abcd");
    EXPECT_EQ(fitToColumns("abc", 4), "abc");
    EXPECT_EQ(fitToColumns("a\u00B7\u00B7b", 3), "a\u00B7\u00B7");  // two-byte characters count once
    EXPECT_EQ(fitToColumns("\u4E00\u4E8C", 1), "\u4E00");
    EXPECT_EQ(fitToColumns("abc", 0), "");
}

}  // namespace
}  // namespace tessora::cli
