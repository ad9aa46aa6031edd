// Declassification hook for the constant-time check. The check runs the code
// under valgrind memcheck with the secret inputs marked undefined; a value
// that is derived from a secret but public by design (the matrix seed rho,
// which is part of the encapsulation key) is marked defined again here so
// that the rejection sampling on it is not reported. Outside valgrind the
// client request is a few no-op instructions; built without the valgrind
// headers it is nothing.
#pragma once

#include <cstddef>

// CV_HAVE_MEMCHECK comes from the build, which found the headers when it
// was configured (src/crypto/CMakeLists.txt).
#ifdef CV_HAVE_MEMCHECK
#include <valgrind/memcheck.h>
#endif

namespace cv::crypto::mlkem768::detail {

inline void declassify([[maybe_unused]] const void* p, [[maybe_unused]] std::size_t n) {
#ifdef CV_HAVE_MEMCHECK
  (void)VALGRIND_MAKE_MEM_DEFINED(p, n);
#endif
}

}  // namespace cv::crypto::mlkem768::detail
