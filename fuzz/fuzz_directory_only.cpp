// Runs the step that makes files from directory entries alone over carved files, entries and a
// volume drawn from the input, on a media made of the rest of the input (where the FAT, the bitmap
// and the files' first bytes are read). Checks that no two files start at the same place, that every
// file made lies inside the media at a cluster of the volume with its entry's name and size, that the
// carved files keep their place, and that the counts returned are the changes made.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/units.h"
#include "engine/directory_only.h"
#include "fuzz_check.h"
#include "fuzz_media.h"

namespace {

using namespace tessora;

// Builds a whole case from the input in a fixed order: volume geometry, optional volume hint,
// bitmaps, carved files, entries, matches, then the media bytes. It makes one call to
// recoverDirectoryOnly and compares the changed file list with a copy taken before. The set of
// start offsets links the two halves: it keeps the carved files distinct while they are drawn,
// then catches an added file that lands on a start already taken. Files are told apart by index,
// since additions are expected after the carved ones.
const char* const kNames[] = {"NOTES.TXT",        "DATA.BIN", "IMG_0042.JPG", ".DS_Store", "._IMG.JPG", "Thumbs.db",
                              "0000000001A2B3C4", "NOEXT",    "REPORT.PDF",   "clip.mov",  "a.",        ".hidden"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);

    const Geometry geometry{in.ConsumeIntegralInRange(0, 4), in.ConsumeIntegralInRange<std::int64_t>(0, 64)};
    const std::int64_t mediaSectors = in.ConsumeIntegralInRange<std::int64_t>(8, 2048);
    const std::int64_t mediaSize = mediaSectors * kSectorSize;
    auto clusterOffset = [&](std::uint32_t cluster) { return clusterSector(geometry, cluster) * kSectorSize; };

    std::optional<VolumeHint> hint;
    if (in.ConsumeBool()) {
        hint.emplace();
        const int widths[] = {0, 2, 4};
        hint->fatEntryBytes = in.PickValueInArray(widths);
        // The extra bool is drawn only for 4-byte entries, so a hint never claims exFAT with a
        // narrower FAT.
        hint->exfat = hint->fatEntryBytes == 4 && in.ConsumeBool();
        // The hint shares the geometry's cluster size, but its data offset is drawn separately, so
        // the two may disagree on where the data begins.
        hint->shift = geometry.shift;
        hint->fatOffsetSectors = in.ConsumeIntegralInRange<std::int64_t>(0, 16);
        hint->fatSectors = in.ConsumeIntegralInRange<std::int64_t>(0, 16);
        hint->fatCopies = in.ConsumeIntegralInRange(1, 2);
        hint->dataOffsetSectors = in.ConsumeIntegralInRange<std::int64_t>(0, 64);
        hint->clusterCount = in.ConsumeIntegralInRange<std::int64_t>(0, 5000);
    }
    std::vector<ExFATBitmap> bitmaps(in.ConsumeIntegralInRange(0, 2));
    for (ExFATBitmap& bitmap : bitmaps)
        bitmap = {in.ConsumeIntegralInRange<std::uint32_t>(0, 40), in.ConsumeIntegralInRange<std::int64_t>(0, 700)};

    std::vector<CarvedFile> files(in.ConsumeIntegralInRange(0, 12));
    std::set<std::int64_t> starts;
    for (CarvedFile& f : files) {
        // Draws again while the offset is taken. The remaining-bytes test is needed because an
        // exhausted provider keeps returning the same values, which would loop forever on a
        // duplicate.
        do {
            f.offset = in.ConsumeBool() ? clusterOffset(in.ConsumeIntegralInRange<std::uint32_t>(2, 200))
                                        : in.ConsumeIntegralInRange<std::int64_t>(0, mediaSize - 1);
        } while (!starts.insert(f.offset).second && in.remaining_bytes() > 0);
        f.size = in.ConsumeIntegralInRange<std::int64_t>(0, 200000);
        f.ext = in.ConsumeBool() ? "jpg" : "wav";
        if (in.ConsumeBool()) f.originalName = "CARVED.JPG";
        if (in.ConsumeIntegralInRange(0, 5) == 0) f.extents = std::vector<Extent>{{f.offset, f.size}};
    }
    // Fewer starts than files means the input ran out on a duplicate, so the case is dropped
    // before the call.
    if (starts.size() != files.size()) return 0;  // carved files never share a start

