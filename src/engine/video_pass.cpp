#include "engine/video_pass.h"

#include <algorithm>
#include <array>
#include <bit>
#include <bitset>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/errors.h"
#include "core/format.h"
#include "core/l10n.h"
#include "core/text.h"
#include "core/units.h"
#include "engine/fragments.h"
#include "video/mp4_index.h"
#include "video/mp4_rebuilder.h"

namespace tessora {
namespace {

// How far before the first video sample the header of its "mdat" box is looked for.
constexpr std::int64_t kMdatSearchBytes = 1 << 20;

/// The boxes a movie index holds (ISO/IEC 14496-12 and QuickTime), and those among them that hold boxes:
/// where the walk of a split index expects headers.
constexpr std::array<std::string_view, 62> kIndexBoxTypes = {
    "mvhd", "trak", "tkhd", "edts", "elst", "mdia", "mdhd", "hdlr", "minf", "vmhd", "smhd", "gmhd", "nmhd",
    "dinf", "dref", "stbl", "stsd", "stts", "ctts", "cslg", "stss", "stps", "sdtp", "stsc", "stsz", "stz2",
    "stco", "co64", "sgpd", "sbgp", "subs", "saiz", "saio", "udta", "meta", "iods", "mvex", "trex", "mehd",
    "tref", "tapt", "clef", "prof", "enof", "free", "skip", "uuid", "wide", "load", "ilst", "keys", "colr",
    "pasp", "btrt", "sthd", "tmcd", "gmin", "chan", "text", "hint", "cprt", "name"};
constexpr std::array<std::string_view, 11> kIndexContainers = {"trak", "mdia", "minf", "stbl", "edts", "dinf",
                                                               "mvex", "tref", "gmhd", "tapt", "udta"};
// Of a joined index's frames, at most one in this many may be sized or placed as no frame is.
constexpr std::int64_t kMaxUnplacedShare = 100;
// How far the rest of a split index is looked for: it is written with the index, so it lies in the next
// free clusters; every video whose index does not read whole pays this much reading at most.
constexpr std::int64_t kMaxIndexRestSearch = 256 * MiB;
// Cuts tried for a split index, the most aligned first.
constexpr std::size_t kMaxIndexCuts = 64;
// The detached indexes and the rebuilds that try them with the videos needing one read at most this many
// times the media's size in all: a card strewn with index headers, or with indexes that fit no video's
// frames, costs a bounded read. A video's own recording reads about its size and its gap's.
constexpr std::int64_t kMaxPairingReadShare = 4;
// Sample and sound entries of the parsed detached indexes kept for the next videos they are tried with;
// those parsed beyond are read again when needed.
constexpr std::int64_t kMaxKeptIndexEntries = std::int64_t{1} << 21;
// Headers of a detached index's children read to tell whether it holds a track before it is read whole.
constexpr int kMaxIndexHeadersWalked = 16;

/// Boxes written between the movie fragments of a fragmented recording.
constexpr std::array<std::string_view, 9> kFragmentCompanions = {"mdat", "free", "skip", "sidx", "styp",
                                                                 "prft", "emsg", "uuid", "udta"};
// Boxes a fragmented recording is followed through, and the largest fragment header read.
constexpr int kMaxFragmentBoxes = 1'000'000;
constexpr std::int64_t kMaxFragmentHeaderBytes = 4 * MiB;
// A fragment header out of place is looked for a piece of the media at a time.
constexpr std::int64_t kFragmentSearchBytes = 1 * MiB;

/// Boxes a camera may write behind the index of a recording; they are part of the file.
constexpr std::array<std::string_view, 5> kTrailingBoxTypes = {"free", "skip", "udta", "uuid", "meta"};

bool withinMedia(const std::vector<Extent>& extents, std::int64_t mediaSize) {
    return std::all_of(extents.begin(), extents.end(), [mediaSize](const Extent& e) {
        return e.offset >= 0 && e.length >= 0 && e.length <= mediaSize - e.offset;
    });
}

std::string rebuiltRemark(std::size_t pieces) {
    const std::string n = std::to_string(pieces);
    return t("ricostruito da " + n + " frammenti", "rebuilt from " + n + " fragments");
}

/// The parsed "moov" box of `size` bytes at media offset `at`; none when it does not parse.
// How many runs of consecutive indexes `indexes` (ascending) holds.
int runsOf(const std::vector<std::size_t>& indexes) {
    int runs = 0;
    for (std::size_t k = 0; k < indexes.size(); ++k)
        if (k == 0 || indexes[k] != indexes[k - 1] + 1) ++runs;
    return runs;
}

/// Boundaries between a file's pieces that the evidence did not fix, chosen by their alignment.
std::string uncertainRemark(int cuts) {
    const std::string n = std::to_string(cuts);
    return t("tagli incerti in " + n + " punti: da controllare", "uncertain cuts at " + n + " points: check it");
}

/// Frames or sound that hold other data at `points` places of a file.
std::string damagedRemark(int points) {
    const std::string d = std::to_string(points);
    return t("dati video non validi in " + d + " punti: danneggiato o sovrascritto",
             "invalid video data at " + d + " points: damaged or overwritten");
}

std::string incompleteIndexRemark() {
    return t("indice (moov) incompleto: potrebbe non essere riproducibile", "index (moov) incomplete: may not play");
}

std::optional<MP4Index> readIndex(BlockReader& reader, std::int64_t at, std::int64_t size) {
    const std::vector<std::uint8_t> moov = reader.read(at, size);
    return MP4Index::parse(moov);
}

class VideoPass {
public:
    VideoPass(const VideoPassContext& context, std::vector<CarvedFile>& files, const ProgressCallback& progress,
              const CancelFlag& cancel)
        : context_(context), reader_(context.reader), files_(files), progress_(progress), cancel_(cancel) {}

