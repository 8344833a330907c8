// tessora-open-device -stdoutpipe PATH
//
// Opens PATH read-only with the user's consent and sends the descriptor over standard output, which
// must be a Unix socket, as one SCM_RIGHTS message. Not running as root, it runs itself again through
// pkexec, which asks for an administrator's consent. Running as root it opens block devices only, and,
// started by pkexec, only the disks the disk list offers and their partitions.
// Refusals exit with status 1 and an error text: "cancel" in it when consent was not given, "not
// permitted" when the system refused the open. Those two words are read by the caller, so they stay
// English in every language.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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
        DiskAccess::spawnTool(kPkexec, {self.string(), "-stdoutpipe", path}, STDOUT_FILENO, errorPipe[1]);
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
    if (argc != 3 || std::strcmp(argv[1], "-stdoutpipe") != 0) {
        say(t("Uso: tessora-open-device -stdoutpipe PERCORSO", "Usage: tessora-open-device -stdoutpipe PATH"));
        return 2;
    }
    const std::string path = argv[2];
    if (::geteuid() != 0) return runElevated(path);

    // Started through pkexec, an administrator's consent covers the disks the disk list offers; root
    // running the helper itself may open any block device.
    const bool throughConsent = std::getenv("PKEXEC_UID") != nullptr;
    const OpenDevice::Opened opened = OpenDevice::openBlockDevice(path, throughConsent);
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
