#include "filesystems/geometry.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "core/errors.h"
#include "core/l10n.h"
#include "core/units.h"
#include "filesystems/fat_table.h"

namespace tessora {
namespace {

// The largest cluster shift any boot sector can give: exFAT allows 32 MiB clusters (shift 16),
// FAT at most 128 sectors of 4 KiB (shift 10).
constexpr int kMaxClusterShift = 16;
// Boot sectors whose numbers lie beyond this (in sectors) describe no media that exists.
constexpr std::int64_t kMaxHintSectors = std::int64_t{1} << 40;

// Where the main boot sector lies before its backup copy, in the volume's own sectors (which may be
// up to 4 KiB each): FAT32 keeps the backup at sector 6, exFAT its backup boot region at sector 12.
constexpr std::int64_t kFATBackupDistance = 6;
constexpr std::int64_t kExFATBackupDistance = 12;
constexpr int kMinSectorBytes = 512;
constexpr int kMaxSectorBytes = 4096;
constexpr int kMainBootWeight = 2;
constexpr int kBackupBootWeight = 1;
constexpr int kValidFATBonus = 4;

// Bounds of the vote and of the candidate list.
constexpr int kFATVoteShifts = 8;
constexpr int kExFATVoteShifts = 16;
constexpr std::int64_t kVoteBudget = 6'000'000;
constexpr std::size_t kMaxCandidates = 50'000;

constexpr int kVoteShiftBits = 5;  // a vote key holds the shift (0..16) in its low bits

bool plausibleHint(const VolumeHint& hint) {
    auto inRange = [](std::int64_t v) { return v >= 0 && v <= kMaxHintSectors; };
    return hint.shift >= 0 && hint.shift <= kMaxClusterShift && inRange(hint.bootSector) &&
           inRange(hint.dataOffsetSectors) && inRange(hint.fatOffsetSectors) && inRange(hint.fatSectors) &&
           hint.sectorBytes >= kMinSectorBytes && hint.sectorBytes <= kMaxSectorBytes;
}

// The first bytes of a FAT copy: the media descriptor, then FF FF.
bool startsValidFAT(const std::vector<std::uint8_t>& bytes) {
    return bytes.size() == 4 && bytes[0] >= 0xF0 && bytes[1] == 0xFF && bytes[2] == 0xFF;
}

struct Candidate {
    Geometry geometry;
    std::int64_t votes = 0;
};

// Counts how many "." entries fit each data start, one table per cluster shift, built on demand.
class SelfRefFit {
public:
    explicit SelfRefFit(const std::vector<SelfRef>& refs) : refs_(refs) {}

    int count(const Geometry& g) {
        auto [table, added] = byShift_.try_emplace(g.shift);
        if (added) {
            for (const SelfRef& ref : refs_) {
                if (ref.cluster < 2) continue;
                const std::int64_t start = ref.sector - ((std::int64_t{ref.cluster} - 2) << g.shift);
                ++table->second[start];
            }
        }
        const auto it = table->second.find(g.dataStart);
        return it == table->second.end() ? 0 : it->second;
    }

private:
    const std::vector<SelfRef>& refs_;
    std::unordered_map<int, std::unordered_map<std::int64_t, int>> byShift_;
};

}  // namespace

OffsetIndex offsetIndex(const std::vector<CarvedFile>& files) {
    OffsetIndex index;
    index.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) index[files[i].offset] = i;
    return index;
}

bool sizeFits(std::int64_t entrySize, std::int64_t fileSize) {
    std::int64_t shortBy = 0;
    if (__builtin_sub_overflow(entrySize, fileSize, &shortBy)) return false;
    return shortBy >= 0 && shortBy <= kSizeSlack;
}

std::optional<std::int64_t> clusterByteOffset(const Geometry& geometry, std::int64_t cluster) {
    if (cluster < 2 || geometry.shift < 0 || geometry.shift > kMaxClusterShift) return std::nullopt;
    if (cluster - 2 > (std::numeric_limits<std::int64_t>::max() >> (geometry.shift + 10))) return std::nullopt;
    std::int64_t sector = 0;
    std::int64_t bytes = 0;
    if (__builtin_add_overflow(geometry.dataStart, (cluster - 2) << geometry.shift, &sector) ||
        __builtin_mul_overflow(sector, kSectorSize, &bytes))
        return std::nullopt;
    return bytes;
}

