#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "core/block_reader.h"

namespace tessora::testing {

/// `n` bytes of the same pseudo-random data for every `seed`: stale data between files.
std::vector<std::uint8_t> noise(std::size_t n, unsigned seed);
/// `parts` one after the other.
std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts);

/// An anonymous in-memory file (memfd) of a fixed size, so the real positional reads run. It is sparse:
/// what is not written reads as zeros and costs no memory, so media of several GiB fit in a test.
class MemoryFile {
public:
    /// A file of `size` zero bytes; throws when the system refuses one.
    explicit MemoryFile(std::int64_t size);
    ~MemoryFile();
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    /// Writes `bytes` at `offset`, which must leave them inside the file; throws when the write fails.
    MemoryFile& write(std::int64_t offset, std::span<const std::uint8_t> bytes);
    /// A reader over the whole file, which takes the descriptor over.
    std::shared_ptr<BlockReader> reader(std::int64_t blockSize = 512);
    /// Hands the descriptor over, for a reader that claims another size than the file's.
    int release();

private:
    int fd_ = -1;
    std::int64_t size_ = 0;
};

/// A reader over `bytes` held in a memory file.
std::shared_ptr<BlockReader> readerOver(std::span<const std::uint8_t> bytes, std::int64_t blockSize = 512);

/// A reader over a sparse memory file of `size` bytes holding `pieces` at their offsets.
std::shared_ptr<BlockReader> sparseReaderOver(
    std::int64_t size, const std::vector<std::pair<std::int64_t, std::vector<std::uint8_t>>>& pieces,
    std::int64_t blockSize = 512);

/// Byte ranges [start, end) of the media.
using ByteSpans = std::vector<std::pair<std::int64_t, std::int64_t>>;

/// A reader over `bytes` whose positional reads fail with EIO when they touch one of `bad`, like a card
/// with bad sectors.
std::shared_ptr<BlockReader> failingReaderOver(std::span<const std::uint8_t> bytes, ByteSpans bad);

/// Places `bytes` at `offset` in `media`, growing it when needed.
void place(std::vector<std::uint8_t>& media, std::int64_t offset, std::span<const std::uint8_t> bytes);

}  // namespace tessora::testing
