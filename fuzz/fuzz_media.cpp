/*
 * Copies the given bytes into one in-memory file shared by the whole process and returns a block
 * reader on its descriptor. A failing system call aborts the run instead of giving a reader over
 * wrong contents.
 */
#include "fuzz_media.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace tessora::fuzzing {
namespace {

[[noreturn]] void die(const char* what) {
    std::perror(what);
    std::abort();
}

int sharedFile() {
    static const int fd = [] {
        const int created = ::memfd_create("tessora-fuzz-media", MFD_CLOEXEC);
        if (created < 0) die("memfd_create");
        return created;
    }();
    return fd;
}

}  // namespace

std::unique_ptr<BlockReader> mediaOver(std::span<const std::uint8_t> bytes, std::int64_t blockSize) {
    const int fd = sharedFile();
    std::size_t done = 0;
    // pwrite may take fewer bytes than asked, so each round resumes at done. Empty input skips the
    // loop and the cut leaves no bytes.
    while (done < bytes.size()) {
        const ssize_t wrote = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (wrote <= 0) die("pwrite");
        done += static_cast<std::size_t>(wrote);
    }
    // Written first, cut after: the pages both contents share are reused.
    if (::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) die("ftruncate");
    return std::make_unique<BlockReader>(fd, static_cast<std::int64_t>(bytes.size()), blockSize, false);
}

}  // namespace tessora::fuzzing
