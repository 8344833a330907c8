/*
 * Checks that a 16-bit stereo WAV stored in two pieces is put together again, and that the
 * roughness and seam scores tell sound from other data. Synthetic chords go through wav into file
 * bytes, inTwo lays these on a medium with a gap between the pieces, and reassemble runs
 * reassembleWAVs on the file as carved in one run. Where two pieces are expected, the extents come
 * from inTwo itself, so a result passes only with the exact offsets and lengths. The seeds are
 * fixed, so repeated runs see the same media.
 */
#include "engine/wav_reassembly.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/cancel_flag.h"
#include "core/l10n.h"
#include "support/memory_media.h"

namespace tessora {
namespace {

using Bytes = std::vector<std::uint8_t>;
// Both this and the 44-byte WAV header are whole numbers of 4-byte frames, so a cut at a cluster
// boundary falls between two frames: the first cluster holds the header and 1013 frames.
constexpr std::int64_t kCluster = 4096;
constexpr int kRate = 44100;

// A stereo sound of `frames` frames: two chords whose notes change a few times a second, and some hiss.
std::vector<std::int16_t> chords(std::size_t frames, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<double> hiss(0, 30);
    std::vector<std::int16_t> samples;
    for (std::size_t f = 0; f < frames; ++f) {
        const double t = static_cast<double>(f) / kRate;
        // The note rises by a semitone every third of a second and starts over after five steps:
        // at t = 1.5 s, t * 3 is 4.5, cut to 4, and the factor is 2^(4/12), about 1.26.
        const double note = std::pow(2.0, static_cast<double>(static_cast<int>(t * 3) % 5) / 12);
        const double left = 6000 * std::sin(2 * M_PI * 220 * note * t) + 3000 * std::sin(2 * M_PI * 330 * t);
        const double right = 5000 * std::sin(2 * M_PI * 277 * note * t) + 2500 * std::sin(2 * M_PI * 415 * t);
        // The tones reach at most 9000 on the left and 7500 on the right, and the hiss has a
        // deviation of 30, so the sums stay far inside 16 bits and the casts do not overflow.
        samples.push_back(static_cast<std::int16_t>(left + hiss(random)));
        samples.push_back(static_cast<std::int16_t>(right + hiss(random)));
    }
    return samples;
}

// Low byte first, as RIFF stores its numbers: 0x1234 is appended as 34 12. put32 relies on this
// and sends its low half first.
void put16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(Bytes& b, std::uint32_t v) {
    put16(b, static_cast<std::uint16_t>(v));
    put16(b, static_cast<std::uint16_t>(v >> 16));
}
void tag(Bytes& b, const char* id) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(id[i]));
}

// A canonical 16-bit stereo WAV: RIFF header, "fmt " and "data".
Bytes wav(const std::vector<std::int16_t>& samples) {
    Bytes b;
    b.reserve(44 + 2 * samples.size());
    tag(b, "RIFF");
    // The RIFF size leaves out the tag and the size field, 8 of the 44 header bytes: 300,000
    // frames are 1,200,000 bytes of data, so 1,200,036 is written in a file of 1,200,044.
    put32(b, static_cast<std::uint32_t>(36 + 2 * samples.size()));
    tag(b, "WAVE");
    tag(b, "fmt ");
    put32(b, 16);
    put16(b, 1);                // PCM
    put16(b, 2);                // channels
    put32(b, kRate);            // sample rate
    put32(b, kRate * 4);        // byte rate
    put16(b, 4);                // block align
    put16(b, 16);               // bits per sample
    tag(b, "data");
    put32(b, static_cast<std::uint32_t>(2 * samples.size()));
    for (const std::int16_t s : samples) put16(b, static_cast<std::uint16_t>(s));
    return b;
}

Bytes randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 random(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(random());
    return b;
}

// Counts in frames while the vector holds two samples for each: 128 frames from frame 9512 are
// samples 19024 to 19279. The caller keeps the range inside s.
std::vector<std::int16_t> part(const std::vector<std::int16_t>& s, std::size_t fromFrame, std::size_t frames) {
    return {s.begin() + static_cast<std::ptrdiff_t>(2 * fromFrame),
            s.begin() + static_cast<std::ptrdiff_t>(2 * (fromFrame + frames))};
}