std::vector<GeometryMatch> matchesAt(const Geometry& geometry, const std::vector<DirEntry>& entries,
                                     const std::vector<CarvedFile>& files, const OffsetIndex& index) {
    std::vector<GeometryMatch> matches;
    // Every cluster number fits 32 bits, so within these bounds no position can overflow.
    const bool small = geometry.shift >= 0 && geometry.shift <= kMaxClusterShift &&
                       geometry.dataStart >= -kMaxHintSectors && geometry.dataStart <= kMaxHintSectors;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const DirEntry& entry = entries[i];
        if (entry.cluster < 2) continue;
        std::int64_t byte = 0;
        if (small) {
            byte = (geometry.dataStart + ((std::int64_t{entry.cluster} - 2) << geometry.shift)) * kSectorSize;
        } else if (const auto checked = clusterByteOffset(geometry, entry.cluster)) {
            byte = *checked;
        } else {
            continue;
        }
        const auto found = index.find(byte);
        if (found == index.end()) continue;
        const CarvedFile& file = files[found->second];
        const bool fits = file.sizeEstimated ? (entry.exfat && entry.contiguous) : sizeFits(entry.size, file.size);
        if (fits) matches.push_back({i, found->second});
    }
    return matches;
}

namespace {

// What every step of one geometry choice looks at.
struct ChoiceInputs {
    const std::vector<CarvedFile>& files;
    const std::vector<DirEntry>& entries;
    bool exfatRun;
    int maxShift;  // the largest cluster shift the vote tries
    BlockReader& reader;
    const std::vector<bool>* looseEnds;  // per file: its carved end says nothing of where its bytes end
    const CancelFlag* cancel;            // none: the choice is not stopped
};

// Entries or candidates between two looks at the cancel flag.
constexpr std::size_t kCancelStride = 4096;

void stopWhenCancelled(const CancelFlag* cancel) {
    if (cancel && cancel->isCancelled()) throw RecoveryError::cancelled();
}

// Boot evidence: every boot sector of this kind names a volume start, or, when it is the backup copy,
// the start a few of the volume's sectors before it. A FAT that begins where the hint says makes the
// start much more believable.
BootScores bootEvidence(const std::vector<VolumeHint>& hints, bool exfatRun, BlockReader& reader) {
    BootScores bootScores;
    for (const VolumeHint& hint : hints) {
        if (hint.exfat != exfatRun || !plausibleHint(hint)) continue;
        const std::int64_t volumeSector = hint.sectorBytes / kSectorSize;  // in media sectors
        const std::int64_t backupDistance = (exfatRun ? kExFATBackupDistance : kFATBackupDistance) * volumeSector;
        const std::pair<std::int64_t, int> starts[] = {{hint.bootSector, kMainBootWeight},
                                                       {hint.bootSector - backupDistance, kBackupBootWeight}};
        for (const auto& [volumeStart, weight] : starts) {
            if (volumeStart < 0) continue;
            const Geometry g{hint.shift, volumeStart + hint.dataOffsetSectors};
            const std::int64_t fatStart = volumeStart + hint.fatOffsetSectors;
            int bonus = 0;
            const int lastCopy = hint.fatCopies >= 2 ? 1 : 0;
            for (int k = 0; k <= lastCopy; ++k) {
                if (startsValidFAT(reader.read((fatStart + k * hint.fatSectors) * kSectorSize, 4)))
                    bonus = kValidFATBonus;
            }
            const auto previous = bootScores.find(g);
            const int score = weight + (previous == bootScores.end() ? 0 : previous->second.score) + bonus;
            bootScores[g] = BootScore{score, hint};
        }
    }
    return bootScores;
}

struct Vote {
    std::vector<std::uint64_t> keys;  // one per vote: the data start, then the shift in the low bits
    bool complete = true;             // false when the budget ran out before every pair was seen
};

// Votes: each entry against each carved file of a fitting size, for every cluster size, names the
// data start that would put the entry's cluster at the file's first sector.
Vote vote(const ChoiceInputs& in) {
    const std::vector<CarvedFile>& files = in.files;
    std::vector<std::size_t> sizeOrder;
    for (std::size_t i = 0; i < files.size(); ++i)
        if (!files[i].sizeEstimated) sizeOrder.push_back(i);
    std::stable_sort(sizeOrder.begin(), sizeOrder.end(),
                     [&](std::size_t a, std::size_t b) { return files[a].size < files[b].size; });

    Vote result;
    std::int64_t budget = kVoteBudget;
    std::size_t seen = 0;
    for (const DirEntry& entry : in.entries) {
        if (++seen % kCancelStride == 0) stopWhenCancelled(in.cancel);
        if (budget < 1) {
            result.complete = false;
            break;
        }
        if (entry.cluster < 2) continue;
        const std::int64_t smallest = entry.size < std::numeric_limits<std::int64_t>::min() + kSizeSlack
                                          ? std::numeric_limits<std::int64_t>::min()
                                          : entry.size - kSizeSlack;
        auto it = std::lower_bound(sizeOrder.begin(), sizeOrder.end(), smallest,
                                   [&](std::size_t i, std::int64_t size) { return files[i].size < size; });
        for (; it != sizeOrder.end() && files[*it].size <= entry.size; ++it) {
            const std::int64_t offset = files[*it].offset;
            if (offset >= 0) {
                const std::int64_t sector = offset / kSectorSize;
                for (int j = 0; j <= in.maxShift; ++j) {
                    const std::int64_t dataStart = sector - ((std::int64_t{entry.cluster} - 2) << j);
                    if (dataStart >= 0)
                        result.keys.push_back((static_cast<std::uint64_t>(dataStart) << kVoteShiftBits) |
                                              static_cast<std::uint64_t>(j));
                }
            }
            budget -= in.maxShift + 1;
            if (budget < 1) {
                result.complete = false;
                break;
            }
        }
    }
    return result;
}

// Candidates: the geometries with at least half the best vote count, most votes first, then every
// geometry a boot sector pointed at.
std::vector<Candidate> candidatesFrom(std::vector<std::uint64_t> voteKeys, const BootScores& bootScores) {
    std::sort(voteKeys.begin(), voteKeys.end());
    std::vector<Candidate> candidates;
    std::int64_t mostVotes = 0;
    for (std::size_t i = 0; i < voteKeys.size();) {
        std::size_t end = i;
        while (end < voteKeys.size() && voteKeys[end] == voteKeys[i]) ++end;
        const Geometry g{static_cast<int>(voteKeys[i] & ((1u << kVoteShiftBits) - 1)),
                         static_cast<std::int64_t>(voteKeys[i] >> kVoteShiftBits)};
        candidates.push_back({g, static_cast<std::int64_t>(end - i)});
        mostVotes = std::max(mostVotes, static_cast<std::int64_t>(end - i));
        i = end;
    }
    voteKeys = {};
    const std::int64_t threshold = std::max<std::int64_t>(1, mostVotes / 2);
    std::erase_if(candidates, [&](const Candidate& c) { return c.votes < threshold; });
    const auto ranksBefore = [](const Candidate& a, const Candidate& b) {
        if (a.votes != b.votes) return a.votes > b.votes;
        if (a.geometry.dataStart != b.geometry.dataStart) return a.geometry.dataStart < b.geometry.dataStart;
        return a.geometry.shift < b.geometry.shift;
    };
    if (candidates.size() > kMaxCandidates) {
        std::nth_element(candidates.begin(), candidates.begin() + kMaxCandidates, candidates.end(), ranksBefore);
        candidates.resize(kMaxCandidates);
    }
    std::sort(candidates.begin(), candidates.end(), ranksBefore);
    std::unordered_set<Geometry, GeometryHash> listed;
    for (const Candidate& c : candidates) listed.insert(c.geometry);
    std::vector<Geometry> fromBoot;
    for (const auto& [g, evidence] : bootScores)
        if (!listed.contains(g)) fromBoot.push_back(g);
    std::sort(fromBoot.begin(), fromBoot.end(), [](const Geometry& a, const Geometry& b) {
        return a.shift != b.shift ? a.shift < b.shift : a.dataStart < b.dataStart;
    });
    for (const Geometry& g : fromBoot) candidates.push_back({g, 0});
    return candidates;
}

struct Scored {
    std::int64_t total = 0;
    std::vector<GeometryMatch> matches;
};

// Scoring: each candidate is tested against all entries; files it places count ten each, "." entries
// that fit it ten each, and boot evidence adds its own score.
class CandidateScorer {
public:
    CandidateScorer(const ChoiceInputs& in, const BootScores& bootScores, const std::vector<SelfRef>& selfRefs,
                    bool voteComplete)
        : in_(in),
          index_(offsetIndex(in.files)),
          bootScores_(bootScores),
          selfRefs_(selfRefs),
          selfFit_(selfRefs),
          voteComplete_(voteComplete),
          estimatedFiles_(
              std::any_of(in.files.begin(), in.files.end(), [](const CarvedFile& f) { return f.sizeEstimated; })) {
        for (const DirEntry& entry : in.entries) lowestEntrySector_ = std::min(lowestEntrySector_, entry.sector);
        // placeableAfter_[i]: the entries from i on that have a cluster, each of which may place a file.
        placeableAfter_.assign(in.entries.size() + 1, 0);
        for (std::size_t i = in.entries.size(); i-- > 0;)
            placeableAfter_[i] = placeableAfter_[i + 1] + (in.entries[i].cluster >= 2 ? 1 : 0);
    }

