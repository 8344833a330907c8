// Keeps large aligned blocks for reuse between fuzz runs.
//
// Every run builds a fresh BlockReader, whose 4 MiB window comes from aligned_alloc. Under
// AddressSanitizer a block that large is mapped anew on each allocation, and faulting its pages in
// costs far more than the run itself. The fuzz targets are linked with
//   -Wl,--wrap=aligned_alloc -Wl,--wrap=free
// so that the engine's aligned_alloc/free calls land here: a freed block of one of the sizes seen is
// kept (poisoned, so a use after free is still reported) and handed out again for a request of exactly
// the same size and alignment. Everything else goes to the real allocator.

#include <sanitizer/asan_interface.h>

#include <cstddef>
#include <cstdlib>
#include <mutex>

extern "C" void* __real_aligned_alloc(std::size_t alignment, std::size_t size);
extern "C" void __real_free(void* pointer);

namespace {

constexpr std::size_t kSmallest = 1024 * 1024;  // smaller blocks come from the sanitizer's size classes
constexpr int kSlots = 4;

struct Slot {
    void* block = nullptr;
    std::size_t alignment = 0;
    std::size_t size = 0;
    bool inUse = false;
};

std::mutex lock;
Slot slots[kSlots];

}  // namespace

extern "C" void* __wrap_aligned_alloc(std::size_t alignment, std::size_t size) {
    if (size < kSmallest) return __real_aligned_alloc(alignment, size);
    std::lock_guard guard(lock);
    for (Slot& slot : slots) {
        if (slot.block && !slot.inUse && slot.size == size && slot.alignment == alignment) {
            slot.inUse = true;
            ASAN_UNPOISON_MEMORY_REGION(slot.block, size);
            return slot.block;
        }
    }
    void* block = __real_aligned_alloc(alignment, size);
    if (!block) return nullptr;
    for (Slot& slot : slots) {
        if (!slot.block) {
            slot = {block, alignment, size, true};
            break;
        }
    }
    return block;
}

extern "C" void __wrap_free(void* pointer) {
    if (pointer) {
        std::lock_guard guard(lock);
        for (Slot& slot : slots) {
            if (slot.block == pointer) {
                if (!slot.inUse) {
                    __real_free(pointer);  // a double free: let the sanitizer report it
                    return;
                }
                slot.inUse = false;
                ASAN_POISON_MEMORY_REGION(pointer, slot.size);
                return;
            }
        }
    }
    __real_free(pointer);
}
