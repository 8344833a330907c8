/*
 * Owns one aligned, zeroed heap block and passes it on by move, never by copy. A default-made or
 * moved-from buffer holds null and size 0, which the destructor accepts because free ignores null.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace tessora {

/// Alignment of every buffer that media bytes are read into.
inline constexpr std::size_t kBufferAlignment = 16384;

/// A zero-initialised heap block aligned to kBufferAlignment, freed on destruction.
class AlignedBuffer {
public:
    AlignedBuffer() = default;
    explicit AlignedBuffer(std::size_t size) : size_(size) {
        // Rounded up to a multiple of the alignment, as aligned_alloc expects: 20000 bytes become
        // 32768.
        std::size_t rounded = (size + kBufferAlignment - 1) / kBufferAlignment * kBufferAlignment;
        // A size of 0 still allocates one unit, so a null result means failure.
        if (rounded == 0) rounded = kBufferAlignment;
        data_ = static_cast<std::uint8_t*>(std::aligned_alloc(kBufferAlignment, rounded));
        if (!data_) throw std::bad_alloc();
        std::memset(data_, 0, rounded);
    }
    AlignedBuffer(AlignedBuffer&& other) noexcept : data_(other.data_), size_(other.size_) {
        other.data_ = nullptr;
        other.size_ = 0;
    }
    AlignedBuffer& operator=(AlignedBuffer&& other) noexcept {
        // Without this check a self-move would free the block it is about to keep.
        if (this != &other) {
            std::free(data_);
            data_ = other.data_;
            size_ = other.size_;
            other.data_ = nullptr;
            other.size_ = 0;
        }
        return *this;
    }
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;
    ~AlignedBuffer() { std::free(data_); }

    std::uint8_t* data() { return data_; }
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    std::uint8_t* data_ = nullptr;
    // The size asked for, not the rounded one.
    std::size_t size_ = 0;
};

}  // namespace tessora
