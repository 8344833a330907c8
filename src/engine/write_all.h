#pragma once

#include <cstdint>

namespace tessora {

/// Writes all `length` bytes of `data` to the open descriptor `fd`, going on after partial and
/// interrupted writes; false with errno set when a write fails.
bool writeAll(int fd, const std::uint8_t* data, std::int64_t length);

}  // namespace tessora
