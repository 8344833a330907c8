#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "core/l10n.h"
#include "media/disk_access.h"
#include "support/sysfs_tree.h"
#include "support/test_files.h"

namespace tessora {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

using testing::addDisk;
using testing::kSDHost;
using testing::kUSBHost;

// GoogleTest builds a new fixture object for each TEST_F, so every test starts with an empty tree
// and an empty record of lookups.
class DiskListing : public ::testing::Test {
protected:
    // False selects the English texts that the row test compares; DiskTexts leaves the override on
    // true, which gives Italian, so the result must not depend on the order in which tests run.
    void SetUp() override { L10n::overrideLanguage(false); }

    /// Labels by device path; every lookup is recorded.
    DiskAccess::VolumeLabelLookup labels(std::map<std::string, std::string> known) {
        // The map is captured by value because the returned function outlives this call, while
        // asked_ is reached through this, so the function must not be used after the fixture is
        // gone. A device missing from the map yields nullopt; one mapped to "" yields an empty
        // label, which is a separate case for listDisks.
        return [this, known](const std::string& device) -> std::optional<std::string> {
            asked_.push_back(device);
            const auto found = known.find(device);
            if (found == known.end()) return std::nullopt;
            return found->second;
        };
    }

    TempDir root_;
    std::vector<std::string> asked_;
};

// The tree mixes disks to keep (an SD card, two USB drives) with ones to drop: SATA, NVMe, an
// mmcblk device of type MMC, a loop device and a reader slot without media.
TEST_F(DiskListing, KeepsCardsAndUSBDisksWithTheirFactsAndLeavesTheRestOut) {
    addDisk(root_.path(), {.name = "sda",
                           .devicePath = "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0",
                           .sectors = 1000215216,
                           .deviceFiles = {{"vendor", "ATA     "}, {"model", "Samsung SSD 860"}},
                           .partitions = {{"sda1", 1}}});
    addDisk(root_.path(), {.name = "nvme0n1",
                           .devicePath = "pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0",
                           .sectors = 2000409264,
                           .deviceFiles = {{"model", "WDC PC SN730"}}});
    addDisk(root_.path(), {.name = "mmcblk1",
                           .devicePath = "platform/soc/fe340000.mmc/mmc_host/mmc1/mmc1:0001",
                           .sectors = 61071360,
                           .deviceFiles = {{"name", "DG4032"}, {"type", "MMC"}}});
    addDisk(root_.path(), {.name = "loop0", .sectors = 2048});
    addDisk(root_.path(), {.name = "mmcblk0",
                           .devicePath = kSDHost,
                           .sectors = 124735488,
                           .deviceFiles = {{"name", "SD64G"}, {"type", "SD"}},
                           .partitions = {{"mmcblk0p1", 1}}});
    // The partitions are given out of order and include number 10 so that sorting by number
    // differs from sorting by name: by name sdb10 would precede sdb3 and LAST would come before
    // DATA. The padded vendor and model check that trailing spaces are trimmed before the two are
    // joined.
    addDisk(root_.path(), {.name = "sdb",
                           .devicePath = std::string(kUSBHost) + "0",
                           .removable = "1",
                           .sectors = 31250000,
                           .deviceFiles = {{"vendor", "SanDisk "}, {"model", "Cruzer Blade    "}},
                           .partitions = {{"sdb10", 10}, {"sdb2", 2}, {"sdb1", 1}, {"sdb3", 3}},
                           .logicalBlockSize = "4096"});
    // An empty slot of a USB card reader: no media, size 0.
    addDisk(root_.path(), {.name = "sdc",
                           .devicePath = std::string(kUSBHost) + "1",
                           .removable = "1",
                           .deviceFiles = {{"vendor", "Generic-"}, {"model", "SD/MMC"}}});
    // A USB drive that names neither vendor nor model, without partitions or volume.
    addDisk(root_.path(), {.name = "sdd", .devicePath = std::string(kUSBHost) + "2", .sectors = 3906250});

    // sdb2 has an empty label, which must not appear among the volumes. sda1 has a label too,
    // although its disk must be left out.
    const auto disks = DiskAccess::listDisks(root_.path(), labels({{"/dev/mmcblk0p1", "CAMERA"},
                                                                   {"/dev/sdb1", "STICK"},
                                                                   {"/dev/sdb2", ""},
                                                                   {"/dev/sdb10", "LAST"},
                                                                   {"/dev/sdb3", "DATA"},
                                                                   {"/dev/sda1", "SYSTEM"}}));
    // Sysfs counts sectors in units of 512 bytes whatever the logical block size, so sdb is
    // 31250000 * 512 = 16000000000 bytes even though its block size is 4096. Having no vendor or
    // model, sdd takes its kernel name as its name.
    const std::vector<DiskInfo> want = {
        {"mmcblk0", "SD64G", "SD", 124735488LL * 512, 512, {"CAMERA"}},
        {"sdb", "SanDisk Cruzer Blade", "USB", 31250000LL * 512, 4096, {"STICK", "DATA", "LAST"}},
        {"sdd", "sdd", "USB", 2000000000, 512, {}},
    };
    // Vectors compare element by element, so this checks the order of the disks and of their
    // volumes as well as the contents.
    EXPECT_EQ(disks, want);
    // Internal disks are never probed for labels (that would wake sleeping drives).
    for (const std::string& device : asked_) {
        // Prefixes admit the partitions of the two labelled disks; sdd has none, so only a lookup
        // on the whole device is accepted. A lookup on the empty slot sdc would fail here as well.
        EXPECT_TRUE(device.starts_with("/dev/mmcblk0") || device.starts_with("/dev/sdb") || device == "/dev/sdd")
            << device;
    }
}

// Sizes are shown in decimal gigabytes: 3906250 * 512 is exactly 2000000000 bytes, hence "2 GB",
// and 31250000 sectors give "16 GB".
TEST_F(DiskListing, TheRowTextsOfListedDisks) {
    addDisk(root_.path(), {.name = "mmcblk0",
                           .devicePath = kSDHost,
                           .sectors = 3906250,
                           .deviceFiles = {{"name", "SU08G"}, {"type", "SD"}},
                           .partitions = {{"mmcblk0p1", 1}}});
    addDisk(root_.path(), {.name = "sdb",
                           .devicePath = std::string(kUSBHost) + "0",
                           .removable = "1",
                           .sectors = 31250000,
                           .deviceFiles = {{"vendor", "Kingston"}, {"model", "DataTraveler 3.0"}},
                           .partitions = {{"sdb1", 1}, {"sdb2", 2}}});
    addDisk(root_.path(), {.name = "sdd", .devicePath = std::string(kUSBHost) + "2", .sectors = 3906250});
    const auto disks = DiskAccess::listDisks(
        root_.path(), labels({{"/dev/mmcblk0p1", "NIKON D750"}, {"/dev/sdb1", "PHOTOS"}, {"/dev/sdb2", "BACKUP"}}));
    // An assertion that ends the test, because the lines below index up to disks[2].
    ASSERT_EQ(disks.size(), 3u);
    const DiskInfo& card = disks[0];
    EXPECT_EQ(DiskAccess::title(card), "NIKON D750 — 2 GB");
    EXPECT_EQ(DiskAccess::subtitle(card), "Memory card · SU08G · SD · mmcblk0");
    EXPECT_EQ(DiskAccess::symbolName(card), "sdcard");
    EXPECT_EQ(DiskAccess::rawDevicePath(card), "/dev/mmcblk0");
    const DiskInfo& stick = disks[1];
    // Several volume labels are joined with commas; a disk without any, like sdd below, shows its
    // name instead.
    EXPECT_EQ(DiskAccess::title(stick), "PHOTOS, BACKUP — 16 GB");
    EXPECT_EQ(DiskAccess::subtitle(stick), "USB stick or drive · Kingston DataTraveler 3.0 · USB · sdb");
    EXPECT_EQ(DiskAccess::symbolName(stick), "externaldrive");
    EXPECT_EQ(DiskAccess::rawDevicePath(stick), "/dev/sdb");
    const DiskInfo& bare = disks[2];
    EXPECT_EQ(DiskAccess::title(bare), "sdd — 2 GB");
    // A name that is only the disk's kernel name says nothing about the media: "sdd" is no memory card.
    EXPECT_EQ(DiskAccess::subtitle(bare), "USB stick or drive · sdd · USB · sdd");
    EXPECT_EQ(DiskAccess::symbolName(bare), "externaldrive");
}

// Covers both a root that does not exist and one whose block directory is there but empty; neither
// may be reported as an error.
TEST_F(DiskListing, NoSysfsOrNoDisksGiveAnEmptyList) {
    EXPECT_TRUE(DiskAccess::listDisks(root_ / "missing", labels({})).empty());
    fs::create_directories(root_ / "block");
    EXPECT_TRUE(DiskAccess::listDisks(root_.path(), labels({})).empty());
}

TEST(DiskSelection, TheSelectionRuleAndItsDefaults) {
    // The fields are the disk identifier, the volume name of the whole disk and the volume names
    // of its partitions. With no names given, the expected volumes stay empty in every row.
    const DiskListingEntry entry{"disk4", std::nullopt, {}};
    struct Case {
        const char* what;
        DiskInfoKeys keys;
        std::optional<DiskInfo> want;
    };
    // A present removableMediaOrExternalDevice decides alone; without it only internal = false
    // lets the disk through. The size is totalSize if present, otherwise size, and must be above
    // zero, so totalSize 0 with size 100 still rejects the disk. A missing media name falls back
    // to the identifier, a missing bus to an empty string and a missing block size to 512.
    const std::vector<Case> cases = {
        {"removable false wins over internal false",
         {.removableMediaOrExternalDevice = false, .internal = false, .totalSize = 100},
         std::nullopt},
        {"neither key", {.totalSize = 100}, std::nullopt},
        {"internal true", {.internal = true, .totalSize = 100}, std::nullopt},
        {"internal false", {.internal = false, .totalSize = 100}, DiskInfo{"disk4", "disk4", "", 100, 512, {}}},
        {"removable true wins over internal true",
         {.removableMediaOrExternalDevice = true, .internal = true, .totalSize = 100},
         DiskInfo{"disk4", "disk4", "", 100, 512, {}}},
        {"total size 0 is not replaced by size",
         {.removableMediaOrExternalDevice = true, .totalSize = 0, .size = 100},
         std::nullopt},
        {"size stands in for a missing total size",
         {.removableMediaOrExternalDevice = true, .size = 300},
         DiskInfo{"disk4", "disk4", "", 300, 512, {}}},
        {"no size", {.removableMediaOrExternalDevice = true}, std::nullopt},
        {"negative size", {.removableMediaOrExternalDevice = true, .totalSize = -5}, std::nullopt},
        {"facts given",
         {.removableMediaOrExternalDevice = true,
          .totalSize = 100,
          .mediaName = "Reader",
          .busProtocol = "USB",
          .deviceBlockSize = 4096},
         DiskInfo{"disk4", "Reader", "USB", 100, 4096, {}}},
        {"an empty media name is kept",
         {.removableMediaOrExternalDevice = true, .totalSize = 100, .mediaName = ""},
         DiskInfo{"disk4", "", "", 100, 512, {}}},
    };
    for (const Case& c : cases) EXPECT_EQ(DiskAccess::selectDisk(entry, c.keys), c.want) << c.what;

    const DiskInfoKeys external{.removableMediaOrExternalDevice = true, .totalSize = 100};
    // These keys would qualify, but without an identifier there is no disk to return.
    EXPECT_EQ(DiskAccess::selectDisk({std::nullopt, "X", {}}, external), std::nullopt);
    const auto withVolumes = DiskAccess::selectDisk({"disk4", "", {"A", std::nullopt, "", "B"}}, external);
    ASSERT_TRUE(withVolumes);
    // Absent and empty names are both skipped, so four partition entries and an empty whole-disk
    // name leave just A and B.
    EXPECT_EQ(withVolumes->volumes, (std::vector<std::string>{"A", "B"}));
    const auto wholeFirst = DiskAccess::selectDisk({"disk4", "WHOLE", {"A"}}, external);
    ASSERT_TRUE(wholeFirst);
    // The whole-disk name comes before those of the partitions.
    EXPECT_EQ(wholeFirst->volumes, (std::vector<std::string>{"WHOLE", "A"}));
}

TEST(DiskTexts, KindAndSymbolFollowNameAndBus) {
    L10n::overrideLanguage(false);
    struct Case {
        std::string name, bus, kind, symbol;
    };
    // Matching ignores case and looks at name and bus alike. The card test runs first, then "usb",
    // and anything else is an external drive; "Samsung SSD T7" therefore counts as a card although
    // its bus is USB.
    const std::vector<Case> cases = {
        {"Card Reader", "USB", "Memory card", "sdcard"},     // "card" wins over "usb"
        {"Samsung SSD T7", "USB", "Memory card", "sdcard"},  // the letters "sd" anywhere
        {"Reader", "SD", "Memory card", "sdcard"},
        {"Reader", "Secure Digital", "External drive", "externaldrive"},  // neither "sd" nor "card"
        {"Cruzer Blade", "USB", "USB stick or drive", "externaldrive"},
        {"Passport", "usb 3.0", "USB stick or drive", "externaldrive"},
        {"Passport", "FireWire", "External drive", "externaldrive"},
        {"Passport", "", "External drive", "externaldrive"},
    };
    for (const Case& c : cases) {
        // The identifier itself contains "sd", yet the Passport rows expect a drive, so this also
        // shows that the identifier is not searched.
        const DiskInfo disk{"sdx", c.name, c.bus, 1000, 512, {}};
        EXPECT_EQ(DiskAccess::kindLabel(disk), c.kind) << c.name << " / " << c.bus;
        EXPECT_EQ(DiskAccess::symbolName(disk), c.symbol) << c.name << " / " << c.bus;
    }
    L10n::overrideLanguage(true);
    EXPECT_EQ(DiskAccess::kindLabel({"sdx", "Card", "", 1, 512, {}}), "Scheda di memoria");
    EXPECT_EQ(DiskAccess::kindLabel({"sdx", "Stick", "USB", 1, 512, {}}), "Chiavetta o disco USB");
    EXPECT_EQ(DiskAccess::kindLabel({"sdx", "Drive", "", 1, 512, {}}), "Disco esterno");
    // Empty name and bus are dropped together with their separators, leaving two parts instead of
    // four.
    EXPECT_EQ(DiskAccess::subtitle({"sdx", "", "", 1, 512, {}}), "Disco esterno · sdx");
}

// Runs the real formatting tools on image files, so libblkid is checked against genuine file
// systems without needing a block device or root rights.
TEST(VolumeLabels, LibblkidReadsTheLabelsThatMkfsWrote) {
    TempDir dir;
    struct Case {
        const char* tool;
        std::string command;
    };
    const std::string fat = (dir / "fat.img").string();
    const std::string exfat = (dir / "exfat.img").string();
    const std::string unlabelled = (dir / "unlabelled.img").string();
    const std::string blank = (dir / "blank.img").string();
    // With -C mkfs.fat creates the image itself, here 4096 blocks of 1 KiB, whereas mkfs.exfat
    // needs an existing file, so truncate makes one of 8 MiB first. The FAT label is quoted for
    // the shell because it contains a space. The last image is 1 MiB of zeros with no file system
    // at all.
    const std::vector<Case> cases = {
        {"/usr/sbin/mkfs.fat", "/usr/sbin/mkfs.fat -C -n 'NIKON D750' " + testing::shellQuoted(fat) + " 4096"},
        {"/usr/sbin/mkfs.exfat", "/usr/bin/truncate -s 8M " + testing::shellQuoted(exfat) +
                                     " && /usr/sbin/mkfs.exfat -L Vacanze " + testing::shellQuoted(exfat)},
        {"/usr/sbin/mkfs.fat", "/usr/sbin/mkfs.fat -C " + testing::shellQuoted(unlabelled) + " 4096"},
        {"/usr/bin/truncate", "/usr/bin/truncate -s 1M " + testing::shellQuoted(blank)},
    };
    for (const Case& c : cases) {
        // GTEST_SKIP returns from the test body, so one missing tool skips the whole test,
        // including the checks on images already made.
        if (!testing::toolInstalled(c.tool)) GTEST_SKIP() << c.tool << " is not installed";
        ASSERT_EQ(std::system((c.command + " >/dev/null 2>&1").c_str()), 0) << c.command;
    }
    EXPECT_EQ(DiskAccess::blkidVolumeLabel(fat), "NIKON D750");
    EXPECT_EQ(DiskAccess::blkidVolumeLabel(exfat), "Vacanze");
    // A file system without a label, a file without a file system and a path that does not exist
    // all give nullopt, never an empty string.
    EXPECT_EQ(DiskAccess::blkidVolumeLabel(unlabelled), std::nullopt);
    EXPECT_EQ(DiskAccess::blkidVolumeLabel(blank), std::nullopt);
    EXPECT_EQ(DiskAccess::blkidVolumeLabel((dir / "missing").string()), std::nullopt);
}

}  // namespace
}  // namespace tessora