    const CancelFlag* cancel() const { return in_.cancel; }

    // The candidate's total and its matches; none when it cannot be the volume's geometry, or when
    // it cannot beat `best` (the best candidate so far and its total, if any): then its entries are
    // only looked up while enough of them are left to place the files it would need.
    std::optional<Scored> score(const Candidate& candidate,
                                const std::optional<std::pair<Geometry, std::int64_t>>& best) {
        const Geometry& g = candidate.geometry;
        const auto boot = bootScores_.find(g);
        const int score = boot == bootScores_.end() ? 0 : boot->second.score;
        const int selfOK = in_.exfatRun ? 0 : selfFit_.count(g);
        std::vector<GeometryMatch> matches;
        if (!knownUnmatched(candidate)) {
            const std::int64_t needed = best ? filesNeeded(g, score, selfOK, *best) : 0;
            if (!matchesReaching(g, needed, matches)) return std::nullopt;
        }
        if (matches.empty() && score < 1) return std::nullopt;
        if (!placeable(g, matches, boot) || overlaps(g, matches, boot)) return std::nullopt;

        std::vector<std::size_t> matchedFiles;
        for (const GeometryMatch& m : matches) matchedFiles.push_back(m.file);
        std::sort(matchedFiles.begin(), matchedFiles.end());
        const auto distinctFiles =
            static_cast<std::int64_t>(std::unique(matchedFiles.begin(), matchedFiles.end()) - matchedFiles.begin());

        if (distinctFiles == 0 && selfOK == 0) {
            // Boot evidence alone: enough on exFAT, and on FAT unless "." entries were seen that
            // fit no cluster of this volume.
            if (!(score >= 1 && (in_.exfatRun || selfRefs_.empty()))) return std::nullopt;
        } else if (distinctFiles <= 1 && selfOK == 0 && score <= 0) {
            return std::nullopt;  // one file alone can sit at a cluster by chance
        }
        return Scored{(distinctFiles + selfOK) * 10 + score, std::move(matches)};
    }

private:
    // The fewest matched files with which `g` would still take the place of the best candidate:
    // a larger total, or the same total with a smaller cluster or, at the same cluster, an earlier
    // data start.
    static std::int64_t filesNeeded(const Geometry& g, int score, int selfOK,
                                    const std::pair<Geometry, std::int64_t>& best) {
        const Geometry& b = best.first;
        const bool winsTies = g.shift < b.shift || (g.shift == b.shift && g.dataStart < b.dataStart);
        const std::int64_t missing = best.second - score - std::int64_t{selfOK} * 10;  // from ten per file
        if (winsTies) return missing <= 0 ? 0 : (missing + 9) / 10;
        return missing < 0 ? 0 : missing / 10 + 1;
    }

