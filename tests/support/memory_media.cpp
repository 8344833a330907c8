#include "support/memory_media.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace tessora::testing {

std::shared_ptr<BlockReader> readerOver(std::span<const std::uint8_t> bytes, std::int64_t blockSize) {
    const int fd = ::memfd_create("tessora-test-media", MFD_CLOEXEC);
    if (fd < 0) throw std::runtime_error("memfd_create failed");
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote <= 0) {
            ::close(fd);
            throw std::runtime_error("write to memfd failed");
        }
        done += static_cast<std::size_t>(wrote);
    }
    return std::make_shared<BlockReader>(fd, static_cast<std::int64_t>(bytes.size()), blockSize, true);
}

void place(std::vector<std::uint8_t>& media, std::int64_t offset, std::span<const std::uint8_t> bytes) {
    const auto end = static_cast<std::size_t>(offset) + bytes.size();
    if (media.size() < end) media.resize(end);
    std::copy(bytes.begin(), bytes.end(), media.begin() + offset);
}

}  // namespace tessora::testing
