#include "engine/wav_reassembly.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include "core/bytes.h"
#include "core/l10n.h"
#include "core/text.h"

namespace tessora {
namespace {

// The samples are judged a media sector at a time: a piece starts on a cluster boundary, so a sector
// holds the bytes of one piece only.
constexpr std::int64_t kWindowBytes = 512;
constexpr std::int64_t kReadBlock = 1 * MiB;
// Sound keeps most of its energy below a few kilohertz: successive samples differ by a fraction of their
// level (0.01-0.3 for music and speech at 44.1 and 48 kHz), random samples by 4/3 of it.
constexpr double kMaxRoughness = 0.9;
// Below this mean level, silence may follow: sound fades out before it stops.
constexpr double kQuietLevel = 64;
// Frames before a seam that the predictor of the samples across it is fitted to.
constexpr std::int64_t kSeamFrames = 512;
// Unrelated samples (noise-like sound above all) may meet as smoothly as the true continuation now and
// then: the few nearest and the few best are each followed, and the one whose samples go on sounding to
// the end the data's size gives is taken.
constexpr std::size_t kSeamCandidates = 8;
constexpr int kMaxChunksBeforeData = 64;
constexpr std::uint16_t kFormatPCM = 1;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
constexpr int kMaxChannels = 8;
// A seam score the samples at a cluster boundary must pass for another sound to begin there: far above
// the 1-3 of sound that goes on (music and speech from FFmpeg at 44.1 and 48 kHz: at most 2.7), below the
// 6-60 typical where two unrelated sounds meet.
constexpr double kJumpScore = 6.0;
// Jumps a sound may pass that nothing continues, each costing a search.
constexpr int kMaxJumpsPassed = 8;
// Grids of smaller clusters, where no volume names its own, put a boundary at every sector.
constexpr std::int64_t kMinJumpCluster = 4096;
// The samples a sound must hold before a break, for the break to say anything.
constexpr std::int64_t kMinSoundBeforeBreak = 16 * kWindowBytes;
// Below this rate speech reaches close to half the rate, and its samples are as rough as random ones.
constexpr std::uint32_t kMinSampleRate = 22'050;

// Where the samples of the WAV at `base` lie, as offsets in the file; integer PCM of 16, 24 or 32 bits,
// whose samples are judged by their 16 most significant bits.
struct PCMLayout {
    std::int64_t dataStart = 0;
    std::int64_t dataEnd = 0;
    int channels = 0;
    std::int64_t frameBytes = 0;
    std::int64_t sampleBytes = 0;
};

std::optional<PCMLayout> pcmLayout(BlockReader& reader, std::int64_t base, std::int64_t fileSize) {
    std::int64_t at = 12;
    std::optional<PCMLayout> layout;
    for (int count = 0; count < kMaxChunksBeforeData && rangeInside(at, 8, fileSize); ++count) {
        const auto head = reader.read(base + at, 8 + 26);
        if (head.size() < 8) return std::nullopt;
        const std::uint32_t id = readLE32(head, 0);
        const std::int64_t size = readLE32(head, 4);
        if (id == fourCC("fmt ")) {
            if (size < 16 || head.size() < 8 + 16) return std::nullopt;
            const std::uint16_t tag = readLE16(head, 8);
            const int channels = readLE16(head, 10);
            const std::uint32_t rate = readLE32(head, 12);
            const std::uint16_t blockAlign = readLE16(head, 20);
            const std::uint16_t bits = readLE16(head, 22);
            bool pcm = tag == kFormatPCM;
            // WAVE_FORMAT_EXTENSIBLE names the format by the first two bytes of its sub-format GUID.
            if (tag == kFormatExtensible && size >= 26 && head.size() >= 8 + 26) pcm = readLE16(head, 8 + 24) == 1;
            if (!pcm || (bits != 16 && bits != 24 && bits != 32) || channels < 1 || channels > kMaxChannels ||
                blockAlign != channels * bits / 8 || rate < kMinSampleRate)
                return std::nullopt;
            layout = PCMLayout{0, 0, channels, blockAlign, bits / 8};
        } else if (id == fourCC("data")) {
            if (!layout) return std::nullopt;
            layout->dataStart = at + 8;
            layout->dataEnd = std::min(fileSize, at + 8 + size);
            return layout->dataEnd - layout->dataStart >= 2 * kWindowBytes ? layout : std::nullopt;
        }
        at += 8 + size + (size & 1);
    }
    return std::nullopt;
}

// The file's bytes as pieces so far: logical offsets from the file's start to absolute ones.
struct Placement {
    std::vector<Extent> pieces;  // the last one open: its length grows as the walk goes

