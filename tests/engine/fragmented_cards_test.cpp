// Whole scans of cards whose free space was fragmented before a large file was written, as a camera
// card ends up after months of shooting and deleting: the large file runs through the holes, and
// the photos and folder clusters lying between its pieces must come back as well as the file itself,
// with their names, folders and dates, also when the card's boot area is gone.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/l10n.h"
#include "engine/recovery_engine.h"
#include "support/exfat_card.h"
#include "support/fat_card.h"
#include "support/fixture_tool.h"
#include "support/test_files.h"
#include "support/whole_scan.h"

namespace tessora {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

constexpr const char* kFolder = "DCIM/100TEST";

/// The card's writing tool: mtools on a FAT image, or the exFAT FUSE driver.
class Writer {
public:
    virtual ~Writer() = default;
    virtual bool folder(const std::string& path) = 0;
    virtual bool copy(const Bytes& content, const std::string& path) = 0;
    virtual bool remove(const std::string& path) = 0;
    virtual bool fill(const std::string& path) = 0;
    /// Done writing: the image holds everything.
    virtual bool close() = 0;
    virtual fs::path image() const = 0;
};

// Every file on the card is dated 2021-07-15 10:20:30 local time, as FATCard::copy dates it.
Date cardDate() {
    std::tm tm{};
    tm.tm_year = 2021 - 1900;
    tm.tm_mon = 6;
    tm.tm_mday = 15;
    tm.tm_hour = 10;
    tm.tm_min = 20;
    tm.tm_sec = 30;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

class FATWriter : public Writer {
public:
    bool format(const std::string& options, int kibibytes) { return card_.format(options, kibibytes).has_value(); }
    bool folder(const std::string& path) override { return card_.makeFolder(path); }
    bool copy(const Bytes& content, const std::string& path) override { return card_.copy(content, path); }
    bool remove(const std::string& path) override { return card_.remove(path); }
    bool fill(const std::string& path) override { return card_.fill(path); }
    bool close() override { return true; }
    fs::path image() const override { return card_.image(); }

private:
    testing::FATCard card_;
};

class ExFATWriter : public Writer {
public:
    bool format(int kibibytes, int clusterBytes) { return card_.format(kibibytes, clusterBytes); }
    bool mount() { return card_.mount("UTC"); }
    bool folder(const std::string& path) override { return card_.makeFolder(path); }
    bool copy(const Bytes& content, const std::string& path) override { return card_.copy(content, path, cardDate()); }
    bool remove(const std::string& path) override { return card_.remove(path); }
    bool fill(const std::string& path) override { return card_.fill(path); }
    bool close() override { return card_.unmount(); }
    fs::path image() const override { return card_.image(); }

private:
    testing::ExFATCard card_;
};

/// Zeros `count` bytes of the image from `offset`.
void zero(const fs::path& image, std::int64_t offset, std::int64_t count) {
    std::fstream file(image, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(offset);
    const std::vector<char> zeros(static_cast<std::size_t>(count), 0);
    file.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
}

/// The photos and the panorama every card gets, made once.
struct Originals {
    std::vector<std::pair<std::string, Bytes>> photos;  // name in the folder, bytes
    Bytes panorama;
    std::string missing;
};

const Originals& originals() {
    static const Originals made = [] {
        Originals o;
        testing::FixtureTool convert("/usr/bin/convert", "fragmented-cards");
        if (!convert.installed()) {
            o.missing = "ImageMagick is not installed";
            return o;
        }
        // Long names take nine entries each: the folder needs a new cluster every fourteen photos.
        for (int i = 1; i <= 30; ++i) {
            const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
            const int w = 48 + 8 * (i % 5);
            o.photos.emplace_back(
                "Foto delle vacanze al mare in Sardegna, estate duemilaventuno, spiaggia di Cala "
                "Gonone, numero " +
                    n + ".jpg",
                convert.make("-seed " + n + " -size " + std::to_string(w) + "x40 xc: +noise Random -quality 85",
                             "photo" + n + ".jpg"));
        }
        o.panorama = convert.make("-seed 7 -size 300x400 plasma: -depth 8", "BMP3:panorama.bmp");
        return o;
    }();
    return made;
}

struct Found {
    std::map<std::string, CarvedFile> byName;  // folder/name -> file
    std::vector<CarvedFile> all;
    std::vector<std::string> log;
    std::shared_ptr<BlockReader> reader;
};

Found scanImage(const fs::path& image) {
    Found found;
    found.reader = BlockReader::openImage(image.string());
    RecoveryEngine engine(found.reader, [&found](const std::string& line) { found.log.push_back(line); });
    found.all = engine.scan(nullptr, CancelFlag());
    for (const CarvedFile& file : found.all) {
        if (!file.originalName) continue;
        const std::string key = file.folder.empty() ? *file.originalName : file.folder + "/" + *file.originalName;
        found.byName.emplace(key, file);
    }
    return found;
}

using testing::bytesOf;

/// Photos in a camera folder between holes of 16 KiB in the root, the holes deleted once the card is
/// full, then a panorama written into the holes: it runs past the photos and the folder's clusters.
void writeFragmentedCard(Writer& card, const Originals& o) {
    ASSERT_TRUE(card.folder("DCIM"));
    ASSERT_TRUE(card.folder(kFolder));
    for (std::size_t i = 0; i < o.photos.size(); ++i) {
        const std::string hole = "HOLE" + std::to_string(i) + ".BIN";
        ASSERT_TRUE(card.copy(Bytes(16 * 1024, static_cast<std::uint8_t>(0x30 + i)), hole)) << hole;
        ASSERT_TRUE(card.copy(o.photos[i].second, std::string(kFolder) + "/" + o.photos[i].first));
    }
    ASSERT_TRUE(card.fill("FILL.BIN"));
    for (std::size_t i = 0; i < o.photos.size(); ++i) ASSERT_TRUE(card.remove("HOLE" + std::to_string(i) + ".BIN"));
    ASSERT_TRUE(card.copy(o.panorama, "PANORAMA.BMP"));
    ASSERT_TRUE(card.remove("FILL.BIN"));
    ASSERT_TRUE(card.close());
}

/// Every file of the card back under its name, in its folder, with its date and its bytes.
void expectEveryFileWhole(const Found& found, const Originals& o, bool dated = true) {
    const auto check = [&](const std::string& key, const Bytes& original) {
        SCOPED_TRACE(key);
        const auto file = found.byName.find(key);
        ASSERT_NE(file, found.byName.end()) << "not recovered under its name";
        EXPECT_EQ(file->second.nameSource, CarvedFile::NameSource::directory);
        EXPECT_TRUE(bytesOf(*found.reader, file->second) == original) << file->second.detail;
        if (dated) {
            ASSERT_TRUE(file->second.modified);
            EXPECT_EQ(std::chrono::system_clock::to_time_t(*file->second.modified),
                      std::chrono::system_clock::to_time_t(cardDate()));
        }
    };
    for (const auto& [name, bytes] : o.photos) check(std::string(kFolder) + "/" + name, bytes);
    check("PANORAMA.BMP", o.panorama);
    const auto panorama = found.byName.find("PANORAMA.BMP");
    if (panorama != found.byName.end()) {
        ASSERT_TRUE(panorama->second.extents) << "the panorama lies in pieces";
        EXPECT_GE(panorama->second.extents->size(), 3u);
    }
}

/// No file comes back under its true name with another file's bytes unless its detail says to check it.
void expectNoFalseWholeFile(const Found& found, const Originals& o) {
    std::map<std::string, const Bytes*> byKey;
    for (const auto& [name, bytes] : o.photos) byKey[std::string(kFolder) + "/" + name] = &bytes;
    byKey["PANORAMA.BMP"] = &o.panorama;
    for (const auto& [key, file] : found.byName) {
        const auto original = byKey.find(key);
        if (original == byKey.end()) continue;
        if (bytesOf(*found.reader, file) == *original->second) continue;
        EXPECT_NE(file.detail.find("check it"), std::string::npos)
            << key << " came back with other bytes and no warning: " << file.detail;
    }
}

struct FATCase {
    const char* name;
    const char* mkfs;
    int kibibytes;
    std::vector<std::pair<std::int64_t, std::int64_t>> wiped;  // byte ranges zeroed afterwards
};

class FragmentedFATCards : public ::testing::TestWithParam<FATCase> {
protected:
    void SetUp() override {
        L10n::overrideLanguage(false);
        if (!testing::FATCard::toolsInstalled()) GTEST_SKIP() << "mkfs.fat or mtools missing";
        if (!originals().missing.empty()) GTEST_SKIP() << originals().missing;
    }
};

TEST_P(FragmentedFATCards, FilesBetweenThePiecesOfALargeFileComeBackWhole) {
    const FATCase& c = GetParam();
    FATWriter card;
    ASSERT_TRUE(card.format(c.mkfs, c.kibibytes));
    writeFragmentedCard(card, originals());
    if (HasFatalFailure()) return;
    for (const auto& [offset, count] : c.wiped) zero(card.image(), offset, count);

    const Found found = scanImage(card.image());
    expectEveryFileWhole(found, originals());
    expectNoFalseWholeFile(found, originals());
    const bool foundFAT = std::any_of(found.log.begin(), found.log.end(), [](const std::string& line) {
        return line.starts_with("The FAT volume's FAT found at sector ") &&
               line.ends_with(" without a boot sector: using it for fragments and folders.");
    });
    EXPECT_EQ(foundFAT, !c.wiped.empty()) << ::testing::PrintToString(found.log);
}

INSTANTIATE_TEST_SUITE_P(
    Volumes, FragmentedFATCards,
    ::testing::Values(FATCase{"FAT12", "-F 12 -s 8", 12 * 1024, {}},
                      FATCase{"FAT12WithoutBootSector", "-F 12 -s 8", 12 * 1024, {{0, 512}}},
                      FATCase{"FAT16", "-F 16 -s 8", 24 * 1024, {}},
                      FATCase{"FAT16WithoutBootSector", "-F 16 -s 8", 24 * 1024, {{0, 512}}},
                      FATCase{"FAT32", "-F 32 -s 1", 40'000, {}},
                      // FAT32 keeps a backup boot sector at sector 6: both gone.
                      FATCase{"FAT32WithoutBootSectors", "-F 32 -s 1", 40'000, {{0, 512}, {6 * 512, 512}}}),
    [](const ::testing::TestParamInfo<FATCase>& info) { return std::string(info.param.name); });

TEST(FragmentedFATCard, WithoutBootSectorOrFATNothingPassesAsWholeThatMayNotBe) {
    L10n::overrideLanguage(false);
    if (!testing::FATCard::toolsInstalled()) GTEST_SKIP() << "mkfs.fat or mtools missing";
    if (!originals().missing.empty()) GTEST_SKIP() << originals().missing;
    FATWriter card;
    testing::FATCard probe;
    const auto layoutText = probe.format("-F 16 -s 8", 24 * 1024);
    ASSERT_TRUE(layoutText);
    const auto layout = testing::parseMkfsLayout(*layoutText);
    ASSERT_TRUE(layout);
    ASSERT_TRUE(card.format("-F 16 -s 8", 24 * 1024));
    writeFragmentedCard(card, originals());
    if (HasFatalFailure()) return;
    // The boot sector and both FAT copies are gone: nothing tells where the clusters after a file's
    // first one lie.
    zero(card.image(), 0, (layout->reserved + layout->fatCount * layout->fatSectors) * layout->sectorBytes);

    const Found found = scanImage(card.image());
    expectNoFalseWholeFile(found, originals());
    // The photos whose directory survives still come back under their names.
    const auto named = std::count_if(found.byName.begin(), found.byName.end(),
                                     [](const auto& f) { return f.first.starts_with(kFolder); });
    EXPECT_GE(named, 12);
}

TEST(FragmentedFATCard, ADeletedPhotoThatRanPastTheLastClusterComesBackFromClusterTwo) {
    L10n::overrideLanguage(false);
    if (!testing::FATCard::toolsInstalled()) GTEST_SKIP() << "mkfs.fat or mtools missing";
    testing::FixtureTool convert("/usr/bin/convert", "fragmented-cards");
    if (!convert.installed()) GTEST_SKIP() << "ImageMagick is not installed";
    const Bytes photo = convert.make("-seed 3 -size 200x150 xc: +noise Random -quality 90", "sunset.jpg");
    ASSERT_GT(photo.size(), 40'000u);

    // The card is full but for its last 28 KiB and the clusters of a file deleted at its start: the
    // allocator puts the photo at the end, then goes on from cluster 2.
    testing::FATCard card;
    ASSERT_TRUE(card.format("-F 32 -s 1", 40'000));
    ASSERT_TRUE(card.copy(Bytes(64 * 1024, 0x5A), "START.BIN"));
    ASSERT_TRUE(card.fill("FILL.BIN", 28 * 1024));
    ASSERT_TRUE(card.remove("START.BIN"));
    ASSERT_TRUE(card.copy(photo, "Tramonto sul lago.jpg"));
    const auto clusters = card.clustersOf("Tramonto sul lago.jpg");
    ASSERT_TRUE(clusters);
    ASSERT_NE(clusters->find("> <3-"), std::string::npos) << "the photo does not wrap: " << *clusters;
    ASSERT_TRUE(card.remove("Tramonto sul lago.jpg"));

    const Found found = scanImage(card.image());
    const auto file = found.byName.find("Tramonto sul lago.jpg");
    ASSERT_NE(file, found.byName.end());
    EXPECT_TRUE(bytesOf(*found.reader, file->second) == photo) << file->second.detail;
}

class FragmentedExFATCard : public ::testing::Test {
protected:
    void SetUp() override {
        L10n::overrideLanguage(false);
        if (!testing::ExFATCard::toolsInstalled()) GTEST_SKIP() << "mkfs.exfat, exfat-fuse or losetup missing";
        if (!originals().missing.empty()) GTEST_SKIP() << originals().missing;
    }
};

TEST_F(FragmentedExFATCard, FilesBetweenThePiecesOfALargeFileComeBackWholeAlsoWithoutBootRegion) {
    testing::ScopedTimeZone utc("UTC");
    for (const bool wiped : {false, true}) {
        SCOPED_TRACE(wiped ? "first MiB wiped" : "intact");
        ExFATWriter card;
        ASSERT_TRUE(card.format(24 * 1024, 4096));
        if (!card.mount()) GTEST_SKIP() << "the system refused the loop device or the FUSE mount";
        writeFragmentedCard(card, originals());
        if (HasFatalFailure()) return;
        // The main and backup boot regions (sectors 0-23) and whatever else lies in the first MiB.
        if (wiped) zero(card.image(), 0, 1024 * 1024);

        const Found found = scanImage(card.image());
        expectEveryFileWhole(found, originals());
        expectNoFalseWholeFile(found, originals());
    }
}

}  // namespace
}  // namespace tessora
