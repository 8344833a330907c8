#include "engine/directory_pass.h"

#include <algorithm>
#include <limits>
#include <set>
#include <unordered_map>

#include "core/errors.h"
#include "core/file_kinds.h"
#include "core/l10n.h"
#include "core/text.h"
#include "core/units.h"
#include "engine/directory_only.h"
#include "engine/exfat_sets.h"
#include "engine/fragments.h"
#include "filesystems/fat_search.h"
#include "filesystems/fat_table.h"
#include "filesystems/name_inference.h"

namespace tessora {
namespace {

// Upper bound of the clusters a contiguous directory is taken to span.
constexpr std::int64_t kMaxContiguousDirectoryClusters = 4096;
constexpr std::uint32_t kLowHalfLimit = 0x10000;
constexpr std::int64_t kMaxUpperHalf = 4095;
// The largest cluster shift any volume has (exFAT's 32 MiB clusters).
constexpr int kMaxGeometryShift = 16;

void eraseAll(std::string& text, const std::string& piece) {
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at)) text.erase(at, piece.size());
}

bool laterThan(const std::optional<Date>& a, const std::optional<Date>& b) {
    if (!a) return false;  // a missing date is the distant past
    return !b || *a > *b;
}

void stopWhenCancelled(const CancelFlag* cancel) {
    if (cancel && cancel->isCancelled()) throw RecoveryError::cancelled();
}

}  // namespace

std::string typeLabelFor(std::string_view x) {
    if (x.empty()) return "File";
    const FileKind* kind = findFileKind(x);
    if (kind != nullptr && !kind->nameEnglish.empty()) return t(kind->nameItalian, kind->nameEnglish);
    return "File " + asciiUpper(x);
}

std::string lowerExtensionOf(std::string_view name) {
    const auto slash = name.rfind('/');
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return asciiLower(name.substr(dot + 1));
}

// ---- Directory ownership and folders

DirectoryTree::DirectoryTree(const Geometry& geometry, std::optional<VolumeHint> hint, std::uint32_t rootCluster,
                             NextCluster next)
    : geometry_(geometry), hint_(std::move(hint)), rootCluster_(rootCluster), next_(std::move(next)) {}

void DirectoryTree::build(const std::vector<DirNode>& nodes) {
    if (rootCluster_ >= 2) claimDirectory(rootCluster_, 0, false, true);
    std::vector<const DirNode*> ordered;
    ordered.reserve(nodes.size());
    for (const DirNode& node : nodes)
        if (!node.deleted) ordered.push_back(&node);
    for (const DirNode& node : nodes)
        if (node.deleted) ordered.push_back(&node);
    for (const DirNode* node : ordered) {
        dirByCluster_.try_emplace(node->cluster, *node);
        claimDirectory(node->cluster, node->size, node->contiguous, !node->deleted);
    }
}

void DirectoryTree::claimDirectory(std::uint32_t first, std::int64_t size, bool contiguous, bool follow) {
    if (first < 2) return;
    clusterOwner_.try_emplace(first, first);
    if (!hint_) return;

    if (contiguous) {
        const std::int64_t clusterBytes = kSectorSize << geometry_.shift;
        if (size < 1) return;
        std::int64_t count = size / clusterBytes + (size % clusterBytes != 0 ? 1 : 0);
        if (count > kMaxContiguousDirectoryClusters - 1) count = kMaxContiguousDirectoryClusters;
        for (std::int64_t i = 1; i < count; ++i) clusterOwner_.try_emplace(std::int64_t{first} + i, first);
        return;
    }
    if (!follow || !next_) return;
    std::uint32_t at = first;
    for (int step = 0; step < kMaxChainSteps; ++step) {
        const auto value = next_(at);
        if (!value || *value < 2 || static_cast<std::int64_t>(*value) >= hint_->clusterCount + 2) return;
        if (!clusterOwner_.try_emplace(*value, first).second) return;  // reached a claimed cluster: a loop or a join
        at = *value;
    }
}

std::optional<std::uint32_t> DirectoryTree::ownerOfSector(std::int64_t sector) const {
    if (sector < geometry_.dataStart || geometry_.shift < 0 || geometry_.shift > 62) return std::nullopt;
    const std::int64_t cluster = ((sector - geometry_.dataStart) >> geometry_.shift) + 2;
    const auto found = clusterOwner_.find(cluster);
    if (found == clusterOwner_.end()) return std::nullopt;
    return found->second;
}

