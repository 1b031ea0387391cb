#pragma once
// The invariant check of the fuzz targets: a broken promise aborts, so that libFuzzer keeps the
// input as a crash and the corpus replay fails.
#include <cstdio>
#include <cstdlib>

namespace pelorn_fuzz {

inline void check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "broken invariant: %s\n", what);
        std::abort();
    }
}

} // namespace pelorn_fuzz
