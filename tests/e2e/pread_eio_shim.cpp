// Loaded with LD_PRELOAD: positional reads of one file fail with EIO where they touch chosen ranges,
// like a card with bad sectors.
//
//   TESSORA_EIO_FILE    the file whose reads fail (other files read normally)
//   TESSORA_EIO_RANGES  byte ranges "start-end,start-end..." (end excluded)
//   TESSORA_EIO_CALLS   a file that receives, at exit, the number of reads that failed

#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Byte positions in the file, with `end` excluded.
struct Range {
    std::int64_t start;
    std::int64_t end;
};

struct Shim {
    bool active = false;
    // Device and inode together identify the file, so a descriptor matches whatever path it was
    // opened through.
    dev_t device = 0;
    ino_t inode = 0;
    std::vector<Range> ranges;
    // Atomic because several threads may be reading at once.
    std::atomic<long> failures{0};

    Shim() {
        const char* file = std::getenv("TESSORA_EIO_FILE");
        const char* list = std::getenv("TESSORA_EIO_RANGES");
        struct stat st {};
        // The file must already exist when the library is loaded. Otherwise the shim stays
        // inactive and reads pass through.
        if (file == nullptr || list == nullptr || ::stat(file, &st) != 0) return;
        device = st.st_dev;
        inode = st.st_ino;
        // "0-512,4096-8192" gives {0, 512} and {4096, 8192}. A piece without its dash ends the
        // parsing, and the ranges read so far stay in force.
        for (const char* p = list; *p != '\0';) {
            char* next = nullptr;
            const long long start = std::strtoll(p, &next, 10);
            if (*next != '-') break;
            const long long end = std::strtoll(next + 1, &next, 10);
            ranges.push_back({start, end});
            p = *next == ',' ? next + 1 : next;
        }
        active = !ranges.empty();
    }

    ~Shim() {
        const char* path = std::getenv("TESSORA_EIO_CALLS");
        if (path == nullptr) return;
        if (FILE* out = std::fopen(path, "w")) {
            std::fprintf(out, "%ld\n", failures.load());
            std::fclose(out);
        }
    }

    bool fails(int fd, std::size_t count, std::int64_t offset) {
        if (!active) return false;
        struct stat st {};
        if (::fstat(fd, &st) != 0 || st.st_dev != device || st.st_ino != inode) return false;
        const std::int64_t end = offset + static_cast<std::int64_t>(count);
        for (const Range& r : ranges) {
            // Half-open overlap: with the range 512-1024, a read of 512 bytes at 0 succeeds, while
            // one of 513 bytes fails as a whole, with no partial count.
            if (offset < r.end && r.start < end) {
                failures.fetch_add(1);
                return true;
            }
        }
        return false;
    }
};

Shim shim;

using PreadFunction = ssize_t (*)(int, void*, std::size_t, off_t);

ssize_t forward(PreadFunction real, int fd, void* buffer, std::size_t count, off_t offset) {
    if (shim.fails(fd, count, offset)) {
        errno = EIO;
        return -1;
    }
    return real(fd, buffer, count, offset);
}

}  // namespace

// Replaces the C library's function in the preloaded program; RTLD_NEXT finds the definition that
// comes after this one, where a plain call would come back here.
extern "C" ssize_t pread(int fd, void* buffer, std::size_t count, off_t offset) {
    static const auto real = reinterpret_cast<PreadFunction>(::dlsym(RTLD_NEXT, "pread"));
    return forward(real, fd, buffer, count, offset);
}

// Programs built for 64-bit file offsets may call this name instead, so both have to be covered.
extern "C" ssize_t pread64(int fd, void* buffer, std::size_t count, off_t offset) {
    static const auto real = reinterpret_cast<PreadFunction>(::dlsym(RTLD_NEXT, "pread64"));
    return forward(real, fd, buffer, count, offset);
}