std::string DirectoryTree::folderOf(std::int64_t sector) {
    const auto owner = ownerOfSector(sector);
    if (!owner || *owner == 0 || *owner == rootCluster_) return {};
    return pathOf(*owner, 0);
}

std::string DirectoryTree::pathOf(std::uint32_t directory, int level) {
    if (directory == 0 || directory == rootCluster_) return {};
    if (const auto cached = pathCache_.find(directory); cached != pathCache_.end()) return cached->second;
    if (level >= kMaxDepth) return {};
    const auto found = dirByCluster_.find(directory);
    if (found == dirByCluster_.end()) return {};
    const DirNode& node = found->second;

    std::string name = node.name;
    std::replace(name.begin(), name.end(), '/', '_');
    std::replace(name.begin(), name.end(), ':', '_');
    name = std::string(trimmed(name));
    if (name.empty() || name == "." || name == "..") return {};

    pathCache_[directory] = name;  // a loop in the data comes back here and stops
    const auto parent = ownerOfSector(node.sector);
    const std::string parentPath = parent ? pathOf(*parent, level + 1) : std::string();
    std::string path = parentPath.empty() ? name : parentPath + "/" + name;
    pathCache_[directory] = path;
    return path;
}

std::uint32_t rootClusterWithoutBootSector(const Geometry& geometry, const std::vector<DirEntry>& entries,
                                           const std::vector<DirNode>& nodes, const std::vector<SelfRef>& selfRefs) {
    constexpr std::uint32_t kFAT32Root = 2;
    const auto inRootArea = [&](std::int64_t sector) {
        return sector < geometry.dataStart && sector >= geometry.dataStart - kRootAreaAllowance;
    };
    const bool rootArea =
        std::any_of(entries.begin(), entries.end(), [&](const DirEntry& e) { return inRootArea(e.sector); }) ||
        std::any_of(nodes.begin(), nodes.end(), [&](const DirNode& n) { return inRootArea(n.sector); });
    const bool subdirectoryAt2 = std::any_of(selfRefs.begin(), selfRefs.end(), [&](const SelfRef& ref) {
        return ref.cluster == kFAT32Root && ref.sector == clusterSector(geometry, kFAT32Root);
    });
    return rootArea || subdirectoryAt2 ? 0 : kFAT32Root;
}

// A long name has at most 20 entries: it spans at most two sectors besides the ones it begins and
// ends in.
constexpr int kMaxLongNameSectors = 2;

int joinLongNamesAcrossClusters(const std::vector<OpenLongName>& open, const Geometry& geometry,
                                std::int64_t clusterCount, const DirectoryTree::NextCluster& next,
                                const SectorReader& read, std::vector<DirEntry>& entries, std::vector<DirNode>& nodes) {
    if (open.empty() || !next || !read || geometry.shift < 0 || geometry.shift > kMaxGeometryShift) return 0;
    const std::int64_t clusterSectors = std::int64_t{1} << geometry.shift;
    const std::int64_t lastCluster =
        std::min<std::int64_t>(clusterCount + 1, std::numeric_limits<std::uint32_t>::max());

    // The first file and the first folder the sniffer recorded from each sector: the records of one
    // sector follow each other in its order, so the short entry that opens a sector comes first.
    // Made when the first name is finished.
    std::unordered_map<std::int64_t, std::size_t> firstEntry, firstNode;
    bool indexed = false;

    int joined = 0;
    for (const OpenLongName& name : open) {
        const std::int64_t dataSector = name.sector - geometry.dataStart;        // from the start of cluster 2
        if (dataSector < 0 || (dataSector + 1) % clusterSectors != 0) continue;  // not the end of a cluster
        const std::int64_t cluster = (dataSector >> geometry.shift) + 2;
        if (cluster > lastCluster) continue;
        const auto following = next(static_cast<std::uint32_t>(cluster));
        if (!following || *following < 2 || *following > lastCluster || *following == cluster + 1) continue;
        // A very long name may fill whole sectors before its short entry: they are walked along the
        // directory's chain.
        std::vector<LongNamePart> parts = name.parts;
        std::int64_t at = *following;
        std::int64_t sector = clusterSector(geometry, at);
        std::vector<std::uint8_t> bytes = read(sector);
        for (int hops = 0; hops < kMaxLongNameSectors && continueLongName(parts, bytes); ++hops) {
            if ((sector - geometry.dataStart + 1) % clusterSectors == 0) {
                const auto after = next(static_cast<std::uint32_t>(at));
                if (!after || *after < 2 || *after > lastCluster) break;
                at = *after;
                sector = clusterSector(geometry, at);
            } else {
                ++sector;
            }
            bytes = read(sector);
        }
        const auto finished = finishLongName(parts, bytes);
        if (!finished) continue;
        if (!indexed) {
            for (std::size_t i = entries.size(); i-- > 0;) firstEntry[entries[i].sector] = i;
            for (std::size_t i = nodes.size(); i-- > 0;) firstNode[nodes[i].sector] = i;
            indexed = true;
        }
        if (finished->directory) {
            const auto found = firstNode.find(sector);
            if (found == firstNode.end()) continue;
            DirNode& node = nodes[found->second];
            if (node.cluster != finished->cluster || node.deleted != finished->deleted) continue;
            node.name = finished->name;
        } else {
            const auto found = firstEntry.find(sector);
            if (found == firstEntry.end()) continue;
            DirEntry& entry = entries[found->second];
            if (entry.cluster != finished->cluster || entry.size != finished->size ||
                entry.deleted != finished->deleted)
                continue;
            entry.name = finished->name;
        }
        ++joined;
    }
    return joined;
}

