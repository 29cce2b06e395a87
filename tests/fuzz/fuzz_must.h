#pragma once
// A broken property ends the run with the line that found it.
#include <cstdio>
#include <cstdlib>

#define FUZZ_MUST(cond)                                                             \
    do {                                                                            \
        if (!(cond)) {                                                              \
            std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                           \
        }                                                                           \
    } while (0)
