#include "engine/reassembly.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/l10n.h"

namespace tessora {
namespace {

TEST(OwnedRanges, ARangeHeldTwiceStaysHeldUntilBothLetItGo) {
    OwnedRanges owned;
    owned.add({100, 50});  // [100, 150)
    owned.add({140, 60});  // [140, 200), over the first one's end
    owned.add({300, 10});
    struct Case {
        std::int64_t from, to;
        bool overlaps;
        std::int64_t nextHeld, nextFree;
    };
    const Case before[] = {
        {0, 100, false, 100, 0},   {0, 101, true, 100, 0},       {150, 160, true, 150, 160},
        {199, 300, true, 199, 200}, {200, 300, false, 300, 200}, {305, 400, true, 305, 310},
        {100, 200, true, 100, 200},
    };
    for (const Case& c : before) {
        SCOPED_TRACE(std::to_string(c.from) + ".." + std::to_string(c.to));
        EXPECT_EQ(owned.overlaps(c.from, c.to), c.overlaps);
        EXPECT_EQ(owned.nextHeld(c.from, c.to), c.nextHeld);
        EXPECT_EQ(owned.nextFree(c.from, c.to), c.nextFree);
    }
    // Letting the second range go leaves the first one whole, and only it.
    owned.remove({140, 60});
    EXPECT_TRUE(owned.holds(149));
    EXPECT_FALSE(owned.holds(150));
    EXPECT_EQ(owned.nextFree(100, 400), 150);
    owned.remove({100, 50});
    EXPECT_FALSE(owned.overlaps(0, 300));
    EXPECT_TRUE(owned.holds(300));
}

TEST(ClusterGrids, AVolumeSeenGivesItsOwnGridAndElsewhereEveryUsualSizeIsTried) {
    VolumeHint fat32;
    fat32.bootSector = 2048;  // a partition 1 MiB in
    fat32.shift = 3;          // 4 KiB clusters
    fat32.dataOffsetSectors = 32 + 2 * 1001;
    fat32.clusterCount = 1000;
    fat32.sectorBytes = 512;
    const std::int64_t media = 64LL << 20;
    const std::int64_t dataStart = (2048 + 32 + 2 * 1001) * 512LL;

    const auto inside = clusterGridsAt({fat32}, media, dataStart + 5000);
    ASSERT_FALSE(inside.empty());
    EXPECT_EQ(inside[0].size, 4096);
    EXPECT_EQ(inside[0].origin, dataStart);
    EXPECT_EQ(inside[0].to, dataStart + 1000 * 4096);
    // Not a multiple of the cluster size from the media's start: a grid from 0 would miss every boundary.
    EXPECT_NE(dataStart % 4096, 0);
    EXPECT_EQ(inside[0].boundaryAtOrBefore(dataStart + 5000), dataStart + 4096);
    EXPECT_EQ(inside[0].boundaryAtOrAfter(dataStart + 5000), dataStart + 8192);
    EXPECT_EQ(inside[0].boundaryAtOrAfter(dataStart + 8192), dataStart + 8192);

    const auto outside = clusterGridsAt({fat32}, media, dataStart + 1000 * 4096 + 1);
    ASSERT_EQ(outside.size(), std::size(kUsualClusterSizes));
    for (const ClusterGrid& grid : outside) EXPECT_EQ(grid.origin, 0);
    EXPECT_EQ(clusterGridsAt({}, media, 0), outside);
}

TEST(ClusterGrids, ABackupBootSectorAloneNamesTheVolumeSixSectorsBefore) {
    VolumeHint backup;
    backup.bootSector = 6;
    backup.shift = 0;
    backup.dataOffsetSectors = 100;
    backup.sectorBytes = 512;
    const auto grids = clusterGridsAt({backup}, 1 << 20, 200 * 512);
    ASSERT_EQ(grids.size(), 2u);
    EXPECT_EQ(grids[0].origin, 106 * 512);
    EXPECT_EQ(grids[1].origin, 100 * 512);
}

TEST(SwallowedRanges, WhatACarveHeldBeyondItsPieces) {
    // The carve ran over [1000, 9000); its photo holds [1000, 3000) and [6000, 8000).
    const auto gaps = swallowedRanges(1000, 8000, {{6000, 2000}, {1000, 2000}});
    const std::vector<Extent> expected{{3000, 3000}, {8000, 1000}};
    EXPECT_EQ(gaps, expected);
    // A piece past the carve's end gives nothing back beyond it.
    EXPECT_EQ(swallowedRanges(0, 4096, {{0, 2048}, {8192, 4096}}), (std::vector<Extent>{{2048, 2048}}));
}

TEST(ReassembledRemark, NamesItsPiecesInBothLanguages) {
    L10n::overrideLanguage(false);
    EXPECT_EQ(reassembledRemark(3), "reassembled from 3 pieces by content: check it");
    L10n::overrideLanguage(true);
    EXPECT_EQ(reassembledRemark(2), "riassemblato da 2 pezzi dal contenuto: da verificare");
    L10n::overrideLanguage(false);
}

// The independent walks and searches of a reassembly: each index exactly once, whatever the threads.
TEST(RunConcurrently, CallsEachIndexOnceAndRethrowsAFailure) {
    for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{1000}}) {
        SCOPED_TRACE(count);
        std::vector<std::atomic<int>> calls(count);
        runConcurrently(count, [&](std::size_t i) { ++calls[i]; });
        for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(calls[i].load(), 1) << i;
    }
    std::vector<std::atomic<int>> calls(100);
    EXPECT_THROW(runConcurrently(calls.size(),
                                 [&](std::size_t i) {
                                     ++calls[i];
                                     if (i == 42) throw std::runtime_error("fails");
                                 }),
                 std::runtime_error);
    // The others still ran.
    for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].load(), 1) << i;
}

}  // namespace
}  // namespace tessora
