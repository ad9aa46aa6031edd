# The fuzz build (CINDERVALE_FUZZ): every library of src/ compiled by clang
# with the fuzzer's coverage, AddressSanitizer and UBSan, against the same
# libstdc++ and system libraries as the GCC build.
#
# libstdc++ 12's <expected> asks for __cpp_concepts >= 202002, which clang
# announces only from version 19 on. Clang 16 already implements what the
# header relies on (conditionally trivial special members, P0848) but
# announces 201907, so this build announces the newer value for it; the
# traits of std::expected then come out as with GCC.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  message(FATAL_ERROR "the fuzz build needs clang 16 or later: -DCMAKE_CXX_COMPILER=clang++-16")
endif()
if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  add_compile_options(-Wno-macro-redefined -D__cpp_concepts=202002L)
endif()
# The ML-KEM tables check every 16-bit input at compile time, past clang's
# default budget of constant-evaluation steps (GCC's is larger).
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -g
                    -fconstexpr-steps=100000000)
add_link_options(-fsanitize=address,undefined)
find_package(fmt REQUIRED)
