// Reads a volume's allocation from the input: a FAT16, FAT32 or exFAT volume whose two FAT copies and
// allocation bitmap are the input's bytes, asked for the chains and the free-cluster runs of files
// from clusters and sizes the input picks. Checks that every list of pieces starts at its cluster,
// lies inside the media on whole clusters, holds exactly the file's size and never more pieces than
// clusters, and that a chain's clusters are all allocated.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/units.h"
#include "filesystems/fat_table.h"
#include "fuzz_check.h"
#include "fuzz_media.h"

namespace {

using namespace tessora;

// Shared by the chain, free-cluster and fragment-list checks below. Since a list may not be empty
// and each piece must be longer than 0, an ask for size 0 or -1 passes only if no list is returned
// at all.
void checkPieces(const std::vector<Extent>& pieces, const VolumeAllocation& volume, std::uint32_t first,
                 std::int64_t size, std::int64_t mediaSize) {
    const std::int64_t clusterBytes = kSectorSize << volume.geometry.shift;
    FUZZ_CHECK(!pieces.empty());
    FUZZ_CHECK(pieces.front().offset == clusterSector(volume.geometry, first) * kSectorSize);
    std::int64_t total = 0;
    for (const Extent& piece : pieces) {
        FUZZ_CHECK(piece.length > 0 && piece.offset >= 0 && piece.offset + piece.length <= mediaSize);
        // Only the start must fall on a cluster boundary, as the last piece may end inside its
        // cluster. With dataStart 10 and shift 2, a piece at sector 18 passes: 8 % 4 is 0.
        FUZZ_CHECK(
            (piece.offset / kSectorSize - volume.geometry.dataStart) % (std::int64_t{1} << volume.geometry.shift) == 0);
        total += piece.length;
    }
    FUZZ_CHECK(total == size);
    // Rounds up to whole clusters: 5000 bytes in 4096-byte clusters allow at most 2 pieces.
    FUZZ_CHECK(static_cast<std::int64_t>(pieces.size()) <= (size + clusterBytes - 1) / clusterBytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The order of the Consume calls is the input format: moving, adding or dropping one changes
    // what saved inputs mean.
    FuzzedDataProvider in(data, size);

    VolumeHint hint;
    const int kinds[] = {0, 2, 4};
    hint.fatEntryBytes = in.PickValueInArray(kinds);
    // The bool is consumed only when entries are 4 bytes wide, so exFAT never comes with another
    // width.
    hint.exfat = hint.fatEntryBytes == 4 && in.ConsumeBool();
    hint.shift = in.ConsumeIntegralInRange(0, 4);
    hint.fatOffsetSectors = in.ConsumeIntegralInRange<std::int64_t>(0, 8);
    hint.fatSectors = in.ConsumeIntegralInRange<std::int64_t>(0, 8);
    hint.fatCopies = in.ConsumeIntegralInRange(1, 2);
    // The data follows the last FAT copy: offset 2 with two copies of 8 sectors gives 18.
    // geometry.dataStart is picked separately and need not agree.
    hint.dataOffsetSectors = hint.fatOffsetSectors + hint.fatCopies * hint.fatSectors;
    hint.clusterCount = in.ConsumeIntegralInRange<std::int64_t>(0, 3000);
    const Geometry geometry{hint.shift, in.ConsumeIntegralInRange<std::int64_t>(0, 40)};
    std::vector<ExFATBitmap> bitmaps(in.ConsumeIntegralInRange(0, 2));
    for (ExFATBitmap& bitmap : bitmaps) {
        bitmap.cluster = in.ConsumeIntegralInRange<std::uint32_t>(0, 40);
        // Either one bit per cluster, rounded up (20 clusters take 3 bytes), or an unrelated
        // length that may be too short or 0.
        bitmap.length = in.ConsumeBool() ? (hint.clusterCount + 7) / 8
                                         : in.ConsumeIntegralInRange<std::int64_t>(0, 400);
    }
    struct Ask {
        std::uint32_t first;
        std::int64_t size;
        bool deleted, contiguous;
    };
    // First clusters may be below 2 or past the largest clusterCount of 3000, to exercise the
    // range checks.
    std::vector<Ask> asks(in.ConsumeIntegralInRange(1, 8));
    for (Ask& ask : asks)
        ask = {in.ConsumeIntegralInRange<std::uint32_t>(0, 3100), in.ConsumeIntegralInRange<std::int64_t>(-1, 1 << 20),
               in.ConsumeBool(), in.ConsumeBool()};

    // The media: the rest of the input, repeated, over at most 2 MiB.
    const std::vector<std::uint8_t> rest = in.ConsumeRemainingBytes<std::uint8_t>();
    // The two extra clusters keep the media from being empty: with every pick at 0 it still has 2
    // sectors. Large volumes are cut at 2 MiB, so their later clusters lie past the media's end.
    std::vector<std::uint8_t> media(
        static_cast<std::size_t>(
            std::min<std::int64_t>(2 * MiB, (geometry.dataStart + ((hint.clusterCount + 2) << geometry.shift)) * 512)),
        0);
    // With no bytes left the media stays zeros, and i % 0 is never evaluated.
    if (!rest.empty())
        for (std::size_t i = 0; i < media.size(); ++i) media[i] = rest[i % rest.size()];
    const std::shared_ptr<BlockReader> reader = fuzzing::mediaOver(media);
    const std::int64_t mediaSize = reader->size();

    // One cache serves all asks, so later ones run against blocks that earlier ones loaded.
    FATCache cache;
    const VolumeAllocation volume{*reader, cache, hint, geometry, bitmaps};
    for (const Ask& ask : asks) {
        if (const auto chain = chainExtents(volume, ask.first, ask.size)) {
            checkPieces(*chain, volume, ask.first, ask.size, mediaSize);
            // exFAT is exempt because its bitmap records allocation apart from the FAT, and random
            // bytes let the two disagree.
            FUZZ_CHECK(clusterState(volume, ask.first) != ClusterState::free || hint.exfat);
        }
        if (const auto guess = freeClusterExtents(volume, ask.first, ask.size)) {
            checkPieces(*guess, volume, ask.first, ask.size, mediaSize);
            for (const Extent& piece : *guess) {
                // Turns the offset back into a cluster number, counted from 2: sector 18 with
                // dataStart 10 and shift 2 is cluster 4.
                const std::int64_t cluster = ((piece.offset / kSectorSize - geometry.dataStart) >> geometry.shift) + 2;
                FUZZ_CHECK(clusterState(volume, static_cast<std::uint32_t>(cluster)) == ClusterState::free);
            }
        }
        DirEntry entry;
        entry.size = ask.size;
        entry.deleted = ask.deleted;
        entry.exfat = hint.exfat;
        entry.contiguous = ask.contiguous;
        if (const auto list = fragmentList(volume, entry, ask.first)) {
            // A contiguous exFAT file has no FAT chain to follow, so it must get no list.
            FUZZ_CHECK(!(entry.exfat && entry.contiguous));
            // A list not read from a chain is a guess, allowed only for deleted entries.
            FUZZ_CHECK(list->fromChain || entry.deleted);
            checkPieces(list->extents, volume, ask.first, ask.size, mediaSize);
        }
    }
    FUZZ_CHECK(cache.fatBlocks.size() <= 65);
    if (hint.fatEntryBytes == 0) FUZZ_CHECK(cache.fatBlocks.empty());
    return 0;
}