// ---- Entries and files

std::map<std::size_t, std::size_t> chooseEntries(const std::vector<GeometryMatch>& matches,
                                                 const std::vector<DirEntry>& entries) {
    std::map<std::size_t, std::size_t> chosen;
    for (const GeometryMatch& match : matches) {
        const auto [it, added] = chosen.try_emplace(match.file, match.entry);
        if (added) continue;
        const DirEntry& candidate = entries[match.entry];
        const DirEntry& current = entries[it->second];
        if (candidate.deleted != current.deleted) {
            if (!candidate.deleted) it->second = match.entry;
        } else if (laterThan(candidate.modified, current.modified)) {
            it->second = match.entry;
        }
    }
    return chosen;
}

int relinkDeletedEntries(std::vector<DirEntry>& entries, const std::vector<CarvedFile>& files, const OffsetIndex& index,
                         const Geometry& geometry, std::int64_t mediaSize, std::vector<GeometryMatch>& matches,
                         const CancelFlag* cancel) {
    if (geometry.shift < 0 || geometry.shift > 62) return 0;
    const std::int64_t clustersOnMedia = (mediaSize / kSectorSize - geometry.dataStart) >> geometry.shift;
    if (clustersOnMedia < std::int64_t{kLowHalfLimit}) return 0;
    const std::int64_t maxHigh = std::min(clustersOnMedia >> 16, kMaxUpperHalf);

    std::set<std::size_t> matched;
    std::set<std::size_t> filesMatched;
    for (const GeometryMatch& m : matches) {
        matched.insert(m.entry);
        filesMatched.insert(m.file);
    }
    int relinked = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        DirEntry& entry = entries[i];
        if (!entry.deleted || entry.cluster >= kLowHalfLimit || matched.contains(i)) continue;
        stopWhenCancelled(cancel);
        for (std::int64_t high = 1; high <= maxHigh; ++high) {
            const std::int64_t cluster = (high << 16) | entry.cluster;
            const auto byte = clusterByteOffset(geometry, cluster);
            if (!byte) break;
            const auto found = index.find(*byte);
            if (found == index.end()) continue;
            const CarvedFile& file = files[found->second];
            // A file another entry names exactly keeps that name; and a guessed half must lead to a
            // file of the entry's kind and size, not just any file of a fitting size.
            if (filesMatched.contains(found->second)) continue;
            if (file.sizeEstimated || !sizeFits(entry.size, file.size)) continue;
            if (!sameKind(lowerExtensionOf(entry.name), asciiLower(file.ext))) continue;
            entry.cluster = static_cast<std::uint32_t>(cluster);
            entry.nearHigh.clear();
            matches.push_back({i, found->second});
            filesMatched.insert(found->second);
            ++relinked;
            break;
        }
    }
    return relinked;
}

