#pragma once

// Counts every allocation of the test program that includes this header, so that a test can show that a
// call allocated nothing. It replaces the global operator new and delete: include it in one source file
// of a program only.

#include <atomic>
#include <cstdlib>
#include <new>

namespace tessora::testing {

inline std::atomic<long> allocationCounter{0};

/// Allocations made so far by the program.
inline long allocationCount() { return allocationCounter.load(); }

}  // namespace tessora::testing

// GCC cannot see that the replaced delete pairs with the replaced new.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t size) {
    tessora::testing::allocationCounter.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