    void run() {
        // The list grows while gaps are rescanned: the files found there are visited too.
        for (std::size_t i = 0; i < files_.size(); ++i) {
            if (cancel_.isCancelled()) throw RecoveryError::cancelled();
            const CarvedFile& file = files_[i];
            if (file.category() != CarvedFile::Category::video && file.ext != "m4a") continue;
            const auto found = context_.mp4Layouts.find(file.offset);
            if (found == context_.mp4Layouts.end()) continue;
            const MP4Layout layout = found->second;
            if (progress_) {
                const std::string type = asciiUpper(file.ext);
                const std::string at = formatBytes(file.offset);
                progress_(t("Verifica dei video: " + type + " a " + at, "Checking videos: " + type + " at " + at), 1.0);
            }
            if (layout.moovOffset) {
                indexPresent(i, layout);
            } else if (layout.needsMoov) {
                indexMissing(i, layout);
                if (!files_[i].extents && context_.looseEnds) context_.looseEnds->insert(files_[i].offset);
            }
        }
        if (rebuilt_ > 0 && context_.log) {
            const std::string n = std::to_string(rebuilt_);
            context_.log(t("Video frammentati ricostruiti: " + n + ".", "Fragmented videos rebuilt: " + n + "."));
        }
    }

private:
    void indexPresent(std::size_t i, const MP4Layout& layout) {
        const std::int64_t offset = files_[i].offset;
        const std::int64_t size = files_[i].size;
        if (layout.moovSize < kMinMoovBytes || layout.moovSize > kMaxMoovBytes) return;
        if (*layout.moovOffset < 0 || *layout.moovOffset > reader_.size() - offset) return;
        auto index = readIndex(reader_, offset + *layout.moovOffset, layout.moovSize);
        if (!index) return;
        if (!index->summary.empty()) {
            std::string& detail = files_[i].detail;
            detail = detail.empty() ? index->summary : index->summary + std::string(kDetailSeparator) + detail;
        }
        // Every frame lies in the file: within the boxes the walk found when the index comes last (the
        // data may go on in later pieces when it comes first).
        const std::int64_t dataLimit = layout.mdatOffset && *layout.mdatOffset < *layout.moovOffset
                                           ? size
                                           : std::numeric_limits<std::int64_t>::max();
        const auto framesInData = [&](const MP4Index& movie) {
            return std::all_of(movie.samples.begin(), movie.samples.end(), [&](const MP4Sample& s) {
                return s.offset >= 8 && s.offset + s.size <= dataLimit && s.offset <= reader_.size() - offset;
            });
        };
        // An index written before its data may lie across two pieces itself: its rest is looked for.
        std::optional<MP4Rebuilder::Segment> indexCut;
        if ((!index->whole || !framesInData(*index)) &&
            !(layout.mdatOffset && *layout.mdatOffset < *layout.moovOffset)) {
            if (auto joined = joinSplitIndex(offset, *layout.moovOffset, layout.moovSize, framesInData)) {
                index = std::move(joined->first);
                indexCut = joined->second;
            }
        }
        if (!index->whole || !framesInData(*index)) {
            // Its tail is another file's bytes (it lay across two pieces): neither a rebuild nor a
            // check can lean on it, and the video cannot play as it stands.
            appendRemark(files_[i].detail, incompleteIndexRemark());
            return;
        }
        if (index->fragmented) {
            followFragments(i, layout, *index);
            return;
        }
        if (index->samples.empty()) {
            if (layout.mdatOffset && *layout.moovOffset < *layout.mdatOffset) soundFirst(i, *index);
            return;
        }
        MP4Rebuilder rebuilder(reader_, offset, index->samples, cancel_, index->sound);
        if (indexCut) {
            joinedIndexFirst(i, *index, *indexCut);
            return;
        }

        // The samples lie after the index although the box walk met no media data: the index was written
        // into reserved space (a 'free' box after it) and the file's first piece ends before its "mdat".
        const bool dataAfterIndex = layout.mdatOffset ? *layout.moovOffset < *layout.mdatOffset
                                                      : index->samples.front().offset > *layout.moovOffset;
        if (!dataAfterIndex) {
            // Index after the data: the recording was written in one go; a few frames tell whether
            // other files have overwritten it since.
            const MP4Rebuilder::SpotCheck spot = rebuilder.spotCheck(kSpotChecks);
            if (spot.bad >= 1) {
                const std::vector<MP4Rebuilder::Segment> whole = {MP4Rebuilder::Segment{0, 0}};
                rescanInvalidFrames(i, rebuilder, whole, rebuilder.brokenSamples(whole));
                const std::string bad = std::to_string(spot.bad);
                const std::string checks = std::to_string(spot.checks);
                appendRemark(
                    files_[i].detail,
                    t("dati video non validi in " + bad + " controlli su " + checks + ": danneggiato o sovrascritto",
                      "invalid video data in " + bad + " of " + checks + " checks: damaged or overwritten"));
            }
            return;
        }

        // Index before the data: the frames are followed wherever they continue on the media. Without
        // its "mdat", the data reaches at least to the end of the last sample the index lists.
        const std::int64_t window = std::min(reader_.size() - offset, kMaxFragmentWindow);
        std::int64_t dataEnd = size;
        if (!layout.mdatOffset) {
            for (const MP4Sample& sample : index->samples) dataEnd = std::max(dataEnd, sample.offset + sample.size);
            if (dataEnd > window) return;
        }
        const std::optional<MP4Rebuilder::Outcome> outcome = rebuilder.rebuild(dataEnd, 0, true, window, 0);
        if (!outcome) return;
        if (!layout.mdatOffset)
            dataEnd = mdatEnd(offset, *layout.moovOffset + layout.moovSize, index->samples.front().offset, *outcome,
                              dataEnd, window);
        // The whole result is checked: every frame's units must walk to its end across the pieces. A
        // frame that does not is damage, and a file with damage is not called rebuilt.
        const std::vector<std::size_t> broken = rebuilder.brokenSamples(outcome->segments);
        const int brokenRuns = runsOf(broken) + runsOf(rebuilder.brokenSound(outcome->segments));
        const int damaged = std::max(outcome->damaged, brokenRuns);
        if (outcome->segments.size() > 1) {
            std::vector<Extent> extents = rebuilder.extents(outcome->segments, dataEnd);
            if (withinMedia(extents, reader_.size())) {
                const std::size_t pieces = extents.size();
                files_[i].extents = std::move(extents);
                files_[i].size = dataEnd;
                if (damaged == 0) appendRebuilt(files_[i].detail, pieces, outcome->uncertain);
                rescanGaps(offset, size, outcome->segments);
            }
        } else if (dataEnd > size && offset + dataEnd <= reader_.size()) {
            files_[i].size = dataEnd;  // one piece after all: the walk stopped at an unusual box
        }
        if (damaged >= 1) {
            rescanInvalidFrames(i, rebuilder, outcome->segments, broken);
            appendRemark(files_[i].detail, damagedRemark(damaged));
        }
    }

    /// An index-first video whose index lay across two pieces, joined again: its frames are followed from
    /// where the index's rest lies (`cut`: from cut.fileOffset on, the file's bytes lie cut.delta further).
    void joinedIndexFirst(std::size_t i, const MP4Index& index, MP4Rebuilder::Segment cut) {
        const std::int64_t offset = files_[i].offset;
        const std::int64_t carved = files_[i].size;
        const std::int64_t window = std::min(reader_.size() - offset - cut.delta, kMaxFragmentWindow);
        std::int64_t dataEnd = carved;
        for (const MP4Sample& sample : index.samples) dataEnd = std::max(dataEnd, sample.offset + sample.size);
        MP4Rebuilder following(reader_, offset + cut.delta, index.samples, cancel_, index.sound);
        const std::optional<MP4Rebuilder::Outcome> outcome =
            following.rebuild(dataEnd, 0, true, window, 0, cut.fileOffset);
        if (!outcome) return;
        std::vector<MP4Rebuilder::Segment> segments = {{0, 0}, cut};
        for (std::size_t k = 1; k < outcome->segments.size(); ++k)
            segments.push_back({outcome->segments[k].fileOffset, cut.delta + outcome->segments[k].delta});
        // The media data box behind the index ends the file (sound may follow the last frame).
        for (const MP4Sample& s : index.sound) dataEnd = std::max(dataEnd, s.offset + s.size);
        MP4Rebuilder::Outcome joined;
        joined.segments = segments;
        dataEnd =
            mdatEnd(offset, cut.fileOffset, index.samples.front().offset, joined, dataEnd, reader_.size() - offset);
        MP4Rebuilder rebuilder(reader_, offset, index.samples, cancel_, index.sound);
        const int brokenRuns = runsOf(rebuilder.brokenSamples(segments)) + runsOf(rebuilder.brokenSound(segments));
        const int damaged = std::max(outcome->damaged, brokenRuns);
        std::vector<Extent> extents = rebuilder.extents(segments, dataEnd);
        if (!withinMedia(extents, reader_.size())) return;
        const std::size_t pieces = extents.size();
        files_[i].extents = std::move(extents);
        files_[i].size = dataEnd;
        if (damaged == 0)
            appendRebuilt(files_[i].detail, pieces, outcome->uncertain);
        else
            appendRemark(files_[i].detail, damagedRemark(damaged));
        rescanGaps(offset, carved, segments);
    }

