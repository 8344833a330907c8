// tessora-open-device -stdoutpipe PATH
//
// Opens PATH read-only with the user's consent and sends the descriptor over standard output, which
// must be a Unix socket, as one SCM_RIGHTS message. Not running as root, it runs itself again through
// pkexec, which asks for an administrator's consent, with the device's description as a third argument
// (the consent dialog shows the command line: "... -stdoutpipe /dev/sdb SanDisk Ultra /dev/sdb (31.9 GB)").
// Running as root it opens block devices only, and, started by pkexec, only the disks the disk list offers
// and their partitions, and only the device the description names.
// Refusals exit with status 1 and an error text: "cancel" in it when consent was not given, "not
// permitted" when the system refused the open. Those two words are read by the caller, so they stay
// English in every language.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "core/l10n.h"
#include "media/open_device.h"
#include "media/process.h"

namespace {

constexpr const char* kPkexec = "/usr/bin/pkexec";

void say(const std::string& text) {
    const std::string line = text + "\n";
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
}

int runElevated(const std::string& path) {
    using namespace tessora;
    // What the administrator is asked about is told before asking: a path the consent would not cover is
    // refused here, without a password dialog.
    struct stat node {};
    if (::stat(path.c_str(), &node) != 0) {
        say(std::strerror(errno));
        return 1;
    }
    if (!S_ISBLK(node.st_mode)) {
        say(t("non è un dispositivo a blocchi", "not a block device"));
        return 1;
    }
    const std::optional<std::string> description = OpenDevice::describeOffered(node.st_rdev);
    if (!description) {
        say(t("non è un disco esterno o rimovibile, né una sua partizione",
              "not an external or removable disk, nor a partition of one"));
        return 1;
    }
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        say(t("Impossibile trovare il programma di apertura: ", "Cannot find the opening program: ") + error.message());
        return 1;
    }
    int errorPipe[2] = {-1, -1};
    if (::pipe2(errorPipe, O_CLOEXEC) != 0) {
        say(std::strerror(errno));
        return 1;
    }
    const DiskAccess::Spawned spawned =
        DiskAccess::spawnTool(kPkexec, {self.string(), "-stdoutpipe", path, *description}, STDOUT_FILENO, errorPipe[1]);
    DiskAccess::closeFD(errorPipe[1]);
    if (spawned.pid < 0) {
        DiskAccess::closeFD(errorPipe[0]);
        say(t("Impossibile avviare pkexec: ", "Cannot start pkexec: ") + std::strerror(spawned.error));
        return 1;
    }
    const std::string pkexecText = DiskAccess::readToEnd(errorPipe[0]);
    DiskAccess::closeFD(errorPipe[0]);
    const int status = DiskAccess::waitForExit(spawned.pid);
    const std::string report = OpenDevice::afterPkexec(status, pkexecText);
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, report.data(), report.size());
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tessora;
    // The description comes only from the helper itself on its way through pkexec.
    const bool elevated = ::geteuid() == 0;
    const bool throughPkexec = elevated && std::getenv("PKEXEC_UID") != nullptr;
    if (argc < 3 || argc > (throughPkexec ? 4 : 3) || std::strcmp(argv[1], "-stdoutpipe") != 0) {
        say(t("Uso: tessora-open-device -stdoutpipe PERCORSO", "Usage: tessora-open-device -stdoutpipe PATH"));
        return 2;
    }
    const std::string path = argv[2];
    if (!elevated) return runElevated(path);

    // Started through pkexec, an administrator's consent covers the device it was shown, when the disk
    // list offers it; root running the helper itself may open any block device.
    std::optional<OpenDevice::Consent> consent;
    if (throughPkexec) {
        consent.emplace();
        if (argc == 4) consent->description = argv[3];
    }
    const OpenDevice::Opened opened = OpenDevice::openBlockDevice(path, consent);
    if (opened.fd < 0) {
        say(opened.error);
        return 1;
    }
    if (const int error = OpenDevice::sendDescriptor(STDOUT_FILENO, opened.fd); error != 0) {
        say(t("Impossibile inviare il descrittore: ", "Cannot send the descriptor: ") + std::strerror(error));
        return 1;
    }
    return 0;
}
