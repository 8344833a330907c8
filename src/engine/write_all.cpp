/*
 * Writes a whole buffer to a descriptor, carrying on after short writes and interrupted calls.
 */
#include "engine/write_all.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace tessora {

bool writeAll(int fd, const std::uint8_t* data, std::int64_t length) {
    while (length > 0) {
        const ssize_t wrote = ::write(fd, data, static_cast<std::size_t>(length));
        if (wrote < 0) {
            if (errno == EINTR) continue;
            // Bytes already written stay in place; errno holds the cause.
            return false;
        }
        data += wrote;
        length -= wrote;
    }
    return true;
}

}  // namespace tessora
