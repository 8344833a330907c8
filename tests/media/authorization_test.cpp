/*
 * Exercises opening a disk read-only through a separate tool: openAuthorized starts the tool,
 * which either sends back a descriptor or fails, and its error text and exit status become the
 * message of a RecoveryError. Some tests put small shell scripts in the tool's place to fix that
 * text and status. Others run the real helper, or call its functions directly, on loop devices and
 * fixture system trees, and skip themselves where root or a needed system tool is absent. The
 * language override and the environment belong to the whole process, so the fixture sets them
 * again before each of its tests.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "core/errors.h"
#include "core/l10n.h"
#include "media/disk_access.h"
#include "media/open_device.h"
#include "support/sysfs_tree.h"
#include "support/test_files.h"

namespace tessora {
namespace {

using testing::TempDir;

/// A refused open says the system's reason, and what lets a user read a disk here.
std::string refused(const std::string& reason) {
    return "Cannot open /dev/sdz: " + reason +
           " (reading a disk needs an administrator's consent, through polkit, or root)";
}
// Expected both when the tool's error text speaks of cancelling and when the tool fails without
// any usable text.
const std::string kCancelledEnglish = "Authorization cancelled or denied.";

// The seed is fixed by the caller, so a test gets the same content on each run. Each byte is the
// low 8 bits of one generator output.
std::vector<std::uint8_t> randomBytes(std::size_t count, unsigned seed) {
    std::mt19937 generator(seed);
    std::vector<std::uint8_t> bytes(count);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(generator());
    return bytes;
}

void writeFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // bytes are in the file before a caller attaches or opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

using testing::writeScript;

// Reads from offset 0 with pread, so the descriptor's own position neither matters nor moves. The
// result is shorter than count when the file ends first; callers ask for more than they expect, so
// that an equal result also proves where the data ends.
std::vector<std::uint8_t> readAll(int fd, std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    std::size_t done = 0;
    while (done < count) {
        const ssize_t got = ::pread(fd, bytes.data() + done, count - done, static_cast<off_t>(done));
        // A read error ends the loop just as the end of the file does, and so shows up as missing
        // bytes in the caller's comparison.
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
    }
    bytes.resize(done);
    return bytes;
}

/// The number of descriptors this process has open.
std::size_t openDescriptors() {
    // Listing the folder needs a descriptor of its own, which is counted too. Each call includes
    // it, so two results can be compared with each other, but one alone is not the exact number.
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

/// The message openAuthorized fails with, or "(descriptor)" when it returned one (which is closed).
std::string failureOf(const std::string& device, const std::string& tool) {
    // Only a RecoveryError becomes text; an exception of another type leaves this function and
    // fails the test. A returned descriptor is closed here so that the descriptor counts around a
    // call stay meaningful.
    try {
        ::close(DiskAccess::openAuthorized(device, tool));
        return "(descriptor)";
    } catch (const RecoveryError& error) {
        return error.description();
    }
}

// Gives each test its own folder for images and scripts, and a known language both in this process
// and, through the environment, in the tools it starts.
class OpenAuthorized : public ::testing::Test {
protected:
    void SetUp() override {
        // Needed before each test because the override outlives the test that sets it: the Italian
        // test leaves it switched on.
        L10n::overrideLanguage(false);
        // The helper decides its own language: English, whatever the user's settings say.
        ::setenv("LANGUAGE", "en", 1);
        ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    }
    TempDir dir_;
};

TEST_F(OpenAuthorized, TheSentDescriptorArrivesReadOnlyAndReadsTheFile) {
    const auto bytes = randomBytes(200000, 1);
    writeFile(dir_ / "card.img", bytes);
    const int fd = DiskAccess::openAuthorized((dir_ / "card.img").string(), TESSORA_DESCRIPTOR_SENDER);
    ASSERT_GE(fd, 0);
    // Ten bytes more than the file holds are asked for, so the comparison fails if data is lost
    // and also if the descriptor yields anything after the end.
    EXPECT_EQ(readAll(fd, bytes.size() + 10), bytes);
    // F_GETFL returns the access mode together with the status flags; the mask leaves the access
    // mode alone to compare.
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_ACCMODE, O_RDONLY);
    // Not inherited by the next tool this process starts.
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    ::close(fd);
}

TEST_F(OpenAuthorized, TheToolGetsExactlyTheOptionAndThePathAndANullInput) {
    const std::filesystem::path seen = dir_ / "seen.txt";
    // The script writes the argument count, then one argument per line, then what its standard
    // input is. It exits with 1 so that openAuthorized gives up; the message does not matter here.
    const auto tool = writeScript(dir_, "tool",
                                  "{ echo \"$#\"; printf '%s\\n' \"$@\"; readlink /proc/self/fd/0; } > " +
                                      testing::shellQuoted(seen.string()) + "\nexit 1");
    // The space in the path shows that it travels as one argument: were it split on the way, the
    // count would be 3 and not 2.
    failureOf("/dev/my card", tool.string());
    std::ifstream in(seen);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "2\n-stdoutpipe\n/dev/my card\n/dev/null\n");
}

TEST_F(OpenAuthorized, EachRefusalGivesItsMessageAndLeavesNoDescriptorOpen) {
    struct Case {
        const char* script;
        std::string want;
    };
    // The text is judged before the exit status: "CANCELED" means a cancellation even with status
    // 0, and letter case does not count. Without usable text the status decides: 1, or death by a
    // signal, is a cancellation, while 0 gives the general message with an empty reason. Other
    // text is quoted with the white space around it removed, so "  \n\tdisk on fire \r\n" becomes
    // "disk on fire".
    const std::vector<Case> cases = {
        {"echo 'User cancelled the request' >&2; exit 1", kCancelledEnglish},
        {"echo 'Error: CANCELED' >&2; exit 0", kCancelledEnglish},
        {"echo 'open: Operation NOT Permitted' >&2; exit 1", refused("open: Operation NOT Permitted")},
        {"echo 'Permission denied' >&2; exit 1", refused("Permission denied")},
        // "not permitted" wins over "cancel" when the text holds both.
        {"echo 'cancelled: operation not permitted' >&2; exit 1", refused("cancelled: operation not permitted")},
        {"exit 1", kCancelledEnglish},
        {"exit 0", "Cannot open /dev/sdz: "},
        {"printf '  \\n\\tdisk on fire \\r\\n' >&2; exit 3", "Cannot open /dev/sdz: disk on fire"},
        {"printf '  \\n' >&2; exit 0", "Cannot open /dev/sdz: "},
        // Standard error that is not UTF-8 counts as empty.
        {"printf 'bad \\377 byte' >&2; exit 1", kCancelledEnglish},
        {"printf 'bad \\377 byte' >&2; exit 0", "Cannot open /dev/sdz: "},
        {"kill -9 $$", kCancelledEnglish},
    };
    for (const Case& c : cases) {
        const auto tool = writeScript(dir_, "tool", c.script);
        // Counted again for each case, after its script is written, so that a leaked descriptor is
        // blamed on the script that caused it.
        const std::size_t before = openDescriptors();
        EXPECT_EQ(failureOf("/dev/sdz", tool.string()), c.want) << c.script;
        EXPECT_EQ(openDescriptors(), before) << c.script;
    }
}

TEST_F(OpenAuthorized, MessagesAreItalianInAnItalianRun) {
    // Translates only the words put around the tool's text. What the scripts print, such as
    // "busy", and the system's own error strings stay as they are.
    L10n::overrideLanguage(true);
    const auto cancel = writeScript(dir_, "cancel", "exit 1");
    EXPECT_EQ(failureOf("/dev/sdz", cancel.string()), "Autorizzazione annullata o negata.");
    const auto privacy = writeScript(dir_, "privacy", "echo 'Operation not permitted' >&2; exit 1");
    EXPECT_EQ(failureOf("/dev/sdz", privacy.string()),
              "Impossibile aprire /dev/sdz: Operation not permitted (leggere un disco richiede il consenso di un "
              "amministratore, tramite polkit, o root)");
    // This text speaks neither of cancelling nor of permission, so the message has no hint about
    // polkit or root, although the status is 1 as in the two cases above.
    const auto other = writeScript(dir_, "other", "echo 'busy' >&2; exit 1");
    EXPECT_EQ(failureOf("/dev/sdz", other.string()), "Impossibile aprire /dev/sdz: busy");
    EXPECT_EQ(failureOf("/dev/sdz", (dir_ / "missing").string()),
              "Impossibile avviare l'autorizzazione: No such file or directory");
}

TEST_F(OpenAuthorized, AToolThatCannotStartGivesTheLaunchError) {
    const std::size_t before = openDescriptors();
    EXPECT_EQ(failureOf("/dev/sdz", (dir_ / "missing").string()),
              "Cannot start the authorization: No such file or directory");
    const auto notExecutable = dir_ / "plain";
    // A file created this way has no execute permission for anyone, and the kernel then refuses to
    // run it even for root, so the result is the same whichever user runs the tests.
    std::ofstream(notExecutable) << "#!/bin/sh\n";
    EXPECT_EQ(failureOf("/dev/sdz", notExecutable.string()), "Cannot start the authorization: Permission denied");
    // Whatever was opened for talking to the tool must be closed again even though no tool ever
    // ran.
    EXPECT_EQ(openDescriptors(), before);
}

// Lives outside the class because a signal handler is a plain function without an object. It is
// atomic because the handler can break in at any point of the code that reads it.
std::atomic<int> interruptions{0};
void countInterruption(int) { interruptions.fetch_add(1); }

/// Sends SIGUSR1 without SA_RESTART to the constructing thread every millisecond while it lives, so
/// that its blocking calls return EINTR.
class Interrupter {
public:
    // Remembers the constructing thread, because pthread_kill must reach exactly the thread that
    // blocks in the calls under test. An object must therefore be created on that thread.
    Interrupter() : target_(pthread_self()) {
        struct sigaction action {};
        action.sa_handler = countInterruption;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        ::sigaction(SIGUSR1, &action, &previous_);
        interruptions = 0;
        // Started last, once the handler is in place: the default action of SIGUSR1 ends the
        // process, so a signal sent any earlier would kill the test run.
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                pthread_kill(target_, SIGUSR1);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    // The order matters: the sender is stopped and joined before the old action comes back. A
    // signal sent after that would meet the earlier action, which by default ends the process.
    ~Interrupter() {
        stop_.store(true);
        thread_.join();
        ::sigaction(SIGUSR1, &previous_, nullptr);
    }

private:
    pthread_t target_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    // The action found at construction, put back at the end so that later tests do not inherit the
    // counting handler.
    struct sigaction previous_ {};
};

TEST_F(OpenAuthorized, InterruptedReceivesAreRepeated) {
    const auto bytes = randomBytes(5000, 2);
    writeFile(dir_ / "card.img", bytes);
    ::setenv("TESSORA_TEST_SEND_DELAY_MS", "300", 1);
    // Declared outside the inner block so that the signals have stopped before the descriptor is
    // used; readAll would take an interrupted read for the end of the data.
    int fd = -1;
    {
        const Interrupter interrupter;
        fd = DiskAccess::openAuthorized((dir_ / "card.img").string(), TESSORA_DESCRIPTOR_SENDER);
    }
    ::unsetenv("TESSORA_TEST_SEND_DELAY_MS");
    // Guards the test itself: without signals during the call, the checks below would pass and
    // prove nothing about repeated receives.
    EXPECT_GT(interruptions.load(), 10);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(readAll(fd, bytes.size()), bytes);
    ::close(fd);

    // The same for a failing tool: the pause keeps openAuthorized waiting for the error text and
    // the exit status while the signals arrive.
    const auto cancel = writeScript(dir_, "cancel", "sleep 0.3; echo 'User cancelled' >&2; exit 1");
    std::string message;
    {
        const Interrupter interrupter;
        message = failureOf("/dev/sdz", cancel.string());
    }
    EXPECT_GT(interruptions.load(), 10);
    EXPECT_EQ(message, kCancelledEnglish);
}

TEST(AuthorizationToolPath, IsTheHelperBesideTheRunningProgram) {
    // The link names the running test program, so the expected path lies in the folder of the test
    // binary. Only the path is compared; the helper need not exist there.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    EXPECT_EQ(DiskAccess::authorizationToolPath(), (self.parent_path() / "tessora-open-device").string());
}

/// A loop device over a file, detached again at the end; empty when loop devices cannot be made here.
class LoopDevice {
public:
    explicit LoopDevice(const std::filesystem::path& file) {
        // Returns with an empty path when not root or without losetup; callers test for that and
        // skip.
        if (::geteuid() != 0 || !testing::toolInstalled("/usr/sbin/losetup")) return;
        // "-f --show" attaches the file to the first free loop device and prints its name, and
        // "-r" makes the device read-only. The quoting is needed because popen hands the line to a
        // shell.
        const std::string command = "/usr/sbin/losetup -f --show -r " + testing::shellQuoted(file.string()) +
                                    " 2>/dev/null";
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char line[256] = {};
            // fgets keeps the newline, which would otherwise become part of the device path. When
            // losetup fails it prints nothing here, and the path stays empty.
            if (std::fgets(line, sizeof line, pipe)) path_ = std::string(trimmedLine(line));
            ::pclose(pipe);
        }
    }
    ~LoopDevice() {
        // Runs before the fixture removes its folder, since the object is local to the test body:
        // the device is detached while its file still exists.
        if (!path_.empty()) std::system(("/usr/sbin/losetup -d " + testing::shellQuoted(path_)).c_str());
    }
    const std::string& path() const { return path_; }

private:
    static std::string trimmedLine(std::string line) {
        while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
        return line;
    }
    std::string path_;
};

TEST_F(OpenAuthorized, TheHelperSendsABlockDeviceThatReadsLikeItsFile) {
    // 1 MiB is a whole number of 512-byte sectors, so the device is exactly as long as the file,
    // and the extra 512 bytes asked for below must yield nothing.
    const auto bytes = randomBytes(1 << 20, 3);
    writeFile(dir_ / "card.img", bytes);
    const LoopDevice loop(dir_ / "card.img");
    if (loop.path().empty()) GTEST_SKIP() << "loop devices need root here";
    const int fd = DiskAccess::openAuthorized(loop.path(), TESSORA_OPEN_DEVICE);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(readAll(fd, bytes.size() + 512), bytes);
    // O_NONBLOCK is in the mask as well, so equality with O_RDONLY also demands that the
    // descriptor arrives in blocking mode.
    EXPECT_EQ(::fcntl(fd, F_GETFL) & (O_ACCMODE | O_NONBLOCK), O_RDONLY);
    ::close(fd);
}

TEST_F(OpenAuthorized, TheElevatedHelperOpensBlockDevicesOnly) {
    if (::geteuid() != 0) GTEST_SKIP() << "the helper asks pkexec for consent when not root";
    writeFile(dir_ / "card.img", randomBytes(4096, 4));
    const std::string file = (dir_ / "card.img").string();
    EXPECT_EQ(failureOf(file, TESSORA_OPEN_DEVICE), "Cannot open " + file + ": not a block device");
    // A plain read-only open of a FIFO without a writer waits until one appears, so this case also
    // shows that the helper does not hang on such a path.
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    const std::string fifo = (dir_ / "fifo").string();
    EXPECT_EQ(failureOf(fifo, TESSORA_OPEN_DEVICE), "Cannot open " + fifo + ": not a block device");
    const std::string missing = (dir_ / "missing").string();
    EXPECT_EQ(failureOf(missing, TESSORA_OPEN_DEVICE), "Cannot open " + missing + ": No such file or directory");
}

// Started by pkexec, the helper holds an administrator's consent to read a disk the list offers: a loop
// device (another user's image, as a dm-crypt mapping or the system disk would be) is not one. Root running
// the helper itself opens it.
TEST_F(OpenAuthorized, ThroughConsentOnlyTheDisksTheListOffersAreOpened) {
    writeFile(dir_ / "card.img", randomBytes(1 << 16, 5));
    const LoopDevice loop(dir_ / "card.img");
    if (loop.path().empty()) GTEST_SKIP() << "loop devices need root here";
    // Without a Consent argument the device is opened as root's own request: the list of offered
    // disks is not applied.
    const OpenDevice::Opened byRoot = OpenDevice::openBlockDevice(loop.path());
    ASSERT_GE(byRoot.fd, 0) << byRoot.error;
    ::close(byRoot.fd);
    // This Consent carries no description, yet the refusal is about the kind of disk: that check
    // comes before the comparison of descriptions.
    const OpenDevice::Opened byConsent = OpenDevice::openBlockDevice(loop.path(), OpenDevice::Consent{});
    EXPECT_LT(byConsent.fd, 0);
    EXPECT_EQ(byConsent.error, "not an external or removable disk, nor a partition of one");
    // The helper as pkexec starts it.
    const auto elevated =
        writeScript(dir_, "elevated", "PKEXEC_UID=1000 exec " + testing::shellQuoted(TESSORA_OPEN_DEVICE) + " \"$@\"");
    EXPECT_EQ(failureOf(loop.path(), elevated.string()),
              "Cannot open " + loop.path() + ": not an external or removable disk, nor a partition of one");
}

// What the administrator is shown: the disk's name, the node and its size, for the disks the list offers
// and their partitions only.
TEST(DescribeOffered, NamesTheNodeAndItsSizeForOfferedDisksAndTheirPartitionsOnly) {
    // This test does not use the fixture, so it must choose the language itself; an earlier test
    // may have left Italian on.
    L10n::overrideLanguage(false);
    const TempDir root;
    // Sectors are 512 bytes and sizes are decimal: 31250000 * 512 = 16000000000 bytes, shown as 16
    // GB. The padding in the vendor and model texts must not reach the description.
    const testing::FixtureDisk stick{.name = "sdb",
                                     .devicePath = std::string(testing::kUSBHost) + "0",
                                     .removable = "1",
                                     .sectors = 31250000,
                                     .deviceFiles = {{"vendor", "SanDisk "}, {"model", "Cruzer Blade    "}},
                                     .partitions = {{"sdb1", 1}}};
    // Has no vendor, model or name, so its description begins with the node. 3906250 * 512 =
    // 2000000000 bytes, shown as 2 GB.
    const testing::FixtureDisk unnamed{.name = "sdd", .devicePath = std::string(testing::kUSBHost) + "2",
                                       .sectors = 3906250};
    // A card is called by its "name" file, and its "type" does not appear. 124735488 * 512 =
    // 63864569856 bytes, shown as 63.86 GB.
    const testing::FixtureDisk card{.name = "mmcblk0",
                                    .devicePath = testing::kSDHost,
                                    .sectors = 124735488,
                                    .deviceFiles = {{"name", "SD64G"}, {"type", "SD"}}};
    // An internal disk with a name and a size like the others: the missing result below is due to
    // where it is attached, not to missing details.
    const testing::FixtureDisk system{.name = "sda",
                                      .devicePath = "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0",
                                      .sectors = 1000215216,
                                      .deviceFiles = {{"vendor", "ATA"}, {"model", "Samsung SSD 860"}},
                                      .partitions = {{"sda1", 1}}};
    for (const auto* disk : {&stick, &unnamed, &card, &system}) testing::addDisk(root.path(), *disk);
    // Devices are looked up by number, so each disk and partition needs one in the tree. 7:0 is
    // given to none of them and must be unknown.
    testing::numberDevice(root.path(), stick, "", "8:16");
    testing::numberDevice(root.path(), stick, "sdb1", "8:17");
    testing::numberDevice(root.path(), unnamed, "", "8:48");
    testing::numberDevice(root.path(), card, "", "179:0");
    testing::numberDevice(root.path(), system, "", "8:0");
    testing::numberDevice(root.path(), system, "sda1", "8:1");

    // A partition has its disk's name but its own node and size: 8:17 reads sdb1 and 1 MB, not 16
    // GB. An empty optional means the device is not offered.
    const std::vector<std::pair<dev_t, std::optional<std::string>>> cases = {
        {makedev(8, 16), "SanDisk Cruzer Blade /dev/sdb (16 GB)"},
        {makedev(8, 17), "SanDisk Cruzer Blade /dev/sdb1 (1 MB)"},
        {makedev(8, 48), "/dev/sdd (2 GB)"},
        {makedev(179, 0), "SD64G /dev/mmcblk0 (63.86 GB)"},
        {makedev(8, 0), std::nullopt},
        {makedev(8, 1), std::nullopt},
        {makedev(7, 0), std::nullopt},
    };
    for (const auto& [device, want] : cases)
        EXPECT_EQ(OpenDevice::describeOffered(device, root.path()), want) << major(device) << ":" << minor(device);

    // The helper's two sides may run in different languages; only the decimal separator differs then.
    L10n::overrideLanguage(true);
    const std::optional<std::string> italian = OpenDevice::describeOffered(makedev(179, 0), root.path());
    L10n::overrideLanguage(false);
    ASSERT_TRUE(italian);
    EXPECT_EQ(*italian, "SD64G /dev/mmcblk0 (63,86 GB)");
    EXPECT_TRUE(OpenDevice::sameDescription(*italian, "SD64G /dev/mmcblk0 (63.86 GB)"));
    EXPECT_FALSE(OpenDevice::sameDescription(*italian, "SD64G /dev/mmcblk0 (63.87 GB)"));
    // Both texts use the comma here, so only the different node can make them unequal.
    EXPECT_FALSE(OpenDevice::sameDescription(*italian, "SD64G /dev/mmcblk1 (63,86 GB)"));
}

// The consent covers the device the dialog described: a request with no description, or describing another
// disk or another size (a card swapped in the reader since), is refused. A loop device stands for a USB
// stick in a system tree that numbers it so.
TEST_F(OpenAuthorized, ThroughConsentOnlyTheDescribedDeviceIsOpened) {
    // 65536 bytes are 128 sectors, the size given to the stick below. In decimal units that is
    // 65.536 KB, shown as 66 KB.
    const auto bytes = randomBytes(1 << 16, 7);
    writeFile(dir_ / "card.img", bytes);
    const LoopDevice loop(dir_ / "card.img");
    if (loop.path().empty()) GTEST_SKIP() << "loop devices need root here";
    struct stat status {};
    ASSERT_EQ(::stat(loop.path().c_str(), &status), 0);
    const TempDir root;
    const testing::FixtureDisk stick{.name = "sdb",
                                     .devicePath = std::string(testing::kUSBHost) + "0",
                                     .removable = "1",
                                     .sectors = 128,
                                     .deviceFiles = {{"vendor", "SanDisk"}, {"model", "Ultra"}}};
    testing::addDisk(root.path(), stick);
    // Gives the stick the loop device's own number, so that a lookup by number in this tree finds
    // the stick.
    testing::numberDevice(root.path(), stick, "",
                          std::to_string(major(status.st_rdev)) + ":" + std::to_string(minor(status.st_rdev)));
    const std::string shown = "SanDisk Ultra /dev/sdb (66 KB)";
    // Checks the premise first: if the device were not described this way, the refusals below
    // could have another cause.
    ASSERT_EQ(OpenDevice::describeOffered(status.st_rdev, root.path()), shown);

    const OpenDevice::Opened agreed = OpenDevice::openBlockDevice(loop.path(), OpenDevice::Consent{shown, root.path()});
    ASSERT_GE(agreed.fd, 0) << agreed.error;
    EXPECT_EQ(readAll(agreed.fd, bytes.size() + 512), bytes);
    ::close(agreed.fd);
    // One request without a description, one with another node and one with another size; the rest
    // of each text matches, so each part is shown to count on its own.
    for (const std::optional<std::string>& asked :
         {std::optional<std::string>(), std::optional<std::string>("SanDisk Ultra /dev/sdc (66 KB)"),
          std::optional<std::string>("SanDisk Ultra /dev/sdb (31.9 GB)")}) {
        const OpenDevice::Opened refused = OpenDevice::openBlockDevice(loop.path(), OpenDevice::Consent{asked, root.path()});
        EXPECT_LT(refused.fd, 0) << asked.value_or("(none)");
        // The message quotes the device as it is now, not the text that was asked for.
        EXPECT_EQ(refused.error, "not the device described in the authorization request (" + shown + ")");
    }
}

// Both sides of the helper as a user meets them, in a mount namespace where a fixture system tree numbers
// a loop device as a USB stick and /usr/bin/pkexec is a stand-in that records what it was asked to run:
// the helper, running as nobody, asks pkexec to run it with the description the dialog shows; run as
// pkexec would run it, that request opens the device.
TEST_F(OpenAuthorized, TheConsentRequestDescribesTheDeviceAndOpensIt) {
    if (::geteuid() != 0 || !testing::toolInstalled("/usr/bin/setpriv") || !testing::toolInstalled("/usr/bin/unshare"))
        GTEST_SKIP() << "needs root, setpriv and unshare";
    const auto bytes = randomBytes(1 << 16, 8);
    writeFile(dir_ / "card.img", bytes);
    const LoopDevice loop(dir_ / "card.img");
    if (loop.path().empty()) GTEST_SKIP() << "loop devices need root here";
    struct stat status {};
    ASSERT_EQ(::stat(loop.path().c_str(), &status), 0);
    namespace fs = std::filesystem;
    fs::permissions(dir_.path(), fs::perms::all);
    const fs::path sys = dir_ / "sys";
    const testing::FixtureDisk stick{.name = "sdb",
                                     .devicePath = std::string(testing::kUSBHost) + "0",
                                     .removable = "1",
                                     .sectors = 128,
                                     .deviceFiles = {{"vendor", "SanDisk"}, {"model", "Ultra"}}};
    testing::addDisk(sys, stick);
    testing::numberDevice(sys, stick, "",
                          std::to_string(major(status.st_rdev)) + ":" + std::to_string(minor(status.st_rdev)));
    // The overlay over /usr/bin keeps its changes in "upper" and needs "work" as scratch space.
    // The copied pkexec thus lands in the test's folder and not in the system's /usr/bin.
    for (const char* folder : {"upper", "work"}) fs::create_directory(dir_ / folder);
    const fs::path asked = dir_ / "asked.txt";
    // Writes one argument per line and exits with 126, which the helper reports as a cancellation;
    // nothing is opened on this first pass.
    const auto pkexec = writeScript(dir_, "pkexec", "printf '%s\\n' \"$@\" > " + testing::shellQuoted(asked.string()) +
                                                        "\nexit 126");
    // The namespace, then the command given to the wrapper.
    const std::string setUp = "mount --bind " + testing::shellQuoted(sys.string()) +
                              " /sys && mount -t overlay overlay -o lowerdir=/usr/bin,upperdir=" +
                              testing::shellQuoted((dir_ / "upper").string()) +
                              ",workdir=" + testing::shellQuoted((dir_ / "work").string()) + " /usr/bin && cp " +
                              testing::shellQuoted(pkexec.string()) + " /usr/bin/pkexec && chmod 755 /usr/bin/pkexec && ";
    // The shell takes the word after the command string as $0, hence the extra "sh"; without it
    // the first real argument would be lost from "$@". The mounts live in the new namespace and
    // end with it.
    const auto wrapper = [&](const std::string& name, const std::string& command) {
        return writeScript(dir_, name, "exec /usr/bin/unshare -m /bin/sh -c " +
                                           testing::shellQuoted(setUp + command) + " sh \"$@\"");
    };
    // The user changes only here, after the mounts, because those need root.
    const auto asUser = wrapper("as-user", "exec /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups " +
                                               testing::shellQuoted(TESSORA_OPEN_DEVICE) + " \"$@\"");
    EXPECT_EQ(failureOf(loop.path(), asUser.string()), kCancelledEnglish);
    std::ifstream in(asked);
    std::vector<std::string> arguments;
    for (std::string line; std::getline(in, line);) arguments.push_back(line);
    const std::string shown = "SanDisk Ultra /dev/sdb (66 KB)";
    // The helper asks for itself by its resolved path, repeats the option and the device, and adds
    // the description as a last argument: the text that the second pass must bring back.
    ASSERT_EQ(arguments, (std::vector<std::string>{fs::canonical(TESSORA_OPEN_DEVICE).string(), "-stdoutpipe",
                                                    loop.path(), shown}));

    // Plays the other side: PKEXEC_UID marks the run as started through consent, and the
    // description follows the option and the path that openAuthorized passes.
    const auto asPkexec = wrapper("as-pkexec", "PKEXEC_UID=65534 exec " + testing::shellQuoted(TESSORA_OPEN_DEVICE) +
                                                   " \"$@\" " + testing::shellQuoted(shown));
    const int fd = DiskAccess::openAuthorized(loop.path(), asPkexec.string());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(readAll(fd, bytes.size() + 512), bytes);
    ::close(fd);
    // The same request outside the namespace names a device the system's list does not offer.
    const auto outside = writeScript(dir_, "outside", "PKEXEC_UID=65534 exec " + testing::shellQuoted(TESSORA_OPEN_DEVICE) +
                                                          " \"$@\" " + testing::shellQuoted(shown));
    EXPECT_EQ(failureOf(loop.path(), outside.string()),
              "Cannot open " + loop.path() + ": not an external or removable disk, nor a partition of one");
}

// A path swapped between the check and the open (a link turned from the device to a FIFO and back, as
// fast as it goes): whatever is opened is the block device that was judged, never the FIFO.
TEST_F(OpenAuthorized, APathSwappedAfterTheCheckNeverOpensAnotherFile) {
    writeFile(dir_ / "card.img", randomBytes(1 << 16, 6));
    const LoopDevice loop(dir_ / "card.img");
    if (loop.path().empty()) GTEST_SKIP() << "loop devices need root here";
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    const std::string link = (dir_ / "device").string();
    // The link starts on the device, so the path exists before the first attempt.
    ASSERT_EQ(::symlink(loop.path().c_str(), link.c_str()), 0);
    std::atomic<bool> done{false};
    std::thread swapper([&] {
        // Each turn builds the new link under another name and renames it over the old one. A
        // rename replaces the target in one step, so the path never goes missing and each attempt
        // meets either the device or the FIFO.
        for (bool toFifo = false; !done; toFifo = !toFifo) {
            const std::string next = link + ".next";
            ::unlink(next.c_str());
            if (::symlink(toFifo ? (dir_ / "fifo").c_str() : loop.path().c_str(), next.c_str()) == 0)
                ::rename(next.c_str(), link.c_str());
        }
    });
    int opened = 0;
    std::string lastError;
    for (int attempt = 0; attempt < 2000; ++attempt) {
        const OpenDevice::Opened result = OpenDevice::openBlockDevice(link);
        // A refusal is a proper outcome, as the link may point to the FIFO at that moment. The
        // text is kept only to explain a run in which nothing opened.
        if (result.fd < 0) {
            lastError = result.error;
            continue;
        }
        struct stat status {};
        // Asks the descriptor and not the path, which may already lead elsewhere.
        ASSERT_EQ(::fstat(result.fd, &status), 0);
        EXPECT_TRUE(S_ISBLK(status.st_mode)) << "attempt " << attempt << " opened another file";
        ::close(result.fd);
        ++opened;
    }
    done = true;
    swapper.join();
    // Without one successful open the loop would have checked nothing and still passed.
    EXPECT_GT(opened, 0) << loop.path() << ": " << lastError;
}

TEST(OpenDeviceHelper, RefusesAnyOtherCommandLine) {
    // No arguments, an option without a path, one word too many, and an unknown option. A third
    // word is accepted in the consent tests, which set PKEXEC_UID; no such variable is set here.
    for (const std::string arguments : {"", "-stdoutpipe", "-stdoutpipe /dev/null extra", "-w /dev/null"}) {
        const std::string command = std::string(TESSORA_OPEN_DEVICE) + " " + arguments + " >/dev/null 2>&1";
        const int status = std::system(command.c_str());
        // system returns a wait status, so the exit code can be taken from it only after a normal
        // exit.
        ASSERT_TRUE(WIFEXITED(status)) << arguments;
        EXPECT_EQ(WEXITSTATUS(status), 2) << arguments;
    }
}

TEST(OpenDeviceHelper, PkexecRefusalsSayCancelAndItsOtherFailuresPassThrough) {
    struct Case {
        int status;
        std::string pkexecText, want;
    };
    // 126 yields the cancellation line even without text. 127 covers several failures, so its text
    // decides: "Not authorized" gets the line added, while a failure to reach the authority passes
    // through and is not called a cancellation. Other statuses belong to the helper that pkexec
    // ran, and its text is left as it is.
    const std::vector<Case> cases = {
        {126, "", "Authorization cancelled or refused.\n"},
        {127, "Error executing command as another user: Not authorized\n\nThis incident has been reported.\n",
         "Error executing command as another user: Not authorized\n\nThis incident has been reported.\n"
         "Authorization cancelled or refused.\n"},
        {127, "Error getting authority: Could not connect", "Error getting authority: Could not connect\n"},
        // The elevated helper's own refusals and successes.
        {1, "not a block device\n", "not a block device\n"},
        {0, "", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(OpenDevice::afterPkexec(c.status, c.pkexecText), c.want) << c.status;
}

TEST_F(OpenAuthorized, TheHelperNotRunningAsRootNeverOpensThePathItself) {
    if (::geteuid() != 0 || !testing::toolInstalled("/usr/bin/setpriv")) GTEST_SKIP() << "needs root and setpriv";
    // A file anyone may read, in a folder anyone may enter: only the helper's rule keeps it closed.
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                  std::filesystem::perms::group_exec |
                                                  std::filesystem::perms::others_read |
                                                  std::filesystem::perms::others_exec);
    writeFile(dir_ / "card.img", randomBytes(4096, 5));
    std::filesystem::permissions(dir_ / "card.img", std::filesystem::perms::owner_read |
                                                        std::filesystem::perms::group_read |
                                                        std::filesystem::perms::others_read);
    const auto asNobody = writeScript(dir_, "as-nobody",
                                      "exec /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups " +
                                          testing::shellQuoted(TESSORA_OPEN_DEVICE) + " \"$@\"");
    const std::string file = (dir_ / "card.img").string();
    const std::string message = failureOf(file, asNobody.string());
    // Refused before any consent is asked: a file is nothing an administrator could be asked to let read.
    EXPECT_EQ(message, "Cannot open " + file + ": not a block device");
}

}  // namespace
}  // namespace tessora