    std::int64_t logicalStartOfLast() const {
        std::int64_t at = 0;
        for (std::size_t i = 0; i + 1 < pieces.size(); ++i) at += pieces[i].length;
        return at;
    }
    // The bytes of the file from `from` (logical) to `to`, the last piece taken as long as needed.
    std::vector<std::uint8_t> read(BlockReader& reader, std::int64_t from, std::int64_t to) const {
        std::vector<std::uint8_t> bytes;
        std::int64_t at = 0;
        for (std::size_t i = 0; i < pieces.size() && from < to; ++i) {
            const bool last = i + 1 == pieces.size();
            const std::int64_t end = last ? std::numeric_limits<std::int64_t>::max() : at + pieces[i].length;
            if (from < end) {
                const std::int64_t upTo = std::min(to, end);
                const auto part = reader.read(pieces[i].offset + (from - at), upTo - from);
                bytes.insert(bytes.end(), part.begin(), part.end());
                if (static_cast<std::int64_t>(part.size()) < upTo - from) return bytes;
                from = upTo;
            }
            at = end;
        }
        return bytes;
    }
};

// The whole frames of `bytes`, whose first byte lies at logical offset `at`, as samples.
std::vector<std::int16_t> framesOf(std::span<const std::uint8_t> bytes, std::int64_t at, const PCMLayout& pcm) {
    std::vector<std::int16_t> samples;
    const std::int64_t end = std::min(at + static_cast<std::int64_t>(bytes.size()), pcm.dataEnd);
    std::int64_t frame = std::max(at, pcm.dataStart);
    frame = pcm.dataStart + (frame - pcm.dataStart + pcm.frameBytes - 1) / pcm.frameBytes * pcm.frameBytes;
    for (; frame + pcm.frameBytes <= end; frame += pcm.frameBytes)
        for (std::int64_t s = pcm.sampleBytes - 2; s < pcm.frameBytes; s += pcm.sampleBytes)
            samples.push_back(static_cast<std::int16_t>(readLE16(bytes, static_cast<std::size_t>(frame - at + s))));
    return samples;
}

// Where `samples`, the frames of a stretch that starts at logical `at`, split at logical `seam`: the index
// of the first sample of the first frame that does not end before it.
std::size_t splitAt(std::int64_t at, std::int64_t seam, const PCMLayout& pcm) {
    const std::int64_t first =
        pcm.dataStart + (std::max(at, pcm.dataStart) - pcm.dataStart + pcm.frameBytes - 1) / pcm.frameBytes * pcm.frameBytes;
    const std::int64_t before = seam <= first ? 0 : (seam - first) / pcm.frameBytes;
    return static_cast<std::size_t>(before * pcm.channels);
}

struct Walked {
    std::optional<std::int64_t> brokenAt;  // logical start of the first window that does not sound
    double level = 0;                      // of the last window that sounds
    bool silence = false;                  // the window that does not sound is silence
    bool jump = false;                     // the window sounds, but does not go on from the one before
    std::optional<std::int64_t> firstJump;  // of a walk that goes on past jumps
    bool stopped = false;                  // cancelled or out of work: nothing is known from `brokenAt` on
};

// Walks the last piece of `placement` from logical `from` to `to`, a window at a time, while the samples
// sound and no other file holds the bytes; at a jump it stops, or, with `pastJumps`, notes the first and
// goes on.
Walked walk(const ReassemblyContext& context, const Placement& placement, const PCMLayout& pcm, std::int64_t from,
            std::int64_t to, double level, std::int64_t& work, bool pastJumps = false) {
    Walked walked;
    walked.level = level;
    const std::int64_t start = placement.logicalStartOfLast();
    const std::int64_t physical = placement.pieces.back().offset;
    const std::int64_t held = context.owned.nextHeld(physical + (from - start), physical + (to - start));
    const std::int64_t heldAt = start + (held - physical);
    // Another sound in the gap sounds too: at the cluster boundaries of the volume (or of 4 KiB and more
    // where no volume is known) the samples must also go on from the ones before.
    std::vector<ClusterGrid> boundaries;
    for (const ClusterGrid& grid : context.gridsAt(physical))
        if (grid.origin != 0 || grid.size >= kMinJumpCluster) boundaries.push_back(grid);
    const auto onBoundary = [&](std::int64_t at) {
        return std::any_of(boundaries.begin(), boundaries.end(),
                           [at](const ClusterGrid& grid) { return grid.boundaryAtOrBefore(at) == at; });
    };
    const std::int64_t seamBytes = kSeamFrames * pcm.frameBytes + pcm.frameBytes;
    for (std::int64_t block = from; block < to; block += kReadBlock) {
        if (context.cancel.isCancelled() || work >= kWAVWorkBytes) {
            walked.brokenAt = block;
            walked.stopped = true;
            return walked;
        }
        const std::int64_t blockEnd = std::min(to, block + kReadBlock);
        const auto bytes = context.reader.read(physical + (block - start), blockEnd - block);
        work += blockEnd - block;
        for (std::int64_t w = block; w < blockEnd; w += kWindowBytes) {
            const std::int64_t length = std::min(kWindowBytes, blockEnd - w);
            // Bytes another file holds, or the media's end, end the piece.
            if (w + length > heldAt || w - block + length > static_cast<std::int64_t>(bytes.size())) {
                walked.brokenAt = w;
                return walked;
            }
            const auto samples = framesOf(std::span(bytes).subspan(static_cast<std::size_t>(w - block),
                                                                   static_cast<std::size_t>(length)),
                                          w, pcm);
            if (samples.size() < kMinStatsFrames * static_cast<std::size_t>(pcm.channels)) continue;
            const SoundStats stats = soundStats(samples, pcm.channels);
            if (!soundsLike(stats, walked.level)) {
                walked.brokenAt = w;
                walked.silence = stats.level == 0;
                return walked;
            }
            const std::int64_t physicalAt = physical + (w - start);
            if (w > from && w - pcm.dataStart >= seamBytes && !(pastJumps && walked.firstJump) &&
                onBoundary(physicalAt)) {
                const std::int64_t beforeFrom = w - seamBytes;
                const auto before = beforeFrom >= block
                                        ? std::vector<std::uint8_t>(bytes.begin() + (beforeFrom - block),
                                                                    bytes.begin() + (w - block))
                                        : placement.read(context.reader, beforeFrom, w);
                std::vector<std::uint8_t> joined = before;
                joined.insert(joined.end(), bytes.begin() + (w - block), bytes.begin() + (w - block + length));
                const std::vector<std::int16_t> all = framesOf(joined, beforeFrom, pcm);
                const std::size_t split = splitAt(beforeFrom, w, pcm);
                if (all.size() > split &&
                    SoundSeam(std::span(all).first(split), pcm.channels).score(std::span(all).subspan(split)) >
                        kJumpScore) {
                    if (pastJumps) {
                        walked.firstJump = w;
                    } else {
                        walked.brokenAt = w;
                        walked.jump = true;
                        return walked;
                    }
                }
            }
            walked.level = stats.level;
        }
    }
    return walked;
}

struct Continuation {
    std::int64_t offset = 0;
    double score = std::numeric_limits<double>::infinity();
};

// The places for the bytes that follow logical `seam` (the absolute offset `brokenAt`) on `grid`, best
// first: of the cluster boundaries within kWAVMaxGap whose first sector sounds and meets the frames before
// the seam with a seam score of at most kMaxSeamScore, the kSeamCandidates nearest and the kSeamCandidates
// that meet best.
std::vector<Continuation> continuations(const ReassemblyContext& context, const Placement& placement,
                                             const PCMLayout& pcm, const ClusterGrid& grid, std::int64_t brokenAt,
                                             std::int64_t seam, std::int64_t remaining, std::int64_t& work) {
    BlockReader& reader = context.reader;
    const std::int64_t seamBytes = kSeamFrames * pcm.frameBytes + pcm.frameBytes;
    const std::int64_t beforeFrom = std::max(pcm.dataStart, seam - seamBytes);
    if (seam >= pcm.dataEnd || seam - beforeFrom < 4 * pcm.frameBytes) return {};
    const auto beforeBytes = placement.read(reader, beforeFrom, seam);
    if (static_cast<std::int64_t>(beforeBytes.size()) != seam - beforeFrom) return {};
    const std::vector<std::int16_t> before = framesOf(beforeBytes, beforeFrom, pcm);
    const double levelBefore = soundStats(before, pcm.channels).level;
    const SoundSeam seamBefore(before, pcm.channels);

    std::vector<Continuation> passing;
    const std::int64_t probe = std::min(kWindowBytes, remaining);
    const std::int64_t end = std::min({reader.size(), grid.to, brokenAt + kWAVMaxGap + probe});
    const std::int64_t first = brokenAt + grid.size;
    for (std::int64_t block = first; block + probe <= end && work < kWAVWorkBytes; block += kReadBlock) {
        if (context.cancel.isCancelled()) return {};
        const std::int64_t blockEnd = std::min(end, block + kReadBlock + probe);
        const auto bytes = reader.read(block, blockEnd - block);
        work += static_cast<std::int64_t>(bytes.size());
        for (std::int64_t c = grid.boundaryAtOrAfter(block); c < block + kReadBlock && c + probe <= blockEnd;
             c += grid.size) {
            if (c - brokenAt < grid.size || c + probe > block + static_cast<std::int64_t>(bytes.size())) continue;
            if (context.owned.overlaps(c, c + std::min(grid.size, remaining))) continue;
            // The frames on both sides of the seam, as the file would hold them.
            std::vector<std::uint8_t> joined = beforeBytes;
            const auto head = std::span(bytes).subspan(static_cast<std::size_t>(c - block), static_cast<std::size_t>(probe));
            joined.insert(joined.end(), head.begin(), head.end());
            const std::vector<std::int16_t> samples = framesOf(joined, beforeFrom, pcm);
            const std::size_t split = splitAt(beforeFrom, seam, pcm);
            if (samples.size() < split + 2 * static_cast<std::size_t>(pcm.channels)) continue;
            const std::span<const std::int16_t> after = std::span(samples).subspan(split);
            if (after.size() >= kMinStatsFrames * static_cast<std::size_t>(pcm.channels) &&
                !soundsLike(soundStats(after, pcm.channels), levelBefore))
                continue;
            const double score = seamBefore.score(after);
            if (score <= kMaxSeamScore) passing.push_back({c, score});
        }
    }
    // The nearest few, in gap order, and the few that meet best.
    std::vector<Continuation> chosen(passing.begin(), passing.begin() + static_cast<std::ptrdiff_t>(
                                                                           std::min(passing.size(), kSeamCandidates)));
    std::sort(passing.begin(), passing.end(), [](const Continuation& a, const Continuation& b) { return a.score < b.score; });
    for (std::size_t k = 0; k < passing.size() && k < kSeamCandidates; ++k)
        if (std::none_of(chosen.begin(), chosen.end(), [&](const Continuation& c) { return c.offset == passing[k].offset; }))
            chosen.push_back(passing[k]);
    std::sort(chosen.begin(), chosen.end(), [](const Continuation& a, const Continuation& b) { return a.score < b.score; });
    return chosen;
}

std::string brokenRemark(std::int64_t at, std::int64_t size) {
    const std::string percent = std::to_string(size > 0 ? at * 100 / size : 0);
    return t("il suono si interrompe a circa il " + percent + "%: il resto non \u00E8 stato trovato",
             "the sound breaks off at about " + percent + "%: its rest was not found");
}

}  // namespace

SoundStats soundStats(std::span<const std::int16_t> samples, int channels) {
    SoundStats stats;
    if (channels < 1) return stats;
    const auto step = static_cast<std::size_t>(channels);
    stats.frames = samples.size() / step;
    if (stats.frames < 2) return stats;
    for (std::size_t c = 0; c < step; ++c) {
        double magnitude = 0;
        double difference = 0;
        for (std::size_t f = 0; f < stats.frames; ++f) {
            const int x = samples[f * step + c];
            magnitude += std::abs(x);
            if (f > 0) difference += std::abs(x - samples[(f - 1) * step + c]);
        }
        const auto n = static_cast<double>(stats.frames);
        stats.level = std::max(stats.level, magnitude / n);
        if (magnitude > 0) stats.roughness = std::max(stats.roughness, (difference / (n - 1)) / (magnitude / n));
    }
    return stats;
}

bool soundsLike(const SoundStats& stats, double levelBefore) {
    if (stats.level == 0) return levelBefore < kQuietLevel;
    return stats.roughness <= kMaxRoughness;
}

namespace {

// The coefficients a[1..order] of the linear predictor x[n] ~ sum a[k] x[n-k] of `x`, from its
// autocorrelation (Levinson-Durbin); fewer when the recursion stops being stable.
std::vector<double> predictor(const std::vector<double>& x, std::size_t order) {
    std::vector<double> r(order + 1, 0.0);
    for (std::size_t lag = 0; lag <= order; ++lag)
        for (std::size_t n = lag; n < x.size(); ++n) r[lag] += x[n] * x[n - lag];
    std::vector<double> a(order + 1, 0.0);
    if (r[0] <= 0) return a;
    r[0] *= 1.0 + 1e-9;  // a little white noise keeps the recursion stable on pure tones
    double error = r[0];
    for (std::size_t i = 1; i <= order; ++i) {
        double k = r[i];
        for (std::size_t j = 1; j < i; ++j) k -= a[j] * r[i - j];
        k /= error;
        if (std::abs(k) >= 1) break;
        std::vector<double> next = a;
        next[i] = k;
        for (std::size_t j = 1; j < i; ++j) next[j] = a[j] - k * a[i - j];
        a = std::move(next);
        error *= 1 - k * k;
    }
    return a;
}

}  // namespace

SoundSeam::SoundSeam(std::span<const std::int16_t> before, int channels) : channelCount_(channels) {
    const auto step = static_cast<std::size_t>(std::max(channels, 1));
    const std::size_t frames = before.size() / step;
    if (channels < 1 || frames < 4 * kSeamOrder) return;
    for (std::size_t c = 0; c < step; ++c) {
        std::vector<double> x;
        for (std::size_t f = 0; f < frames; ++f) x.push_back(before[f * step + c]);
        Channel channel;
        channel.coefficients = predictor(x, kSeamOrder);
        // The predictor's own error on the frames it was fitted to sets the scale.
        double fitted = 0;
        for (std::size_t n = kSeamOrder; n < frames; ++n) {
            const double miss = x[n] - channel.predict(x, n);
            fitted += miss * miss;
        }
        channel.fitted = std::sqrt(fitted / static_cast<double>(frames - kSeamOrder));
        channel.tail.assign(x.end() - static_cast<std::ptrdiff_t>(kSeamOrder), x.end());
        channels_.push_back(std::move(channel));
    }
}

double SoundSeam::Channel::predict(const std::vector<double>& x, std::size_t n) const {
    double predicted = 0;
    for (std::size_t k = 1; k <= kSeamOrder; ++k) predicted += coefficients[k] * x[n - k];
    return predicted;
}

double SoundSeam::score(std::span<const std::int16_t> after) const {
    const auto step = static_cast<std::size_t>(std::max(channelCount_, 1));
    const std::size_t afterFrames = after.size() / step;
    if (channels_.empty() || afterFrames < kSeamOrder) return std::numeric_limits<double>::infinity();
    double score = 0;
    for (std::size_t c = 0; c < channels_.size(); ++c) {
        const Channel& channel = channels_[c];
        // The first frames after the seam, each predicted from the ones before it across the seam, then
        // the frames after those, predicted from the continuation's own.
        std::vector<double> x = channel.tail;
        for (std::size_t f = 0; f < afterFrames; ++f) x.push_back(after[f * step + c]);
        double across = 0;
        double inside = 0;
        for (std::size_t n = kSeamOrder; n < x.size(); ++n) {
            const double miss = x[n] - channel.predict(x, n);
            (n < 2 * kSeamOrder ? across : inside) += miss * miss;
        }
        across = std::sqrt(across / static_cast<double>(kSeamOrder));
        inside = afterFrames > 2 * kSeamOrder ? std::sqrt(inside / static_cast<double>(afterFrames - kSeamOrder))
                                              : channel.fitted;
        // Against the quieter side: a louder or a quieter stretch of unrelated sound meets it with a jump.
        // A floor of one step of the samples: silence has no error to speak of.
        score += across / std::max(std::min(channel.fitted, inside), 1.0);
    }
    return score / static_cast<double>(channels_.size());
}

double seamScore(std::span<const std::int16_t> before, std::span<const std::int16_t> after, int channels) {
    return SoundSeam(before, channels).score(after);
}

int reassembleWAVs(const ReassemblyContext& context, std::vector<CarvedFile>& files,
                   const std::vector<RejectedStart>& /*rejected*/) {
    BlockReader& reader = context.reader;
    OwnedRanges& owned = context.owned;
    int rebuilt = 0;
    const std::size_t count = files.size();
    for (std::size_t i = 0; i < count; ++i) {
        if (context.cancel.isCancelled()) break;
        CarvedFile& file = files[i];
        if (asciiLower(file.ext) != "wav" || file.extents || file.sizeEstimated || file.size <= 0) continue;
        const std::int64_t base = file.offset;
        // The size the file says it has, which a carve cut at the media's end does not reach.
        const auto riff = reader.read(base, 8);
        if (riff.size() < 8 || readLE32(riff, 0) != fourCC("RIFF")) continue;
        const std::int64_t declared = std::int64_t{readLE32(riff, 4)} + 8;
        const auto pcm = pcmLayout(reader, base, declared);
        if (!pcm) continue;

        // The carve's own bytes past the break are no more its than any other's.
        owned.removeFile(file);
        std::int64_t work = 0;
        Placement placement{{{base, 0}}};
        Walked walked = walk(context, placement, *pcm, 0, std::min(declared, reader.size() - base), 0, work);
        // A sound longer than one search may read is left as it is.
        if (!walked.brokenAt || walked.stopped) {
            owned.addFile(file);
            continue;
        }
        // A recording that is rough from its start (noise, a test signal) is not what the statistics know.
        if (*walked.brokenAt < pcm->dataStart + kMinSoundBeforeBreak) {
            owned.addFile(file);
            continue;
        }
        bool complete = false;
        int jumpsPassed = 0;
        while (walked.brokenAt && !walked.stopped && placement.pieces.size() < kMaxWAVPieces &&
               !context.cancel.isCancelled()) {
            const std::int64_t start = placement.logicalStartOfLast();
            const Extent last = placement.pieces.back();
            const std::int64_t brokenAt = last.offset + (*walked.brokenAt - start);
            const std::int64_t pieceEnd = std::min(declared, start + (reader.size() - last.offset));
            // The continuation whose samples sound to the end, else the one that sounds the longest.
            struct Taken {
                std::int64_t seamAt;
                std::int64_t offset;
                Walked walked;
            };
            std::optional<Taken> taken;
            for (const ClusterGrid& grid : context.gridsAt(last.offset)) {
                // The first sectors of the foreign bytes may still pass for sound: the boundary before may be
                // the one. A jump is where it is, on the boundaries it was seen at.
                for (const std::int64_t back : {std::int64_t{0}, grid.size}) {
                    const std::int64_t boundary = grid.boundaryAtOrBefore(brokenAt) - back;
                    if (walked.jump && boundary != brokenAt) continue;
                    if (boundary <= last.offset || (taken && !taken->walked.brokenAt)) continue;
                    const std::int64_t seam = start + (boundary - last.offset);
                    if (seam <= pcm->dataStart) continue;
                    Placement trial = placement;
                    trial.pieces.back().length = boundary - last.offset;
                    trial.pieces.push_back({0, 0});
                    for (const Continuation& next :
                         continuations(context, placement, *pcm, grid, boundary, seam, declared - seam, work)) {
                        trial.pieces.back().offset = next.offset;
                        const std::int64_t to = std::min(declared, seam + (reader.size() - next.offset));
                        Walked on = walk(context, trial, *pcm, seam, to, walked.level, work, true);
                        const std::int64_t reached = on.brokenAt ? *on.brokenAt : to;
                        const std::int64_t best = !taken ? -1 : taken->walked.brokenAt ? *taken->walked.brokenAt : declared;
                        if (reached > best) taken = Taken{boundary, next.offset, on};
                        if (!on.brokenAt) break;
                    }
                }
            }
            // A jump is taken for a break only where a continuation sounds to the end.
            if (taken && walked.jump && taken->walked.brokenAt) taken.reset();
            if (!taken) {
                // A jump that nothing continues is the recording's own (a note, a cut): the walk goes on.
                if (!walked.jump || ++jumpsPassed > kMaxJumpsPassed) break;
                const std::int64_t resume = *walked.brokenAt + kWindowBytes;
                walked = walk(context, placement, *pcm, resume, pieceEnd, walked.level, work);
                if (!walked.brokenAt) complete = placement.pieces.size() > 1 && pieceEnd == declared;
                continue;
            }
            placement.pieces.back().length = taken->seamAt - last.offset;
            const std::int64_t seam = start + placement.pieces.back().length;
            placement.pieces.push_back({taken->offset, 0});
            walked = taken->walked;
            // A jump on the way is looked at as any other.
            if (walked.firstJump && (!walked.brokenAt || *walked.firstJump < *walked.brokenAt)) {
                walked.brokenAt = walked.firstJump;
                walked.jump = true;
                walked.silence = false;
                walked.stopped = false;
            }
            if (!walked.brokenAt) complete = seam + std::min(declared - seam, reader.size() - taken->offset) == declared;
        }
        if (complete) {
            const std::int64_t start = placement.logicalStartOfLast();
            placement.pieces.back().length = declared - start;
        }
        if (!complete) {
            // The bytes from the break on may be another file's: the sound is kept as carved, and says so;
            // unless they are silence or a jump, which recordings hold often enough on their own.
            if (walked.brokenAt && !walked.stopped && !walked.silence && !walked.jump)
                appendRemark(file.detail, brokenRemark(*walked.brokenAt, declared));
            owned.addFile(file);
            continue;
        }
        giveReassembledPieces(file, placement.pieces, file.detail);
        owned.addFile(file);
        ++rebuilt;
    }
    return rebuilt;
}

}  // namespace tessora