// Zeros are judged by the level before them: after 5000 they do not pass as sound, after 10 they
// do, because a sound that is already almost silent can go on as silence.
TEST(WAVSeam, RoughnessTellsSoundFromRandomSamplesAndSilenceAfterSound) {
    const auto sound = chords(128, 1);
    std::vector<std::int16_t> random;
    // Spreads a byte over the whole 16-bit range: 0 becomes -32768 and 255 becomes 255 * 257 -
    // 32768 = 32767.
    for (const std::uint8_t b : randomBytes(512, 2)) random.push_back(static_cast<std::int16_t>(b * 257 - 32768));
    const std::vector<std::int16_t> zeros(256, 0);
    struct Case {
        const char* name;
        std::vector<std::int16_t> samples;
        double levelBefore;
        bool sounds;
    };
    const Case cases[] = {
        {"chords", sound, 5000, true},
        {"random samples", random, 5000, false},
        {"zeros after sound", zeros, 5000, false},
        {"zeros after near silence", zeros, 10, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(soundsLike(soundStats(c.samples, 2), c.levelBefore), c.sounds);
    }
    EXPECT_LT(soundStats(sound, 2).roughness, 0.2);
    EXPECT_GT(soundStats(random, 2).roughness, 1.0);
}

// The part before the seam ends with frame 9511, so only frame 9512 truly continues it. The other
// parts come from the same chords and are about as loud, which leaves the fit at the seam to tell
// them apart; the nearest, 9600, starts just 88 frames (2 ms) too late.
TEST(WAVSeam, TheTrueContinuationMeetsSmoothlyAndOtherSamplesDoNot) {
    const auto sound = chords(20000, 3);
    const auto before = part(sound, 9000, 512);
    // The frames that follow, and frames from elsewhere in the same sound, a few at a time apart.
    EXPECT_LT(seamScore(before, part(sound, 9512, 128), 2), 2.0);
    for (const std::size_t elsewhere : {9600u, 10000u, 13001u, 100u}) {
        SCOPED_TRACE(elsewhere);
        EXPECT_GT(seamScore(before, part(sound, elsewhere, 128), 2), kMaxSeamScore);
    }
    // Too few frames on either side say nothing.
    EXPECT_TRUE(std::isinf(seamScore(part(sound, 0, 20), part(sound, 20, 128), 2)));
    // An infinite score is above the limit too, so a seam with too little sound to judge cannot
    // pass for a good one.
    EXPECT_TRUE(std::isinf(seamScore(before, part(sound, 9512, 4), 2)));
}

// offset is where the WAV starts in media; pieces are the extents a correct reassembly reports, in
// file order.
struct Placed {
    Bytes media;
    std::int64_t offset = 0;
    std::vector<Extent> pieces;
};

// The WAV at a cluster boundary, cut at `splitClusters` clusters, `gap` between its pieces.
Placed inTwo(const Bytes& file, std::int64_t splitClusters, const Bytes& gap) {
    Placed placed;
    placed.media = randomBytes(4 * kCluster, 9);
    placed.offset = static_cast<std::int64_t>(placed.media.size());
    const std::int64_t split = splitClusters * kCluster;
    placed.media.insert(placed.media.end(), file.begin(), file.begin() + split);
    placed.media.insert(placed.media.end(), gap.begin(), gap.end());
    // Read before the second piece is appended, so it is where that piece starts: with a split of
    // 61 and a gap of 5 clusters, (4 + 61 + 5) * 4096 = 286,720. The gap has to be whole clusters
    // to keep this on a boundary.
    const auto second = static_cast<std::int64_t>(placed.media.size());
    placed.media.insert(placed.media.end(), file.begin() + split, file.end());
    const Bytes tail = randomBytes(3 * kCluster, 10);
    placed.media.insert(placed.media.end(), tail.begin(), tail.end());
    placed.pieces = {{placed.offset, split}, {second, static_cast<std::int64_t>(file.size()) - split}};
    return placed;
}

struct Outcome {
    CarvedFile file;
    int rebuilt = 0;
};

// The reassembly over `media` of the WAV carved at `offset` as one run of `size` bytes.
Outcome reassemble(const Bytes& media, std::int64_t offset, std::int64_t size, const std::vector<Extent>& held = {}) {
    auto reader = testing::readerOver(media);
    OwnedRanges owned;
    for (const Extent& e : held) owned.add(e);
    const std::vector<VolumeHint> volumes;
    const CancelFlag cancel;
    ReassemblyContext context{*reader, volumes, owned, cancel};
    CarvedFile file;
    file.offset = offset;
    file.size = size;
    file.ext = "wav";
    std::vector<CarvedFile> files{file};
    // The file as carved is entered beside the extents in held before the run. The same owned is
    // asked again afterwards, when the pieces given to the file must be found in it.
    owned.addFile(files[0]);
    Outcome outcome;
    outcome.rebuilt = reassembleWAVs(context, files, {});
    outcome.file = files[0];
    if (outcome.file.extents) {
        for (const Extent& piece : *outcome.file.extents) {
            EXPECT_TRUE(owned.overlaps(piece.offset, piece.offset + piece.length)) << "a piece given is not held";
        }
    }
    return outcome;
}

TEST(WAVReassembly, TwoPiecesWithRandomBytesZerosOrAnotherSoundBetweenComeBackInOrder) {
    L10n::overrideLanguage(false);
    // These 1,200,044 bytes fill 292 clusters and part of another, so each split below, from 7 to
    // 130, leaves a second piece.
    const Bytes file = wav(chords(300'000, 4));
    const Bytes other = wav(chords(200'000, 5));
    struct Case {
        const char* name;
        std::int64_t split;
        Bytes gap;
    };
    const Case cases[] = {
        {"random", 61, randomBytes(5 * kCluster, 5)},
        {"zeros", 130, Bytes(3 * kCluster, 0)},
        {"one cluster of random", 7, randomBytes(kCluster, 6)},
        // The middle of another recording: it sounds too, but does not go on from the samples before it.
        {"another sound", 90, Bytes(other.begin() + 40 * kCluster, other.begin() + 46 * kCluster)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Placed placed = inTwo(file, c.split, c.gap);
        // The carved run has the right length but counts the gap as sound, so it stops short of
        // the real end by the length of the gap.
        const Outcome outcome = reassemble(placed.media, placed.offset, static_cast<std::int64_t>(file.size()));
        EXPECT_EQ(outcome.rebuilt, 1);
        ASSERT_TRUE(outcome.file.extents.has_value());
        EXPECT_EQ(*outcome.file.extents, placed.pieces);
        EXPECT_NE(outcome.file.detail.find(reassembledRemark(2)), std::string::npos) << outcome.file.detail;
    }
}

// Both copies of the rest have the same bytes, and the held one comes first. Only the ownership
// can decide between them, and the offsets in the extents show which was taken.
TEST(WAVReassembly, AContinuationInClustersAnotherFileHoldsIsNotTaken) {
    L10n::overrideLanguage(false);
    const Bytes file = wav(chords(200'000, 7));
    const std::int64_t split = 40 * kCluster;
    const auto rest = static_cast<std::int64_t>(file.size()) - split;
    // Rounded up, so that the last, partly filled cluster is held too: 800,044 - 163,840 leaves
    // 636,204 bytes, or 155.3 clusters, and 156 are held.
    const std::int64_t restClusters = (rest + kCluster - 1) / kCluster;
    // The rest lies twice: first in clusters another file holds (a copy of it), then free.
    Bytes middle = randomBytes(static_cast<std::size_t>((3 + restClusters) * kCluster), 8);
    std::copy(file.begin() + split, file.end(), middle.begin() + 2 * kCluster);
    Placed placed = inTwo(file, 40, middle);
    const Extent copy{placed.offset + split + 2 * kCluster, restClusters * kCluster};
    const Outcome outcome = reassemble(placed.media, placed.offset, static_cast<std::int64_t>(file.size()), {copy});
    ASSERT_TRUE(outcome.file.extents.has_value());
    EXPECT_EQ(*outcome.file.extents, placed.pieces);
}

TEST(WAVReassembly, ASoundWhoseRestIsGoneStaysAsCarvedAndSaysSo) {
    // The remarks below are matched as English text, so the language is fixed first.
    L10n::overrideLanguage(false);
    const Bytes file = wav(chords(150'000, 11));
    Bytes media = randomBytes(2 * kCluster, 12);
    const auto offset = static_cast<std::int64_t>(media.size());
    media.insert(media.end(), file.begin(), file.begin() + 50 * kCluster);
    // As many random bytes as the whole file has, so the carved run of 600,044 bytes still ends
    // inside the medium although only 50 clusters of sound are left.
    const Bytes rest = randomBytes(file.size(), 13);
    media.insert(media.end(), rest.begin(), rest.end());
    const Outcome outcome = reassemble(media, offset, static_cast<std::int64_t>(file.size()));
    EXPECT_EQ(outcome.rebuilt, 0);
    EXPECT_FALSE(outcome.file.extents.has_value());
    EXPECT_EQ(outcome.file.size, static_cast<std::int64_t>(file.size()));
    EXPECT_NE(outcome.file.detail.find("its rest was not found"), std::string::npos) << outcome.file.detail;
    EXPECT_EQ(outcome.file.detail.find("reassembled"), std::string::npos) << outcome.file.detail;

    // A whole sound is left alone, silence in it or not.
    auto withSilence = chords(150'000, 11);
    // Silences frames 61,000 to 79,999, about 0.43 s, with the sound going on afterwards: a sudden
    // run of zeros in a whole file must not be taken for a gap.
    std::fill(withSilence.begin() + 2 * 61'000, withSilence.begin() + 2 * 80'000, std::int16_t{0});
    for (const Bytes& sound : {file, wav(withSilence)}) {
        Bytes whole = randomBytes(kCluster, 14);
        whole.insert(whole.end(), sound.begin(), sound.end());
        const Outcome untouched = reassemble(whole, kCluster, static_cast<std::int64_t>(sound.size()));
        EXPECT_EQ(untouched.rebuilt, 0);
        EXPECT_FALSE(untouched.file.extents.has_value());
        EXPECT_TRUE(untouched.file.detail.empty()) << untouched.file.detail;
    }
}

}  // namespace
}  // namespace tessora
