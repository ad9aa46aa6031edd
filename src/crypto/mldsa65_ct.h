// Declassification hook for the constant-time check, which runs ML-DSA-65
// under valgrind memcheck with the secret inputs marked undefined. Values
// derived from secrets but public by design are marked defined again here:
// the matrix seed rho, the commitment hash c~ (and so the challenge), the
// outcome of each rejection test, the hint, and in key generation which
// nibbles of the s1/s2 stream were kept. Outside valgrind the client request
// is a few no-op instructions; built without the valgrind headers it is
// nothing.
#pragma once

#include <cstddef>

// CV_HAVE_MEMCHECK comes from the build, which found the headers when it
// was configured (src/crypto/CMakeLists.txt).
#ifdef CV_HAVE_MEMCHECK
#include <valgrind/memcheck.h>
#endif

namespace cv::crypto::mldsa65::detail {

inline void declassify([[maybe_unused]] const void* p, [[maybe_unused]] std::size_t n) {
#ifdef CV_HAVE_MEMCHECK
  (void)VALGRIND_MAKE_MEM_DEFINED(p, n);
#endif
}

template <class T>
T declassified(T v) {
  declassify(&v, sizeof v);
  return v;
}

}  // namespace cv::crypto::mldsa65::detail