    // matchesAt, given up (false) as soon as the matches found and the entries left cannot make
    // `needed` files.
    bool matchesReaching(const Geometry& g, std::int64_t needed, std::vector<GeometryMatch>& matches) const {
        if (needed <= 0) {
            matches = matchesAt(g, in_.entries, in_.files, index_);
            return true;
        }
        if (needed > placeableAfter_[0]) return false;
        const bool small = g.shift >= 0 && g.shift <= kMaxClusterShift && g.dataStart >= -kMaxHintSectors &&
                           g.dataStart <= kMaxHintSectors;
        const std::vector<DirEntry>& entries = in_.entries;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const DirEntry& entry = entries[i];
            if (entry.cluster < 2) continue;
            if (static_cast<std::int64_t>(matches.size()) + placeableAfter_[i] < needed) return false;
            std::int64_t byte = 0;
            if (small) {
                byte = (g.dataStart + ((std::int64_t{entry.cluster} - 2) << g.shift)) * kSectorSize;
            } else if (const auto checked = clusterByteOffset(g, entry.cluster)) {
                byte = *checked;
            } else {
                continue;
            }
            const auto found = index_.find(byte);
            if (found == index_.end()) continue;
            const CarvedFile& file = in_.files[found->second];
            const bool fits = file.sizeEstimated ? (entry.exfat && entry.contiguous) : sizeFits(entry.size, file.size);
            if (fits) matches.push_back({i, found->second});
        }
        return true;
    }