    /// The index of `size` bytes at `at` in the file at `offset` joined from two pieces: its first break (a
    /// box header that does not read where the sizes before it put one) shows where its rest must begin,
    /// and the rest is looked for in sector steps as a box header of an index there; the cut is the sector
    /// boundary before the break at which the joined index reads whole with its frames in the file (the
    /// most aligned first). None when nothing joins.
    template <typename FramesFit>
    std::optional<std::pair<MP4Index, MP4Rebuilder::Segment>> joinSplitIndex(std::int64_t offset, std::int64_t at,
                                                                             std::int64_t size, FramesFit framesFit) {
        const std::vector<std::uint8_t> head = reader_.read(offset + at, size);
        if (static_cast<std::int64_t>(head.size()) < size) return std::nullopt;
        const std::optional<std::pair<std::int64_t, std::int64_t>> broken = firstBrokenHeader(head);
        if (!broken) return std::nullopt;
        // Relative to the index's start; plain variables, so that the lambda below may capture them.
        const std::int64_t afterGood = broken->first;
        const std::int64_t breakAt = broken->second;
        // The sector boundaries (of the file) between the last header that read and the break.
        std::vector<std::int64_t> cuts;
        for (std::int64_t c = roundUpToSector(at + afterGood + 1); c <= at + breakAt; c += kSectorSize)
            cuts.push_back(c - at);
        if (cuts.empty()) return std::nullopt;
        const auto byAlignment = [at](std::int64_t a, std::int64_t b) {
            return std::countr_zero(static_cast<std::uint64_t>(at + a)) >
                   std::countr_zero(static_cast<std::uint64_t>(at + b));
        };
        const std::int64_t window = std::min(reader_.size() - offset - at - breakAt, kMaxIndexRestSearch);
        std::optional<std::pair<MP4Index, MP4Rebuilder::Segment>> found;
        findBoxAhead(offset, at + breakAt, 0, window,
                     [&](std::string_view type, std::int64_t boxSize, std::int64_t delta) {
                         if (!isIndexBoxType(type) || boxSize < 8 || boxSize > size - breakAt) return false;
                         // The index's tables read as tables (runs of like numbers) where they are its own: before the
                         // cut as they stand, after it at the new place. The cuts that fit that best come first.
                         for (const std::int64_t c : cutsByTables(offset, at, cuts, delta, byAlignment)) {
                             std::vector<std::uint8_t> joined(head.begin(), head.begin() + c);
                             const std::vector<std::uint8_t> rest = reader_.read(offset + at + c + delta, size - c);
                             if (static_cast<std::int64_t>(rest.size()) < size - c) continue;
                             joined.insert(joined.end(), rest.begin(), rest.end());
                             std::optional<MP4Index> index = MP4Index::parse(joined);
                             // Another file's bytes in a table size or place frames as no camera does.
                             if (index && index->whole && !index->samples.empty() && framesFit(*index) &&
                                 index->unplacedSamples * kMaxUnplacedShare <=
                                     static_cast<std::int64_t>(index->samples.size())) {
                                 found = std::pair{std::move(*index), MP4Rebuilder::Segment{at + c, delta}};
                                 return true;
                             }
                         }
                         return false;
                     });
        return found;
    }

    /// `cuts` (positions in the index at `at`) ordered by how well the sectors between them read as an
    /// index's tables before the cut as they stand and after it `delta` further, then by `tieBreak`; at
    /// most kMaxIndexCuts of them.
    template <typename TieBreak>
    std::vector<std::int64_t> cutsByTables(std::int64_t offset, std::int64_t at, std::vector<std::int64_t> cuts,
                                           std::int64_t delta, TieBreak tieBreak) {
        const std::int64_t first = cuts.front() - kSectorSize;
        const std::int64_t last = cuts.back() + kSectorSize;
        const std::vector<std::uint8_t> here = reader_.read(offset + at + first, last - first);
        const std::vector<std::uint8_t> there = reader_.read(offset + at + first + delta, last - first);
        const auto tableLike = [&](const std::vector<std::uint8_t>& bytes, std::int64_t sector) {
            const auto i = static_cast<std::size_t>(sector - first);
            if (sector < first || i + kSectorSize > bytes.size()) return true;
            return readsAsTable(std::span(bytes).subspan(i, kSectorSize));
        };
        std::vector<std::pair<int, std::int64_t>> scored;
        for (const std::int64_t c : cuts) {
            int misfits = 0;
            for (std::int64_t sector = first; sector < last; sector += kSectorSize)
                misfits += sector < c ? !tableLike(here, sector) : !tableLike(there, sector);
            scored.emplace_back(misfits, c);
        }
        std::stable_sort(scored.begin(), scored.end(), [&](const auto& a, const auto& b) {
            return a.first != b.first ? a.first < b.first : tieBreak(a.second, b.second);
        });
        std::vector<std::int64_t> ordered;
        for (const auto& [misfits, c] : scored)
            if (ordered.size() < kMaxIndexCuts) ordered.push_back(c);
        return ordered;
    }

    /// Whether 512 bytes read as the sample tables of an index: big-endian 32-bit numbers of which most
    /// follow one another with the same upper half (sizes alike, offsets rising slowly, runs of durations).
    static bool readsAsTable(std::span<const std::uint8_t> bytes) {
        int best = 0;
        for (std::size_t phase = 0; phase < 4; ++phase) {
            int alike = 0;
            for (std::size_t i = phase; i + 8 <= bytes.size(); i += 4) {
                const int a = bytes[i] << 8 | bytes[i + 1];
                const int b = bytes[i + 4] << 8 | bytes[i + 5];
                alike += std::abs(a - b) <= 1;
            }
            best = std::max(best, alike);
        }
        return best * 4 >= static_cast<int>(bytes.size() / 4) * 3;
    }

    /// Where the box tree of an index first stops reading (the position of a box header that is not one,
    /// relative to the index's start), with the end of the last header that read before it; none when
    /// every header reads.
    static std::optional<std::pair<std::int64_t, std::int64_t>> firstBrokenHeader(
        const std::vector<std::uint8_t>& box) {
        std::int64_t lastHeaderEnd = 8;
        std::optional<std::pair<std::int64_t, std::int64_t>> broken;
        const std::function<bool(std::int64_t, std::int64_t)> walk = [&](std::int64_t from, std::int64_t to) {
            std::int64_t p = from;
            while (p < to) {
                if (to - p < 8) {
                    broken = std::pair{lastHeaderEnd, p};
                    return false;
                }
                const std::int64_t boxSize = readBE32(box, static_cast<std::size_t>(p));
                const auto type = asciiTag(box, static_cast<std::size_t>(p) + 4);
                if (!type || !isIndexBoxType(*type) || boxSize < 8 || boxSize > to - p) {
                    broken = std::pair{lastHeaderEnd, p};
                    return false;
                }
                lastHeaderEnd = p + 8;
                if (isIndexContainer(*type) && !walk(p + 8, p + boxSize)) return false;
                p += boxSize;
            }
            return true;
        };
        walk(8, static_cast<std::int64_t>(box.size()));
        return broken;
    }

