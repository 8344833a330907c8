#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>

// Stops the run on a broken invariant, naming it; libFuzzer records the input as a crash. The test
// suite's replay of recorded inputs builds the targets with TESSORA_REPLAY, where a broken invariant
// throws instead, so that the replay can name the input and go on with the next one.
#ifdef TESSORA_REPLAY
#define FUZZ_CHECK(condition)                                                               \
    do {                                                                                    \
        if (!(condition))                                                                   \
            throw std::logic_error(std::string(__FILE__) + ":" + std::to_string(__LINE__) + \
                                   ": invariant failed: " #condition);                      \
    } while (false)
#else
#define FUZZ_CHECK(condition)                                                                      \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__, __LINE__, #condition); \
            __builtin_trap();                                                                      \
        }                                                                                          \
    } while (false)
#endif