    // A complete vote saw every entry against every file of a fitting size: a geometry it gave no
    // vote then matches nothing, unless files of estimated size (which only contiguous exFAT entries
    // match, outside the vote) or a cluster size beyond the vote's are involved. Such candidates,
    // possibly thousands of boot sector copies, are judged without going through all the entries.
    bool knownUnmatched(const Candidate& c) const {
        return voteComplete_ && c.votes == 0 && c.geometry.shift <= in_.maxShift && !(in_.exfatRun && estimatedFiles_);
    }

    // Directory sectors lie in the data area, or in the root area just before it.
    bool placeable(const Geometry& g, const std::vector<GeometryMatch>& matches,
                   BootScores::const_iterator boot) const {
        const bool rootAreaKnown = boot != bootScores_.end() && boot->second.hint.rootSectors >= kRootAreaAllowance + 1;
        const std::int64_t rootArea = rootAreaKnown ? boot->second.hint.rootSectors : kRootAreaAllowance;
        const std::int64_t low = g.dataStart - rootArea;
        if (matches.empty()) return lowestEntrySector_ >= low;
        return std::all_of(matches.begin(), matches.end(),
                           [&](const GeometryMatch& m) { return in_.entries[m.entry].sector >= low; });
    }

    // A contiguous file must end before the next matched file begins. Only files whose carved size
    // tells where their bytes end count: a video whose index is missing ends where its data seems to,
    // an estimated size is a guess, and a file whose FAT chain is intact under this geometry is judged
    // by that chain, which may lead around the next file.
    bool overlaps(const Geometry& g, const std::vector<GeometryMatch>& matches, BootScores::const_iterator boot) {
        std::vector<GeometryMatch> byCluster = matches;
        std::stable_sort(byCluster.begin(), byCluster.end(), [&](const GeometryMatch& a, const GeometryMatch& b) {
            return in_.entries[a.entry].cluster < in_.entries[b.entry].cluster;
        });
        for (std::size_t i = 0; i + 1 < byCluster.size(); ++i) {
            const std::int64_t a = in_.entries[byCluster[i].entry].cluster;
            const std::int64_t b = in_.entries[byCluster[i + 1].entry].cluster;
            const CarvedFile& file = in_.files[byCluster[i].file];
            if (a == b || file.extents || file.sizeEstimated) continue;
            if (in_.looseEnds && byCluster[i].file < in_.looseEnds->size() && (*in_.looseEnds)[byCluster[i].file])
                continue;
            if (((b - a) << g.shift) * kSectorSize < file.size &&
                !chainLeavesOut(g, boot, in_.entries[byCluster[i].entry], b))
                return true;
        }
        return false;
    }

    // Whether the entry's FAT chain, read from the volume a boot sector describes at `g`, holds exactly
    // the clusters its size needs and not `cluster`.
    bool chainLeavesOut(const Geometry& g, BootScores::const_iterator boot, const DirEntry& entry,
                        std::int64_t cluster) {
        if (boot == bootScores_.end() || entry.exfat) return false;
        fatCache_.fatCopyTrusted.clear();  // the copies' trust belongs to one volume
        const VolumeAllocation volume{in_.reader, fatCache_, boot->second.hint, g, noBitmaps_};
        const auto chain = chainExtents(volume, entry.cluster, entry.size);
        const auto at = clusterByteOffset(g, cluster);
        if (!chain || !at) return false;
        return std::none_of(chain->begin(), chain->end(),
                            [&](const Extent& e) { return *at >= e.offset && *at - e.offset < e.length; });
    }

