// Checks samples and rebuilds a video over arbitrary media with a small sample table taken from the
// input: every sample check stays inside its sample and says valid only at its end; a rebuild in either
// mode starts with (0, 0), places every further boundary on a sector after the one before, at a shift
// larger by whole sectors and within the window, ends closed rebuilds at their target shift, stops only
// after four damaged samples, and its extents hold the file's bytes exactly once.
//
// Sound (compressed frames or uncompressed chunks) may fill the gaps between the samples; the sound
// after the last frame may add boundaries to an open-ended rebuild, under the same rules.
//
// Input: 8 bytes of parameters (codec and mode, sample count, window, target shift and sound, start,
// alignment), 3 bytes per sample (the gap before it, its size), then the media's bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/cancel_flag.h"
#include "fuzz_check.h"
#include "fuzz_media.h"
#include "video/mp4_rebuilder.h"

namespace {

using tessora::MP4Rebuilder;
using tessora::MP4Sample;

constexpr std::size_t kParameterBytes = 8;
constexpr std::size_t kSampleBytes = 3;
constexpr std::int64_t kSector = 512;

void checkVerdict(const MP4Sample& sample, std::int64_t from, const MP4Rebuilder::SampleCheck& r) {
    const std::int64_t end = sample.offset + sample.size;
    if (sample.codec == MP4Sample::Codec::jpeg) {
        FUZZ_CHECK(r.stop == sample.offset);
        FUZZ_CHECK(r.valid == !r.noneValid);
        FUZZ_CHECK(r.lastGoodNAL == (r.valid ? sample.offset : 0));
        return;
    }
    if (from >= end) {
        FUZZ_CHECK(r.valid && r.stop == end);
        return;
    }
    FUZZ_CHECK(r.stop >= from && r.stop <= end);
    if (r.valid) FUZZ_CHECK(r.stop == end && !r.noneValid);
    if (r.noneValid) {
        FUZZ_CHECK(!r.valid && r.lastGoodNAL == 0);
    } else {
        FUZZ_CHECK(r.lastGoodNAL >= from && r.lastGoodNAL < r.stop);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < kParameterBytes) return 0;
    const std::uint8_t flags = data[0];
    const auto codec = static_cast<MP4Sample::Codec>((flags & 3) == 3 ? 0 : flags & 3);
    const bool openEnded = (flags & 4) != 0;
    const auto lengthSize = static_cast<std::uint8_t>(codec == MP4Sample::Codec::jpeg ? 0 : (flags >> 3) % 5);
    const std::size_t count = 1 + data[1] % 16;
    const std::int64_t window = kSector * (data[2] % 129);
    const std::int64_t targetDelta = kSector * (data[3] % 129) - ((data[4] & 1) != 0 ? kSector : 0);
    const std::int64_t start = kSector * (data[5] % 4);
    const std::int64_t alignment = (data[6] & 1) != 0 ? 0 : kSector << (data[6] >> 1) % 8;
    const std::int64_t resumeShift = data[7];
    if (size < kParameterBytes + count * kSampleBytes) return 0;

    // Sound in the gaps: none, compressed frames or 16-bit stereo chunks.
    const int soundKind = (data[4] >> 1) % 3;
    std::vector<MP4Sample> samples;
    std::vector<MP4Sample> sound;
    std::int64_t offset = 0;
    const std::uint8_t* table = data + kParameterBytes;
    for (std::size_t i = 0; i < count; ++i) {
        const std::int64_t gap = table[i * kSampleBytes];
        if (soundKind != 0 && gap >= 8) {
            const bool pcm = soundKind == 2;
            sound.push_back({offset, static_cast<std::int32_t>(gap),
                             pcm ? MP4Sample::Codec::pcm : MP4Sample::Codec::sound,
                             static_cast<std::uint8_t>(pcm ? 4 : 0)});
        }
        offset += gap;
        const std::int32_t sampleSize = 1 + (table[i * kSampleBytes + 1] << 8 | table[i * kSampleBytes + 2]) % 4096;
        samples.push_back({offset, sampleSize, codec, lengthSize});
        offset += sampleSize;
    }
    const std::int64_t fileSize = offset;
    const std::size_t used = kParameterBytes + count * kSampleBytes;
    const auto reader = tessora::fuzzing::mediaOver(std::span<const std::uint8_t>(data + used, size - used));
    tessora::CancelFlag cancel;
    MP4Rebuilder rebuilder(*reader, start, samples, cancel, sound);

    for (std::size_t i = 0; i < samples.size(); ++i) {
        const MP4Sample& s = samples[i];
        checkVerdict(s, s.offset, rebuilder.checkSample(i, 0, 0, true));
        const std::int64_t resumeAt = s.offset + resumeShift;
        checkVerdict(s, codec == MP4Sample::Codec::jpeg ? s.offset : resumeAt,
                     rebuilder.checkSample(i, kSector, resumeAt, false));
    }
    const auto spot = rebuilder.spotCheck(12);
    FUZZ_CHECK(spot.checks == static_cast<int>(std::min<std::size_t>(12, samples.size())));
    FUZZ_CHECK(spot.bad >= 0 && spot.bad <= spot.checks);

    const auto outcome = rebuilder.rebuild(fileSize, targetDelta, openEnded, window, alignment);
    if (openEnded) FUZZ_CHECK(outcome.has_value());
    if (!outcome) return 0;
    const auto& segments = outcome->segments;
    FUZZ_CHECK(!segments.empty() && segments.front() == MP4Rebuilder::Segment{});
    for (std::size_t i = 1; i < segments.size(); ++i) {
        FUZZ_CHECK(segments[i].fileOffset > segments[i - 1].fileOffset);
        FUZZ_CHECK(segments[i].fileOffset % kSector == 0);
        FUZZ_CHECK(segments[i].delta % kSector == 0);
        const bool closing = !openEnded && i + 1 == segments.size();
        if (!closing) {
            FUZZ_CHECK(segments[i].delta > segments[i - 1].delta);
            FUZZ_CHECK(segments[i].delta <= (openEnded ? window * static_cast<std::int64_t>(i) : targetDelta));
        }
    }
    if (!openEnded) FUZZ_CHECK(segments.back().delta == targetDelta);
    // Damage: samples without a continuation, and at most one more per boundary and for the sound after the frames.
    FUZZ_CHECK(outcome->damaged >= 0 && outcome->damaged <= static_cast<int>(samples.size() + segments.size() + 1));
    if (outcome->stoppedAt) FUZZ_CHECK(outcome->damaged >= 4);

    std::int64_t covered = 0;
    for (const tessora::Extent& extent : rebuilder.extents(segments, fileSize)) {
        FUZZ_CHECK(extent.length > 0);
        // A closed rebuild may put the last piece before the start (data that went round the media).
        FUZZ_CHECK(extent.offset >= (openEnded ? start : 0));
        covered += extent.length;
    }
    if (segments.back().fileOffset < fileSize) FUZZ_CHECK(covered == fileSize);
    return 0;
}