bool sameKind(std::string_view entryExtension, std::string_view carvedExtension) {
    // Extensions that name one format, or files a carver can only tell by their container.
    static constexpr std::string_view kFamilies[][11] = {
        {"jpg", "jpeg"},
        {"tif", "tiff", "cr2", "nef", "arw", "dng", "pef", "srw", "orf", "rw2"},
        {"zip", "docx", "xlsx", "pptx", "odt", "ods", "odp", "epub", "jar", "apk"},
        {"doc", "xls", "ppt", "msg"},
        {"mp4", "mov", "m4v", "m4a", "3gp", "heic", "avif", "cr3"},
        {"avi", "wav", "webp"},
        {"mkv", "webm", "mka", "weba", "mk3d"},
        {"ogg", "opus", "oga", "ogv"},
    };
    if (entryExtension == carvedExtension) return true;
    for (const auto& family : kFamilies) {
        const auto holds = [&](std::string_view x) {
            return std::find(std::begin(family), std::end(family), x) != std::end(family) && !x.empty();
        };
        if (holds(entryExtension) && holds(carvedExtension)) return true;
    }
    return false;
}

int relinkDeletedFolders(std::vector<DirNode>& nodes, const std::vector<SelfRef>& selfRefs, const Geometry& geometry) {
    if (geometry.shift < 0 || geometry.shift > kMaxGeometryShift) return 0;
    // The "." entries that lie where the geometry puts their own cluster, by their lower half.
    std::unordered_map<std::uint32_t, std::set<std::uint32_t>> byLowHalf;
    std::set<std::uint32_t> placed;
    for (const SelfRef& ref : selfRefs) {
        if (ref.cluster < 2 || ref.sector != clusterSector(geometry, ref.cluster)) continue;
        placed.insert(ref.cluster);
        if (ref.cluster >= kLowHalfLimit) byLowHalf[ref.cluster & (kLowHalfLimit - 1)].insert(ref.cluster);
    }
    int relinked = 0;
    for (DirNode& node : nodes) {
        if (!node.deleted || node.cluster >= kLowHalfLimit || placed.contains(node.cluster)) continue;
        const auto found = byLowHalf.find(node.cluster);
        if (found == byLowHalf.end() || found->second.size() != 1) continue;  // none, or no telling which
        node.cluster = *found->second.begin();
        ++relinked;
    }
    return relinked;
}

std::vector<Extent> gapsBetween(const Extent& hidden, const std::vector<Extent>& pieces) {
    std::vector<Extent> sorted = pieces;
    std::sort(sorted.begin(), sorted.end(), [](const Extent& a, const Extent& b) { return a.offset < b.offset; });
    std::vector<Extent> gaps;
    std::int64_t at = hidden.offset;
    const std::int64_t end = hidden.offset + hidden.length;
    for (const Extent& piece : sorted) {
        if (piece.offset >= end) break;
        if (piece.offset > at) gaps.push_back({at, piece.offset - at});
        at = std::max(at, piece.offset + piece.length);
    }
    if (at < end) gaps.push_back({at, end - at});
    return gaps;
}

void applyDirectoryEntry(CarvedFile& file, const DirEntry& entry, std::string folder, std::int64_t mediaSize) {
    file.originalName = entry.name;
    file.nameSource = entry.nameInferred ? CarvedFile::NameSource::inferred : CarvedFile::NameSource::directory;
    file.modified = entry.modified;
    file.folder = std::move(folder);
    file.deleted = entry.deleted;

    // Containers whose content the carver cannot tell apart take the directory's word for it.
    const std::string x = lowerExtensionOf(entry.name);
    const std::string carved = asciiLower(file.ext);
    if (!x.empty() && x != carved && (carved == "zip" || carved == "doc" || carved == "tif")) {
        file.ext = x;
        file.typeLabel = typeLabelFor(x);
    }

    if (file.sizeEstimated) {
        file.size = std::min(mediaSize - file.offset, entry.size);
        file.sizeEstimated = false;
        const std::string separator(kDetailSeparator);
        const std::string notFinalized =
            t("dimensione stimata (file non finalizzato)", "estimated size (file not finalized)");
        const std::string estimated = t("dimensione stimata", "estimated size");
        for (const std::string& remark : {separator + notFinalized, notFinalized, separator + estimated, estimated})
            eraseAll(file.detail, remark);
    }
}

// ---- The pass