    static bool isIndexBoxType(std::string_view type) {
        return std::find(kIndexBoxTypes.begin(), kIndexBoxTypes.end(), type) != kIndexBoxTypes.end();
    }
    static bool isIndexContainer(std::string_view type) {
        return std::find(kIndexContainers.begin(), kIndexContainers.end(), type) != kIndexContainers.end();
    }

    /// The word for a file whose pieces were all found undamaged: "rebuilt from N fragments", counted among
    /// the rebuilt videos, unless some cuts were placed by their alignment alone, which it says instead.
    void appendRebuilt(std::string& detail, std::size_t pieces, int uncertain) {
        if (uncertain > 0) {
            appendRemark(detail, uncertainRemark(uncertain));
            return;
        }
        appendRemark(detail, rebuiltRemark(pieces));
        ++rebuilt_;
    }

    /// Sound alone (M4A) with its index first: its frames are followed wherever they continue on the media,
    /// as a video's are.
    void soundFirst(std::size_t i, const MP4Index& index) {
        const std::int64_t offset = files_[i].offset;
        const std::int64_t size = files_[i].size;
        const std::int64_t window = std::min(reader_.size() - offset, kMaxFragmentWindow);
        MP4Rebuilder rebuilder(reader_, offset, {}, cancel_, index.sound);
        const std::optional<MP4Rebuilder::Outcome> outcome = rebuilder.rebuildSound(size, 0, true, window);
        if (!outcome) {
            // The first frames teach nothing: when the frames where they stand do not read as one stream
            // either, the file is not what its index says.
            MP4Rebuilder checking(reader_, offset, {}, cancel_, index.sound);
            if (checking.commonStarts({{0, 0}}).none()) appendRemark(files_[i].detail, mayBeFragmentedRemark());
            return;
        }
        const int brokenRuns = runsOf(rebuilder.brokenSound(outcome->segments));
        const int damaged = std::max(outcome->damaged, brokenRuns);
        if (outcome->segments.size() > 1) {
            std::vector<Extent> extents = rebuilder.extents(outcome->segments, size);
            if (!withinMedia(extents, reader_.size())) return;
            const std::size_t pieces = extents.size();
            files_[i].extents = std::move(extents);
            if (damaged == 0 && !outcome->stoppedAt) appendRebuilt(files_[i].detail, pieces, outcome->uncertain);
        }
        appendSoundDamage(files_[i].detail, damaged, outcome->stoppedAt, size);
        if (outcome->segments.size() > 1) rescanGaps(offset, size, outcome->segments);
    }

    /// The remarks of sound whose frames do not all check out: how many stretches, or how far it is valid.
    static void appendSoundDamage(std::string& detail, int damaged, std::optional<std::int64_t> stoppedAt,
                                  std::int64_t size) {
        if (stoppedAt) {
            const std::string percent = std::to_string(*stoppedAt * 100 / std::max<std::int64_t>(size, 1));
            appendRemark(detail, t("ricostruzione parziale: audio valido fino a circa il " + percent + "%",
                                   "partial rebuild: audio valid up to about " + percent + "%"));
        } else if (damaged >= 1) {
            const std::string d = std::to_string(damaged);
            appendRemark(detail, t("dati audio non validi in " + d + " punti: danneggiato o sovrascritto",
                                   "invalid audio data at " + d + " points: damaged or overwritten"));
        }
    }

