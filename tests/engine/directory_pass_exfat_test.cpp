// The exFAT run of the metadata pass on cards written by the real exFAT driver: names, dates with
// their UTC offsets and folders of live and deleted files.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "core/l10n.h"
#include "engine/recovery_engine.h"
#include "support/exfat_card.h"
#include "support/jpeg_builder.h"
#include "support/test_files.h"

namespace tessora {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono;

Date utc(int year, unsigned month, unsigned day, int hour, int minute, int second) {
    return sys_days{std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day}} + hours{hour} +
           minutes{minute} + seconds{second};
}

// The bytes of `name` as UTF-16LE, as a name entry holds them (at most its first 15 characters).
Bytes utf16Prefix(const std::u16string& name) {
    Bytes bytes;
    for (std::size_t i = 0; i < name.size() && i < 15; ++i) {
        bytes.push_back(static_cast<std::uint8_t>(name[i]));
        bytes.push_back(static_cast<std::uint8_t>(name[i] >> 8));
    }
    return bytes;
}

class RealExFATCard : public ::testing::Test {
protected:
    struct Photo {
        std::string folder;
        std::string name;
        std::u16string name16;
        Date modified;
        bool deleted;
        Bytes content;
    };

    void SetUp() override {
        L10n::overrideLanguage(false);
        if (!testing::ExFATCard::toolsInstalled()) GTEST_SKIP() << "mkfs.exfat, exfat-fuse or losetup missing";
    }

    // Puts the photos on a freshly formatted card through the driver running in `zone`, then
    // deletes those marked deleted. Skips when the system refuses the loop device or the mount.
    void write(const std::string& zone, const std::vector<std::string>& folders) {
        ASSERT_TRUE(card.format(16 * 1024, 4096));
        if (!card.mount(zone)) GTEST_SKIP() << "the system refused the loop device or the FUSE mount";
        for (const std::string& folder : folders) ASSERT_TRUE(card.makeFolder(folder)) << folder;
        for (const Photo& p : photos) {
            const std::string path = p.folder.empty() ? p.name : p.folder + "/" + p.name;
            ASSERT_TRUE(card.copy(p.content, path, p.modified)) << path;
        }
        for (const Photo& p : photos) {
            if (p.deleted) {
                ASSERT_TRUE(card.remove(p.folder + "/" + p.name));
            }
        }
        ASSERT_TRUE(card.unmount());
    }

    void add(std::string folder, std::string name, std::u16string name16, Date modified, bool deleted = false,
             std::size_t scanBytes = 5000) {
        // Sizes differ so that each photo is known again by its size.
        Bytes content = testing::jpeg::complete(64, 48, scanBytes + 1500 * photos.size());
        photos.push_back(
            {std::move(folder), std::move(name), std::move(name16), modified, deleted, std::move(content)});
    }

    testing::ExFATCard card;
    std::vector<Photo> photos;
};

// A card written in a zone one hour east of UTC and read in a zone five hours west: every date must
// be the moment the file was written, read through the offset stored beside it, to the second (an
// odd second is in the 10 ms field; this driver keeps no fractions). Six photos in one folder make
// entry sets that run across a sector's end.
TEST_F(RealExFATCard, NamesDatesAndFoldersOfLiveAndDeletedFiles) {
    for (int k = 1; k <= 6; ++k) {
        const std::string name = "IMG_000" + std::to_string(k) + ".JPG";
        const Date written = utc(2021, 7, k, 8 + k, 20, 2 * k + k % 2);
        add("DCIM/100CANON", name, std::u16string(name.begin(), name.end()), written, k == 4);
    }
    add("Vacanze 2021/Agosto", "Notte di San Lorenzo.jpg", u"Notte di San Lorenzo.jpg", utc(2020, 8, 10, 23, 59, 58));
    add("Vacanze 2021", "Été à Zürich.jpg", u"Été à Zürich.jpg", utc(2019, 1, 2, 3, 4, 6), true);
    add("", "photo.jpg", u"photo.jpg", utc(2022, 12, 31, 23, 0, 0));
    write("XYZ-1", {"DCIM", "DCIM/100CANON", "Vacanze 2021", "Vacanze 2021/Agosto"});
    if (IsSkipped() || HasFatalFailure()) return;

    testing::ScopedTimeZone zone("ABC+5");
    std::vector<std::string> log;
    auto reader = BlockReader::openImage(card.image().string());
    RecoveryEngine engine(reader, [&](const std::string& line) { log.push_back(line); });
    const std::vector<CarvedFile> files = engine.scan(nullptr, CancelFlag());

    for (const Photo& p : photos) {
        SCOPED_TRACE(p.name);
        const auto file = std::find_if(files.begin(), files.end(), [&](const CarvedFile& f) {
            return f.size == static_cast<std::int64_t>(p.content.size());
        });
        ASSERT_NE(file, files.end());
        EXPECT_EQ(file->originalName, p.name);
        EXPECT_EQ(file->nameSource, CarvedFile::NameSource::directory);
        EXPECT_EQ(file->folder, p.folder);
        EXPECT_EQ(file->modified, p.modified);
        Bytes content;
        for (const Extent& piece : file->pieces()) {
            const Bytes bytes = reader->read(piece.offset, piece.length);
            content.insert(content.end(), bytes.begin(), bytes.end());
        }
        EXPECT_TRUE(content == p.content);

        const auto entry = std::find_if(engine.volumes.files.begin(), engine.volumes.files.end(),
                                        [&](const ExFATFile& f) { return f.name == p.name; });
        ASSERT_NE(entry, engine.volumes.files.end());
        EXPECT_EQ(entry->deleted, p.deleted);
    }
    EXPECT_EQ(engine.volumes.directories.size(), 4u);
    EXPECT_EQ(engine.volumes.bitmaps.size(), 1u);
    EXPECT_NE(std::find(log.begin(), log.end(), "Original names recovered from the exFAT directory: 9."), log.end());

    // At least one set began in one sector and ended in the next: its first name entry lies in a
    // later sector than its file entry.
    const Bytes image = testing::readFile(card.image());
    const bool crossed = std::any_of(photos.begin(), photos.end(), [&](const Photo& p) {
        const auto entry = std::find_if(engine.volumes.files.begin(), engine.volumes.files.end(),
                                        [&](const ExFATFile& f) { return f.name == p.name; });
        const Bytes name = utf16Prefix(p.name16);
        const auto at = std::search(image.begin(), image.end(), name.begin(), name.end());
        return at != image.end() && (at - image.begin()) / 512 != entry->sector;
    });
    EXPECT_TRUE(crossed) << "no entry set crossed a sector boundary: the card does not test it";
}

