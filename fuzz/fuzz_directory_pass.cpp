// Runs the file-system metadata pass (FAT, then exFAT) over carved files, directory entries,
// directory nodes, "." entries, exFAT entry sets cut at a sector's end and boot-sector hints taken
// from the input, on a small media made of the rest of the input (where the FAT reads land). Most
// entries are put where a volume drawn from the input would place them, so that the geometry choice,
// the relinking and the folder walk all get work. Checks that the chosen matches really sit at their
// entries' clusters, that the pass only names files from the entries it was given or the cut sets the
// media finishes, that the files it adds from entries alone start where no other file does, that
// fragment lists lie inside the media and hold the file's size, and that every folder stays relative
// and sane: no empty, "." or ".." component, no surrounding spaces, no ':' and at most 32 components.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/text.h"
#include "engine/directory_pass.h"
#include "engine/recovery_engine.h"
#include "filesystems/geometry.h"
#include "filesystems/name_inference.h"
#include "fuzz_check.h"
#include "fuzz_media.h"

namespace {

using namespace tessora;

const char* const kNames[] = {"IMG_0001.JPG", "..",   ".",      "a/b", " spaced ",     "x:y.zip", "",
                              "REPORT.DOCX",  "DCIM", "  ..  ", "...", "Vacanze 2021", "name.",   ".hidden",
                              "/abs",         "c:\\x"};
const char* const kExtensions[] = {"jpg", "zip", "doc", "tif", "mp4", "ZIP", ""};
const char* const kDetails[] = {"", "estimated size (file not finalized)", "1920\u00D71080 \u00B7 estimated size",
                                "dimensione stimata"};

std::string nameFrom(FuzzedDataProvider& in) {
    if (in.ConsumeBool()) return in.ConsumeRandomLengthString(24);
    return in.PickValueInArray(kNames);
}

bool folderIsSane(const std::string& folder) {
    if (folder.empty()) return true;
    int components = 0;
    std::size_t start = 0;
    while (true) {
        const auto slash = folder.find('/', start);
        const std::string part = folder.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part.empty() || part == "." || part == ".." || part.find(':') != std::string::npos) return false;
        if (part.front() == ' ' || part.back() == ' ') return false;
        ++components;
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return components <= DirectoryTree::kMaxDepth;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);

    // The volume most records follow.
    const int shift = in.ConsumeIntegralInRange(0, 9);
    const std::int64_t dataStart = in.ConsumeIntegralInRange<std::int64_t>(0, 300);
    const std::int64_t mediaSectors = in.ConsumeIntegralInRange<std::int64_t>(64, 1024);
    const std::int64_t mediaSize = mediaSectors * 512;
    const Geometry truth{shift, dataStart};
    auto clusterOffset = [&](std::uint32_t cluster) { return clusterSector(truth, cluster) * 512; };

    std::vector<VolumeHint> hints(in.ConsumeIntegralInRange(0, 4));
    for (VolumeHint& h : hints) {
        h.exfat = in.ConsumeBool();
        h.shift = in.ConsumeBool() ? shift : in.ConsumeIntegralInRange(-2, 20);
        h.fatOffsetSectors = in.ConsumeIntegralInRange<std::int64_t>(0, 64);
        h.fatSectors = in.ConsumeIntegralInRange<std::int64_t>(0, 64);
        h.fatCopies = in.ConsumeIntegralInRange(0, 3);
        h.dataOffsetSectors = in.ConsumeIntegralInRange<std::int64_t>(0, 300);
        h.bootSector = in.ConsumeBool() ? std::max<std::int64_t>(0, dataStart - h.dataOffsetSectors)
                                        : in.ConsumeIntegralInRange<std::int64_t>(-8, mediaSectors + 8);
        const int widths[] = {0, 2, 4, 3};
        h.fatEntryBytes = in.PickValueInArray(widths);
        h.clusterCount = in.ConsumeIntegralInRange<std::int64_t>(0, 100000);
        h.rootSectors = in.ConsumeIntegralInRange<std::int64_t>(0, 200);
        h.rootCluster = in.ConsumeIntegralInRange<std::uint32_t>(0, 300);
    }

    std::vector<CarvedFile> files(in.ConsumeIntegralInRange(0, 24));
    for (CarvedFile& f : files) {
        const std::int64_t offset = in.ConsumeBool() ? clusterOffset(in.ConsumeIntegralInRange<std::uint32_t>(2, 400))
                                                     : in.ConsumeIntegralInRange<std::int64_t>(0, mediaSize - 1);
        f.offset = std::min(offset, mediaSize - 1);
        f.size = in.ConsumeIntegralInRange<std::int64_t>(1, 70000);
        f.ext = in.PickValueInArray(kExtensions);
        f.detail = in.PickValueInArray(kDetails);
        f.sizeEstimated = in.ConsumeBool();
        if (in.ConsumeIntegralInRange(0, 7) == 0) f.extents = std::vector<Extent>{{f.offset, f.size}};
    }

