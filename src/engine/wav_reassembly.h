#pragma once

// Sound in pieces on media without a FAT. PCM samples carry no structure, so the break is found by what
// they sound like: where the samples of a WAV stop sounding (random bytes, compressed data such as another
// file's photo, zeros after sound) or jump at a cluster boundary (another recording begins), the rest is
// looked for in the free clusters that follow, where the samples sound again and go on smoothly from the
// last ones before the break. The data chunk's size says how much is left.

#include <cstdint>
#include <span>
#include <vector>

#include "core/records.h"
#include "core/units.h"
#include "engine/reassembly.h"

namespace tessora {

/// Largest gap searched between two pieces of a sound.
inline constexpr std::int64_t kWAVMaxGap = 64 * MiB;
/// Bytes one sound's walk and searches may read in all.
inline constexpr std::int64_t kWAVWorkBytes = 256 * MiB;
/// Most pieces one sound is given.
inline constexpr std::size_t kMaxWAVPieces = 8;
/// Samples per channel a stretch needs for its statistics to say anything.
inline constexpr std::size_t kMinStatsFrames = 32;

/// What the samples of one stretch of PCM (their 16 most significant bits) say about it.
struct SoundStats {
    /// Mean |x[i] - x[i-1]| over mean |x[i]|, the roughest channel: well below 1 for sound, whose energy
    /// lies in the low frequencies, about 4/3 for random samples (and compressed data read as samples); 0
    /// for silence.
    double roughness = 0;
    /// Mean |x| of the loudest channel.
    double level = 0;
    std::size_t frames = 0;
};

/// The statistics of interleaved samples of `channels` channels (whole frames).
SoundStats soundStats(std::span<const std::int16_t> samples, int channels);

/// Whether a stretch with `stats` may be the sound that a stretch of mean level `levelBefore` was: not
/// rough like random data, not silence right after sound.
bool soundsLike(const SoundStats& stats, double levelBefore);

/// How far the first frames of `after` lie from where the frames of `before` lead: a linear predictor of
/// order 16 is fitted to each channel of `before`, and its error on the first 16 frames of `after` (each
/// predicted from the frames before it, across the seam) is taken in units of its error on `before`, the
/// mean of the channels: near 1 where the sound goes on, several times more where unrelated samples meet.
/// Infinite with fewer than 64 frames before or 16 after.
double seamScore(std::span<const std::int16_t> before, std::span<const std::int16_t> after, int channels);
/// The order of the predictor of a seam.
inline constexpr std::size_t kSeamOrder = 16;

/// The frames before a seam, with a linear predictor of order kSeamOrder fitted to each channel: the
/// seamScore of any frames after it, the predictor fitted once.
class SoundSeam {
public:
    SoundSeam(std::span<const std::int16_t> before, int channels);
    /// seamScore(before, after, channels).
    double score(std::span<const std::int16_t> after) const;

private:
    struct Channel {
        std::vector<double> coefficients;  // a[1..order]
        std::vector<double> tail;          // the last `order` samples before the seam
        double fitted = 0;                 // the predictor's error on the frames before the seam
        double predict(const std::vector<double>& x, std::size_t n) const;
    };
    int channelCount_ = 0;
    std::vector<Channel> channels_;
};

/// Highest seam score taken for a continuation.
inline constexpr double kMaxSeamScore = 4.0;

/// Gives their pieces to the WAVs of `files` (integer PCM of 16, 24 or 32 bits at 22.05 kHz or more,
/// without a fragment list) whose samples stop sounding, or jump at a cluster boundary, before the end
/// their size gives: each further piece starts on a cluster boundary of the context's grids within
/// kWAVMaxGap of the break, in clusters no other file holds, sounds, and meets the samples before the break
/// with a seam score of at most kMaxSeamScore; of the few nearest and the few that meet best, the one whose
/// samples go on sounding to the end is taken, else the one that sounds longest, for the next piece (after
/// a jump, only one that sounds to the end). A sound whose rest is not found is kept as carved, with a
/// remark saying where it breaks off (none when it breaks off into silence or at a jump, which recordings
/// hold of their own). The pieces given are added to the context's owned ranges. Bounded by kWAVWorkBytes
/// per sound; stops when the context's cancel flag is set. `rejected` is not used: the RIFF carver refuses
/// no WAV it recognises. Returns the number of sounds rebuilt.
int reassembleWAVs(const ReassemblyContext& context, std::vector<CarvedFile>& files,
                   const std::vector<RejectedStart>& rejected);

}  // namespace tessora