    const ChoiceInputs& in_;
    const OffsetIndex index_;
    FATCache fatCache_;
    const std::vector<ExFATBitmap> noBitmaps_;
    const BootScores& bootScores_;
    const std::vector<SelfRef>& selfRefs_;
    SelfRefFit selfFit_;
    const bool voteComplete_;
    const bool estimatedFiles_;
    std::int64_t lowestEntrySector_ = std::numeric_limits<std::int64_t>::max();
    std::vector<std::int64_t> placeableAfter_;
};

// The best-scoring candidate with its matches: the highest total, then the smallest cluster, then the
// lowest data start.
std::optional<std::pair<Geometry, std::vector<GeometryMatch>>> bestCandidate(const std::vector<Candidate>& candidates,
                                                                             CandidateScorer& scorer,
                                                                             CandidateSearch search) {
    std::optional<Geometry> best;
    std::int64_t bestTotal = 0;
    std::vector<GeometryMatch> bestMatches;
    for (const Candidate& candidate : candidates) {
        stopWhenCancelled(scorer.cancel());
        std::optional<Scored> scored = scorer.score(candidate, best && search == CandidateSearch::pruned
                                                                   ? std::optional(std::pair{*best, bestTotal})
                                                                   : std::nullopt);
        if (!scored) continue;
        const Geometry& g = candidate.geometry;
        const std::int64_t total = scored->total;
        const bool better = !best || total > bestTotal ||
                            (total == bestTotal &&
                             (g.shift < best->shift || (g.shift == best->shift && g.dataStart < best->dataStart)));
        if (better) {
            best = g;
            bestTotal = total;
            bestMatches = std::move(scored->matches);
        }
    }
    if (!best) return std::nullopt;
    return std::pair{*best, std::move(bestMatches)};
}

// At most this many geometries from boot sectors are tried before the vote.
constexpr std::size_t kMaxBootFirst = 16;

// The most any geometry no boot sector points at can score: ten for each file it could place (one
// per entry that has a carved file of a fitting size, never more than there are files) and ten for
// each "." entry.
std::int64_t boundWithoutBootSector(const ChoiceInputs& in, const std::vector<SelfRef>& selfRefs) {
    std::vector<std::int64_t> sizes;
    bool estimated = false;
    for (const CarvedFile& f : in.files) {
        if (f.sizeEstimated)
            estimated = true;
        else
            sizes.push_back(f.size);
    }
    std::sort(sizes.begin(), sizes.end());
    std::int64_t placing = 0;
    for (const DirEntry& entry : in.entries) {
        if (entry.cluster < 2) continue;
        const std::int64_t smallest = entry.size < std::numeric_limits<std::int64_t>::min() + kSizeSlack
                                          ? std::numeric_limits<std::int64_t>::min()
                                          : entry.size - kSizeSlack;
        const auto fitting = std::lower_bound(sizes.begin(), sizes.end(), smallest);
        const bool sized = fitting != sizes.end() && sizeFits(entry.size, *fitting);
        if (sized || (estimated && entry.exfat && entry.contiguous)) ++placing;
    }
    std::int64_t dots = 0;
    if (!in.exfatRun)
        for (const SelfRef& ref : selfRefs) dots += ref.cluster >= 2 ? 1 : 0;
    return (std::min<std::int64_t>(placing, static_cast<std::int64_t>(in.files.size())) + dots) * 10;
}