    std::vector<DirEntry> entries(in.ConsumeIntegralInRange(0, 16));
    for (DirEntry& e : entries) {
        e.sector = in.ConsumeIntegralInRange<std::int64_t>(0, mediaSectors);
        e.name = in.ConsumeBool() ? in.ConsumeRandomLengthString(20) : in.PickValueInArray(kNames);
        // The wide range goes past 0xFFFF, so some clusters need more than 16 bits; 0 and 1 lie
        // below the first data cluster, 2.
        e.cluster = in.ConsumeIntegralInRange<std::uint32_t>(0, in.ConsumeBool() ? 300 : 0x30000);
        // Sizes of -1 and 0 are drawn on purpose: a file added later must hold at least one byte.
        e.size = in.ConsumeIntegralInRange<std::int64_t>(-1, 300000);
        e.deleted = in.ConsumeBool();
        e.exfat = in.ConsumeBool();
        e.contiguous = in.ConsumeBool();
        for (int i = in.ConsumeIntegralInRange(0, 3); i > 0; --i)
            e.nearHigh.push_back(in.ConsumeIntegralInRange<std::uint32_t>(0, 5));
    }
    std::vector<GeometryMatch> matches;
    // The emptiness tests come before the draws because size() - 1 on an empty vector would wrap
    // to a huge index.
    for (int i = in.ConsumeIntegralInRange(0, 4); i > 0 && !entries.empty() && !files.empty(); --i)
        matches.push_back({in.ConsumeIntegralInRange<std::size_t>(0, entries.size() - 1),
                           in.ConsumeIntegralInRange<std::size_t>(0, files.size() - 1)});
    const std::int64_t maxHigh = in.ConsumeIntegralInRange<std::int64_t>(0, 3);

    // Has to be the last draw, as it empties the provider.
    const std::vector<std::uint8_t> rest = in.ConsumeRemainingBytes<std::uint8_t>();
    std::vector<std::uint8_t> media(static_cast<std::size_t>(mediaSize), 0);
    if (!rest.empty())
        for (std::size_t i = 0; i < media.size(); ++i) media[i] = rest[i % rest.size()];
    const std::shared_ptr<BlockReader> reader = fuzzing::mediaOver(media);

    FATCache cache;
    const LogCallback log = [](const std::string& line) { FUZZ_CHECK(!line.empty()); };
    const DirectoryOnlyContext context{
        *reader, log, cache, bitmaps, geometry, hint, maxHigh, "FAT", [](std::int64_t) { return std::string(); }};
    const std::vector<CarvedFile> before = files;
    const DirectoryOnlyResult result = recoverDirectoryOnly(context, files, entries, matches);

    std::set<std::string> names;
    for (const DirEntry& e : entries) names.insert(e.name);
    // The sign is tested first, since a negative count would wrap in the cast to size_t.
    FUZZ_CHECK(result.added >= 0 && files.size() == before.size() + static_cast<std::size_t>(result.added));
    int named = 0;
    for (std::size_t i = 0; i < before.size(); ++i) {
        FUZZ_CHECK(files[i].offset == before[i].offset);
        if (files[i].originalName != before[i].originalName) {
            ++named;
            // A carved file may gain a new name only along with a list of two or more pieces; the
            // single-piece lists given to some files above would not pass.
            FUZZ_CHECK(files[i].extents && files[i].extents->size() >= 2 && names.contains(*files[i].originalName));
        }
    }
    FUZZ_CHECK(named == result.fragmented);
    for (std::size_t i = before.size(); i < files.size(); ++i) {
        const CarvedFile& f = files[i];
        // The set still holds every carved start, so this compares with those and with the files
        // added earlier in the loop.
        FUZZ_CHECK(starts.insert(f.offset).second);
        FUZZ_CHECK(f.offset >= 0 && f.offset + kSectorSize <= mediaSize);
        // With dataStart 10 and shift 2, clusters begin at sectors 10, 14, 18; sector 16 leaves
        // (16 - 10) % 4 = 2 and fails.
        FUZZ_CHECK(f.offset >= geometry.dataStart * kSectorSize &&
                   (f.offset / kSectorSize - geometry.dataStart) % (std::int64_t{1} << geometry.shift) == 0);
        FUZZ_CHECK(f.originalName && names.contains(*f.originalName) && f.size >= 1 && !f.ext.empty());
        if (f.extents) {
            std::int64_t total = 0;
            for (const Extent& piece : *f.extents) {
                FUZZ_CHECK(piece.offset >= 0 && piece.offset + piece.length <= mediaSize);
                total += piece.length;
            }
            // A file in one piece must carry no list at all, so a list needs two pieces or more,
            // adding up to the size.
            FUZZ_CHECK(f.extents->size() >= 2 && total == f.size);
        } else {
            FUZZ_CHECK(f.offset + f.size <= mediaSize);
        }
    }
    return 0;
}
