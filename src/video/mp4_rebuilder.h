#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/block_reader.h"
#include "core/cancel_flag.h"
#include "core/records.h"
#include "video/mp4_index.h"

namespace tessora {

/// What the rebuilds of one file gave up, for the limits that hold for the whole file, also when its
/// samples are followed one movie fragment at a time (a rebuild each).
struct RebuildLosses {
    int vainSearches = 0;  ///< continuations looked for through the window and not found
    int givenUp = 0;       ///< samples skipped: those, and those with no sector boundary before their bad data
    friend bool operator==(const RebuildLosses&, const RebuildLosses&) = default;
};

/// Finds where the frames of one video really lie on the media when its file was stored in pieces.
///
/// The sample index says where each frame would lie if the file were contiguous; the rebuilder checks
/// the frame data found there by its own structure (NAL length walk for H.264/HEVC, FF D8 FF for
/// Motion JPEG) and, where it stops being valid, searches forward in 512-byte steps for the shift at
/// which the frames continue. Positions are logical (relative to the file's first byte) unless named
/// physical: logical position p under delta d lies at `start` + p + d on the media.
class MP4Rebuilder {
public:
    /// From `fileOffset` on, the file's bytes lie `delta` bytes further on the media.
    struct Segment {
        std::int64_t fileOffset = 0;
        std::int64_t delta = 0;
        friend bool operator==(const Segment&, const Segment&) = default;
    };

    using Losses = RebuildLosses;

    struct Outcome {
        std::vector<Segment> segments;          ///< by increasing fileOffset; the first is always (0, 0)
        int damaged = 0;                        ///< samples given up, and pieces found missing
        std::optional<std::int64_t> stoppedAt;  ///< where valid data ended when the rebuild gave up
        Losses losses;                          ///< the file's, those handed to the rebuild included
        /// Open-ended: where the sound after the last frame stops being the file's when no continuation
        /// was found for it (counted in `damaged`), and where the last sound frame before it begins.
        std::optional<std::pair<std::int64_t, std::int64_t>> unfollowedTail;
        /// Boundaries placed by alignment alone where the evidence left more than one cluster boundary.
        int uncertain = 0;
    };

    /// The verdict on one sample at one delta.
    struct SampleCheck {
        bool valid = false;
        std::int64_t lastGoodNAL = 0;  ///< start of the last good NAL unit (the sample's start for JPEG)
        bool noneValid = true;         ///< not one good NAL unit (or no JPEG start) was found
        std::int64_t stop = 0;         ///< the unit that failed, or the sample's end when valid
    };

    struct SpotCheck {
        int checks = 0;
        int bad = 0;
    };

    /// `samples` sorted by offset, offsets relative to the file's first byte at media offset `start`;
    /// `sound` the movie's sound frames and chunks between them, sorted the same way (MP4Index::sound).
    MP4Rebuilder(BlockReader& reader, std::int64_t start, std::vector<MP4Sample> samples, const CancelFlag& cancel,
                 std::vector<MP4Sample> sound = {});

    /// Validates sample `index` under `delta`, walking its NAL units from its start when `fromStart`,
    /// else from logical position `resumeAt`.
    SampleCheck checkSample(std::size_t index, std::int64_t delta, std::int64_t resumeAt, bool fromStart);

    /// The samples whose units do not walk to their end (or, for JPEG, that do not start as a picture)
    /// when the file's bytes lie as `segments` say, each unit read in the piece where it starts. Raises
    /// RecoveryError::cancelled when cancelled.
    std::vector<std::size_t> brokenSamples(const std::vector<Segment>& segments);

    /// Learns, once, the first bytes the movie's compressed sound frames start with, from the frames that
    /// end before logical position `limit` (the file's bytes lie in place up to there): an AAC frame
    /// begins with its channel element's id and tag, AC-3 with its sync word. Whether such a pattern is
    /// known: it needs enough frames and few distinct values.
    bool learnSound(std::int64_t limit);

    /// Learns, when nothing was learnt, the first bytes of the compressed sound frames where `segments`
    /// place them, from the values that nearly all of them start with (a few frames where the layout is
    /// not known yet may be another file's). Whether a pattern is known.
    bool learnSound(const std::vector<Segment>& segments);

    /// Whether sound frame `frame` starts as the learnt frames do under `delta`; true when nothing was
    /// learnt or the frame is not compressed sound.
    bool soundFits(std::size_t frame, std::int64_t delta);

    /// Whether the first bytes `head` of a compressed sound frame of `frameSize` bytes start as the learnt
    /// frames do (and are not one value throughout, as unwritten space is); false when nothing was learnt.
    bool startsAsSound(std::span<const std::uint8_t> head, std::int64_t frameSize) const;
    /// The first bytes learnt, for another rebuilder of the same movie (the next fragment's), and taking them.
    std::bitset<256> soundStarts() const { return soundStarts_; }
    void setSoundStarts(std::bitset<256> starts) { soundStarts_ = starts; }
    /// Whether learnSound found a pattern.
    bool soundKnown() const { return soundStarts_.any(); }
    /// The first bytes nearly all compressed sound frames start with where `segments` place them: the most
    /// common classes (at most four, met twice at least or at the stream's ends) when they cover 95% of
    /// the frames; none otherwise (and when there are too few frames to tell).
    std::bitset<256> commonStarts(const std::vector<Segment>& segments);

