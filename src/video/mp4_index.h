#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.h"

namespace tessora {

/// One encoded video frame as a movie's sample tables place it.
struct MP4Sample {
    /// How the sample's data is framed.
    /// `sound`: compressed sound frames (AAC, AC-3, ...); `pcm`: a chunk of uncompressed sound.
    enum class Codec : std::uint8_t { avc = 0, hevc = 1, jpeg = 2, sound = 3, pcm = 4 };

    std::int64_t offset = 0;   ///< first byte, relative to the start of the file
    std::int32_t size = 0;     ///< bytes of the sample
    Codec codec = Codec::avc;  ///< framing of the data
    /// Bytes of the big-endian length in front of each NAL unit (1..4); 0 for JPEG and compressed sound;
    /// for uncompressed sound the bytes of one instant of all its channels (0: unknown).
    std::uint8_t lengthSize = 0;
    friend bool operator==(const MP4Sample&, const MP4Sample&) = default;
};

/// What a movie's index says of one of its tracks, for the fragments that carry its samples.
struct MP4Track {
    std::uint32_t id = 0;
    /// How its samples are framed: a video codec, compressed or uncompressed sound; none for other tracks.
    std::optional<MP4Sample::Codec> codec;
    std::uint8_t lengthSize = 0;  ///< as MP4Sample::lengthSize
    std::uint32_t timescale = 0;
    std::uint32_t defaultSize = 0;      ///< from the movie's track extends box ("trex")
    std::uint32_t defaultDuration = 0;  ///< from "trex"
};

/// The video samples of a movie index box ("moov") and a one-line description of the movie.
struct MP4Index {
    std::vector<MP4Sample> samples;  ///< samples of every expanded video track, by ascending offset
    /// The sound between the frames, by ascending offset: compressed sound frame by frame, uncompressed
    /// sound one chunk at a time (its samples are a few bytes each).
    std::vector<MP4Sample> sound;
    std::string summary;  ///< dimensions, codec and duration joined by the detail separator
    std::string picture;  ///< the summary's dimensions and codec
    double seconds = 0;   ///< the longest track's duration
    /// Every box of the index ends where its size says and every table holds the entries it counts:
    /// false when the box was cut, or its tail is another file's bytes.
    bool whole = true;
    /// Video samples the tables list that are not in `samples`: sized outside what a frame can be, or
    /// placed nowhere.
    std::int64_t unplacedSamples = 0;
    /// The movie's samples are carried by movie fragments ("moof") after the index ("mvex" present).
    bool fragmented = false;
    /// Where the last byte that the index places ends, over the samples of every track (timecode and
    /// metadata tracks included), relative to the file's start: how far the file's media data reaches.
    /// 0 when the index does not tell it for sure: not whole, fragmented, a track whose samples its tables
    /// do not all place, sizes in QuickTime's sound units, or more samples than kMaxIndexSamples.
    std::int64_t dataEnd = 0;
    std::vector<MP4Track> tracks;

    /// Parses the complete bytes of a "moov" box, its 8-byte header first. None when fewer than 16 bytes
    /// are given or the box is not a "moov"; otherwise the index, whose sample list may be empty. Damage
    /// inside ends the walk of the damaged box's parent and keeps what was read before it.
    static std::optional<MP4Index> parse(ByteSpan moov);
};

/// One movie fragment box ("moof"): the samples it places in the media data that follows it.
struct MP4Fragment {
    std::uint32_t sequence = 0;      ///< from its movie fragment header ("mfhd")
    std::vector<MP4Sample> samples;  ///< video samples, by ascending offset, relative to the file's start
    std::vector<MP4Sample> sound;    ///< as MP4Index::sound
    std::int64_t dataEnd = 0;        ///< end of the last sample it places, relative to the file's start
    double videoSeconds = 0;         ///< how long its video samples last

    /// Parses the complete bytes of a "moof" box lying at `at` in the file, with the tracks of `movie`.
    /// None when it is not a whole "moof" with a sequence number.
    static std::optional<MP4Fragment> parse(ByteSpan moof, std::int64_t at, const MP4Index& movie);
};

/// A movie's one-line description: `picture` (dimensions and codec), then the duration when it is at
/// least a second.
std::string movieSummary(const std::string& picture, double seconds);

/// Sample slots the expansion visits over all tracks (over 19 hours at 60 frames a second): a damaged
/// table can claim 2^32 samples of one size from a few bytes.
inline constexpr std::int64_t kMaxIndexSamples = 1LL << 22;

}  // namespace tessora
