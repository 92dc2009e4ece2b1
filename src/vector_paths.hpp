// Which path the scoring kernels take: the x86-64 vector paths (SSE
// intrinsics and hand-written assembly) or the portable scalar ones that every
// other processor runs. Every kernel's platform test reads this one macro.
//
// A build with QUIBRE_SCALAR_ONLY defined (the CMake option of that name)
// takes the portable paths on x86-64 too, so that the test suites cover them
// there. Both paths give the same scores, bit for bit.
#pragma once

#if defined(__x86_64__) && !defined(QUIBRE_SCALAR_ONLY)
#define QUIBRE_X86_64_VECTOR 1
#else
#define QUIBRE_X86_64_VECTOR 0
#endif
