/*
 * Fixes the exact text produced for byte counts and dates. Both depend on process-wide state, the
 * language override for sizes and the TZ variable for dates, so each test sets what it needs
 * before formatting.
 */
#include "core/format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "core/l10n.h"

namespace tessora {
namespace {

TEST(FormatBytes, DecimalUnitsInEnglish) {
    L10n::overrideLanguage(false);
    // KB are whole numbers, MB have up to one decimal and GB up to two, with trailing zeros
    // dropped. Rounding can move a value up a unit: 999'500 would be 1000 KB, so it reads 1 MB.
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "0 bytes"},
        {1, "1 byte"},
        {999, "999 bytes"},
        {1000, "1 KB"},
        {1499, "1 KB"},
        {1500, "2 KB"},
        {509'000, "509 KB"},
        {999'499, "999 KB"},
        {999'500, "1 MB"},
        {1'000'000, "1 MB"},
        {1'234'567, "1.2 MB"},
        {999'960'000, "1 GB"},
        {4'294'967'296, "4.29 GB"},
        {2'000'000'000'000, "2 TB"},
        {-5, "0 bytes"},
    };
    for (const auto& [bytes, want] : cases) EXPECT_EQ(formatBytes(bytes), want) << bytes;
}

TEST(FormatBytes, ItalianUsesCommaAndByte) {
    L10n::overrideLanguage(true);
    EXPECT_EQ(formatBytes(1'234'567), "1,2 MB");
    EXPECT_EQ(formatBytes(500), "500 byte");
    EXPECT_EQ(formatBytes(1'250'000'000), "1,25 GB");
    L10n::overrideLanguage(false);
}

TEST(FormatDate, LocalTimeInTheFixedPattern) {
    const char* old = std::getenv("TZ");
    // Copied because setenv() may invalidate the pointer; afterwards old only tells whether TZ was
    // set.
    const std::string saved = old ? old : "";
    for (const char* zone : {"UTC", "Europe/Rome", "America/New_York"}) {
        ::setenv("TZ", zone, 1);
        ::tzset();
        std::tm parts{};
        parts.tm_year = 2023 - 1900;
        parts.tm_mon = 4;
        parts.tm_mday = 1;
        parts.tm_hour = 10;
        parts.tm_min = 20;
        parts.tm_sec = 30;
        // Lets mktime() work out whether daylight saving applies in each zone.
        parts.tm_isdst = -1;
        // The extra 990 ms must be cut off; rounding would show second 31.
        const Date date = std::chrono::system_clock::from_time_t(std::mktime(&parts)) + std::chrono::milliseconds(990);
        EXPECT_EQ(formatDate(date), "2023-05-01 10:20:30") << zone;
    }
    if (old)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

}  // namespace
}  // namespace tessora