// The geometries boot sectors point at, tried before the vote: when the best of them scores more
// than any other geometry could, the vote (every entry against every file of a fitting size) cannot
// change the choice and is left out. None when the vote is needed.
std::optional<std::pair<Geometry, std::vector<GeometryMatch>>> bestBootCandidate(const ChoiceInputs& in,
                                                                                 const BootScores& bootScores,
                                                                                 const std::vector<SelfRef>& selfRefs) {
    if (bootScores.empty() || bootScores.size() > kMaxBootFirst) return std::nullopt;
    std::vector<Candidate> candidates;
    for (const auto& [g, evidence] : bootScores) candidates.push_back({g, 0});
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        return a.geometry.shift != b.geometry.shift ? a.geometry.shift < b.geometry.shift
                                                    : a.geometry.dataStart < b.geometry.dataStart;
    });
    CandidateScorer scorer(in, bootScores, selfRefs, false);
    auto best = bestCandidate(candidates, scorer, CandidateSearch::pruned);
    if (!best) return std::nullopt;
    const Scored again = *scorer.score({best->first, 0}, std::nullopt);
    if (again.total <= boundWithoutBootSector(in, selfRefs)) return std::nullopt;
    return best;
}

// Logs the chosen volume, and that its main boot sector is gone when only a backup copy points at it.
void logChosen(const Geometry& best, const std::string& kindText, bool exfatRun, const BootScores& bootScores,
               const std::vector<VolumeHint>& hints, const std::function<void(const std::string&)>& log) {
    const std::string sizeText = best.shift >= 1 ? std::to_string((kSectorSize << best.shift) / KiB) + " KiB"
                                                 : t("512 byte", "512 bytes");
    const std::string dataStart = std::to_string(best.dataStart);
    log(t("Volume " + kindText + " ricostruito: dati dal settore " + dataStart + ", cluster da " + sizeText + ".",
          kindText + " volume rebuilt: data from sector " + dataStart + ", " + sizeText + " clusters."));

    const auto boot = bootScores.find(best);
    if (boot == bootScores.end()) return;
    const bool mainSeen = std::any_of(hints.begin(), hints.end(), [&](const VolumeHint& h) {
        return h.exfat == exfatRun && plausibleHint(h) && h.bootSector + h.dataOffsetSectors == best.dataStart;
    });
    if (mainSeen) return;
    const std::string n = std::to_string(best.dataStart - boot->second.hint.dataOffsetSectors);
    log(t("Il settore di avvio principale del volume " + kindText + " (settore " + n +
              ") è danneggiato: per questo il sistema non riesce ad aprirlo. Uso la copia di riserva.",
          "The main boot sector of the " + kindText + " volume (sector " + n +
              ") is damaged: that is why the system cannot open it. Using the backup copy."));
}

}  // namespace

GeometryChoice chooseGeometry(const std::vector<CarvedFile>& files, const std::vector<DirEntry>& entries,
                              std::string_view kind, const std::vector<VolumeHint>& hints,
                              const std::vector<SelfRef>& selfRefs, BlockReader& reader,
                              const std::function<void(const std::string&)>& log, CandidateSearch search,
                              const std::vector<bool>* looseEnds, const CancelFlag* cancel) {
    GeometryChoice choice;
    if (entries.empty()) return choice;
    const bool exfatRun = kind == kExFATKind;
    const std::string kindText(kind);
    const ChoiceInputs in{files,  entries,   exfatRun, exfatRun ? kExFATVoteShifts : kFATVoteShifts,
                          reader, looseEnds, cancel};

    choice.bootScores = bootEvidence(hints, exfatRun, reader);
    if (search == CandidateSearch::pruned) {
        if (auto best = bestBootCandidate(in, choice.bootScores, selfRefs)) {
            logChosen(best->first, kindText, exfatRun, choice.bootScores, hints, log);
            choice.geometry = best->first;
            choice.matches = std::move(best->second);
            return choice;
        }
    }
    Vote votes = vote(in);
    if (votes.keys.empty() && choice.bootScores.empty()) return choice;
    const std::vector<Candidate> candidates = candidatesFrom(std::move(votes.keys), choice.bootScores);

    CandidateScorer scorer(in, choice.bootScores, selfRefs, votes.complete);
    auto best = bestCandidate(candidates, scorer, search);
    if (!best) {
        log(t("Voci di directory " + kindText + " trovate, ma non abbinabili con certezza ai file: uso nomi generati.",
              kindText + " directory entries found, but they cannot be matched to files with certainty: using "
                         "generated names."));
        return choice;
    }
    logChosen(best->first, kindText, exfatRun, choice.bootScores, hints, log);
    choice.geometry = best->first;
    choice.matches = std::move(best->second);
    return choice;
}

}  // namespace tessora
