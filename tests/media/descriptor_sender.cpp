// Stands in for the authorisation helper in tests: "-stdoutpipe PATH" opens PATH read-only (any file,
// without asking anyone) and sends the descriptor over standard output like the helper does.
// TESSORA_TEST_SEND_DELAY_MS waits that long first, so that a test can interrupt the receiver meanwhile.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "media/open_device.h"

int main(int argc, char** argv) {
    if (argc != 3 || std::strcmp(argv[1], "-stdoutpipe") != 0) {
        std::fprintf(stderr, "usage: descriptor_sender -stdoutpipe PATH\n");
        return 2;
    }
    if (const char* delay = std::getenv("TESSORA_TEST_SEND_DELAY_MS"))
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(delay)));
    const int fd = ::open(argv[2], O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "%s\n", std::strerror(errno));
        return 1;
    }
    if (const int error = tessora::OpenDevice::sendDescriptor(STDOUT_FILENO, fd); error != 0) {
        std::fprintf(stderr, "%s\n", std::strerror(error));
        return 1;
    }
    return 0;
}
