// Parses arbitrary bytes as a "moov" box and checks the index: it exists exactly when the bytes are a
// movie box of at least 16 bytes, its samples are sorted, placed and sized as frames can be, with the
// framing their codec has, its sound sorted and framed as sound, and its summary is made of non-empty
// parts of printable text. The same bytes stamped as a movie fragment ("moof") are parsed with the
// index's tracks: its samples are sorted, placed at or after the file's start and sized as frames, its
// sound as sound. When the first input byte is odd the rest is wrapped in a movie box header, so most
// runs reach the tracks without a seed.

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

// The samples and sound a movie fragment places: sorted, at or after the file's start, inside its data,
// video framed as video.
void checkFragment(const std::vector<std::uint8_t>& moof, std::int64_t at, const tessora::MP4Index& movie) {
    const auto fragment = tessora::MP4Fragment::parse(std::span<const std::uint8_t>(moof), at, movie);
    if (!fragment) return;
    for (const auto* list : {&fragment->samples, &fragment->sound}) {
        FUZZ_CHECK(std::is_sorted(list->begin(), list->end(),
                                  [](const auto& a, const auto& b) { return a.offset < b.offset; }));
        for (const tessora::MP4Sample& sample : *list) {
            FUZZ_CHECK(sample.offset >= 0 && sample.size >= 1);
            FUZZ_CHECK(sample.offset + sample.size <= fragment->dataEnd);
        }
    }
    for (const tessora::MP4Sample& sample : fragment->samples)
        FUZZ_CHECK(sample.codec != tessora::MP4Sample::Codec::sound && sample.codec != tessora::MP4Sample::Codec::pcm);
    FUZZ_CHECK(fragment->videoSeconds >= 0);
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
    if (!index) {
        // A movie fragment, read with the tracks of a movie of H.264 and AAC.
        if (bytes.size() < 8 || std::memcmp(bytes.data() + 4, "moof", 4) != 0) return 0;
        tessora::MP4Index movie;
        movie.fragmented = true;
        movie.tracks = {{1, tessora::MP4Sample::Codec::avc, 4, 90000, 0, 0},
                        {2, tessora::MP4Sample::Codec::sound, 0, 48000, 0, 1024}};
        checkFragment(bytes, data[0] >> 1, movie);
        return 0;
    }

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
    FUZZ_CHECK(std::is_sorted(index->sound.begin(), index->sound.end(),
                              [](const auto& a, const auto& b) { return a.offset < b.offset; }));
    for (const tessora::MP4Sample& entry : index->sound) {
        FUZZ_CHECK(entry.offset > 0 && entry.size >= 1);
        FUZZ_CHECK(entry.codec == tessora::MP4Sample::Codec::sound || entry.codec == tessora::MP4Sample::Codec::pcm);
        FUZZ_CHECK(entry.codec == tessora::MP4Sample::Codec::pcm ? entry.lengthSize <= 64 : entry.lengthSize == 0);
    }
    FUZZ_CHECK(static_cast<std::int64_t>(samples.size() + index->sound.size()) <= tessora::kMaxIndexSamples);
    FUZZ_CHECK(summaryIsSane(index->summary));

    // The same bytes as a movie fragment at an offset the input chooses.
    std::vector<std::uint8_t> moof = bytes;
    std::memcpy(moof.data() + 4, "moof", 4);
    checkFragment(moof, data[0] >> 1, *index);
    // Samples come only from a video track's tables, so a box without one holds none.
    if (!samples.empty()) FUZZ_CHECK(std::search(bytes.begin(), bytes.end(), "vide", "vide" + 4) != bytes.end());
    return 0;
}
