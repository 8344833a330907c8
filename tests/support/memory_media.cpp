/*
 * Backs test media with anonymous in-memory files, so a reader works on a real descriptor. The
 * helpers fill a MemoryFile first and ask it for a reader last, because that call gives the
 * descriptor away and later writes throw. The failing variant builds an ordinary reader and then
 * replaces its positional read.
 */
#include "support/memory_media.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <stdexcept>

namespace tessora::testing {

std::vector<std::uint8_t> noise(std::size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<std::uint8_t> bytes(n);
    // Only the low eight bits of each draw are kept; the standard fixes this generator's sequence,
    // so a seed gives the same bytes everywhere.
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    return bytes;
}

std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

MemoryFile::MemoryFile(std::int64_t size) : fd_(::memfd_create("tessora-test-media", MFD_CLOEXEC)), size_(size) {
    if (fd_ < 0) throw std::runtime_error("memfd_create failed");
    // The destructor does not run when a constructor throws, so this path has to close the
    // descriptor itself.
    if (::ftruncate(fd_, size) != 0) {
        ::close(fd_);
        throw std::runtime_error("ftruncate of a memfd failed");
    }
}

MemoryFile::~MemoryFile() {
    if (fd_ >= 0) ::close(fd_);
}

MemoryFile& MemoryFile::write(std::int64_t offset, std::span<const std::uint8_t> bytes) {
    // The end may touch the size: in a file of 1024 bytes, 512 bytes at 512 pass and 513 throw.
    if (fd_ < 0 || offset < 0 || offset + static_cast<std::int64_t>(bytes.size()) > size_)
        throw std::runtime_error("write outside a memory file");
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = ::pwrite(fd_, bytes.data() + done, bytes.size() - done,
                                       static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
        // A short write just continues the loop, but zero must count as failure or the loop could
        // spin forever.
        if (wrote <= 0) throw std::runtime_error("write to a memfd failed");
        done += static_cast<std::size_t>(wrote);
    }
    return *this;
}

std::shared_ptr<BlockReader> MemoryFile::reader(std::int64_t blockSize) {
    return std::make_shared<BlockReader>(release(), size_, blockSize, true);
}

// Leaves -1 behind, which keeps the destructor from closing a descriptor that now belongs to the
// caller.
int MemoryFile::release() { return std::exchange(fd_, -1); }

std::shared_ptr<BlockReader> readerOver(std::span<const std::uint8_t> bytes, std::int64_t blockSize) {
    return MemoryFile(static_cast<std::int64_t>(bytes.size())).write(0, bytes).reader(blockSize);
}

std::shared_ptr<BlockReader> sparseReaderOver(
    std::int64_t size, const std::vector<std::pair<std::int64_t, std::vector<std::uint8_t>>>& pieces,
    std::int64_t blockSize) {
    MemoryFile file(size);
    for (const auto& [offset, bytes] : pieces) file.write(offset, bytes);
    return file.reader(blockSize);
}

std::shared_ptr<BlockReader> failingReaderOver(std::span<const std::uint8_t> bytes, ByteSpans bad) {
    auto reader = readerOver(bytes);
    reader->setPositionalRead(
        [bad = std::move(bad)](int fd, void* buffer, std::size_t count, std::int64_t offset) -> ssize_t {
            const std::int64_t end = offset + static_cast<std::int64_t>(count);
            for (const auto& [from, to] : bad) {
                // Both ranges are half-open: with 512 to 1024 bad, reading 512 bytes at 0
                // succeeds, while 513 bytes fail as a whole.
                if (offset < to && from < end) {
                    errno = EIO;
                    return -1;
                }
            }
            return ::pread(fd, buffer, count, offset);
        });
    return reader;
}

void place(std::vector<std::uint8_t>& media, std::int64_t offset, std::span<const std::uint8_t> bytes) {
    const auto end = static_cast<std::size_t>(offset) + bytes.size();
    // Growth zero-fills any gap: 4 bytes placed at 12 in a 10-byte media make it 16 long, with
    // bytes 10 and 11 zero.
    if (media.size() < end) media.resize(end);
    std::copy(bytes.begin(), bytes.end(), media.begin() + offset);
}

}  // namespace tessora::testing