    /// How many distinct first bytes learnSound found.
    std::size_t soundStartCount() const { return soundStarts_.count(); }

    /// The compressed sound frames that do not start as the learnt ones where `segments` place them
    /// (learning first from the bytes before the second segment), and the chunks of uncompressed sound
    /// near a boundary that do not read as sound there.
    /// Raises RecoveryError::cancelled when cancelled.
    std::vector<std::size_t> brokenSound(const std::vector<Segment>& segments);

    /// Validates up to `count` samples spread evenly over the file at delta 0.
    SpotCheck spotCheck(int count);

    /// The segments of the file. Open-ended: the frames may continue anywhere within `window` bytes
    /// further on. Closed: the data must end exactly `targetDelta` further on (where its index was
    /// found); none when that cannot be met. Raises RecoveryError::cancelled when cancelled.
    /// The bytes before logical `from` are not examined: they are known to lie in place, and the first
    /// boundary lies after them. A sample between whose bad data and the last good data no sector
    /// boundary lies is given up without a search; one without a continuation ends the rebuild
    /// (`stoppedAt`) once more than kMaxDamaged were given up in it. The file (`before`: what the rebuilds
    /// of its earlier movie fragments lost) searches no more after kMaxVainSearches vain searches (a
    /// sample that needs one is taken for one without a continuation), and the rebuild ends once it has
    /// given up more than kMaxGivenUp samples.
    std::optional<Outcome> rebuild(std::int64_t logicalEnd, std::int64_t targetDelta, bool openEnded,
                                   std::int64_t window, std::int64_t alignment, std::int64_t from = 0,
                                   Losses before = {});

    /// The segments of a file without video frames (M4A sound), from its compressed sound frames alone,
    /// in the two modes of `rebuild`: where two frames in a row stop starting as the first ones do, the
    /// shift at which the frames continue is looked for in sector steps (several frames must start so
    /// there); a stretch that continues nowhere ends the rebuild (`stoppedAt`). None when the first frames
    /// teach no pattern, or when a closed rebuild cannot end at its target. Raises RecoveryError::cancelled.
    std::optional<Outcome> rebuildSound(std::int64_t logicalEnd, std::int64_t targetDelta, bool openEnded,
                                        std::int64_t window);

    /// Where the file's bytes pass from `oldDelta` to `newDelta` between logical `y`, the last position
    /// known to hold them under the old delta (the start of a frame's unit when `unitAtY`), and `x`, the
    /// first known not to: narrowed by the units, the sound and the photo data around it, then the most
    /// aligned position. Evidence that no single boundary explains adds one to `damaged`, a boundary the
    /// alignment alone chose among several cluster boundaries one to `uncertain`. None when no sector
    /// boundary lies between them.
    std::optional<std::int64_t> placeBoundary(std::int64_t y, std::int64_t x, std::int64_t oldDelta,
                                              std::int64_t newDelta, bool unitAtY, int& damaged, int& uncertain);

    /// The delta under which logical position `p` lies: that of the last of `segments` starting at or before it.
    static std::int64_t deltaAt(const std::vector<Segment>& segments, std::int64_t p);

    /// The media pieces of a file of `totalSize` bytes laid out by `segments`; empty segments give none.
    std::vector<Extent> extents(const std::vector<Segment>& segments, std::int64_t totalSize) const;

    const std::vector<MP4Sample>& samples() const { return samples_; }
    const std::vector<MP4Sample>& sound() const { return sound_; }

    /// `count` bytes of the media at `offset`, as BlockReader::read gives them, counted in bytesRead();
    /// none once they would take the bytes read past the read limit.
    std::vector<std::uint8_t> readMedia(std::int64_t offset, std::int64_t count);
    /// The bytes this rebuilder has read from the media.
    std::int64_t bytesRead() const { return bytesRead_; }
    /// Lets the rebuilder read at most `bytes` in all: past them the media reads as ending, and the
    /// results say nothing of the file.
    void setReadLimit(std::int64_t bytes) { readLimit_ = bytes; }
    /// Whether a read was refused for the read limit.
    bool readLimitReached() const { return readLimitReached_; }

    /// Samples given up in one rebuild before the next one without a continuation ends it.
    static constexpr int kMaxDamaged = 3;
    /// Searches through the window that may find nothing in one file: each reads up to the window.
    static constexpr int kMaxVainSearches = 8;
    /// Samples one file may give up before its rebuild ends.
    static constexpr int kMaxGivenUp = 64;

private:
    /// startsAsSound with the first bytes `starts` in place of the learnt ones.
    static bool startsAs(const std::bitset<256>& starts, std::span<const std::uint8_t> head, std::int64_t frameSize);

    /// Whether every whole sector of the uncompressed sound `chunk` reads as sound where `segments` place it.
    bool pcmReadsAsSound(const MP4Sample& chunk, const std::vector<Segment>& segments);

    BlockReader& reader_;
    std::int64_t start_;
    std::vector<MP4Sample> samples_;
    const CancelFlag& cancel_;
    std::vector<MP4Sample> sound_;
    std::int64_t learntUpTo_ = 0;   // the limit learnSound last read up to
    std::bitset<256> soundStarts_;  // the first bytes of the learnt frames; none: no pattern
    std::int64_t bytesRead_ = 0;
    std::int64_t readLimit_ = std::numeric_limits<std::int64_t>::max();
    bool readLimitReached_ = false;
};

}  // namespace tessora