    /// A fragmented movie (action cameras, screen recorders, streaming writers): its samples are placed by
    /// the movie fragments ("moof") that follow its index, each before the media data it describes. The
    /// fragments are followed one after the other by their own headers, the samples of each checked where
    /// it places them and followed through the media where they lie in pieces, and a fragment header out of
    /// place looked for by its sequence number. The file ends after the last fragment found (and the
    /// fragment index, "mfra", behind it); where a fragment breaks off and nothing continues it, the file
    /// ends before it and says so.
    void followFragments(std::size_t i, const MP4Layout& layout, const MP4Index& index) {
        const std::int64_t offset = files_[i].offset;
        const std::int64_t window = std::min(reader_.size() - offset, kMaxFragmentWindow);
        std::vector<MP4Rebuilder::Segment> segments = {{0, 0}};
        std::vector<MP4Sample> allSamples;
        std::vector<MP4Sample> allSound;
        int damaged = 0;
        int uncertain = 0;
        bool brokeOff = false;
        double seconds = 0;
        std::int64_t p = *layout.moovOffset + layout.moovSize;
        std::int64_t delta = 0;
        std::optional<std::uint32_t> expected;
        // The last position known to hold the file's bytes: where a header out of place is looked for from.
        std::int64_t lastGood = p;
        bool lastGoodIsUnit = false;
        // Where the last fragment's sound stopped being the file's without a continuation.
        std::optional<std::pair<std::int64_t, std::int64_t>> unfollowed;
        std::bitset<256> soundPattern;
        // What the fragments followed so far gave up: the rebuilder's limits hold for the whole file.
        MP4Rebuilder::Losses losses;

        // Follows the samples of one fragment (or of the index itself) from logical `from` on.
        const auto follow = [&](std::int64_t from, const std::vector<MP4Sample>& samples,
                                const std::vector<MP4Sample>& sound) {
            if (samples.empty()) return true;
            // Positions stay the file's, so that the pieces' boundaries keep their alignment on the card.
            MP4Rebuilder rebuilder(reader_, offset + delta, samples, cancel_, sound);
            // How the sound's frames start is learnt once, from the first fragment with enough of them
            // (nearly all of them where they stand), and kept for the fragments after it.
            if (soundPattern.none() && rebuilder.learnSound({{0, 0}})) soundPattern = rebuilder.soundStarts();
            rebuilder.setSoundStarts(soundPattern);
            const std::int64_t reach = std::min(window, reader_.size() - (offset + delta));
            const std::optional<MP4Rebuilder::Outcome> outcome = rebuilder.rebuild(0, 0, true, reach, 0, from, losses);
            // A fragment whose samples continue nowhere ends the file before it.
            if (!outcome || outcome->stoppedAt) return false;
            losses = outcome->losses;
            for (std::size_t k = 1; k < outcome->segments.size(); ++k)
                segments.push_back({outcome->segments[k].fileOffset, delta + outcome->segments[k].delta});
            damaged += outcome->damaged;
            uncertain += outcome->uncertain;
            const MP4Rebuilder::SampleCheck tail =
                rebuilder.checkSample(samples.size() - 1, outcome->segments.back().delta, 0, true);
            lastGood = tail.valid ? tail.lastGoodNAL : samples.back().offset;
            lastGoodIsUnit = tail.valid;
            // The sound at the fragment's end that continues nowhere near may continue where the next
            // fragment's header is found.
            unfollowed = outcome->unfollowedTail;
            if (unfollowed) {
                --damaged;
                lastGood = unfollowed->second;
                lastGoodIsUnit = false;
            }
            delta = segments.back().delta;
            allSamples.insert(allSamples.end(), samples.begin(), samples.end());
            allSound.insert(allSound.end(), sound.begin(), sound.end());
            return true;
        };

        // The index's own samples, when it has some, lie in the media data that follows it.
        if (!index.samples.empty() && !follow(0, index.samples, index.sound)) brokeOff = true;
        seconds = index.seconds;
        for (int boxes = 0; !brokeOff && boxes < kMaxFragmentBoxes; ++boxes) {
            if (cancel_.isCancelled()) throw RecoveryError::cancelled();
            delta = MP4Rebuilder::deltaAt(segments, p);
            const std::optional<Box> box = boxAt(offset, p, delta);
            if (box && box->type == "mfra") {
                p += box->size;
                break;
            }
            if (box && box->type != "moof") {
                if (!isFragmentCompanion(box->type)) break;
                p += box->size;
                continue;
            }
            std::optional<MP4Fragment> fragment;
            if (box) fragment = fragmentAt(offset, p, delta, box->size, index);
            if (!fragment || (expected && fragment->sequence != *expected)) {
                // A fragment header out of place: looked for by its sequence number further on, and the
                // fragment index that ends the file.
                // Writers number the fragments from 1.
                const std::uint32_t sequence = expected.value_or(1);
                std::optional<std::int64_t> found = findFragment(offset, p, delta, sequence, window, index);
                if (!found) found = findFragmentIndex(offset, p, delta, window);
                if (!found) {
                    brokeOff = box.has_value();  // a header that is there but does not read is a break
                    if (unfollowed) ++damaged;
                    break;
                }
                MP4Rebuilder placing(reader_, offset, allSamples, cancel_, allSound);
                placing.setSoundStarts(soundPattern);
                const std::int64_t notHere = unfollowed ? std::min(p, unfollowed->first) : p;
                unfollowed.reset();
                const std::optional<std::int64_t> boundary =
                    placing.placeBoundary(lastGood, notHere, delta, *found, lastGoodIsUnit, damaged, uncertain);
                if (!boundary) {
                    brokeOff = true;
                    break;
                }
                segments.push_back({*boundary, *found});
                delta = *found;
                continue;
            }
            const std::int64_t moofSize = box->size;
            expected = fragment->sequence + 1;
            if (unfollowed) {
                ++damaged;  // the next fragment lies in place: the sound before it was overwritten
                unfollowed.reset();
            }
            if (!follow(p, fragment->samples, fragment->sound)) {
                brokeOff = true;
                break;
            }
            seconds += fragment->videoSeconds;
            // The media data box behind the fragment header, where the samples' pieces put it.
            std::int64_t next = std::max(fragment->dataEnd, p + moofSize);
            if (const std::optional<Box> data =
                    boxAt(offset, p + moofSize, MP4Rebuilder::deltaAt(segments, p + moofSize));
                data && data->type == "mdat" && p + moofSize + data->size >= fragment->dataEnd)
                next = p + moofSize + data->size;
            lastGood = std::max(lastGood, p);
            p = next;
        }

        if (unfollowed) ++damaged;  // the file ends, the sound before its end is another file's
        CarvedFile& file = files_[i];
        // The summary with the duration of all the fragments.
        if (const std::string whole = movieSummary(index.picture, seconds);
            whole != index.summary && file.detail.rfind(index.summary, 0) == 0)
            file.detail = whole + file.detail.substr(index.summary.size());
        // The check of the whole result learns the sound from where the result puts every frame.
        MP4Rebuilder checking(reader_, offset, allSamples, cancel_, allSound);
        if (!checking.learnSound(segments)) checking.setSoundStarts(soundPattern);
        const int brokenRuns = runsOf(checking.brokenSamples(segments)) + runsOf(checking.brokenSound(segments));
        damaged = std::max(damaged, brokenRuns);
        if (p <= 0 || offset + p > reader_.size()) return;
        std::vector<Extent> extents = checking.extents(segments, p);
        if (!withinMedia(extents, reader_.size())) return;
        const std::int64_t carved = file.size;
        file.size = p;
        if (segments.size() > 1) {
            const std::size_t pieces = extents.size();
            file.extents = std::move(extents);
            // A file that breaks off is not rebuilt; it still says where its cuts are uncertain.
            if (damaged == 0 && (!brokeOff || uncertain > 0)) appendRebuilt(file.detail, pieces, uncertain);
        }
        if (damaged >= 1) {
            appendRemark(file.detail, damagedRemark(damaged));
        }
        if (brokeOff) {
            appendRemark(file.detail, t("troncato dove i suoi frammenti di filmato si interrompono",
                                        "cut short where its movie fragments break off"));
            if (context_.looseEnds) context_.looseEnds->insert(offset);
        }
        // The rescans add files to the list: `file` is not used after them.
        if (segments.size() > 1) rescanGaps(offset, carved, segments);
        // What the carver counted beyond the last fragment found is another file's: scanned again.
        if (context_.rescan && carved > p) {
            const std::int64_t from = roundUpToSector(offset + p + segments.back().delta);
            const std::int64_t to = roundUpToSector(offset + carved);
            if (from < to) context_.rescan(from, to, files_);
        }
    }

    struct Box {
        std::string type;
        std::int64_t size = 0;
    };

    /// The box header at logical `p` of the file at `offset` under `delta`; none when none reads there.
    std::optional<Box> boxAt(std::int64_t offset, std::int64_t p, std::int64_t delta) {
        const std::int64_t physical = offset + p + delta;
        if (physical < 0 || physical > reader_.size() - 8) return std::nullopt;
        const std::vector<std::uint8_t> b = reader_.read(physical, 16);
        if (b.size() < 8) return std::nullopt;
        const auto type = asciiTag(b, 4);
        if (!type) return std::nullopt;
        std::int64_t size = readBE32(b, 0);
        if (size == 1 && b.size() >= 16) {
            const std::uint64_t large = readBE64(b, 8);
            if (large > std::uint64_t(reader_.size())) return std::nullopt;
            size = static_cast<std::int64_t>(large);
        }
        if (size < 8 || size > reader_.size() - physical) return std::nullopt;
        return Box{*type, size};
    }

    static bool isFragmentCompanion(std::string_view type) {
        return std::find(kFragmentCompanions.begin(), kFragmentCompanions.end(), type) != kFragmentCompanions.end();
    }

    /// The movie fragment of `size` bytes at logical `p` under `delta`, read whole; none when it does not parse.
    std::optional<MP4Fragment> fragmentAt(std::int64_t offset, std::int64_t p, std::int64_t delta, std::int64_t size,
                                          const MP4Index& index) {
        if (size < kMinMoovBytes || size > kMaxFragmentHeaderBytes) return std::nullopt;
        const std::vector<std::uint8_t> moof = reader_.read(offset + p + delta, size);
        if (static_cast<std::int64_t>(moof.size()) < size) return std::nullopt;
        return MP4Fragment::parse(moof, p, index);
    }

    /// The first shift beyond `delta`, in sector steps up to `window` further, at which logical `p` of the
    /// file at `offset` holds a box header that `accept(type, size, shift)` takes. The media is read a piece
    /// at a time.
    template <typename Accept>
    std::optional<std::int64_t> findBoxAhead(std::int64_t offset, std::int64_t p, std::int64_t delta,
                                             std::int64_t window, Accept accept) {
        const std::int64_t from = offset + p + delta;
        for (std::int64_t piece = kSectorSize; piece <= window; piece += kFragmentSearchBytes) {
            if (cancel_.isCancelled()) throw RecoveryError::cancelled();
            const std::int64_t at = from + piece;
            if (at + 8 > reader_.size()) break;
            const std::vector<std::uint8_t> bytes = reader_.read(at, kFragmentSearchBytes + 8);
            for (std::size_t k = 0; k + 8 <= bytes.size() && k < std::size_t(kFragmentSearchBytes); k += kSectorSize) {
                const auto type = asciiTag(bytes, k + 4);
                if (!type) continue;
                const std::int64_t shift = delta + piece + static_cast<std::int64_t>(k);
                if (accept(*type, static_cast<std::int64_t>(readBE32(bytes, k)), shift)) return shift;
            }
        }
        return std::nullopt;
    }

