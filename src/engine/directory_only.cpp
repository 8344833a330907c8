#include "engine/directory_only.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <unordered_set>

#include "core/byte_ranges.h"
#include "core/errors.h"
#include "core/l10n.h"
#include "core/text.h"
#include "core/units.h"
#include "engine/directory_pass.h"
#include "engine/fragments.h"

namespace tessora {
namespace {

constexpr std::int64_t kLowHalfLimit = 0x10000;
constexpr std::int64_t kMaxUpperHalfValue = 4095;
constexpr std::size_t kCheckedBytes = 12;
// Candidate positions of one entry between two looks at the cancel flag.
constexpr std::size_t kCandidatesPerCancelCheck = 64;

// Files that systems leave on every card; never worth a file of their own.
constexpr std::array<std::string_view, 6> kSystemNames = {".ds_store",      "fseventsd-uuid", "indexervolumeguid",
                                                          "wpsettings.dat", "desktop.ini",    "thumbs.db"};

// AppleDouble files ("._" names) start 00 05 16 07; their data is never a file of its own.
constexpr std::array<std::uint8_t, 4> kAppleDouble = {0x00, 0x05, 0x16, 0x07};

bool beginsWith(std::span<const std::uint8_t> bytes, std::initializer_list<std::uint8_t> prefix) {
    return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

bool beginsWith(std::span<const std::uint8_t> bytes, std::string_view prefix) {
    return bytes.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), bytes.begin(),
                      [](char c, std::uint8_t b) { return static_cast<std::uint8_t>(c) == b; });
}

bool tagAt4(std::span<const std::uint8_t> bytes, std::initializer_list<std::string_view> tags) {
    return std::any_of(tags.begin(), tags.end(),
                       [&](std::string_view tag) { return beginsWith(bytes.subspan(4), tag); });
}

bool oneOf(std::string_view x, std::initializer_list<std::string_view> list) {
    return std::find(list.begin(), list.end(), x) != list.end();
}

bool skippedName(const std::string& name) {
    if (name.starts_with("._")) return true;
    const std::string lower = asciiLower(name);
    if (std::find(kSystemNames.begin(), kSystemNames.end(), lower) != kSystemNames.end()) return true;
    // Names of 16 hexadecimal digits are caches and indexes that systems keep for themselves.
    return name.size() == 16 &&
           std::all_of(name.begin(), name.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

bool laterThan(const std::optional<Date>& a, const std::optional<Date>& b) {
    if (!a) return false;
    return !b || *a > *b;
}

std::string joined(const std::vector<std::string>& remarks) {
    std::string text;
    for (const std::string& remark : remarks) {
        if (!text.empty()) text += kDetailSeparator;
        text += remark;
    }
    return text;
}

std::string cutShortRemark() {
    return t("troncato dove iniziano i cluster di un altro file", "cut short where another file's clusters begin");
}

void stopWhenCancelled(const CancelFlag* cancel) {
    if (cancel && cancel->isCancelled()) throw RecoveryError::cancelled();
}

std::string piecesRemark(std::size_t fragments, bool fromChain) {
    const std::string n = std::to_string(fragments);
    if (fromChain) return t(n + " frammenti (catena FAT)", n + " fragments (FAT chain)");
    return t(n + " frammenti (cluster liberi: da controllare)", n + " fragments (free clusters: check it)");
}

// One run of the step: its tables and counters.
class DirectoryOnlyStep {
public:
    DirectoryOnlyStep(const DirectoryOnlyContext& context, std::vector<CarvedFile>& files)
        : c_(context), files_(files), index_(offsetIndex(files)), mediaSize_(context.reader.size()) {
        // A fragmented file occupies its pieces only: what lies between them belongs to other files.
        for (const CarvedFile& file : files) {
            for (const Extent& piece : file.pieces())
                occupied_.emplace(piece.offset,
                                  Occupied{piece.offset + std::max<std::int64_t>(piece.length, 0), file.offset});
            claimed_.insert(file.offset);
        }
        if (c_.hint) volume_.emplace(VolumeAllocation{c_.reader, c_.cache, *c_.hint, c_.geometry, c_.bitmaps});
    }

    void claimChain(const DirEntry& entry, std::size_t owner);
    void recover(const DirEntry& entry, std::size_t index);
    void markOverwritten();
    DirectoryOnlyResult result() const { return result_; }
    std::size_t overwrittenCount() const { return overwrittenMarked_; }

private:
    struct Tried {
        bool accept = false;    // the position is taken
        bool verified = false;  // its bytes fit the extension
        bool remember = false;  // free position with data that cannot be checked: a fallback
    };

    std::vector<std::uint32_t> candidates(const DirEntry& entry, bool verifiable) const;
    Tried tryCandidate(const DirEntry& entry, std::size_t index, std::uint32_t cluster, const std::string& x);
    void nameCarvedFile(const DirEntry& entry, std::uint32_t cluster, CarvedFile& file);
    bool accept(const DirEntry& entry, std::size_t index, std::uint32_t cluster, const std::string& x, bool verified);
    /// The entry that owns the chain holding media byte `at`, if any.
    std::optional<std::size_t> chainOwnerAt(std::int64_t at) const;
    /// The first byte of `pieces` that another entry's chain or another file from an entry holds;
    /// none when every byte is free for the entry `index`.
    std::optional<std::int64_t> firstForeignByte(const std::vector<Extent>& pieces, std::size_t index) const;
    /// Gives the clusters of `pieces` to the file just made from an entry.
    void claim(const std::vector<Extent>& pieces);
    /// Keeps the free-cluster guesses of the run off the clusters of `piece`, which start at a cluster.
    void takePiece(const Extent& piece);
    /// The end of the cluster holding the byte before `end`, within the media.
    std::int64_t clusterEnd(std::int64_t end) const;
    std::optional<FragmentList> piecesOf(const DirEntry& entry, std::uint32_t cluster) const {
        if (!volume_) return std::nullopt;
        return fragmentList(*volume_, entry, cluster);
    }

    const DirectoryOnlyContext& c_;
    std::vector<CarvedFile>& files_;
    const OffsetIndex index_;
    const std::int64_t mediaSize_;
    std::optional<VolumeAllocation> volume_;
    struct Occupied {
        std::int64_t end = 0;
        std::int64_t fileStart = 0;  // the file this piece belongs to
    };
    std::multimap<std::int64_t, Occupied> occupied_;  // piece start -> its end and file
    std::unordered_set<std::int64_t> claimed_;
    // Files made from entries own their clusters: a cluster goes to one of them only. A live chain
    // belongs to its entry from the start (chain start -> its end and the entry's index); the bytes of
    // the files made so far are in `taken_`.
    struct ChainClaim {
        std::int64_t end = 0;
        std::size_t owner = 0;
    };
    std::map<std::int64_t, ChainClaim> chains_;
    ByteRanges taken_;
    std::map<std::int64_t, std::vector<std::int64_t>> overwritten_;  // file start -> newer files' starts in it
    std::size_t overwrittenMarked_ = 0;
    std::set<std::int64_t> runThrough_;  // carves that other live files start inside
    DirectoryOnlyResult result_;
};

std::vector<std::uint32_t> DirectoryOnlyStep::candidates(const DirEntry& entry, bool verifiable) const {
    if (entry.exfat || !entry.deleted || entry.cluster >= kLowHalfLimit || c_.maxHigh < 1) return {entry.cluster};
    // A deleted FAT32 entry may have lost its upper half: the halves its neighbours suggest first,
    // then none, then (when the data can be checked) every other half the media allows.
    std::vector<std::int64_t> halves;
    for (const std::uint32_t high : entry.nearHigh)
        if (high >= 1 && high <= c_.maxHigh && std::find(halves.begin(), halves.end(), high) == halves.end())
            halves.push_back(high);
    const std::vector<std::int64_t> near = halves;
    halves.push_back(0);
    if (verifiable)
        for (std::int64_t high = 1; high <= c_.maxHigh; ++high)
            if (std::find(near.begin(), near.end(), high) == near.end()) halves.push_back(high);
    std::vector<std::uint32_t> clusters;
    for (const std::int64_t high : halves) clusters.push_back(static_cast<std::uint32_t>((high << 16) | entry.cluster));
    return clusters;
}

void DirectoryOnlyStep::nameCarvedFile(const DirEntry& entry, std::uint32_t cluster, CarvedFile& file) {
    if (file.originalName || file.extents) return;
    auto list = piecesOf(entry, cluster);
    if (!list || list->extents.size() < 2) return;
    const std::int64_t clusterBytes = kSectorSize << c_.geometry.shift;
    if (!list->fromChain && clusterBytes + list->extents.front().length < file.size) return;
    const std::size_t n = list->extents.size();
    file.extents = std::move(list->extents);
    file.size = entry.size;
    file.sizeEstimated = false;
    file.originalName = entry.name;
    file.nameSource = entry.nameInferred ? CarvedFile::NameSource::inferred : CarvedFile::NameSource::directory;
    file.modified = entry.modified;
    file.folder = c_.folderOf(entry.sector);
    file.deleted = entry.deleted;
    // Its description (a video's summary, a photo's size) stays; only earlier rebuild remarks go.
    file.detail = detailWithRebuiltRemark(file.detail, n, list->fromChain);
    ++result_.fragmented;
}

DirectoryOnlyStep::Tried DirectoryOnlyStep::tryCandidate(const DirEntry& entry, std::size_t index,
                                                         std::uint32_t cluster, const std::string& x) {
    const auto position = clusterByteOffset(c_.geometry, cluster);
    if (!position || *position > mediaSize_ - kSectorSize) return {};
    const std::int64_t p = *position;
    // Another file made from an entry, or another live entry's chain, holds the position.
    if (taken_.find(p)) return {};
    if (const auto owner = chainOwnerAt(p); owner && *owner != index) return {};

    if (const auto carved = index_.find(p); carved != index_.end()) {
        // Never a second file where a carved one starts; but an unnamed one may be this entry's file.
        if (cluster == entry.cluster) nameCarvedFile(entry, cluster, files_[carved->second]);
        return {};
    }
    if (claimed_.contains(p)) return {};

    bool inFree = true;
    bool unproven = false;  // inside a carved file, with no FAT to say which of the two owns the bytes
    std::int64_t start = 0;
    if (auto range = occupied_.upper_bound(p); range != occupied_.begin()) {
        --range;
        if (p < range->second.end) {
            // Inside a carved file: only a live entry whose chain is whole can claim a newer file here;
            // without a FAT, a live entry whose cluster starts as its kind does (checked below).
            if (entry.deleted || (volume_ && !chainExtents(*volume_, cluster, entry.size))) return {};
            inFree = false;
            unproven = !volume_;
            start = range->second.fileStart;
        }
    }
    if (volume_ && entry.deleted && clusterState(*volume_, cluster) == ClusterState::allocated) return {};

    const std::int64_t sampled = std::min<std::int64_t>(entry.size, kSectorSize);
    const auto bytes = c_.reader.read(p, sampled);
    if (bytes.empty()) return {};
    // A start the media could not deliver reads as zeros: that says nothing of the data, only that
    // they cannot be checked. The file comes back from its entry, its unreadable part remarked on.
    const bool unreadable = c_.reader.unreadableWithin(p, sampled) > 0;
    if (!unreadable) {
        if (std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; })) return {};
        if (beginsWith(bytes, {kAppleDouble[0], kAppleDouble[1], kAppleDouble[2], kAppleDouble[3]})) return {};
    }

    const ContentVerdict verdict = !unreadable && bytes.size() >= kCheckedBytes ? contentCheck(x, bytes)
                                                                                : ContentVerdict::undecided;
    if (verdict == ContentVerdict::mismatch) return {};
    if (verdict == ContentVerdict::undecided && inFree) return {.remember = true};
    if (unproven && verdict != ContentVerdict::match) return {};
    // A live file's start inside a carve of known size: the carve runs through other files, in
    // pieces the FAT would have told, or partly overwritten.
    if (unproven)
        runThrough_.insert(start);
    else if (!inFree)
        overwritten_[start].push_back(p);
    return {.accept = true, .verified = verdict == ContentVerdict::match};
}

bool DirectoryOnlyStep::accept(const DirEntry& entry, std::size_t index, std::uint32_t cluster, const std::string& x,
                               bool verified) {
    const std::int64_t p = *clusterByteOffset(c_.geometry, cluster);
    auto list = piecesOf(entry, cluster);
    if (!list && entry.size > mediaSize_ - p) return false;

    // The file ends where the clusters of another file from an entry begin: they are that file's.
    std::vector<Extent> pieces = list ? list->extents : std::vector<Extent>{{p, entry.size}};
    std::int64_t size = entry.size;
    const auto foreign = firstForeignByte(pieces, index);
    if (foreign) {
        std::vector<Extent> kept;
        size = 0;
        for (const Extent& piece : pieces) {
            if (*foreign >= piece.offset && *foreign < piece.offset + piece.length) {
                if (*foreign > piece.offset) kept.push_back({piece.offset, *foreign - piece.offset});
                break;
            }
            kept.push_back(piece);
        }
        for (const Extent& piece : kept) size += piece.length;
        if (size < 1) return false;
        pieces = std::move(kept);
    }

    CarvedFile file;
    file.offset = p;
    file.size = size;
    file.ext = x.empty() ? "dat" : x;
    file.typeLabel = typeLabelFor(x);
    file.originalName = entry.name;
    file.nameSource = entry.nameInferred ? CarvedFile::NameSource::inferred : CarvedFile::NameSource::directory;
    file.modified = entry.modified;
    file.folder = c_.folderOf(entry.sector);
    file.deleted = entry.deleted;
    std::vector<std::string> remarks = {entry.deleted ? t("dalla directory · cancellato", "from directory · deleted")
                                                      : t("dalla directory", "from directory")};
    if (list && pieces.size() >= 2) {
        remarks.push_back(piecesRemark(pieces.size(), list->fromChain));
        file.extents = pieces;
    } else if (!volume_ && spansUnknownClusters(entry, c_.geometry)) {
        // No FAT says where the clusters after the first lie: taken as one run, they may be another
        // file's.
        remarks.push_back(mayBeFragmentedRemark());
    }
    if (foreign) remarks.push_back(cutShortRemark());
    if (!verified) remarks.push_back(t("contenuto non verificabile", "content cannot be verified"));
    file.detail = joined(remarks);
    files_.push_back(std::move(file));
    claimed_.insert(p);
    claim(pieces);
    ++result_.added;
    return true;
}

void DirectoryOnlyStep::claimChain(const DirEntry& entry, std::size_t owner) {
    // A deleted FAT entry's chain is freed with it; a contiguous exFAT file has none.
    if (!volume_ || entry.size < 1 || (entry.deleted && !entry.exfat) || (entry.exfat && entry.contiguous) ||
        skippedName(entry.name))
        return;
    const auto chain = chainExtents(*volume_, entry.cluster, entry.size);
    if (!chain) return;
    // The first entry in the order of the step keeps the clusters that two chains share.
    for (const Extent& piece : *chain) {
        std::int64_t at = piece.offset;
        const std::int64_t end = clusterEnd(piece.offset + piece.length);
        while (at < end) {
            auto next = chains_.upper_bound(at);
            if (next != chains_.begin() && std::prev(next)->second.end > at) {
                at = std::prev(next)->second.end;
                continue;
            }
            const std::int64_t stop = next == chains_.end() ? end : std::min(end, next->first);
            chains_.emplace(at, ChainClaim{stop, owner});
            at = stop;
        }
    }
    for (const Extent& piece : *chain) takePiece(piece);
}

std::optional<std::size_t> DirectoryOnlyStep::chainOwnerAt(std::int64_t at) const {
    auto claim = chains_.upper_bound(at);
    if (claim == chains_.begin()) return std::nullopt;
    --claim;
    if (at >= claim->second.end) return std::nullopt;
    return claim->second.owner;
}

std::optional<std::int64_t> DirectoryOnlyStep::firstForeignByte(const std::vector<Extent>& pieces,
                                                                std::size_t index) const {
    for (const Extent& piece : pieces) {
        const std::int64_t end = piece.offset + piece.length;
        std::optional<std::int64_t> first;
        if (const auto held = taken_.find(piece.offset))
            first = piece.offset;
        else if (const std::int64_t next = taken_.nextStart(piece.offset); next < end)
            first = next;
        // Chain claims of other entries within the piece, the first one that lies before `first`.
        auto claim = chains_.upper_bound(piece.offset);
        if (claim != chains_.begin()) --claim;
        for (; claim != chains_.end() && claim->first < (first ? *first : end); ++claim) {
            if (claim->second.end <= piece.offset || claim->second.owner == index) continue;
            first = std::max(claim->first, piece.offset);
            break;
        }
        if (first) return first;
    }
    return std::nullopt;
}

std::int64_t DirectoryOnlyStep::clusterEnd(std::int64_t end) const {
    const std::int64_t clusterBytes = kSectorSize << c_.geometry.shift;
    const std::int64_t fromData = end - c_.geometry.dataStart * kSectorSize;
    if (fromData <= 0) return end;
    return std::min(mediaSize_, end + (clusterBytes - fromData % clusterBytes) % clusterBytes);
}

void DirectoryOnlyStep::takePiece(const Extent& piece) {
    if (!volume_) return;
    const std::int64_t clusterSectors = std::int64_t{1} << c_.geometry.shift;
    const std::int64_t first = (piece.offset / kSectorSize - c_.geometry.dataStart) / clusterSectors + 2;
    const std::int64_t clusterBytes = clusterSectors * kSectorSize;
    takeClusters(*volume_, first, (piece.length + clusterBytes - 1) / clusterBytes);
}

void DirectoryOnlyStep::claim(const std::vector<Extent>& pieces) {
    for (const Extent& piece : pieces) {
        taken_.add(piece.offset, clusterEnd(piece.offset + piece.length));
        takePiece(piece);
    }
}

void DirectoryOnlyStep::recover(const DirEntry& entry, std::size_t index) {
    if (entry.size < 1 || skippedName(entry.name)) return;
    const std::string x = lowerExtensionOf(entry.name);
    const std::vector<std::uint8_t> sample(16, 0x41);
    const bool verifiable = contentCheck(x, sample) != ContentVerdict::undecided;

    std::optional<std::uint32_t> remembered;
    std::size_t tried = 0;
    for (const std::uint32_t cluster : candidates(entry, verifiable)) {
        if (++tried % kCandidatesPerCancelCheck == 0) stopWhenCancelled(c_.cancel);
        const Tried outcome = tryCandidate(entry, index, cluster, x);
        if (outcome.accept) {
            accept(entry, index, cluster, x, outcome.verified);
            return;
        }
        if (outcome.remember && !remembered) remembered = cluster;
    }
    if (remembered) accept(entry, index, *remembered, x, false);
}

void DirectoryOnlyStep::markOverwritten() {
    for (const auto& [start, newer] : overwritten_) {
        const auto found = index_.find(start);
        if (found == index_.end()) continue;
        // The file's pieces as they stand now: an entry met later may have given it its chain, whose
        // gaps hold the newer files.
        const CarvedFile& file = files_[found->second];
        const std::vector<Extent> pieces = file.pieces();
        const bool holds = std::any_of(newer.begin(), newer.end(), [&pieces](std::int64_t p) {
            return std::any_of(pieces.begin(), pieces.end(),
                               [p](const Extent& e) { return p >= e.offset && p < e.offset + e.length; });
        });
        if (!holds) continue;
        std::string& detail = files_[found->second].detail;
        if (!detail.empty()) detail += kDetailSeparator;
        detail += t("in parte sovrascritto da file più recenti", "partly overwritten by newer files");
        ++overwrittenMarked_;
    }
    const std::string fragmented = mayBeFragmentedRemark();
    for (const std::int64_t start : runThrough_) {
        const auto found = index_.find(start);
        if (found == index_.end()) continue;
        std::string& detail = files_[found->second].detail;
        if (detail.find(fragmented) != std::string::npos) continue;
        if (!detail.empty()) detail += kDetailSeparator;
        detail += fragmented;
    }
}

}  // namespace

