#pragma once

#include <cstdint>
#include <string>

#include "core/l10n.h"

namespace tessora::Carvers {

/// Whole seconds of `units` counted at `perSecond` a second, rounded half away from zero; 0 when
/// `perSecond` is below 1 or `units` below 0.
constexpr std::int64_t roundedSeconds(std::int64_t units, std::int64_t perSecond) {
    if (perSecond < 1 || units < 0) return 0;
    return units / perSecond + ((units % perSecond) * 2 >= perSecond ? 1 : 0);
}

/// A sample rate in kHz, exact, with no trailing zeros: "44.1 kHz", "8 kHz", "11.025 kHz"; the decimal
/// comma in Italian.
inline std::string sampleRateText(std::int64_t hertz) {
    std::string text = std::to_string(hertz / 1000);
    if (const std::int64_t rest = hertz % 1000; rest > 0) {
        std::string decimals = std::to_string(1000 + rest).substr(1);
        while (decimals.back() == '0') decimals.pop_back();
        text += t(",", ".") + decimals;
    }
    return text + " kHz";
}

/// "mono", "stereo", or the count of channels.
inline std::string channelsText(int channels) {
    if (channels == 1) return "mono";
    if (channels == 2) return "stereo";
    return std::to_string(channels) + t(" canali", " channels");
}

}  // namespace tessora::Carvers
