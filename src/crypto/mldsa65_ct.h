// Declassification hook for the constant-time check, which runs ML-DSA-65
// under valgrind memcheck with the secret inputs marked undefined. Values
// derived from secrets but public by design are marked defined again here:
// the matrix seed rho, the commitment hash c~ (and so the challenge), the
// outcome of each rejection test, the hint, and in key generation which
// nibbles of the s1/s2 stream were kept. Outside valgrind the client request
// is a few no-op instructions; without the valgrind headers it compiles to
// nothing.
#pragma once

#include <cstddef>

#if defined(__has_include)
#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define CV_MLDSA_HAVE_MEMCHECK 1
#endif
#endif

namespace cv::crypto::mldsa65::detail {

inline void declassify([[maybe_unused]] const void* p, [[maybe_unused]] std::size_t n) {
#ifdef CV_MLDSA_HAVE_MEMCHECK
  (void)VALGRIND_MAKE_MEM_DEFINED(p, n);
#endif
}

template <class T>
T declassified(T v) {
  declassify(&v, sizeof v);
  return v;
}

}  // namespace cv::crypto::mldsa65::detail
