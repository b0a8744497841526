// What the fuzzers share: a broken promise names itself before the fuzzer
// takes the input that broke it.
#pragma once

#include <cstdio>
#include <cstdlib>

#define Check(promise)                                                           \
    do {                                                                         \
        if (!(promise)) {                                                        \
            std::fprintf(stderr, "broken: %s (line %d)\n", #promise, __LINE__); \
            std::abort();                                                        \
        }                                                                        \
    } while (0)
