# QUORVEL_FUZZ: every library is built with libFuzzer's edge coverage and comparison tracing plus
# AddressSanitizer and UndefinedBehaviorSanitizer, and tests/fuzz adds one executable per harness.
# libFuzzer comes with clang only.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "QUORVEL_FUZZ needs clang (for example -DCMAKE_CXX_COMPILER=clang++-16 "
                      "-DCMAKE_C_COMPILER=clang-16); this build uses ${CMAKE_CXX_COMPILER_ID}")
endif()

include(CheckCXXSourceCompiles)
set(expected_probe "#include <expected>\nint main() { std::expected<int, int> e(1); return *e - 1; }")
set(CMAKE_REQUIRED_FLAGS "-std=c++2b")
check_cxx_source_compiles("${expected_probe}" QUORVEL_CLANG_HAS_EXPECTED)
if(NOT QUORVEL_CLANG_HAS_EXPECTED)
  # libstdc++ 12 hides <expected> from a compiler that announces concepts below 202002. Clang 16
  # implements what the header needs (conditionally trivial special members) but still announces
  # 201907, so it is told the level it has.
  set(CMAKE_REQUIRED_FLAGS "-std=c++2b -D__cpp_concepts=202002L -Wno-macro-redefined")
  check_cxx_source_compiles("${expected_probe}" QUORVEL_CLANG_EXPECTED_WITH_CONCEPTS)
  if(NOT QUORVEL_CLANG_EXPECTED_WITH_CONCEPTS)
    message(FATAL_ERROR "clang ${CMAKE_CXX_COMPILER_VERSION} cannot compile std::expected of this "
                        "standard library; use clang 16 or later (clang++-16)")
  endif()
  add_compile_options(-D__cpp_concepts=202002L -Wno-macro-redefined)
endif()
unset(CMAKE_REQUIRED_FLAGS)
# Boost 1.74 looks for clang's coroutines only in libc++'s <experimental/coroutine>; with
# libstdc++ the standard <coroutine> serves clang as it serves g++.
add_compile_definitions(BOOST_ASIO_HAS_CO_AWAIT=1)

# -O1 and line tables only, as fuzzing builds usually are: they compile much faster than -O2 -g
# and still give sanitizer reports with file and line.
add_compile_options(-O1 -gline-tables-only -fsanitize=fuzzer-no-link,address,undefined
                    -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
