#include "app/volumes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include "support/test_files.h"

namespace tessora {
namespace {

// Lines as the kernel writes them: optional fields before the "-" separator, escaped spaces in paths.
constexpr const char* kMountInfo =
    "22 1 253:1 / / rw,relatime shared:1 - ext4 /dev/vda1 rw\n"
    "23 22 0:21 / /proc rw,nosuid shared:12 - proc proc rw\n"
    "40 22 8:17 / /media/My\\040Card rw shared:30 master:2 - vfat /dev/sdb1 rw,fmask=0022\n"
    "41 22 179:1 / /media/sd rw - vfat /dev/mmcblk0p1 rw\n"
    "42 22 8:32 / /media/odd\\040name rw - vfat /dev/with\\040space rw\n"
    "43 22 7:0 / /broken rw\n";

TEST(MountSource, TheSourceOfTheLineWithTheDeviceNumbers) {
    const struct {
        unsigned major, minor;
        std::optional<std::string> want;
    } cases[] = {
        {253, 1, "/dev/vda1"},       // no optional fields
        {0, 21, "proc"},             // a virtual file system
        {8, 17, "/dev/sdb1"},        // two optional fields, escaped mount point
        {179, 1, "/dev/mmcblk0p1"},  // no optional fields at all
        {8, 32, "/dev/with space"},  // escaped source
        {7, 0, std::nullopt},        // no separator: the line is malformed
        {8, 18, std::nullopt},       // not mounted
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.major) + ":" + std::to_string(c.minor));
        EXPECT_EQ(Volumes::mountSource(kMountInfo, makedev(c.major, c.minor)), c.want);
    }
    EXPECT_EQ(Volumes::mountSource("", makedev(8, 17)), std::nullopt);
}

TEST(Volumes, AMissingLocationIsMeasuredAtItsNearestExistingFolder) {
    testing::TempDir dir("tessora-volumes");
    const std::filesystem::path missing = dir / "not" / "made" / "yet";
    EXPECT_EQ(Volumes::nearestExisting(missing), dir.path());
    EXPECT_EQ(Volumes::nearestExisting(dir.path()), dir.path());
    EXPECT_EQ(Volumes::nearestExisting("/no-such-folder-here/at/all"), "/");

    struct statvfs info {};
    ASSERT_EQ(::statvfs(dir.path().c_str(), &info), 0);
    const auto expected = static_cast<std::int64_t>(info.f_bavail) * static_cast<std::int64_t>(info.f_frsize);
    const std::int64_t measured = Volumes::freeSpace(missing);
    EXPECT_GT(measured, 0);
    // Other programs write to the same volume meanwhile: allow them 64 MB.
    EXPECT_NEAR(static_cast<double>(measured), static_cast<double>(expected), 64e6);
}

TEST(Volumes, TheDeviceOfAVolumeComesFromTheMountTable) {
    // /proc is mounted from the source "proc" wherever Linux runs.
    EXPECT_EQ(Volumes::volumeDevice("/proc/self/not-there/either"), "proc");
    testing::TempDir dir("tessora-volumes");
    const auto device = Volumes::volumeDevice(dir / "missing");
    ASSERT_TRUE(device.has_value());
    EXPECT_EQ(device, Volumes::volumeDevice(dir.path()));
    EXPECT_NE(device, "proc");
}

}  // namespace
}  // namespace tessora
