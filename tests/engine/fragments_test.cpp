#include "engine/fragments.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/l10n.h"
#include "support/byte_builder.h"
#include "support/memory_media.h"
#include "support/records.h"

namespace tessora {
namespace {

using testing::ByteBuilder;
using testing::dirEntry;
using testing::place;
using testing::readerOver;
using Bytes = std::vector<std::uint8_t>;

class English : public ::testing::Test {
protected:
    void SetUp() override { L10n::overrideLanguage(false); }
};

// A FAT32 volume at the media start with 4 KiB clusters: one FAT copy at sector 32, data after it.
struct SmallFAT32 {
    VolumeHint hint;
    Geometry geometry;
    Bytes media;
    FATCache cache;
    std::vector<ExFATBitmap> bitmaps;
    std::shared_ptr<BlockReader> reader;

    SmallFAT32() {
        hint.shift = 3;
        hint.fatOffsetSectors = 32;
        hint.fatSectors = 8;
        hint.fatCopies = 1;
        hint.dataOffsetSectors = 40;
        hint.fatEntryBytes = 4;
        hint.clusterCount = 500;
        geometry = Geometry{3, 40};
        media.resize(static_cast<std::size_t>(clusterOffset(hint.clusterCount + 2)), 0);
        place(media, 32 * 512, ByteBuilder().le32(0x0FFFFFF8).le32(0x0FFFFFFF).build());
    }
    std::int64_t clusterOffset(std::int64_t cluster) const { return clusterSector(geometry, cluster) * 512; }
    void chain(const std::vector<std::uint32_t>& clusters) {
        for (std::size_t i = 0; i < clusters.size(); ++i) {
            const std::uint32_t next = i + 1 < clusters.size() ? clusters[i + 1] : 0x0FFFFFFF;
            place(media, 32 * 512 + std::int64_t{clusters[i]} * 4, ByteBuilder().le32(next).build());
        }
    }
    VolumeAllocation allocation() {
        reader = readerOver(media);
        return VolumeAllocation{*reader, cache, hint, geometry, bitmaps};
    }
};

TEST_F(English, TheRebuiltRemarkReplacesEarlierRebuildsAndKeepsTheRest) {
    const std::string sep(kDetailSeparator);
    const struct {
        std::string detail;
        std::size_t fragments;
        bool fromChain;
        std::string expected;
    } cases[] = {
        {"", 2, true, "rebuilt from 2 fragments (FAT chain)"},
        {"640" + std::string(kTimesSign) + "480" + sep + "rebuilt from 3 fragments", 4, true,
         "640" + std::string(kTimesSign) + "480" + sep + "rebuilt from 4 fragments (FAT chain)"},
        {"index (moov) missing" + sep + "H.264" + sep + "partial rebuild: video valid up to about 40%" + sep +
             "invalid video data at 3 points",
         3, false, "H.264" + sep + "rebuilt from 3 fragments (free clusters: check it)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.detail);
        EXPECT_EQ(detailWithRebuiltRemark(c.detail, c.fragments, c.fromChain), c.expected);
    }
}

TEST_F(English, MatchedFilesTakeTheirChainAndOnlyListedKindsTakeAGuess) {
    SmallFAT32 v;
    v.chain({100, 101, 205});  // a live file in two pieces
    v.chain({300, 301, 302});  // a live file in one piece
    v.chain({51, 52});         // another file between the free clusters 50 and 53, 54
    std::vector<CarvedFile> files = {
        testing::carvedFile(v.clusterOffset(100), 9000, "jpg"),
        testing::carvedFile(v.clusterOffset(300), 9000, "jpg"),
        testing::carvedFile(v.clusterOffset(50), 12'000, "wav"),
        testing::carvedFile(v.clusterOffset(50), 12'000, "jpg"),
        testing::carvedFile(v.clusterOffset(50), 12'000, "avi"),
    };
    files[0].detail = "640" + std::string(kTimesSign) + "480";
    files[4].extents =
        std::vector<Extent>{{v.clusterOffset(50), 6000}, {v.clusterOffset(60), 6000}};  // the video pass's
    std::vector<DirEntry> entries = {dirEntry("A.JPG", 100, 10'000), dirEntry("B.JPG", 300, 10'000),
                                     dirEntry("C.WAV", 50, 10'000), dirEntry("D.JPG", 50, 10'000),
                                     dirEntry("E.AVI", 50, 10'000)};
    for (std::size_t e = 2; e < entries.size(); ++e) entries[e].deleted = true;
    const std::map<std::size_t, std::size_t> chosen = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}};

    EXPECT_EQ(applyFragments(v.allocation(), files, chosen, entries), 2);

    EXPECT_EQ(files[0].extents, (std::vector<Extent>{{v.clusterOffset(100), 8192}, {v.clusterOffset(205), 1808}}));
    EXPECT_EQ(files[0].size, 10'000);
    EXPECT_EQ(files[0].detail, "640" + std::string(kTimesSign) + "480" + std::string(kDetailSeparator) +
                                   "rebuilt from 2 fragments (FAT chain)");
    EXPECT_FALSE(files[1].extents);  // a single piece changes nothing
    EXPECT_EQ(files[1].size, 9000);
    EXPECT_EQ(files[2].extents, (std::vector<Extent>{{v.clusterOffset(50), 4096}, {v.clusterOffset(53), 5904}}));
    EXPECT_EQ(files[2].detail, "rebuilt from 2 fragments (free clusters: check it)");
    EXPECT_FALSE(files[3].extents);           // a guessed photo would be broken
    EXPECT_EQ(files[4].extents->size(), 2u);  // the list it had stays
    EXPECT_EQ(files[4].extents->back().offset, v.clusterOffset(60));
}

TEST_F(English, FAT12VolumesAreNeverRead) {
    SmallFAT32 v;
    v.hint.fatEntryBytes = 0;
    v.chain({100, 205});
    std::vector<CarvedFile> files = {testing::carvedFile(v.clusterOffset(100), 5000, "jpg")};
    const std::vector<DirEntry> entries = {dirEntry("A.JPG", 100, 5000)};
    EXPECT_EQ(applyFragments(v.allocation(), files, {{0, 0}}, entries), 0);
    EXPECT_TRUE(v.cache.fatBlocks.empty());
}

}  // namespace
}  // namespace tessora