DirEntry exfatEntry(const ExFATFile& f) {
    DirEntry e;
    e.sector = f.sector;
    e.name = f.name;
    e.cluster = f.cluster;
    e.size = f.size;
    e.modified = f.modified;
    e.deleted = f.deleted;
    e.exfat = true;
    e.contiguous = f.contiguous;
    return e;
}

std::vector<DirEntry> exfatEntries(const ExFATScanner& volumes) {
    std::vector<DirEntry> entries;
    entries.reserve(volumes.files.size());
    for (const ExFATFile& f : volumes.files) entries.push_back(exfatEntry(f));
    return entries;
}

namespace {

// The live entries matched to files whose FAT chains a FAT found without a boot sector must hold: on
// exFAT only those that use the FAT at all.
std::vector<std::size_t> chainWitnesses(const std::vector<GeometryMatch>& matches,
                                        const std::vector<DirEntry>& entries) {
    std::vector<std::size_t> witnesses;
    std::set<std::size_t> seen;
    for (const GeometryMatch& m : matches) {
        const DirEntry& e = entries[m.entry];
        if (e.deleted || (e.exfat && e.contiguous) || !seen.insert(m.entry).second) continue;
        witnesses.push_back(m.entry);
        if (witnesses.size() >= kMaxFATWitnesses) break;
    }
    return witnesses;
}

// A live entry gives the size of the file at its first cluster, whatever that file's own header claims:
// a damaged size field (one flipped bit in an "mdat" or RIFF size) would make it run on and hide every
// file behind it. Each live entry that no file matched and whose cluster holds an unmatched file of its
// kind claiming more takes that file at its own size, and the bytes the claim hid are looked at again
// for the files lying there (which the entries then name).
void cutClaimsToTheirEntries(const DirectoryPassContext& context, const Geometry& geometry,
                             std::vector<CarvedFile>& files, const std::vector<DirEntry>& entries,
                             std::vector<GeometryMatch>& matches) {
    std::set<std::size_t> matchedEntries;
    std::set<std::size_t> matchedFiles;
    for (const GeometryMatch& m : matches) {
        matchedEntries.insert(m.entry);
        matchedFiles.insert(m.file);
    }
    const OffsetIndex index = offsetIndex(files);
    std::vector<std::pair<std::int64_t, std::int64_t>> released;  // [from, to) the claims hid
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const DirEntry& entry = entries[i];
        if (entry.deleted || entry.size < 1 || matchedEntries.contains(i)) continue;
        const auto at = clusterByteOffset(geometry, entry.cluster);
        const auto found = at ? index.find(*at) : index.end();
        if (found == index.end() || matchedFiles.contains(found->second)) continue;
        CarvedFile& file = files[found->second];
        if (file.sizeEstimated || file.extents || file.size <= entry.size) continue;
        if (!sameKind(lowerExtensionOf(entry.name), asciiLower(file.ext))) continue;
        const std::int64_t claimedEnd = roundUpToSector(file.offset + file.size);
        file.size = entry.size;
        if (file.truncated) {
            file.truncated = false;
            const std::string truncated = t("troncato", "truncated");
            for (const std::string& remark : {std::string(kDetailSeparator) + truncated, truncated})
                eraseAll(file.detail, remark);
        }
        released.push_back({roundUpToSector(file.offset + entry.size), claimedEnd});
        matches.push_back({i, found->second});
        matchedEntries.insert(i);
        matchedFiles.insert(found->second);
    }
    if (released.empty() || !context.rescan) return;
    const std::size_t before = files.size();
    for (const auto& [from, to] : released)
        if (to > from) context.rescan(from, to, files);
    for (const GeometryMatch& m : matchesAt(geometry, entries, files, offsetIndex(files)))
        if (m.file >= before) matches.push_back(m);
}

}  // namespace