    auto entriesFrom = [&](std::size_t count, bool exfat) {
        std::vector<DirEntry> entries(count);
        for (DirEntry& e : entries) {
            e.sector = in.ConsumeIntegralInRange<std::int64_t>(0, mediaSectors + 64);
            e.name = nameFrom(in);
            e.deleted = in.ConsumeBool();
            e.exfat = exfat;
            e.contiguous = exfat && in.ConsumeBool();
            if (!files.empty() && in.ConsumeBool()) {
                // Follows a file under the volume: its cluster, a size that fits or nearly does.
                const CarvedFile& f = files[in.ConsumeIntegralInRange<std::size_t>(0, files.size() - 1)];
                const std::int64_t sector = f.offset / 512 - dataStart;
                const std::int64_t cluster = sector >= 0 ? (sector >> shift) + 2 : 2;
                e.cluster = static_cast<std::uint32_t>(cluster);
                if (in.ConsumeBool()) e.cluster &= 0xFFFF;  // a deleted entry's lost upper half
                e.size = f.size + in.ConsumeIntegralInRange<std::int64_t>(-2, 70000);
            } else {
                e.cluster = in.ConsumeIntegralInRange<std::uint32_t>(0, 70000);
                e.size = in.ConsumeIntegralInRange<std::int64_t>(0, 200000);
            }
            e.size = std::max<std::int64_t>(0, e.size);
        }
        return entries;
    };
    auto nodesFrom = [&](std::size_t count) {
        std::vector<DirNode> nodes(count);
        for (DirNode& n : nodes) {
            n.sector = in.ConsumeBool() ? clusterSector(truth, in.ConsumeIntegralInRange<std::uint32_t>(2, 40))
                                        : in.ConsumeIntegralInRange<std::int64_t>(0, mediaSectors);
            n.name = nameFrom(in);
            n.cluster = in.ConsumeIntegralInRange<std::uint32_t>(0, 40);
            n.deleted = in.ConsumeBool();
            n.size = in.ConsumeIntegralInRange<std::int64_t>(0, 1 << 24);
            n.contiguous = in.ConsumeBool();
        }
        return nodes;
    };

    const std::vector<DirEntry> fatEntries = entriesFrom(in.ConsumeIntegralInRange(0, 24), false);
    const std::vector<DirNode> fatNodes = nodesFrom(in.ConsumeIntegralInRange(0, 16));
    std::vector<SelfRef> selfRefs(in.ConsumeIntegralInRange(0, 8));
    for (SelfRef& ref : selfRefs) {
        ref.cluster = in.ConsumeIntegralInRange<std::uint32_t>(0, 40);
        ref.sector = in.ConsumeBool() ? clusterSector(truth, ref.cluster)
                                      : in.ConsumeIntegralInRange<std::int64_t>(0, 2000);
    }
    const std::vector<DirEntry> exfatAsEntries = entriesFrom(in.ConsumeIntegralInRange(0, 8), true);
    const std::vector<DirNode> exfatNodes = nodesFrom(in.ConsumeIntegralInRange(0, 8));
    // Entry sets cut at a sector's end, finished (or not) by whatever the media holds where the
    // folder's chain leads.
    std::vector<ExFATCutSet> cuts(in.ConsumeIntegralInRange(0, 3));
    for (ExFATCutSet& cut : cuts) {
        cut.sector = in.ConsumeIntegralInRange<std::int64_t>(0, mediaSize / 512);
        cut.lastSector = cut.sector + in.ConsumeIntegralInRange<std::int64_t>(0, 1);
        cut.need = in.ConsumeIntegralInRange(3, 19);
        cut.entries = in.ConsumeBytes<std::uint8_t>(32 * in.ConsumeIntegralInRange<std::size_t>(1, 2));
    }

    // The media: the rest of the input, repeated.
    std::vector<std::uint8_t> rest = in.ConsumeRemainingBytes<std::uint8_t>();
    std::vector<std::uint8_t> media(static_cast<std::size_t>(mediaSize), 0);
    if (!rest.empty())
        for (std::size_t i = 0; i < media.size(); ++i) media[i] = rest[i % rest.size()];
    std::shared_ptr<BlockReader> reader = fuzzing::mediaOver(media);

