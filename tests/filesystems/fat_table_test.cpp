#include "filesystems/fat_table.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/byte_builder.h"
#include "support/memory_media.h"

namespace tessora {
namespace {

using testing::ByteBuilder;
using testing::place;
using testing::readerOver;
using Bytes = std::vector<std::uint8_t>;

// ---- readFATEntry

TEST(ReadFATEntry, ReadsLittleEndianValuesAndMasksOnlyFAT32) {
    Bytes media(4096, 0);
    // The bytes on the media are 67 45 23 F1. A 2-byte read takes 67 45 and gives 0x4567, while a
    // 4-byte read takes them all and loses the top F unless the last argument is true.
    place(media, 100, ByteBuilder().le32(0xF1234567).build());
    auto reader = readerOver(media);
    FATCache cache;
    EXPECT_EQ(readFATEntry(*reader, cache, 100, 2, false), 0x4567u);
    EXPECT_EQ(readFATEntry(*reader, cache, 100, 4, false), 0x01234567u);  // FAT32 keeps 28 bits
    EXPECT_EQ(readFATEntry(*reader, cache, 100, 4, true), 0xF1234567u);   // exFAT keeps all 32
    EXPECT_EQ(readFATEntry(*reader, cache, -4, 4, false), std::nullopt);
    EXPECT_EQ(readFATEntry(*reader, cache, 100, 3, false), std::nullopt);
}

TEST(ReadFATEntry, EntryAcrossABlockBoundaryIsWholeAndEntryPastTheMediaEndFails) {
    Bytes media(65536 + 4096, 0);
    // This entry covers bytes 65534 to 65537, so two bytes end the first 64 KiB block and two
    // begin the second. A reader that looked in just one block would return half a value or fail.
    place(media, 65534, ByteBuilder().le32(0x0ABBCCDD).build());
    place(media, media.size() - 2, ByteBuilder().le16(0x1234).build());
    auto reader = readerOver(media);
    FATCache cache;
    EXPECT_EQ(readFATEntry(*reader, cache, 65534, 4, false), 0x0ABBCCDDu);
    // The last two bytes hold a complete 2-byte entry, but a 4-byte entry at the same offset would
    // need two bytes beyond the end. It must fail rather than be padded with zeros.
    const auto last = static_cast<std::int64_t>(media.size()) - 2;
    EXPECT_EQ(readFATEntry(*reader, cache, last, 2, false), 0x1234u);
    EXPECT_EQ(readFATEntry(*reader, cache, last, 4, false), std::nullopt);  // cut short by the end
}

TEST(ReadFATEntry, BlocksAreCachedUntilClearedAndTheCacheEmptiesPast64Blocks) {
    Bytes media(66 * 65536, 0);
    place(media, 8, ByteBuilder().le32(7).build());
    auto reader = readerOver(media);
    FATCache cache;
    ASSERT_EQ(readFATEntry(*reader, cache, 8, 4, false), 7u);

    // The media changes under the cache: the cached block still answers.
    const std::uint8_t nine[4] = {9, 0, 0, 0};
    // Writing straight to the descriptor goes around the cache, so the two reads that follow show
    // whether a value came from memory or from the media.
    ASSERT_EQ(::pwrite(reader->fd(), nine, 4, 8), 4);
    EXPECT_EQ(readFATEntry(*reader, cache, 8, 4, false), 7u);
    cache.clear();
    EXPECT_EQ(readFATEntry(*reader, cache, 8, 4, false), 9u);

    // Block 0 is cached again by the read after clear(), so adding blocks 1 to 64 makes 65. The
    // size is tested before a block is inserted: the 65th still fits because 64 were held, and the
    // next one finds 65, empties the map and stays there alone. Keys are byte offsets of blocks,
    // not block numbers.
    for (std::int64_t block = 1; block < 65; ++block) readFATEntry(*reader, cache, block * 65536, 4, false);
    EXPECT_EQ(cache.fatBlocks.size(), 65u);
    readFATEntry(*reader, cache, 65 * 65536, 4, false);
    EXPECT_EQ(cache.fatBlocks.size(), 1u);
    EXPECT_TRUE(cache.fatBlocks.contains(65 * 65536));
}

// ---- nextCluster

// A volume whose first FAT copy starts at sector 10 + 32 and whose boot sector was seen elsewhere
// (at sector 16, a backup copy): the FAT must be found from the geometry's volume start (10).
struct Volume {
    // Sector layout with two copies: the volume starts at 10, copy 1 at 42, copy 2 at 50 and the
    // data at 58. Eight sectors hold 1024 four-byte entries, enough for the 1000 clusters, which
    // are numbered 2 to 1001.
    static constexpr std::int64_t kStart = 10;
    static constexpr std::int64_t kFatOffset = 32;
    static constexpr std::int64_t kFatSectors = 8;

