/*
 * Turns byte counts and dates into display text. formatBytes() picks the largest suitable decimal
 * unit, prints the value with that unit's precision, then trims trailing zeros and swaps the
 * separator for Italian. formatDate() uses a fixed pattern that does not depend on the language.
 */
#include "core/format.h"

#include <time.h>

#include <array>
#include <cmath>
#include <cstdio>

#include "core/l10n.h"

namespace tessora {

std::string formatBytes(std::int64_t bytes) {
    const bool italian = L10n::isItalian();
    if (bytes < 0) bytes = 0;
    if (bytes < 1000) {
        if (italian) return std::to_string(bytes) + " byte";
        return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    }
    // Decimal units; fraction digits grow with the unit as file-size formatters usually show them.
    struct Unit {
        const char* name;
        double scale;
        int decimals;
    };
    static constexpr std::array<Unit, 4> kUnits = {{{"KB", 1e3, 0}, {"MB", 1e6, 1}, {"GB", 1e9, 2}, {"TB", 1e12, 2}}};
    std::size_t u = 0;
    double value = double(bytes) / kUnits[0].scale;
    while (u + 1 < kUnits.size()) {
        double rounded = std::round(value * std::pow(10, kUnits[u].decimals)) / std::pow(10, kUnits[u].decimals);
        // The test uses the rounded value, so 999,600 bytes, which would print as "1000 KB", moves
        // on and becomes "1 MB". Values too large for TB stay in TB.
        if (rounded < 1000) break;
        ++u;
        value = double(bytes) / kUnits[u].scale;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", kUnits[u].decimals, value);
    std::string number(text);
    // Without a decimal point the zeros are significant: "100" must not shrink to "1".
    if (number.find('.') != std::string::npos) {
        while (number.back() == '0') number.pop_back();
        if (number.back() == '.') number.pop_back();
    }
    if (italian)
        for (char& c : number)
            if (c == '.') c = ',';
    return number + " " + kUnits[u].name;
}

std::string formatDate(Date date) {
    // Flooring drops the fraction towards the earlier second, also for dates before 1970.
    const std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(date));
    struct tm local {};
    localtime_r(&seconds, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

}  // namespace tessora