    // The choice on its own: every match sits at its entry's cluster and fits its size.
    if (!fatEntries.empty()) {
        const GeometryChoice choice =
            chooseGeometry(files, fatEntries, kFATKind, hints, selfRefs, *reader, [](const std::string&) {});
        if (choice.geometry) {
            for (const GeometryMatch& m : choice.matches) {
                FUZZ_CHECK(m.entry < fatEntries.size() && m.file < files.size());
                FUZZ_CHECK(clusterByteOffset(*choice.geometry, fatEntries[m.entry].cluster) == files[m.file].offset);
                FUZZ_CHECK(!files[m.file].sizeEstimated && sizeFits(fatEntries[m.entry].size, files[m.file].size));
            }
        }
    }

    RecoveryEngine engine(reader, [](const std::string& line) { FUZZ_CHECK(!line.empty()); });
    engine.volumes.volumes = hints;
    engine.fatDirectory.fatDirNodes = fatNodes;
    engine.fatDirectory.selfRefs = selfRefs;
    for (const DirEntry& e : exfatAsEntries)
        engine.volumes.files.push_back(
            ExFATFile{e.sector, e.name, e.cluster, e.size, e.modified, e.deleted, e.contiguous});
    for (const DirNode& n : exfatNodes)
        engine.volumes.directories.push_back(
            ExFATFile{n.sector, n.name, n.cluster, n.size, std::nullopt, n.deleted, n.contiguous});

    engine.volumes.cutSets = cuts;

    const std::vector<CarvedFile> before = files;
    engine.directoryPass(files, fatEntries, kFATKind);
    engine.directoryPass(files, engine.exfatEntries(), kExFATKind);

    std::set<std::string> names;
    for (const DirEntry& e : fatEntries) names.insert(e.name);
    for (const DirEntry& e : exfatAsEntries) names.insert(e.name);
    for (const ExFATCutSet& cut : cuts)
        for (std::size_t at = 0; at + 512 <= media.size(); at += 512)
            if (const auto set = finishCutSet(cut, std::span<const std::uint8_t>(media.data() + at, 512)))
                names.insert(set->file.name);
    // Files the directory alone describes come after the carved ones, each at its own place.
    FUZZ_CHECK(files.size() >= before.size());
    std::set<std::int64_t> starts;
    for (const CarvedFile& f : before) starts.insert(f.offset);
    for (std::size_t i = before.size(); i < files.size(); ++i) {
        const CarvedFile& f = files[i];
        FUZZ_CHECK(starts.insert(f.offset).second);
        FUZZ_CHECK(f.offset >= 0 && f.offset + 512 <= mediaSize);
        FUZZ_CHECK(f.originalName && names.contains(*f.originalName));
        FUZZ_CHECK(f.nameSource == CarvedFile::NameSource::directory && folderIsSane(f.folder));
    }
    for (std::size_t i = 0; i < before.size(); ++i) {
        const CarvedFile& f = files[i];
        const CarvedFile& was = before[i];
        FUZZ_CHECK(f.offset == was.offset);
        FUZZ_CHECK(folderIsSane(f.folder));
        if (!f.originalName) {
            FUZZ_CHECK(f.nameSource == CarvedFile::NameSource::generated);
            FUZZ_CHECK(f.folder.empty() && f.ext == was.ext && f.size == was.size);
            continue;
        }
        if (f.nameSource == CarvedFile::NameSource::inferred) {
            // Named after a numbered series of the entries: the same kind of file, nothing else taken.
            const auto series = seriesOf(*f.originalName);
            FUZZ_CHECK(series && asciiLower(series->first.ext) == asciiLower(f.ext));
            FUZZ_CHECK(f.folder.empty() && f.ext == was.ext && f.size == was.size && !f.modified);
            continue;
        }
        FUZZ_CHECK(f.nameSource == CarvedFile::NameSource::directory);
        FUZZ_CHECK(names.contains(*f.originalName));
        if (f.ext != was.ext) {
            std::string old = was.ext;
            std::transform(old.begin(), old.end(), old.begin(), [](unsigned char c) { return std::tolower(c); });
            FUZZ_CHECK(old == "zip" || old == "doc" || old == "tif");
            FUZZ_CHECK(f.ext == lowerExtensionOf(*f.originalName));
        }
        if (f.extents != was.extents) {
            // Pieces from the volume's allocation: inside the media, holding the entry's size.
            FUZZ_CHECK(f.extents && f.extents->size() >= 2 && !f.sizeEstimated);
            std::int64_t total = 0;
            for (const Extent& piece : *f.extents) {
                FUZZ_CHECK(piece.offset >= 0 && piece.length > 0 && piece.offset + piece.length <= mediaSize);
                total += piece.length;
            }
            FUZZ_CHECK(total == f.size);
        } else if (was.sizeEstimated) {
            FUZZ_CHECK(!f.sizeEstimated);
            FUZZ_CHECK(f.size >= 0 && f.size <= mediaSize - f.offset);
        } else {
            FUZZ_CHECK(f.size == was.size);
        }
    }
    return 0;
}