    /// The delta under which the fragment numbered `sequence` begins at logical `p`.
    std::optional<std::int64_t> findFragment(std::int64_t offset, std::int64_t p, std::int64_t delta,
                                             std::uint32_t sequence, std::int64_t window, const MP4Index& index) {
        return findBoxAhead(offset, p, delta, window,
                            [&](std::string_view type, std::int64_t size, std::int64_t shift) {
                                if (type != "moof") return false;
                                const std::optional<MP4Fragment> fragment = fragmentAt(offset, p, shift, size, index);
                                return fragment && fragment->sequence == sequence;
                            });
    }

    /// The delta under which the fragment index ("mfra") that ends a fragmented file begins at logical `p`:
    /// taken when its last box ("mfro") gives its size.
    std::optional<std::int64_t> findFragmentIndex(std::int64_t offset, std::int64_t p, std::int64_t delta,
                                                  std::int64_t window) {
        return findBoxAhead(
            offset, p, delta, window, [&](std::string_view type, std::int64_t size, std::int64_t shift) {
                const std::int64_t start = offset + p + shift;
                if (type != "mfra" || size < 16 || size > kMaxFragmentHeaderBytes || size > reader_.size() - start)
                    return false;
                const std::vector<std::uint8_t> tail = reader_.read(start + size - 16, 16);
                return tail.size() == 16 && asciiTag(tail, 4) == "mfro" && readBE32(tail, 12) == size;
            });
    }

    /// The end of the "mdat" box that holds the first video sample (its header lies before that sample,
    /// after the index, past any sound chunks written first), where `outcome` puts those bytes;
    /// `fallback` (the last sample's end) when no such header is found.
    std::int64_t mdatEnd(std::int64_t offset, std::int64_t indexEnd, std::int64_t firstSample,
                         const MP4Rebuilder::Outcome& outcome, std::int64_t fallback, std::int64_t window) {
        const MP4Rebuilder::Segment* segment = &outcome.segments.front();
        for (const MP4Rebuilder::Segment& s : outcome.segments)
            if (s.fileOffset <= firstSample) segment = &s;
        const std::int64_t from = std::max({indexEnd, segment->fileOffset, firstSample - kMdatSearchBytes});
        if (firstSample - from < 8) return fallback;
        const std::vector<std::uint8_t> b = reader_.read(offset + from + segment->delta, firstSample - from + 8);
        if (static_cast<std::int64_t>(b.size()) < firstSample - from + 8) return fallback;
        // The latest header that fits: a sound chunk's bytes may happen to hold "mdat", the real header
        // is the one whose box reaches past every sample.
        for (std::int64_t q = firstSample - from - 8; q >= 0; --q) {
            const auto at = static_cast<std::size_t>(q);
            if (b[at + 4] != 'm' || b[at + 5] != 'd' || b[at + 6] != 'a' || b[at + 7] != 't') continue;
            std::int64_t boxSize = readBE32(b, at);
            if (boxSize == 1 && at + 16 <= b.size()) boxSize = static_cast<std::int64_t>(readBE64(b, at + 8));
            const std::int64_t end = from + q + boxSize;
            if (boxSize >= 8 && end >= fallback && end <= window) return end;
        }
        return fallback;
    }

    /// The bytes between the pieces of a fragmented video were hidden from the content scan by the
    /// video's size; other files lie there.
    void rescanGaps(std::int64_t offset, std::int64_t size, const std::vector<MP4Rebuilder::Segment>& segments) {
        if (!context_.rescan) return;
        const std::int64_t hiddenEnd = roundUpToSector(offset + size);
        for (std::size_t j = 1; j < segments.size(); ++j) {
            const std::int64_t p = offset + segments[j].fileOffset;
            const std::int64_t from = p + segments[j - 1].delta;
            const std::int64_t to = std::min(hiddenEnd, p + segments[j].delta);
            if (from < to) context_.rescan(from, to, files_);
        }
    }

    /// Frames that hold other data mean that other files overwrote the video there: the bytes of each
    /// run of `broken` frames (ascending, as the whole-result check found them where `segments` place
    /// them), up to the next valid one, are rescanned where the content scan had left them to the video.
    void rescanInvalidFrames(std::size_t i, const MP4Rebuilder& rebuilder,
                             const std::vector<MP4Rebuilder::Segment>& segments,
                             const std::vector<std::size_t>& broken) {
        if (!context_.rescan || segments.empty()) return;
        const std::int64_t offset = files_[i].offset;
        const std::int64_t hiddenEnd = roundUpToSector(offset + files_[i].size);
        if (context_.looseEnds) context_.looseEnds->insert(offset);
        std::vector<std::pair<std::int64_t, std::int64_t>> ranges;  // physical [from, to)
        std::optional<std::int64_t> runStart;
        // The file that overwrote the frames may begin inside the last valid frame before them (its
        // start is whole, its end is not): the run is searched from that frame's second sector.
        std::optional<std::int64_t> lastValid;
        const std::vector<MP4Sample>& samples = rebuilder.samples();
        auto nextBroken = broken.begin();
        for (std::size_t k = 0; k < samples.size(); ++k) {
            const MP4Sample& sample = samples[k];
            auto segment =
                std::upper_bound(segments.begin(), segments.end(), sample.offset,
                                 [](std::int64_t at, const MP4Rebuilder::Segment& s) { return at < s.fileOffset; });
            const std::int64_t delta = segment == segments.begin() ? 0 : std::prev(segment)->delta;
            const std::int64_t at = offset + sample.offset + delta;
            if (nextBroken != broken.end() && *nextBroken == k) {
                ++nextBroken;
                if (!runStart) runStart = lastValid ? roundUpToSector(*lastValid + 1) : at;
                if (k + 1 == samples.size()) ranges.emplace_back(*runStart, at + sample.size);
            } else {
                if (runStart) ranges.emplace_back(*runStart, at);
                runStart.reset();
                lastValid = at;
            }
        }
        for (auto [from, to] : ranges) {
            // Only what the content scan left to the video: beyond its carved range it walked every sector.
            from = std::max(from, offset + kSectorSize);
            to = std::min(to, hiddenEnd);
            if (from < to) context_.rescan(from, to, files_);
        }
    }

