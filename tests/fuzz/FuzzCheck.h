// A violated contract inside a fuzz target: stop with a crash the fuzzer
// reports.
#pragma once

#include <cstdlib>

#define FUZZ_CHECK(cond)                                                                                               \
    do                                                                                                                 \
    {                                                                                                                  \
        if (!(cond))                                                                                                   \
            std::abort();                                                                                              \
    } while (0)
