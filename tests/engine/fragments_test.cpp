#include "engine/fragments.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/l10n.h"
#include "engine/reassembly.h"
#include "engine/recovery_engine.h"
#include "engine/report.h"
#include "support/byte_builder.h"
#include "support/exfat_card.h"
#include "support/fat_card.h"
#include "support/fixture_tool.h"
#include "support/memory_media.h"
#include "support/records.h"
#include "support/test_files.h"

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

TEST_F(English, FAT12ChainsGiveTheirPiecesToo) {
    SmallFAT32 v;
    v.hint.fatEntryBytes = 0;
    // 100 -> 205 -> end, packed three bytes to two entries: 100 is even (low 12 bits of its pair),
    // 205 odd (high 12 bits).
    place(v.media, 32 * 512 + 150, Bytes{0xCD, 0x00});
    place(v.media, 32 * 512 + 307, Bytes{0xF0, 0xFF});
    std::vector<CarvedFile> files = {testing::carvedFile(v.clusterOffset(100), 5000, "jpg")};
    const std::vector<DirEntry> entries = {dirEntry("A.JPG", 100, 5000)};
    EXPECT_EQ(applyFragments(v.allocation(), files, {{0, 0}}, entries), 1);
    EXPECT_EQ(files[0].extents, (std::vector<Extent>{{v.clusterOffset(100), 4096}, {v.clusterOffset(205), 904}}));
}

// ---- A card made by mkfs.fat and mtools whose files were fragmented on purpose

// The card is filled with small photos and texts, then with one file of zeros up to its last cluster;
// every other small file is deleted, so the large files written next can only go into those gaps.
// Some of the large files are deleted in turn.
// A card written by a real file-system driver, then scanned and recovered: the files put on it and
// deleted from it, by name, to compare with what comes back.
// The photos are made from seeded noise: the same bytes at every run, so that what a deleted photo's
// carved bytes run into is the same each time.
class WrittenCard : public English {
protected:
    void SetUp() override {
        English::SetUp();
        if (!convert_.installed() || !ffmpeg_.installed()) GTEST_SKIP() << "ImageMagick or ffmpeg missing";
    }

    virtual bool copyToCard(const Bytes& content, const std::string& path) = 0;
    virtual bool removeFromCard(const std::string& path) = 0;
    virtual std::filesystem::path image() const = 0;

    void put(const std::string& path, Bytes content) {
        ASSERT_TRUE(copyToCard(content, path)) << path;
        originals[path] = std::move(content);
    }
    void remove(const std::string& path) {
        ASSERT_TRUE(removeFromCard(path)) << path;
        deletedOnes[path] = std::move(originals[path]);
        originals.erase(path);
    }

    // Scans the card and writes what it found; the written files by their original name.
    std::map<std::string, CarvedFile> recover() {
        RecoveryEngine engine(BlockReader::openImage(image().string()),
                              [this](const std::string& line) { log.push_back(line); });
        const std::vector<CarvedFile> files = engine.scan(nullptr, CancelFlag());
        std::map<std::string, CarvedFile> written;
        all = engine.recover(files, out.path().string(), nullptr, CancelFlag());
        for (const CarvedFile& file : all)
            if (file.originalName) written[*file.originalName] = file;
        return written;
    }
    Bytes bytesOf(const CarvedFile& file) const {
        return testing::readFile(out / std::filesystem::path(file.folder) / file.outputName);
    }
    // Every live file comes back under its name, byte for byte.
    void expectLiveFilesWhole(const std::map<std::string, CarvedFile>& written) const {
        for (const auto& [name, content] : originals) {
            SCOPED_TRACE(name);
            const auto file = written.find(name);
            ASSERT_NE(file, written.end());
            EXPECT_EQ(bytesOf(file->second), content);
        }
    }
    bool logged(const std::string& line) const { return std::find(log.begin(), log.end(), line) != log.end(); }

    testing::FixtureTool convert_{"/usr/bin/convert", "fragments-test"};
    testing::FixtureTool ffmpeg_{"/usr/bin/ffmpeg -nostdin -y -loglevel error", "fragments-test"};
    testing::TempDir out{"tessora-fragments"};
    std::map<std::string, Bytes> originals;    // live on the card
    std::map<std::string, Bytes> deletedOnes;  // deleted from the card
    std::vector<std::string> log;
    std::vector<CarvedFile> all;  // every file written
};

