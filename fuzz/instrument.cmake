# Compile options for a fuzzing tree (FENN_FUZZ=ON): every library is built
# with libFuzzer's coverage instrumentation and ASan+UBSan, so the fuzzer is
# guided through our code and any memory or undefined-behaviour fault stops
# it. Only clang has libFuzzer; the product itself stays on g++.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  message(FATAL_ERROR "FENN_FUZZ needs clang 16 or later (scripts/fuzz picks clang++-16)")
endif()
# libstdc++ 12 hides <expected> unless __cpp_concepts says 202002L. Clang 16
# implements what that value stands for (conditionally trivial special
# members, P0848) but still reports 201907L; say the newer value.
add_compile_options(-Wno-macro-redefined -D__cpp_concepts=202002L)
# The sources silence some g++ warnings by name; clang need not know them.
add_compile_options(-Wno-unknown-warning-option)
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                    -fno-sanitize-recover=undefined)
add_link_options(-fsanitize=address,undefined)
