// Parses arbitrary bytes as a "moov" box and checks the index: it exists exactly when the bytes are a
// movie box of at least 16 bytes, its samples are sorted, placed and sized as frames can be, with the
// framing their codec has, and its summary is made of non-empty parts of printable text. When the first
// input byte is odd the rest is wrapped in a movie box header, so most runs reach the tracks without a seed.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "video/mp4_index.h"

namespace {

// The summary's separator and the multiplication sign are its only characters outside printable ASCII.
bool summaryIsSane(std::string_view summary) {
    if (summary.empty()) return true;
    constexpr std::string_view separator = " \u00B7 ";
    constexpr std::string_view times = "\u00D7";
    std::size_t start = 0;
    while (true) {
        const std::size_t end = std::min(summary.find(separator, start), summary.size());
        std::string_view part = summary.substr(start, end - start);
        if (part.empty() || part.front() == ' ' || part.back() == ' ') return false;
        for (std::size_t i = 0; i < part.size();) {
            if (part.substr(i).starts_with(times)) {
                i += times.size();
            } else if (part[i] >= 0x20 && part[i] <= 0x7E) {
                ++i;
            } else {
                return false;
            }
        }
        if (end == summary.size()) return true;
        start = end + separator.size();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::vector<std::uint8_t> bytes;
    if ((data[0] & 1) != 0) {
        const auto total = static_cast<std::uint32_t>(size - 1 + 8);
        bytes = {std::uint8_t(total >> 24),
                 std::uint8_t(total >> 16),
                 std::uint8_t(total >> 8),
                 std::uint8_t(total),
                 'm',
                 'o',
                 'o',
                 'v'};
    }
    bytes.insert(bytes.end(), data + 1, data + size);
    const auto index = tessora::MP4Index::parse(std::span<const std::uint8_t>(bytes));

    const bool isMoov = bytes.size() >= 16 && std::memcmp(bytes.data() + 4, "moov", 4) == 0;
    FUZZ_CHECK(index.has_value() == isMoov);
    if (!index) return 0;

    const auto& samples = index->samples;
    FUZZ_CHECK(static_cast<std::int64_t>(samples.size()) <= tessora::kMaxIndexSamples);
    FUZZ_CHECK(std::is_sorted(samples.begin(), samples.end(),
                              [](const auto& a, const auto& b) { return a.offset < b.offset; }));
    for (const tessora::MP4Sample& sample : samples) {
        FUZZ_CHECK(sample.offset > 0);
        FUZZ_CHECK(sample.size >= 5 && sample.size <= 1'073'741'823);
        if (sample.codec == tessora::MP4Sample::Codec::jpeg) {
            FUZZ_CHECK(sample.lengthSize == 0);
        } else {
            FUZZ_CHECK(sample.codec == tessora::MP4Sample::Codec::avc ||
                       sample.codec == tessora::MP4Sample::Codec::hevc);
            FUZZ_CHECK(sample.lengthSize >= 1 && sample.lengthSize <= 4);
        }
    }
    FUZZ_CHECK(summaryIsSane(index->summary));
    // Samples come only from a video track's tables, so a box without one holds none.
    if (!samples.empty()) FUZZ_CHECK(std::search(bytes.begin(), bytes.end(), "vide", "vide" + 4) != bytes.end());
    return 0;
}
