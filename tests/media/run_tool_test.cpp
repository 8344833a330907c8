#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "media/disk_access.h"
#include "support/test_files.h"

namespace tessora {
namespace {

using testing::TempDir;

using testing::writeScript;

std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(RunTool, ArgumentsReachTheToolAsTheyAreWithoutAShell) {
    TempDir dir;
    // The shell's printf repeats its format for each argument, so the brackets show where one ends
    // and the next begins, even for the empty one.
    const auto tool = writeScript(dir, "tool", "printf '[%s]' \"$@\"");
    // A shell in between would split the first argument, expand the second and third, strip the
    // quotes of the fourth and lose the fifth.
    const ToolResult result = DiskAccess::runTool(tool.string(), {"two words", "$HOME", "*", "'q'", ""});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "[two words][$HOME][*]['q'][]");
    EXPECT_EQ(result.errorText, "");
}

TEST(RunTool, BothStreamsAreCollectedWholeAndApartWithTheStatus) {
    TempDir dir;
    // More than a pipe holds on each stream, written alternately: draining one stream at a time would
    // leave the tool blocked on the other.
    const auto tool = writeScript(dir, "tool",
                                  "i=0; while [ $i -lt 2000 ]; do "
                                  "echo \"out $i ................................................\"; "
                                  "echo \"err $i ................................................\" >&2; "
                                  "i=$((i+1)); done; exit 3");
    const ToolResult result = DiskAccess::runTool(tool.string(), {});
    EXPECT_EQ(result.status, 3);
    // The lines on both streams have the same length, as "out" and "err" have three letters each,
    // so a byte lost on one side breaks the equality.
    EXPECT_EQ(result.output.size(), result.errorText.size());
    EXPECT_GT(result.output.size(), 100000u);
    EXPECT_TRUE(result.output.starts_with("out 0 ")) << result.output.substr(0, 20);
    EXPECT_TRUE(result.errorText.starts_with("err 0 ")) << result.errorText.substr(0, 20);
    EXPECT_EQ(result.output.find("err"), std::string::npos);
    EXPECT_EQ(result.errorText.find("out"), std::string::npos);
}

TEST(RunTool, StandardInputIsTheNullDevice) {
    TempDir dir;
    // cat ends at once on the null device and adds nothing to the link's target; on an inherited
    // terminal it would wait for input.
    const auto tool = writeScript(dir, "tool", "readlink /proc/self/fd/0; cat");
    const ToolResult result = DiskAccess::runTool(tool.string(), {});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "/dev/null\n");
}

TEST(RunTool, ErrorTextThatIsNotUTF8CountsAsEmpty) {
    TempDir dir;
    const auto valid = writeScript(dir, "valid", "printf 'perm\\303\\250s' >&2; exit 1");
    EXPECT_EQ(DiskAccess::runTool(valid.string(), {}).errorText, "permès");
    // Octal 350 is the byte 0xE8, which UTF-8 allows only before two continuation bytes, and none
    // follow here. Only errorText is emptied: output keeps the raw byte.
    const auto invalid = writeScript(dir, "invalid", "printf 'bad \\350 byte' >&2; printf 'raw \\350'; exit 1");
    const ToolResult result = DiskAccess::runTool(invalid.string(), {});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.errorText, "");
    EXPECT_EQ(result.output, "raw \xe8");
}

TEST(RunTool, AToolThatCannotStartHasStatusMinusOneAndTheLaunchError) {
    TempDir dir;
    const ToolResult missing = DiskAccess::runTool((dir / "missing").string(), {"x"});
    EXPECT_EQ(missing.status, -1);
    EXPECT_EQ(missing.output, "");
    EXPECT_EQ(missing.errorText, "No such file or directory");
    const auto plain = dir / "plain";
    // Created without execute permission, so the file exists but cannot be launched.
    std::ofstream(plain) << "echo hi\n";
    const ToolResult notExecutable = DiskAccess::runTool(plain.string(), {});
    EXPECT_EQ(notExecutable.status, -1);
    EXPECT_EQ(notExecutable.errorText, "Permission denied");
}

TEST(UnmountDisk, EachMountedVolumeOfTheDiskGoesToUdisksctlThenToUmountWhenThatFails) {
    TempDir dir;
    const auto log = dir / "log.txt";
    const std::string logQuoted = testing::shellQuoted(log.string());
    // udisksctl refuses the second partition; umount is then asked for it alone.
    const auto udisksctl =
        writeScript(dir, "udisksctl",
                    "echo \"udisksctl $*\" >> " + logQuoted +
                        "\n[ \"$3\" = /dev/sdb2 ] && { echo 'Error unmounting' >&2; exit 1; }\nexit 0");
    const auto umount = writeScript(dir, "umount", "echo \"umount $*\" >> " + logQuoted + "\nexit 32");
    const auto mounts = dir / "mounts";
    // /dev/sda1 and /dev/sdba1 are on other disks, though sdba1 starts with the same letters, and
    // sdbx has no partition number. /dev/sdb1 is mounted twice but asked for once.
    std::ofstream(mounts) << "sysfs /sys sysfs rw 0 0\n"
                             "/dev/sda1 / ext4 rw 0 0\n"
                             "/dev/sdb1 /media/u/STICK vfat rw 0 0\n"
                             "/dev/sdba1 /media/u/OTHER vfat rw 0 0\n"
                             "/dev/sdb2 /media/u/DATA exfat rw 0 0\n"
                             "/dev/sdb1 /mnt/again vfat rw 0 0\n"
                             "/dev/sdbx /mnt/odd vfat rw 0 0\n"
                             "/dev/mmcblk0p1 /media/u/CARD vfat rw 0 0\n";
    DiskAccess::unmountDisk("sdb", mounts, udisksctl.string(), umount.string());
    EXPECT_EQ(fileText(log),
              "udisksctl unmount -b /dev/sdb1\n"
              "udisksctl unmount -b /dev/sdb2\n"
              "umount /dev/sdb2\n");

    // The scripts append, so the first call's lines would otherwise show up in the second
    // comparison.
    std::filesystem::remove(log);
    // This disk's name ends in a digit, so its partitions carry a p before the number: mmcblk0p12
    // belongs to it and mmcblk01 does not. The whole disk counts too when it is mounted itself.
    std::ofstream(mounts) << "/dev/mmcblk0p1 /media/u/CARD vfat rw 0 0\n"
                             "/dev/mmcblk01 /media/u/NOT vfat rw 0 0\n"
                             "/dev/mmcblk0 /media/u/WHOLE vfat rw 0 0\n"
                             "/dev/mmcblk0p12 /media/u/TWELVE vfat rw 0 0\n";
    DiskAccess::unmountDisk("mmcblk0", mounts, udisksctl.string(), umount.string());
    EXPECT_EQ(fileText(log),
              "udisksctl unmount -b /dev/mmcblk0p1\n"
              "udisksctl unmount -b /dev/mmcblk0\n"
              "udisksctl unmount -b /dev/mmcblk0p12\n");
}

}  // namespace
}  // namespace tessora