ContentVerdict contentCheck(std::string_view x, std::span<const std::uint8_t> b) {
    if (b.size() < kCheckedBytes) return ContentVerdict::undecided;
    const auto verdict = [](bool matches) { return matches ? ContentVerdict::match : ContentVerdict::mismatch; };
    if (oneOf(x, {"jpg", "jpeg"})) return verdict(beginsWith(b, {0xFF, 0xD8, 0xFF}));
    if (x == "png") return verdict(beginsWith(b, {0x89, 0x50, 0x4E, 0x47}));
    if (x == "gif") return verdict(beginsWith(b, "GIF8"));
    if (x == "bmp") return verdict(beginsWith(b, "BM"));
    if (x == "pdf") return verdict(beginsWith(b, "%PDF"));
    if (oneOf(x, {"zip", "docx", "xlsx", "pptx", "odt", "ods", "odp", "epub", "jar", "apk"}))
        return verdict(beginsWith(b, "PK"));
    if (oneOf(x, {"doc", "xls", "ppt", "msg"})) return verdict(beginsWith(b, {0xD0, 0xCF, 0x11, 0xE0}));
    if (oneOf(x, {"mp4", "m4v", "m4a", "3gp", "heic", "cr3"})) return verdict(tagAt4(b, {"ftyp"}));
    if (x == "mov") return verdict(tagAt4(b, {"ftyp", "moov", "mdat", "wide", "free", "skip", "pnot"}));
    if (oneOf(x, {"avi", "wav", "webp"})) return verdict(beginsWith(b, "RIFF"));
    if (x == "mp3") return verdict(beginsWith(b, "ID3") || (b[0] == 0xFF && b[1] >= 0xE0));
    // A transport stream's sync byte opens each 188-byte packet, or follows the 4-byte time code of a
    // 192-byte one (camcorders' .MTS, Blu-ray .m2ts); some tools name a plain stream .mts too. TypeScript
    // sources are named .ts as well, and tracker music .mod: for those two a foreign start proves nothing.
    if (oneOf(x, {"mts", "m2ts"})) return verdict(b[0] == 0x47 || b[4] == 0x47);
    if (x == "ts") return b[0] == 0x47 ? ContentVerdict::match : ContentVerdict::undecided;
    if (x == "mod") return beginsWith(b, {0x00, 0x00, 0x01, 0xBA}) ? ContentVerdict::match : ContentVerdict::undecided;
    // A program stream opens with a pack header; an .mpg may also be a bare MPEG video stream.
    if (x == "vob") return verdict(beginsWith(b, {0x00, 0x00, 0x01, 0xBA}));
    if (oneOf(x, {"mpg", "mpeg"}))
        return verdict(beginsWith(b, {0x00, 0x00, 0x01, 0xBA}) || beginsWith(b, {0x00, 0x00, 0x01, 0xB3}));
    if (oneOf(x, {"tif", "tiff", "cr2", "nef", "arw", "dng", "pef", "srw"}))
        return verdict(beginsWith(b, "II") || beginsWith(b, "MM"));
    if (x == "rar") return verdict(beginsWith(b, "Rar!"));
    if (x == "7z") return verdict(beginsWith(b, {0x37, 0x7A, 0xBC, 0xAF}));
    if (oneOf(x, {"mkv", "webm", "mka", "weba"})) return verdict(beginsWith(b, {0x1A, 0x45, 0xDF, 0xA3}));
    // CIFF: byte order, header length, then "HEAPCCDR" (its first half lies within the bytes checked).
    if (x == "crw") return verdict(beginsWith(b, "II") && beginsWith(b.subspan(6), "HEAP"));
    if (x == "flac") return verdict(beginsWith(b, "fLaC") || beginsWith(b, "ID3"));
    if (oneOf(x, {"ogg", "opus", "oga", "ogv"})) return verdict(beginsWith(b, "OggS"));
    if (x == "aac") return verdict(beginsWith(b, "ID3") || (b[0] == 0xFF && (b[1] & 0xF6) == 0xF0));
    if (x == "amr") return verdict(beginsWith(b, "#!AMR"));
    if (oneOf(x, {"exe", "dll"})) return verdict(beginsWith(b, "MZ"));
    if (x == "rtf") return verdict(beginsWith(b, "{\\rt"));
    if (x == "psd") return verdict(beginsWith(b, "8BPS"));
    if (oneOf(x, {"txt", "csv", "log", "xml", "html", "htm", "json", "srt", "md",   "ini", "cfg",
                  "tex", "py",  "c",   "h",   "js",   "css", "sql",  "yml", "yaml", "vcf", "ics"})) {
        // UTF-16 text starts with its byte-order mark; other text holds no control bytes but tabs,
        // line and page breaks and escape.
        if (beginsWith(b, {0xFF, 0xFE}) || beginsWith(b, {0xFE, 0xFF})) return ContentVerdict::match;
        return verdict(
            std::all_of(b.begin(), b.end(), [](std::uint8_t v) { return v >= 32 || (v >= 9 && v <= 13) || v == 27; }));
    }
    return ContentVerdict::undecided;
}