void directoryPass(const DirectoryPassContext& context, std::vector<CarvedFile>& files, std::vector<DirEntry> entries,
                   std::string_view kind) {
    if (entries.empty()) return;
    BlockReader& reader = context.reader;
    const LogCallback& log = context.log;
    const FATDirectoryTables& fatDirectory = context.fatDirectory;
    const ExFATScanner& volumes = context.volumes;
    FATCache& fatCache = context.fatCache;
    fatCache.clear();
    const bool exfatRun = kind == kExFATKind;
    const std::string kindText(kind);

    std::vector<bool> looseEnds(files.size(), false);
    if (context.looseEnds)
        for (std::size_t i = 0; i < files.size(); ++i) looseEnds[i] = context.looseEnds->contains(files[i].offset);
    const CancelFlag* cancel = context.cancel;
    stopWhenCancelled(cancel);
    GeometryChoice choice = chooseGeometry(files, entries, kind, volumes.volumes, fatDirectory.selfRefs, reader, log,
                                           CandidateSearch::pruned, &looseEnds, cancel);
    if (!choice.geometry) return;
    const Geometry geometry = *choice.geometry;
    std::vector<GeometryMatch> matches = std::move(choice.matches);
    cutClaimsToTheirEntries(context, geometry, files, entries, matches);

    std::optional<VolumeHint> hint;
    bool hintFound = false;  // the FAT was found without a boot sector
    if (const auto boot = choice.bootScores.find(geometry); boot != choice.bootScores.end()) hint = boot->second.hint;
    if (!hint) {
        // No boot sector describes the volume, but its FAT may well have survived: it lies before the
        // data area and holds the chains of the live files the directory matched.
        const FATSearch search{geometry, exfatRun, volumes.fatStarts, volumes.bitmaps, cancel};
        hint = findFAT(reader, fatCache, search, entries, chainWitnesses(matches, entries));
        hintFound = hint.has_value();
        stopWhenCancelled(cancel);
    }
    const auto next = [&reader, &fatCache, geometry, volume = hint.value_or(VolumeHint{})](std::uint32_t cluster) {
        return nextCluster(reader, fatCache, cluster, volume, geometry);
    };

    std::vector<DirNode> fatNodes;
    if (!exfatRun) {
        fatNodes = fatDirectory.fatDirNodes;
        if (hintFound && hint->fatEntryBytes == 4)
            hint->rootCluster = rootClusterWithoutBootSector(geometry, entries, fatNodes, fatDirectory.selfRefs);
        // Long names that the end of a directory cluster cut off from their short entry are joined
        // along the directory's chain, which only a boot sector lets us read; before relinking, which
        // changes the clusters by which the entries are recognised.
        if (hint) {
            const auto read = [&reader](std::int64_t sector) { return reader.read(sector * kSectorSize, kSectorSize); };
            joinLongNamesAcrossClusters(fatDirectory.openLongNames, geometry, hint->clusterCount, next, read, entries,
                                        fatNodes);
        }
        restoreFirstLetters(entries);
        const int relinked =
            relinkDeletedEntries(entries, files, offsetIndex(files), geometry, reader.size(), matches, cancel);
        if (relinked >= 1) {
            const std::string n = std::to_string(relinked);
            log(t("Voci cancellate con posizione incompleta ricollegate al loro file: " + n + ".",
                  "Deleted entries with incomplete position relinked to their file: " + n + "."));
        }
        relinkDeletedFolders(fatNodes, fatDirectory.selfRefs, geometry);
    }
    if (hintFound) {
        const std::string n = std::to_string(hint->bootSector);
        log(t("Tabella FAT del volume " + kindText + " trovata al settore " + n +
                  " senza settore di avvio: la uso per i frammenti e le cartelle.",
              "The " + kindText + " volume's FAT found at sector " + n +
                  " without a boot sector: using it for fragments and folders."));
    }

    std::vector<DirNode> exfatNodes;
    if (exfatRun) {
        for (const ExFATFile& d : volumes.directories)
            exfatNodes.push_back(DirNode{d.sector, d.name, d.cluster, d.deleted, d.size, d.contiguous});
        // Sets cut by the end of a folder's cluster go on along the folder's chain, which only a
        // boot sector lets us read.
        if (hint) {
            const auto read = [&reader](std::int64_t sector) { return reader.read(sector * kSectorSize, kSectorSize); };
            finishExFATCutSets(volumes.unfinishedSets(), geometry, hint->clusterCount, next, read, files, entries,
                               exfatNodes, matches);
        }
    }
    // FAT12/16 hints carry no root cluster: their root directory has an area of its own. Without a
    // boot sector the volume's own directories tell whether it has one.
    std::uint32_t rootCluster = 0;
    if (hint) {
        rootCluster = hint->rootCluster;
    } else if (!exfatRun) {
        rootCluster = rootClusterWithoutBootSector(geometry, entries, fatNodes, fatDirectory.selfRefs);
    }
    stopWhenCancelled(cancel);
    DirectoryTree tree(geometry, hint, rootCluster, next);
    tree.build(exfatRun ? exfatNodes : fatNodes);
    stopWhenCancelled(cancel);

    std::map<std::size_t, std::size_t> chosen = chooseEntries(matches, entries);
    for (const auto& [f, e] : chosen) {
        // Without a FAT nothing tells where the clusters after a file's first one lie: a file of more
        // than one cluster is whole only if its carve walked its data to the end the directory gives.
        const DirEntry& entry = entries[e];
        const bool unsure = !hint && spansUnknownClusters(entry, geometry) && !files[f].extents &&
                            !(carveWalksTheData(asciiLower(files[f].ext)) && files[f].size == entry.size);
        applyDirectoryEntry(files[f], entry, tree.folderOf(entry.sector), reader.size());
        if (unsure) appendRemark(files[f].detail, mayBeFragmentedRemark());
    }

    // Without a FAT or a bitmap every file stays one piece. With them, a file stored in pieces owns
    // only its pieces: the rest of the range its carve hid holds other files, which are looked for
    // there and named in turn.
    int fragmented = 0;
    if (hint) {
        const VolumeAllocation volume{reader, fatCache, *hint, geometry, volumes.bitmaps};
        std::map<std::size_t, std::size_t> round = chosen;
        constexpr int kMaxRounds = 8;  // files found in the gaps of files found in gaps ...
        for (int pass = 0; pass < kMaxRounds && !round.empty(); ++pass) {
            stopWhenCancelled(cancel);
            std::vector<std::pair<std::size_t, Extent>> hidden;  // file index, carved range
            for (const auto& [f, e] : round) {
                const CarvedFile& file = files[f];
                if (file.extents || file.size < 1 || (context.looseEnds && context.looseEnds->contains(file.offset)))
                    continue;
                hidden.emplace_back(f, Extent{file.offset, roundUpToSector(file.offset + file.size) - file.offset});
            }
            fragmented += applyFragments(volume, files, round, entries);
            if (!context.rescan) break;
            const std::size_t before = files.size();
            for (const auto& [f, range] : hidden) {
                if (!files[f].extents) continue;
                const std::vector<Extent> pieces = *files[f].extents;  // the list may grow below
                for (const Extent& gap : gapsBetween(range, pieces))
                    context.rescan(gap.offset, gap.offset + gap.length, files);
            }
            if (files.size() == before) break;
            // Entries whose cluster lies at a file just found name it.
            std::vector<GeometryMatch> found;
            for (const GeometryMatch& m : matchesAt(geometry, entries, files, offsetIndex(files)))
                if (m.file >= before) found.push_back(m);
            matches.insert(matches.end(), found.begin(), found.end());
            round = chooseEntries(found, entries);
            for (const auto& [f, e] : round) {
                applyDirectoryEntry(files[f], entries[e], tree.folderOf(entries[e].sector), reader.size());
                chosen.emplace(f, e);
            }
        }
    }
    if (!chosen.empty()) {
        const std::string n = std::to_string(chosen.size());
        log(t("Nomi originali recuperati dalla directory " + kindText + ": " + n + ".",
              "Original names recovered from the " + kindText + " directory: " + n + "."));
    }

    const auto restored = std::count_if(chosen.begin(), chosen.end(),
                                        [&entries](const auto& pair) { return entries[pair.second].nameInferred; });
    stopWhenCancelled(cancel);
    inferNames(files, chosen, entries, geometry, log, static_cast<int>(restored));
    stopWhenCancelled(cancel);

    const DirectoryOnlyContext directoryOnly{reader,
                                             log,
                                             fatCache,
                                             volumes.bitmaps,
                                             geometry,
                                             hint,
                                             exfatRun ? 0 : maxUpperHalf(geometry, reader.size()),
                                             kind,
                                             [&tree](std::int64_t sector) { return tree.folderOf(sector); },
                                             cancel};
    fragmented += recoverDirectoryOnly(directoryOnly, files, entries, matches).fragmented;
    if (fragmented >= 1) {
        const std::string n = std::to_string(fragmented);
        log(t("File frammentati ricostruiti dalle informazioni del volume " + kindText + ": " + n + ".",
              "Fragmented files rebuilt from " + kindText + " volume information: " + n + "."));
    }
}

}  // namespace tessora