    void indexMissing(std::size_t i, const MP4Layout& layout) {
        if (!context_.orphanMoovs) return;
        // The indexes found so far, gap rescans included, by their place in a sector: an index written
        // right after a recording's data starts where that data ended within its sector.
        for (; moovsSeen_ < context_.orphanMoovs->size(); ++moovsSeen_) {
            const std::int64_t q = (*context_.orphanMoovs)[moovsSeen_];
            moovsByPhase_[sectorPhase(q)].insert(q);
        }
        const std::int64_t dataEnd = files_[i].offset + layout.contiguousEnd;
        const auto samePhase = moovsByPhase_.find(sectorPhase(dataEnd));
        if (samePhase == moovsByPhase_.end()) return;
        const std::set<std::int64_t>& moovs = samePhase->second;
        std::vector<std::int64_t> candidates;
        for (auto it = moovs.upper_bound(dataEnd); it != moovs.end() && candidates.size() < kMaxIndexCandidates; ++it)
            if (!used_.contains(*it)) candidates.push_back(*it);
        // An index before the recording's start: the camera's allocator went round the card, and the data's
        // last piece lies there with the index. Tried after those behind the data, nearest first.
        const std::int64_t start = files_[i].offset;
        std::size_t before = 0;
        for (auto it = moovs.lower_bound(start); it != moovs.begin() && before < kMaxIndexCandidatesBefore;) {
            --it;
            if (start - *it > kMaxFragmentWindow) break;
            if (used_.contains(*it)) continue;
            candidates.push_back(*it);
            ++before;
        }
        for (const std::int64_t q : candidates) {
            if (cancel_.isCancelled()) throw RecoveryError::cancelled();
            if (pairWithIndex(i, layout, q)) return;
        }
    }

    static std::int64_t sectorPhase(std::int64_t offset) { return (offset % kSectorSize + kSectorSize) % kSectorSize; }

    /// What a detached index says of where its frames lie: read and parsed once for all the videos it is
    /// tried with.
    struct DetachedIndex {
        /// The box's size; 0: no whole index of frames there.
        std::int64_t bytes = 0;
        /// Whether its box was read (not while the pairing had too few reads left for it).
        bool read = false;
        /// It lists video frames; else compressed sound frames alone.
        bool video = false;
        /// The first byte of those frames and the end of the last one, relative to the file's start.
        std::int64_t firstFrame = 0;
        std::int64_t framesEnd = 0;
        /// The parsed index, while few are kept; none: read again when needed.
        std::shared_ptr<const MP4Index> index;
    };

    /// The bytes the pairing may still read.
    std::int64_t pairingReadsLeft() const {
        return std::max<std::int64_t>(
            0, reader_.size() / kSectorSize * kMaxPairingReadShare * kSectorSize - pairingBytes_);
    }
    bool pairingMayRead(std::int64_t bytes) const { return bytes <= pairingReadsLeft(); }

    /// The parsed box of the detached index `detached` at `q`: the one kept, or the last one parsed, or
    /// read again; none when the pairing's reads ran out.
    std::shared_ptr<const MP4Index> parsedIndex(std::int64_t q, const DetachedIndex& detached) {
        if (detached.index) return detached.index;
        if (lastParsedAt_ == q && lastParsed_) return lastParsed_;
        if (!pairingMayRead(detached.bytes)) return nullptr;
        pairingBytes_ += detached.bytes;
        std::optional<MP4Index> index = readIndex(reader_, q, detached.bytes);
        if (!index) return nullptr;
        lastParsedAt_ = q;
        lastParsed_ = std::make_shared<const MP4Index>(std::move(*index));
        return lastParsed_;
    }

    /// The detached index at `q`, read and parsed the first time it is asked for (while the pairing may
    /// read its size).
    DetachedIndex& detachedIndexAt(std::int64_t q) {
        const auto [it, added] = detached_.try_emplace(q);
        DetachedIndex& detached = it->second;
        if (added) {
            const std::vector<std::uint8_t> header = reader_.read(q, 8);
            pairingBytes_ += static_cast<std::int64_t>(header.size());
            const std::int64_t bytes = header.size() < 8 || asciiTag(header, 4) != "moov" ? 0 : readBE32(header, 0);
            if (bytes >= 32 && bytes <= kMaxMoovBytes && bytes <= reader_.size() - q) detached.bytes = bytes;
        }
        if (detached.bytes == 0 || detached.read || !pairingMayRead(detached.bytes)) return detached;
        detached.read = true;
        if (!mayHoldTrack(q, detached.bytes)) {
            detached.bytes = 0;
            return detached;
        }
        const std::shared_ptr<const MP4Index> index = parsedIndex(q, detached);
        if (!index || !index->whole) {
            detached.bytes = 0;
            return detached;
        }
        detached.video = !index->samples.empty();
        bool any = false;
        for (const MP4Sample& s : detached.video ? index->samples : index->sound) {
            if (!detached.video && s.codec != MP4Sample::Codec::sound) continue;
            detached.firstFrame = any ? std::min(detached.firstFrame, s.offset) : s.offset;
            detached.framesEnd = std::max(detached.framesEnd, s.offset + s.size);
            any = true;
        }
        if (!any) {
            detached.bytes = 0;
            return detached;
        }
        const auto entries = static_cast<std::int64_t>(index->samples.size() + index->sound.size());
        if (keptEntries_ + entries <= kMaxKeptIndexEntries) {
            keptEntries_ += entries;
            detached.index = index;
        }
        return detached;
    }

    /// Whether the "moov" box of `bytes` at `q` may hold a track, from the headers of its children read one
    /// by one: false when they stop reading as boxes, or end, before a "trak" (its frames come from its
    /// tracks; a box claiming much more than its header, as another file's bytes may, is not read whole
    /// for nothing). True when kMaxIndexHeadersWalked of them do not tell.
    bool mayHoldTrack(std::int64_t q, std::int64_t bytes) {
        std::int64_t p = 8;
        for (int walked = 0; walked < kMaxIndexHeadersWalked; ++walked) {
            if (bytes - p < 8) return false;
            const std::vector<std::uint8_t> header = reader_.read(q + p, 16);
            pairingBytes_ += static_cast<std::int64_t>(header.size());
            if (header.size() < 8) return false;
            const auto type = asciiTag(header, 4);
            if (type == "trak") return true;
            std::int64_t size = readBE32(header, 0);
            if (size == 1 && header.size() == 16) {
                const std::uint64_t large = readBE64(header, 8);
                size = large > std::uint64_t(bytes) ? bytes + 1 : static_cast<std::int64_t>(large);
            }
            // A box that runs to the end, or a header that is none: no other box follows.
            if (!type || size < 8 || size > bytes - p) return false;
            p += size;
        }
        return true;
    }

    /// The index at `q` given to a video: kept no more.
    void releaseIndex(std::int64_t q) {
        const auto found = detached_.find(q);
        if (found == detached_.end() || !found->second.index) return;
        keptEntries_ -=
            static_cast<std::int64_t>(found->second.index->samples.size() + found->second.index->sound.size());
        found->second.index.reset();
    }

    /// Adds what `rebuilder` read to the pairing's reads when it goes out of scope.
    struct ChargedReads {
        std::int64_t& total;
        const MP4Rebuilder& rebuilder;
        ~ChargedReads() { total += rebuilder.bytesRead(); }
    };