class FragmentedCard : public WrittenCard {
protected:
    void SetUp() override {
        if (!testing::FATCard::toolsInstalled()) GTEST_SKIP() << "mkfs.fat or mtools missing";
        WrittenCard::SetUp();
    }
    bool copyToCard(const Bytes& content, const std::string& path) override { return card.copy(content, path); }
    bool removeFromCard(const std::string& path) override { return card.remove(path); }
    std::filesystem::path image() const override { return card.image(); }

    testing::FATCard card;
};

TEST_F(FragmentedCard, LiveFilesFollowTheirChainAndDeletedOnesAsTheirKindAllows) {
    // 512-byte clusters keep the card small while it has the clusters FAT32 needs.
    ASSERT_TRUE(card.format("-F 32 -s 1", 34'000));
    for (int i = 0; i < 12; ++i) {
        const std::string n = std::to_string(10 + i);
        if (i % 2 == 1) {
            put("GAP" + n + ".TXT", Bytes(12'000, static_cast<std::uint8_t>('a' + i)));
        } else if (i % 4 == 0) {
            put("DSC000" + n + ".JPG",
                convert_.make("-seed " + n + " -size 48x40 xc: +noise Random -quality 80", "small" + n + ".jpg"));
        } else {
            std::string words;
            while (words.size() < 3000) words += "Note " + n + ": bring the tripod.\n";
            put("NOTES" + n + ".TXT", Bytes(words.begin(), words.end()));
        }
    }
    put("DATA.XYZ", Bytes(2000, 0x5A));  // a format nobody knows
    ASSERT_TRUE(card.fill("FILL.BIN"));
    for (int i = 1; i < 12; i += 2) remove("GAP" + std::to_string(10 + i) + ".TXT");

    put("BIG1.JPG", convert_.make("-seed 101 -size 120x90 xc: +noise Random -quality 92", "big1.jpg"));
    put("SOUND.WAV", ffmpeg_.make("-f lavfi -i sine=frequency=440:duration=0.5 -ar 11025 -ac 1", "sound.wav"));
    put("BIG2.JPG", convert_.make("-seed 102 -size 80x60 xc: +noise Random -quality 90", "big2.jpg"));
    remove("SOUND.WAV");
    remove("BIG2.JPG");

    const auto written = recover();
    expectLiveFilesWhole(written);
    // The live photo across the gaps comes from its chain.
    ASSERT_TRUE(written.contains("BIG1.JPG"));
    const CarvedFile& big = written.at("BIG1.JPG");
    ASSERT_TRUE(big.extents);
    EXPECT_GE(big.extents->size(), 2u);
    EXPECT_NE(big.detail.find("fragments (FAT chain)"), std::string::npos) << big.detail;
    const std::string report = reportText(all);
    const std::string row = ";BIG1.JPG;JPEG photo;" + std::to_string(big.size) + ";" + std::to_string(big.offset) +
                            ";" + std::to_string(big.extents->size()) + ";";
    EXPECT_NE(report.find(row), std::string::npos) << report;
    // A deleted entry has lost the first letter of its name. The deleted sound lay in the free clusters
    // after its start, in order: the guess is right. The deleted photo is not guessed from its entry: its
    // carved bytes run into a newer file and on to a false end, and its content tells where its second
    // piece lies, so it comes back whole by content.
    ASSERT_TRUE(written.contains("_OUND.WAV"));
    EXPECT_EQ(bytesOf(written.at("_OUND.WAV")), deletedOnes.at("SOUND.WAV"));
    EXPECT_NE(written.at("_OUND.WAV").detail.find("fragments (free clusters: check it)"), std::string::npos);
    const Bytes& big2 = deletedOnes.at("BIG2.JPG");
    const auto carved = std::find_if(all.begin(), all.end(), [&](const CarvedFile& file) {
        const Bytes bytes = bytesOf(file);
        return bytes.size() >= 600 && std::equal(bytes.begin(), bytes.begin() + 600, big2.begin());
    });
    ASSERT_NE(carved, all.end());
    EXPECT_FALSE(carved->originalName);
    ASSERT_TRUE(carved->extents);
    EXPECT_EQ(carved->extents->size(), 2u);
    EXPECT_EQ(bytesOf(*carved), big2);
    EXPECT_NE(carved->detail.find(reassembledRemark(2)), std::string::npos) << carved->detail;
    EXPECT_EQ(written.at("DATA.XYZ").detail, "from directory · content cannot be verified");
    EXPECT_EQ(written.at("NOTES12.TXT").detail, "from directory");
    EXPECT_TRUE(logged("Fragmented files rebuilt from FAT volume information: 2."));
}

class FragmentedExFATCard : public WrittenCard {
protected:
    void SetUp() override {
        if (!testing::ExFATCard::toolsInstalled()) GTEST_SKIP() << "mkfs.exfat, exfat-fuse or losetup missing";
        WrittenCard::SetUp();
    }
    bool copyToCard(const Bytes& content, const std::string& path) override {
        return card.copy(content, path, Date{std::chrono::seconds{1'650'000'000}});
    }
    bool removeFromCard(const std::string& path) override { return card.remove(path); }
    std::filesystem::path image() const override { return card.image(); }

    testing::ExFATCard card;
};

// The same story on an exFAT card: files written into the gaps of a full card run through several
// of them, and the driver keeps their clusters in the FAT; files written in one piece are marked
// so and stay one piece.
TEST_F(FragmentedExFATCard, LiveFilesFollowTheirChainAndContiguousOnesStayWhole) {
    ASSERT_TRUE(card.format(4 * 1024, 4096));
    if (!card.mount("UTC")) GTEST_SKIP() << "the system refused the loop device or the FUSE mount";
    for (int i = 0; i < 12; ++i) {
        const std::string n = std::to_string(10 + i);
        if (i % 2 == 1) {
            put("GAP" + n + ".TXT", Bytes(12'000, static_cast<std::uint8_t>('a' + i)));
        } else {
            put("DSC000" + n + ".JPG",
                convert_.make("-seed " + n + " -size 48x40 xc: +noise Random -quality 80", "small" + n + ".jpg"));
        }
    }
    std::string words;
    while (words.size() < 10'000) words += "Card for the trip to the lake.\n";
    put("NOTES.TXT", Bytes(words.begin(), words.end()));
    ASSERT_TRUE(card.fill("FILL.BIN"));
    for (int i = 1; i < 12; i += 2) remove("GAP" + std::to_string(10 + i) + ".TXT");
    put("BIG1.JPG", convert_.make("-seed 101 -size 120x90 xc: +noise Random -quality 92", "big1.jpg"));
    put("SOUND.WAV", ffmpeg_.make("-f lavfi -i sine=frequency=440:duration=1 -ar 11025 -ac 1", "sound1.wav"));
    put("BIG2.JPG", convert_.make("-seed 102 -size 80x60 xc: +noise Random -quality 90", "big2.jpg"));
    remove("SOUND.WAV");
    remove("BIG2.JPG");
    ASSERT_TRUE(card.unmount());

    const auto written = recover();
    expectLiveFilesWhole(written);
    ASSERT_TRUE(written.contains("BIG1.JPG"));
    const CarvedFile& big = written.at("BIG1.JPG");
    ASSERT_GT(big.size, 3 * 4096);  // larger than a gap
    ASSERT_TRUE(big.extents);
    EXPECT_GE(big.extents->size(), 2u);
    EXPECT_NE(big.detail.find("fragments (FAT chain)"), std::string::npos) << big.detail;
    for (int i = 0; i < 12; i += 2) {
        const CarvedFile& small = written.at("DSC000" + std::to_string(10 + i) + ".JPG");
        EXPECT_FALSE(small.extents) << small.outputName;
    }
    // A file of several clusters written in one piece is never cut.
    ASSERT_TRUE(written.contains("NOTES.TXT"));
    EXPECT_FALSE(written.at("NOTES.TXT").extents);
    // The deleted files lay in the clusters the bitmap still calls free after their start, in order.
    for (const std::string name : {"SOUND.WAV", "BIG2.JPG"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(written.contains(name));
        const CarvedFile& file = written.at(name);
        EXPECT_EQ(bytesOf(file), deletedOnes.at(name));
        ASSERT_TRUE(file.extents);
        EXPECT_GE(file.extents->size(), 2u);
        EXPECT_NE(file.detail.find("fragments (free clusters: check it)"), std::string::npos) << file.detail;
    }
    EXPECT_TRUE(logged("Fragmented files rebuilt from exFAT volume information: 1.")) << ::testing::PrintToString(log);
}

}  // namespace
}  // namespace tessora