std::int64_t maxUpperHalf(const Geometry& geometry, std::int64_t mediaSize) {
    if (geometry.shift < 0 || geometry.shift > 62) return 0;
    const std::int64_t clustersOnMedia = (mediaSize / kSectorSize - geometry.dataStart) >> geometry.shift;
    if (clustersOnMedia < kLowHalfLimit) return 0;
    return std::min(clustersOnMedia >> 16, kMaxUpperHalfValue);
}

DirectoryOnlyResult recoverDirectoryOnly(const DirectoryOnlyContext& context, std::vector<CarvedFile>& files,
                                         const std::vector<DirEntry>& entries,
                                         const std::vector<GeometryMatch>& matches) {
    std::vector<bool> matched(entries.size(), false);
    for (const GeometryMatch& match : matches)
        if (match.entry < matched.size()) matched[match.entry] = true;
    std::vector<std::size_t> unmatched;
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (!matched[i]) unmatched.push_back(i);
    // Live entries first, then the newest: a live file takes a position before the deleted one it replaced.
    std::stable_sort(unmatched.begin(), unmatched.end(), [&](std::size_t a, std::size_t b) {
        if (entries[a].deleted != entries[b].deleted) return !entries[a].deleted;
        return laterThan(entries[a].modified, entries[b].modified);
    });

    DirectoryOnlyStep step(context, files);
    for (const std::size_t i : unmatched) {
        stopWhenCancelled(context.cancel);
        step.claimChain(entries[i], i);
    }
    for (const std::size_t i : unmatched) {
        stopWhenCancelled(context.cancel);
        step.recover(entries[i], i);
    }
    step.markOverwritten();

    const DirectoryOnlyResult result = step.result();
    const std::string kind(context.kind);
    if (step.overwrittenCount() >= 1) {
        const std::string n = std::to_string(step.overwrittenCount());
        context.log(t("File cancellati in parte sovrascritti da file più recenti: " + n + ".",
                      "Deleted files partly overwritten by newer files: " + n + "."));
    }
    if (result.added >= 1) {
        const std::string n = std::to_string(result.added);
        context.log(t("File recuperati dalla directory " + kind + " (non riconoscibili dal contenuto): " + n + ".",
                      "Files recovered from the " + kind + " directory (not recognizable by content): " + n + "."));
    }
    return result;
}

}  // namespace tessora