// The driver gives folders a FAT chain: a folder of 40 photos whose names take two name entries
// (160 entries of 32 bytes) needs a second cluster, which the photos written meanwhile keep from
// following the first. The photos listed there are in that folder too, found by following the
// folder's chain in the exFAT FAT. (Four entries a set, 32 sets a cluster: no set crosses a cluster.)
TEST_F(RealExFATCard, FoldersGoOnAlongTheirChain) {
    for (int k = 1; k <= 40; ++k) {
        const std::string name = "Gita al lago " + std::to_string(1000 + k) + ".jpg";
        add("Gita al lago", name, std::u16string(name.begin(), name.end()), utc(2023, 5, 6, 7, 8, 10), k == 38, 300);
    }
    write("UTC0", {"Gita al lago"});
    if (IsSkipped() || HasFatalFailure()) return;

    RecoveryEngine engine(BlockReader::openImage(card.image().string()), [](const std::string&) {});
    const std::vector<CarvedFile> files = engine.scan(nullptr, CancelFlag());
    ASSERT_EQ(engine.volumes.directories.size(), 1u);
    ASSERT_FALSE(engine.volumes.directories[0].contiguous);
    ASSERT_GT(engine.volumes.directories[0].size, 4096);
    // Some of its photos are listed beyond the cluster after its first one.
    ASSERT_FALSE(engine.volumes.volumes.empty());
    const VolumeHint& volume = engine.volumes.volumes[0];
    const Geometry geometry{volume.shift, volume.bootSector + volume.dataOffsetSectors};
    const std::int64_t folderStart = clusterSector(geometry, engine.volumes.directories[0].cluster);
    const std::int64_t clusterSectors = std::int64_t{1} << geometry.shift;
    EXPECT_TRUE(std::any_of(engine.volumes.files.begin(), engine.volumes.files.end(), [&](const ExFATFile& f) {
        return f.sector < folderStart || f.sector >= folderStart + 2 * clusterSectors;
    }));
    for (const Photo& p : photos) {
        SCOPED_TRACE(p.name);
        const auto file = std::find_if(files.begin(), files.end(), [&](const CarvedFile& f) {
            return f.size == static_cast<std::int64_t>(p.content.size());
        });
        ASSERT_NE(file, files.end());
        EXPECT_EQ(file->originalName, p.name);
        EXPECT_EQ(file->folder, p.folder);
    }
}

// Short names take one name entry: three entries a set, so a 4096-byte cluster holds 42 sets and two
// thirds of the 43rd, whose name entry is the first entry of the folder's second cluster. The photos
// written meanwhile keep that cluster from following the first: the set goes on along the folder's
// chain, and every photo keeps its name and folder.
TEST_F(RealExFATCard, SetsCutAtAClusterEndGoOnInTheFoldersNextCluster) {
    for (int k = 1; k <= 60; ++k) {
        const std::string name = "IMG_" + std::to_string(1000 + k) + ".JPG";
        add("DCIM/100CANON", name, std::u16string(name.begin(), name.end()), utc(2023, 5, 6, 7, 8, 10), k == 50, 300);
    }
    write("UTC0", {"DCIM", "DCIM/100CANON"});
    if (IsSkipped() || HasFatalFailure()) return;

    RecoveryEngine engine(BlockReader::openImage(card.image().string()), [](const std::string&) {});
    const std::vector<CarvedFile> files = engine.scan(nullptr, CancelFlag());
    for (const Photo& p : photos) {
        SCOPED_TRACE(p.name);
        const auto file = std::find_if(files.begin(), files.end(), [&](const CarvedFile& f) {
            return f.size == static_cast<std::int64_t>(p.content.size());
        });
        ASSERT_NE(file, files.end());
        EXPECT_EQ(file->originalName, p.name);
        EXPECT_EQ(file->folder, p.folder);
    }
}

}  // namespace
}  // namespace tessora
