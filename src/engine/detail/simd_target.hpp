#pragma once
// Compiles the functions between QUORVEL_TARGET_BEGIN("isa") and QUORVEL_TARGET_END for an
// instruction set beyond the build's baseline; they may only run once the processor has been
// checked. Include every standard header before BEGIN: an inline library function compiled
// inside the region could be the copy the linker keeps for the whole program.

// g++ 12's AVX-512 intrinsics start from deliberately undefined vectors and warn about them where
// they are inlined; the header has to be read with that warning off.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#define QUORVEL_PRAGMA(text) _Pragma(#text)
#if defined(__clang__)
#define QUORVEL_TARGET_BEGIN(isa) \
  QUORVEL_PRAGMA(clang attribute push(__attribute__((target(isa))), apply_to = function))
#define QUORVEL_TARGET_END QUORVEL_PRAGMA(clang attribute pop)
#else
#define QUORVEL_TARGET_BEGIN(isa) QUORVEL_PRAGMA(GCC push_options) QUORVEL_PRAGMA(GCC target(isa))
#define QUORVEL_TARGET_END QUORVEL_PRAGMA(GCC pop_options)
#endif