    VolumeHint hint;
    Geometry geometry;
    Bytes media = Bytes(64 * 512, 0);

    explicit Volume(int entryBytes, bool exfat = false, int copies = 2) {
        hint.bootSector = 16;
        hint.exfat = exfat;
        // A shift of 3 means 8 sectors, or 4096 bytes, per cluster. The byte counts expected in
        // the chain and free cluster tests rest on this.
        hint.shift = 3;
        hint.fatOffsetSectors = kFatOffset;
        hint.fatSectors = kFatSectors;
        hint.fatCopies = copies;
        hint.dataOffsetSectors = kFatOffset + copies * kFatSectors;
        hint.fatEntryBytes = entryBytes;
        hint.clusterCount = 1000;
        // The volume start is not stored anywhere; it has to be derived as dataStart minus
        // dataOffsetSectors, here 58 - 48 = 10. Starting from bootSector 16 instead would miss the
        // FAT by six sectors.
        geometry = Geometry{3, kStart + hint.dataOffsetSectors};
        // Both copies start out with an intact first entry. Tests that want a distrusted copy
        // overwrite it with zeros.
        header(0, {0xF8, 0xFF, 0xFF, 0x0F});
        header(1, {0xF8, 0xFF, 0xFF, 0x0F});
    }
    std::int64_t copyStart(int copy) const { return (kStart + kFatOffset + copy * kFatSectors) * 512; }
    void header(int copy, Bytes bytes) { place(media, copyStart(copy), bytes); }
    void set(int copy, std::uint32_t cluster, std::uint32_t value) {
        const int width = hint.fatEntryBytes;
        if (width == 0) {  // FAT12: two entries in three bytes, the odd one in the high 12 bits
            // Entry n starts at byte n * 3 / 2. Setting 40 to 0xABC and 41 to 0x123 fills bytes 60
            // to 62 with BC 3A 12: the middle byte carries the top digit of entry 40 in its low
            // half and the bottom digit of entry 41 in its high half. Each branch therefore keeps
            // the half byte that belongs to the neighbour.
            const std::int64_t at = copyStart(copy) + cluster + cluster / 2;
            auto& lo = media[static_cast<std::size_t>(at)];
            auto& hi = media[static_cast<std::size_t>(at + 1)];
            if (cluster % 2 == 0) {
                lo = static_cast<std::uint8_t>(value);
                hi = static_cast<std::uint8_t>((hi & 0xF0) | ((value >> 8) & 0x0F));
            } else {
                lo = static_cast<std::uint8_t>((lo & 0x0F) | ((value << 4) & 0xF0));
                hi = static_cast<std::uint8_t>(value >> 4);
            }
            return;
        }
        ByteBuilder b;
        if (width == 2)
            b.le16(static_cast<std::uint16_t>(value));
        else
            b.le32(value);
        place(media, copyStart(copy) + std::int64_t{cluster} * width, b.build());
    }
    // Opens a new reader over the current media on each call, but the caller's cache carries over.
    // Bytes changed between two calls with the same cache may not be seen, so set the entries
    // first or pass a new cache.
    std::optional<std::uint32_t> next(std::uint32_t cluster, FATCache& cache) {
        auto reader = readerOver(media);
        return nextCluster(*reader, cache, cluster, hint, geometry);
    }
};

struct Arbitration {
    std::string what;
    std::uint32_t copy1, copy2;
    bool copy1Valid, copy2Valid;  // whether each copy still starts F8 FF FF
    std::uint32_t expected;
};

TEST(NextCluster, FAT32CopiesAreArbitratedByPlausibilityThenByTheirFirstEntry) {
    // Plausible values are 0, 2 to 1001, and 0x0FFFFFF7 upwards. When just one copy is plausible
    // it wins even against the trusted one, as in the row with 1001 and 1. Trust counts when both
    // are plausible or neither is, and copy 1 wins if trust does not settle it. The row with
    // 0xF0000007 shows that masking comes before the comparison: both values become 7, so there is
    // no conflict.
    const std::vector<Arbitration> cases = {
        {"agreeing copies", 0x55, 0x55, false, false, 0x55},
        {"free vs cluster, copy 1 trusted", 0, 234, true, false, 0},
        {"free vs cluster, copy 2 trusted", 0, 234, false, true, 234},
        {"free vs cluster, neither trusted", 0, 234, false, false, 0},
        {"1 is never a cluster", 1, 0x0FFFFFFF, true, true, 0x0FFFFFFF},
        {"beyond the last cluster", 1002, 7, true, true, 7},
        {"last cluster is 1001", 1001, 1, false, true, 1001},
        {"just below the bad mark", 7, 0x0FFFFFF6, false, true, 7},
        {"bad mark is plausible", 0x0FFFFFF7, 9, true, false, 0x0FFFFFF7},
        {"upper four bits are not part of the value", 0xF0000007, 0x00000007, false, false, 7},
        {"both implausible, copy 2 trusted", 1, 5000, false, true, 5000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Volume v(4);
        v.header(0, c.copy1Valid ? Bytes{0xF8, 0xFF, 0xFF, 0x0F} : Bytes{0, 0, 0, 0});
        v.header(1, c.copy2Valid ? Bytes{0xF8, 0xFF, 0xFF, 0x0F} : Bytes{0, 0, 0, 0});
        v.set(0, 40, c.copy1);
        v.set(1, 40, c.copy2);
        FATCache cache;
        EXPECT_EQ(v.next(40, cache), c.expected);
    }
}

TEST(NextCluster, TrustIsDecidedOnceAtTheFirstDisagreementThatNeedsIt) {
    Volume v(4);
    v.header(1, {0, 0, 0, 0});
    v.set(0, 40, 41);
    v.set(1, 40, 41);
    // Both 0 and 51 are plausible, so the first entries must be consulted. Cluster 40 needs no
    // such check because its copies agree, and the trust list stays empty until cluster 50 is
    // looked up.
    v.set(0, 50, 0);
    v.set(1, 50, 51);
    auto reader = readerOver(v.media);
    FATCache cache;
    EXPECT_EQ(nextCluster(*reader, cache, 40, v.hint, v.geometry), 41u);
    EXPECT_TRUE(cache.fatCopyTrusted.empty());
    EXPECT_EQ(nextCluster(*reader, cache, 50, v.hint, v.geometry), 0u);
    EXPECT_EQ(cache.fatCopyTrusted, (std::vector<bool>{true, false}));
}

TEST(NextCluster, FAT16AndExFATUseTheirOwnWidthsAndMarks) {
    {
        SCOPED_TRACE("FAT16: 2-byte entries, end mark FFF8 against an impossible cluster");
        Volume v(2);
        v.set(0, 40, 0xFFF8);
        // 0x1234 is 4660, far past the last cluster 1001, so the end mark is the sole plausible
        // value.
        v.set(1, 40, 0x1234);
        v.set(0, 41, 0x0042);
        v.set(1, 41, 0x0042);
        FATCache cache;
        EXPECT_EQ(v.next(40, cache), 0xFFF8u);
        EXPECT_EQ(v.next(41, cache), 0x42u);
    }
    {
        SCOPED_TRACE("exFAT: FFFFFFFF is unmasked and plausible, 0FFFFFFF is not");
        Volume v(4, true);
        // Under FAT32 rules this would be an end mark. exFAT has full 32-bit entries, so here it
        // is just a cluster number far outside the volume.
        v.set(0, 40, 0x0FFFFFFF);
        v.set(1, 40, 0xFFFFFFFF);
        FATCache cache;
        EXPECT_EQ(v.next(40, cache), 0xFFFFFFFFu);
    }
}

TEST(NextCluster, OneCopyIsBelievedAsItIs) {
    Volume v(4, false, 1);
    v.set(0, 40, 5000);  // implausible, but there is nothing to weigh it against
    // With one copy the data area begins at sector 50, exactly where copy 2 would otherwise be.
    // Reading a second copy regardless of fatCopies would turn file data into a plausible 41.
    v.set(1, 40, 41);    // where a second copy would lie: never read
    FATCache cache;
    EXPECT_EQ(v.next(40, cache), 5000u);
}

TEST(NextCluster, FAT12UnpacksTwelveBitEntriesAndItsOwnMarks) {
    Volume v(0);
    // Neighbours share a byte: each must come back whole and untouched by the other.
    for (int copy = 0; copy < 2; ++copy) {
        // 0xABC is 2748 and lies beyond the volume, yet it is returned because both copies agree.
        // Plausibility is weighed only when they differ.
        v.set(copy, 40, 0xABC);
        v.set(copy, 41, 0x123);
        v.set(copy, 42, 0xFFF);
    }
    v.set(0, 43, 0xFF8);  // an end mark against a cluster beyond the volume: the mark wins
    v.set(1, 43, 0xFA0);
    FATCache cache;
    EXPECT_EQ(v.next(40, cache), 0xABCu);
    EXPECT_EQ(v.next(41, cache), 0x123u);
    EXPECT_EQ(v.next(42, cache), 0xFFFu);
    EXPECT_EQ(v.next(43, cache), 0xFF8u);

    // A hint without a FAT (no boot sector, none found) reads nothing.
    Volume none(0);
    none.hint.fatSectors = 0;
    FATCache untouched;
    EXPECT_EQ(none.next(40, untouched), std::nullopt);
    EXPECT_TRUE(untouched.fatBlocks.empty());
}

TEST(NextCluster, AnEntryPastTheMediaEndFailsAndAnUnreadableFirstCopyDefersToTheSecond) {
    Volume v(4);
    FATCache cache;
    EXPECT_EQ(v.next(200'000, cache), std::nullopt);

    // A geometry that puts copy 1 before the media start: only copy 2 can be read.
    v.geometry.dataStart = v.hint.dataOffsetSectors - Volume::kFatOffset - 4;
    const std::int64_t copy2 =
        (v.geometry.dataStart - v.hint.dataOffsetSectors + Volume::kFatOffset + Volume::kFatSectors) * 512;
    place(v.media, copy2 + 40 * 4, ByteBuilder().le32(77).build());
    FATCache fresh;
    EXPECT_EQ(v.next(40, fresh), 77u);
}

// ---- Allocation: chains, free clusters, the exFAT bitmap

constexpr std::uint32_t kEnd = 0x0FFFFFFF;

// The volume above with its data area on the media, and one FAT chain written into both copies.
struct AllocationVolume : Volume {
    std::vector<ExFATBitmap> bitmaps;
    FATCache cache;
    std::shared_ptr<BlockReader> reader;

    explicit AllocationVolume(int entryBytes = 4, bool exfat = false) : Volume(entryBytes, exfat) {
        // Cluster 1002 would be the first one after the volume, so its offset is where cluster
        // 1001 ends. Tests that need a truncated medium shrink it again afterwards.
        media.resize(static_cast<std::size_t>(clusterOffset(hint.clusterCount + 2)), 0);
    }
    std::int64_t clusterOffset(std::int64_t cluster) const { return clusterSector(geometry, cluster) * 512; }
    // Writing the same value to both copies keeps arbitration out of the allocation tests, so even
    // an impossible cluster number reaches the code under test.
    void link(std::uint32_t cluster, std::uint32_t value) {
        set(0, cluster, value);
        set(1, cluster, value);
    }
    // The default end mark suits FAT32. FAT12 and exFAT chains must pass their own, since
    // 0x0FFFFFFF is no end mark on exFAT and does not fit in 12 bits.
    void chain(const std::vector<std::uint32_t>& clusters, std::uint32_t end = kEnd) {
        for (std::size_t i = 0; i < clusters.size(); ++i)
            link(clusters[i], i + 1 < clusters.size() ? clusters[i + 1] : end);
    }
    // Call this once the media is complete, because the reader is opened here. It is held in a
    // member so that it outlives the call, and a later call replaces it.
    VolumeAllocation allocation() {
        reader = readerOver(media);
        return VolumeAllocation{*reader, cache, hint, geometry, bitmaps};
    }
};

struct ChainCase {
    std::string what;
    std::vector<std::uint32_t> chain;  // written from its first cluster, ending with an end mark
    std::int64_t size;
    std::vector<std::pair<std::uint32_t, std::int64_t>> expected;  // (cluster, bytes); empty: none
};

TEST(ChainExtents, FollowsTheChainAndDemandsItsEndExactlyWhereTheSizeEnds) {
    // A size of 10'000 needs three clusters of 4096 bytes: two full ones and 1808 bytes of the
    // third. Neighbouring clusters merge, so 100, 101, 205 gives pieces of 8192 and 1808. A chain
    // of two or four clusters contradicts the size and gives no result at all, not a partial one.
    const std::vector<ChainCase> cases = {
        {"two runs", {100, 101, 205}, 10'000, {{100, 8192}, {205, 1808}}},
        {"contiguous chain is one piece", {100, 101, 102}, 10'000, {{100, 10'000}}},
        {"ends before the size does", {100, 101}, 10'000, {}},
        {"goes on beyond the size", {100, 101, 205, 206}, 10'000, {}},
        {"runs out of the volume", {100, 1002}, 8'000, {}},
        {"a loop never ends with an end mark", {100, 101, 100}, 10'000, {}},
        {"an empty file has no pieces", {100}, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AllocationVolume v;
        // chain() would write the link of cluster 100 twice, the second time as an end mark, and
        // the loop would be gone. The two links are therefore set by hand. After three clusters
        // the walk stands on 100 again, whose link is 101 and not an end.
        if (c.what == "a loop never ends with an end mark") {
            v.link(100, 101);
            v.link(101, 100);
        } else {
            v.chain(c.chain);
        }
        const auto extents = chainExtents(v.allocation(), c.chain.front(), c.size);
        if (c.expected.empty()) {
            EXPECT_EQ(extents, std::nullopt);
            continue;
        }
        std::vector<Extent> want;
        for (const auto& [cluster, bytes] : c.expected) want.push_back({v.clusterOffset(cluster), bytes});
        EXPECT_EQ(extents, want);
    }
}

TEST(ChainExtents, APieceBeyondTheMediaEndGivesNone) {
    AllocationVolume v;
    v.chain({100, 900});
    // Cluster 900 keeps only 100 of the 4096 bytes the size demands from it. The readable first
    // piece is not returned on its own.
    v.media.resize(static_cast<std::size_t>(v.clusterOffset(900) + 100));
    EXPECT_EQ(chainExtents(v.allocation(), 100, 8192), std::nullopt);
}

TEST(ChainExtents, FAT12ChainsEndAtTheirTwelveBitMark) {
    AllocationVolume v(0);
    v.chain({100, 101, 205}, 0xFFF);
    EXPECT_EQ(chainExtents(v.allocation(), 100, 10'000),
              (std::vector<Extent>{{v.clusterOffset(100), 8192}, {v.clusterOffset(205), 1808}}));
    EXPECT_EQ(freeClusterExtents(v.allocation(), 100, 4096), std::nullopt);  // allocated
    EXPECT_EQ(freeClusterExtents(v.allocation(), 102, 8192), (std::vector<Extent>{{v.clusterOffset(102), 8192}}));
}

TEST(FreeClusterExtents, TakesTheFreeClustersAfterAFreeFirstCluster) {
    AllocationVolume v;
    // Clusters 51 and 52 are skipped, so the file takes 50, 53 and 54. Its size is 11192 bytes,
    // which leaves 7096 for the second piece after the 4096 of cluster 50.
    v.link(51, 52);  // another file's clusters between the deleted file's pieces
    v.link(52, kEnd);
    const std::vector<Extent> want = {{v.clusterOffset(50), 4096},
                                      {v.clusterOffset(53), 7096}};  // two clusters, cut to the size
    EXPECT_EQ(freeClusterExtents(v.allocation(), 50, 3 * 4096 - 1096), want);
    EXPECT_EQ(freeClusterExtents(v.allocation(), 51, 4096), std::nullopt);  // first cluster allocated
    // The allocator goes on from cluster 2 past the volume's last cluster (1001).
    EXPECT_EQ(freeClusterExtents(v.allocation(), 999, 4 * 4096),
              (std::vector<Extent>{{v.clusterOffset(999), 3 * 4096}, {v.clusterOffset(2), 4096}}));
    // More than the volume's free clusters: no guess.
    EXPECT_EQ(freeClusterExtents(v.allocation(), 50, 999 * 4096), std::nullopt);
}

TEST(FreeClusterExtents, PassesOverTakenClustersAndKnowsWhenTooFewAreLeft) {
    AllocationVolume v;
    v.chain({12, 13});  // allocated; every other cluster of 2 .. 1001 is free
    const auto volume = v.allocation();
    EXPECT_EQ(freeClusterExtents(volume, 10, 3 * 4096),
              (std::vector<Extent>{{v.clusterOffset(10), 2 * 4096}, {v.clusterOffset(14), 4096}}));
    takeClusters(volume, 11, 4);  // 11 .. 14 go to a file
    EXPECT_EQ(freeClusterExtents(volume, 11, 4096), std::nullopt) << "a taken first cluster";
    EXPECT_EQ(freeClusterExtents(volume, 10, 3 * 4096),
              (std::vector<Extent>{{v.clusterOffset(10), 4096}, {v.clusterOffset(15), 2 * 4096}}));
    // 998 clusters are free, 2 of them taken (11 and 14), and the 12 from 990 to the volume's end.
    takeClusters(volume, 990, 100);  // beyond the volume's end counts for its clusters only
    const std::int64_t left = 998 - 2 - 12;
    EXPECT_TRUE(freeClusterExtents(volume, 2, left * 4096));
    EXPECT_EQ(freeClusterExtents(volume, 2, (left + 1) * 4096), std::nullopt);
    // Clusters taken before their block is read are not free when it is.
    AllocationVolume w;
    const auto fresh = w.allocation();
    takeClusters(fresh, 500, 2);
    EXPECT_EQ(freeClusterExtents(fresh, 499, 2 * 4096),
              (std::vector<Extent>{{w.clusterOffset(499), 4096}, {w.clusterOffset(502), 4096}}));
}

TEST(FreeClusterExtents, AClusterWhoseStateCannotBeReadStopsTheGuessWhereItLies) {
    // An exFAT bitmap in the volume's last cluster, of which the media holds 50 bytes: the states of
    // clusters 2 .. 401 can be read (all free), those after cannot.
    AllocationVolume v(4, true);
    v.bitmaps = {{1001, (v.hint.clusterCount + 7) / 8}};
    v.media.resize(static_cast<std::size_t>(v.clusterOffset(1001) + 50));
    const auto volume = v.allocation();
    EXPECT_EQ(freeClusterExtents(volume, 300, 102 * 4096), (std::vector<Extent>{{v.clusterOffset(300), 102 * 4096}}));
    EXPECT_EQ(freeClusterExtents(volume, 300, 103 * 4096), std::nullopt);
    EXPECT_EQ(freeClusterExtents(volume, 500, 4096), std::nullopt);
}

// A FAT32 volume of 512-byte clusters whose every cluster leads to the next and the last back to the
// first: one loop through the whole volume, which no chain walk may follow more than once. Its 16 MiB
// FAT is more than the cache of FAT blocks holds: a walk per entry would read it again for each one.
TEST(ChainExtents, AChainThatLoopsThroughTheVolumeIsWalkedOnceForAllItsEntries) {
    constexpr std::int64_t kClusters = 4'000'000;
    constexpr std::int64_t kFATStart = 64 * 512;
    constexpr std::int64_t kFATBytes = (kClusters + 2) * 4;
    VolumeHint hint;
    hint.fatOffsetSectors = kFATStart / 512;
    hint.fatSectors = (kFATBytes + 511) / 512;
    hint.fatCopies = 1;
    hint.fatEntryBytes = 4;
    hint.clusterCount = kClusters;
    hint.dataOffsetSectors = hint.fatOffsetSectors + hint.fatSectors;
    const Geometry geometry{0, hint.dataOffsetSectors};
    ByteBuilder fat;
    fat.le32(0x0FFFFFF8).le32(0x0FFFFFFF);
    for (std::int64_t c = 2; c < kClusters + 2; ++c)
        fat.le32(static_cast<std::uint32_t>(c + 1 < kClusters + 2 ? c + 1 : 2));
    testing::MemoryFile media((geometry.dataStart + kClusters) * 512);
    media.write(kFATStart, fat.build());
    auto reader = media.reader();
    std::int64_t reads = 0;
    reader->setPositionalRead([&reads](int fd, void* buffer, std::size_t count, std::int64_t offset) {
        ++reads;
        return ::pread(fd, buffer, count, offset);
    });
    FATCache cache;
    const std::vector<ExFATBitmap> bitmaps;
    const VolumeAllocation volume{*reader, cache, hint, geometry, bitmaps};
    for (std::uint32_t first = 2; first < 2 + 2000 * 1999; first += 1999) {
        EXPECT_EQ(chainLength(volume, first), std::nullopt);
        EXPECT_EQ(chainExtents(volume, first, std::int64_t{3'000'000} * 512), std::nullopt);
    }
    EXPECT_EQ(chainExtents(volume, 7, std::int64_t{kClusters + 1} * 512), std::nullopt) << "more than the volume";
    const std::int64_t fatBlocks = kFATBytes / (64 * 1024) + 1;
    EXPECT_LE(reads, 2 * fatBlocks);
}

struct LengthCase {
    std::string what;
    std::uint32_t first;
    std::optional<std::int64_t> length;
};

TEST(ChainLength, CountsToTheEndMarkAndKnowsLoopsAndJoinsFromEarlierWalks) {
    AllocationVolume v;
    v.chain({100, 101, 102, 300, 301});
    v.link(200, 101);  // joins the chain above: two clusters lead to 101
    v.chain({400, 401, 402});
    v.link(402, 400);   // loops back
    v.link(500, 401);   // leads into the loop
    v.link(600, 1002);  // out of the volume
    v.link(700, 0);     // free
    const std::vector<LengthCase> cases = {
        {"a chain to its end", 100, 5},
        {"from the middle of a walked chain", 102, 3},
        {"a chain that joins a walked one", 200, 5},
        {"a loop", 400, std::nullopt},
        {"into a walked loop", 500, std::nullopt},
        {"out of the volume", 600, std::nullopt},
        {"a free cluster in the chain", 700, std::nullopt},
        {"the last cluster", 301, 1},
        {"cluster 1", 1, std::nullopt},
    };
    const auto volume = v.allocation();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(chainLength(volume, c.first), c.length);
    }
    // The pieces of a chain walked in part before and joined from elsewhere.
    EXPECT_EQ(chainExtents(volume, 200, 5 * 4096),
              (std::vector<Extent>{
                  {v.clusterOffset(200), 4096}, {v.clusterOffset(101), 2 * 4096}, {v.clusterOffset(300), 2 * 4096}}));
    // Another volume's walks are not this one's.
    v.hint.clusterCount = 250;
    EXPECT_EQ(chainLength(v.allocation(), 100), std::nullopt);
}

TEST(ClusterState, ExFATReadsTheAllocationBitmapOfTheVolumesSize) {
    AllocationVolume v(4, true);
    const std::uint32_t bitmapCluster = 2;
    // The volume's bitmap is recognised by its length: one bit per cluster, rounded up, makes 125
    // bytes for 1000 clusters. The 7-byte entry is listed first to show that order does not
    // decide.
    v.bitmaps = {{bitmapCluster, 7},
                 {bitmapCluster + 1, (v.hint.clusterCount + 7) / 8}};  // the first is not this volume's
    // Clusters 2..9 in the first byte, 10..17 in the second: 2, 4 and 11 are allocated.
    place(v.media, v.clusterOffset(bitmapCluster + 1), Bytes{0b0000'0101, 0b0000'0010});
    v.link(4, 0);  // the FAT says free: an exFAT allocation is in the bitmap only
    const auto volume = v.allocation();
    const std::vector<std::pair<std::uint32_t, ClusterState>> cases = {
        {2, ClusterState::allocated},    {3, ClusterState::free},       {4, ClusterState::allocated},
        {10, ClusterState::free},        {11, ClusterState::allocated}, {1, ClusterState::undecided},
        {1002, ClusterState::undecided},
    };
    for (const auto& [cluster, state] : cases) {
        SCOPED_TRACE(cluster);
        EXPECT_EQ(clusterState(volume, cluster), state);
    }
    // The data area starts at byte 29696, which is 1024 past a 4 KiB border, and clusters are 4096
    // bytes long. No cluster starts on a border, so the rounding down is really exercised.
    const std::int64_t bitmapStart = v.clusterOffset(bitmapCluster + 1);
    EXPECT_EQ(v.cache.bitmapCacheStart, bitmapStart - bitmapStart % 4096);  // windows start on 4 KiB
}

TEST(ClusterState, ExFATWithoutAFittingBitmapOrWithItBeyondTheMediaIsUndecided) {
    AllocationVolume v(4, true);
    v.bitmaps = {{3, 99}};
    EXPECT_EQ(clusterState(v.allocation(), 5), ClusterState::undecided);
    v.bitmaps = {{1000, (v.hint.clusterCount + 7) / 8}};
    // The media now ends exactly where the bitmap would begin. A start of -1 afterwards shows that
    // the failed attempt left no window behind in the cache.
    v.media.resize(static_cast<std::size_t>(v.clusterOffset(1000)));
    EXPECT_EQ(clusterState(v.allocation(), 5), ClusterState::undecided);
    EXPECT_EQ(v.cache.bitmapCacheStart, -1);
}

TEST(FragmentList, PicksTheChainOrTheFreeClustersByTheEntry) {
    AllocationVolume v(4, true);
    v.bitmaps = {{2, (v.hint.clusterCount + 7) / 8}};
    place(v.media, v.clusterOffset(2), Bytes{0b0000'0001, 0, 0b0000'0010});  // bitmap: 2 and 19 allocated
    // The bitmap leaves 20, 21 and 30 marked free although the FAT links them. This lets one image
    // serve both routes: the chain from 20 for the live entry, and the free clusters from 17 for
    // the deleted one.
    v.chain({20, 21, 30}, 0xFFFFFFFF);
    DirEntry entry;
    entry.exfat = true;
    entry.size = 3 * 4096;
    const auto volume = v.allocation();
    {
        SCOPED_TRACE("live exFAT entry with a chain");
        const auto list = fragmentList(volume, entry, 20);
        ASSERT_TRUE(list);
        EXPECT_TRUE(list->fromChain);
        EXPECT_EQ(list->extents.size(), 2u);
    }
    {
        SCOPED_TRACE("contiguous exFAT entry: one piece, whatever the FAT says");
        entry.contiguous = true;
        EXPECT_FALSE(fragmentList(volume, entry, 20));
        entry.contiguous = false;
    }
    {
        SCOPED_TRACE("deleted exFAT entry without a chain: the free clusters of the bitmap");
        entry.deleted = true;
        // Starting at 17, the free clusters are 17, 18 and, past the allocated 19, 20. fromChain
        // is false so that a caller can tell this guess from a recorded chain.
        const auto list = fragmentList(volume, entry, 17);
        ASSERT_TRUE(list);
        EXPECT_FALSE(list->fromChain);
        const std::vector<Extent> want = {{v.clusterOffset(17), 2 * 4096}, {v.clusterOffset(20), 4096}};
        EXPECT_EQ(list->extents, want);
    }
    {
        SCOPED_TRACE("live exFAT entry without a chain: none");
        // The same cluster gave a result a moment ago. Free clusters are a guess for deleted files
        // only, so a live entry whose chain fails gets nothing.
        entry.deleted = false;
        EXPECT_FALSE(fragmentList(volume, entry, 17));
    }
}

TEST(FragmentList, FATEntriesTakeTheChainWhenLiveAndFreeClustersWhenDeleted) {
    AllocationVolume v;
    // Cluster 61 is left free between the two links, so the chain from 60 and the guess from 61
    // interleave: 60 and 62 against 61 and 63. Each splits 6000 bytes into 4096 and 1904.
    v.chain({60, 62});
    DirEntry entry;
    entry.size = 6000;
    const auto volume = v.allocation();
    const auto live = fragmentList(volume, entry, 60);
    ASSERT_TRUE(live);
    EXPECT_TRUE(live->fromChain);
    EXPECT_EQ(live->extents, (std::vector<Extent>{{v.clusterOffset(60), 4096}, {v.clusterOffset(62), 1904}}));

    entry.deleted = true;  // its chain is never read: the clusters after a free first one are the guess
    EXPECT_FALSE(fragmentList(volume, entry, 60));
    const auto guess = fragmentList(volume, entry, 61);
    ASSERT_TRUE(guess);
    EXPECT_FALSE(guess->fromChain);
    EXPECT_EQ(guess->extents, (std::vector<Extent>{{v.clusterOffset(61), 4096}, {v.clusterOffset(63), 1904}}));
}

}  // namespace
}  // namespace tessora