    /// Makes file `i` its data and the detached index at `q` when the index's frames fit that data.
    bool pairWithIndex(std::size_t i, const MP4Layout& layout, std::int64_t q) {
        const std::int64_t offset = files_[i].offset;
        const std::int64_t dataEnd = layout.contiguousEnd;
        const std::int64_t mediaSize = reader_.size();

        DetachedIndex& detached = detachedIndexAt(q);
        if (detached.bytes == 0 || !detached.read) return false;
        // The index must describe frames inside this video's data, ending near the data's end.
        if (detached.firstFrame < layout.mdatOffset.value_or(0) + 8 || detached.framesEnd > dataEnd ||
            dataEnd - detached.framesEnd > kMaxDataAfterFrames)
            return false;
        // The rebuild that tries it reads about the data and the gap: none once the pairing's reads ran out.
        if (pairingReadsLeft() == 0) return false;
        const std::shared_ptr<const MP4Index> index = parsedIndex(q, detached);
        if (!index) return false;
        std::int64_t indexBytes = detached.bytes;
        if (!detached.video) return pairSoundWithIndex(i, layout, q, indexBytes, *index);

        const std::int64_t gap = q - offset - dataEnd;
        MP4Rebuilder rebuilder(reader_, offset, index->samples, cancel_, index->sound);
        // The rebuild reads about the data and the gap, at most what the pairing has left.
        rebuilder.setReadLimit(pairingReadsLeft());
        const ChargedReads charged{pairingBytes_, rebuilder};
        // An index before the recording's start: its data went round the card, the last piece lies there.
        const std::optional<MP4Rebuilder::Outcome> outcome =
            rebuilder.rebuild(dataEnd, gap, false, std::max<std::int64_t>(gap, 0), 0);
        if (!outcome || outcome->segments.size() < 2) return false;
        if (outcome->stoppedAt && *outcome->stoppedAt < dataEnd / 4) return false;

        indexBytes += trailingBoxes(q + indexBytes);

        const std::int64_t total = dataEnd + indexBytes;
        std::vector<Extent> extents = rebuilder.extents(outcome->segments, total);
        if (!withinMedia(extents, mediaSize)) return false;

        CarvedFile& file = files_[i];
        const std::size_t pieces = extents.size();
        const int brokenRuns = outcome->stoppedAt ? 0
                                                  : runsOf(rebuilder.brokenSamples(outcome->segments)) +
                                                        runsOf(rebuilder.brokenSound(outcome->segments));
        const int damaged = std::max(outcome->damaged, brokenRuns);
        if (rebuilder.readLimitReached()) return false;
        file.extents = std::move(extents);
        file.size = total;
        file.detail = index->summary;
        // Joined with its index, it plays; but a result whose frames do not all check out is not rebuilt.
        // A partial rebuild says how far it is valid; any other damage keeps the word "rebuilt" off.
        if (outcome->stoppedAt) {
            appendRemark(file.detail, rebuiltRemark(pieces));
            ++rebuilt_;
        } else if (damaged == 0) {
            appendRebuilt(file.detail, pieces, outcome->uncertain);
        }
        if (outcome->stoppedAt) {
            const std::string percent = std::to_string(*outcome->stoppedAt * 100 / std::max<std::int64_t>(dataEnd, 1));
            appendRemark(file.detail, t("ricostruzione parziale: video valido fino a circa il " + percent + "%",
                                        "partial rebuild: video valid up to about " + percent + "%"));
        } else if (damaged >= 1) {
            const std::string d = std::to_string(damaged);
            appendRemark(file.detail,
                         t("dati video non validi in " + d + " punti", "invalid video data at " + d + " points"));
        }
        used_.insert(q);
        releaseIndex(q);
        return true;
    }

    /// Sound alone (M4A) whose index was written apart: paired as a recording is, by its sound frames.
    bool pairSoundWithIndex(std::size_t i, const MP4Layout& layout, std::int64_t q, std::int64_t indexBytes,
                            const MP4Index& index) {
        const std::int64_t offset = files_[i].offset;
        const std::int64_t dataEnd = layout.contiguousEnd;
        std::vector<MP4Sample> frames;
        for (const MP4Sample& s : index.sound)
            if (s.codec == MP4Sample::Codec::sound) frames.push_back(s);
        if (frames.empty()) return false;
        std::int64_t framesEnd = 0;
        for (const MP4Sample& s : frames) framesEnd = std::max(framesEnd, s.offset + s.size);
        if (frames.front().offset < layout.mdatOffset.value_or(0) + 8 || framesEnd > dataEnd ||
            dataEnd - framesEnd > kMaxDataAfterFrames)
            return false;
        const std::int64_t gap = q - offset - dataEnd;
        if (gap < 0) return false;  // sound alone is joined only with an index behind its data
        MP4Rebuilder rebuilder(reader_, offset, {}, cancel_, index.sound);
        rebuilder.setReadLimit(pairingReadsLeft());
        const ChargedReads charged{pairingBytes_, rebuilder};
        const std::optional<MP4Rebuilder::Outcome> outcome = rebuilder.rebuildSound(dataEnd, gap, false, gap);
        if (!outcome || outcome->segments.size() < 2) return false;
        if (outcome->stoppedAt && *outcome->stoppedAt < dataEnd / 4) return false;
        const std::int64_t total = dataEnd + indexBytes + trailingBoxes(q + indexBytes);
        std::vector<Extent> extents = rebuilder.extents(outcome->segments, total);
        if (!withinMedia(extents, reader_.size())) return false;
        // Only a rebuild that reached the index gives the file its end.
        if (outcome->stoppedAt) return false;
        const int damaged = std::max(outcome->damaged, runsOf(rebuilder.brokenSound(outcome->segments)));
        if (rebuilder.readLimitReached()) return false;
        CarvedFile& file = files_[i];
        const std::size_t pieces = extents.size();
        file.extents = std::move(extents);
        file.size = total;
        file.detail = index.summary;
        if (damaged == 0) appendRebuilt(file.detail, pieces, outcome->uncertain);
        appendSoundDamage(file.detail, damaged, std::nullopt, total);
        used_.insert(q);
        releaseIndex(q);
        return true;
    }

    /// The bytes of the boxes behind a detached index that belong to the recording, from media offset `at`.
    std::int64_t trailingBoxes(std::int64_t at) {
        std::int64_t bytes = 0;
        for (int k = 0; k < kMaxTrailingBoxes; ++k) {
            const std::vector<std::uint8_t> box = reader_.read(at + bytes, 8);
            if (box.size() < 8) break;
            const auto type = asciiTag(box, 4);
            const std::int64_t boxBytes = readBE32(box, 0);
            if (!type ||
                std::find(kTrailingBoxTypes.begin(), kTrailingBoxTypes.end(), *type) == kTrailingBoxTypes.end())
                break;
            if (boxBytes < 8 || boxBytes > kMaxTrailingBoxBytes || boxBytes > reader_.size() - at - bytes) break;
            bytes += boxBytes;
        }
        return bytes;
    }

    const VideoPassContext& context_;
    BlockReader& reader_;
    std::vector<CarvedFile>& files_;
    const ProgressCallback& progress_;
    const CancelFlag& cancel_;
    std::set<std::int64_t> used_;                                  // detached indexes already given to a video
    std::map<std::int64_t, std::set<std::int64_t>> moovsByPhase_;  // the detached indexes by sector phase
    std::size_t moovsSeen_ = 0;                                    // of context_.orphanMoovs, in moovsByPhase_
    std::map<std::int64_t, DetachedIndex> detached_;               // those asked for, by offset
    std::int64_t keptEntries_ = 0;                                 // entries of the parsed indexes kept
    std::shared_ptr<const MP4Index> lastParsed_;                   // the detached index parsed last,
    std::int64_t lastParsedAt_ = -1;                               // and where it lies
    std::int64_t pairingBytes_ = 0;                                // bytes the pairing has read
    int rebuilt_ = 0;
};

}  // namespace

void verifyVideos(const VideoPassContext& context, std::vector<CarvedFile>& files, const ProgressCallback& progress,
                  const CancelFlag& cancel) {
    VideoPass(context, files, progress, cancel).run();
}

}  // namespace tessora
