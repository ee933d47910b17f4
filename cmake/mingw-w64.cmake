# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (g++ 12, posix
# threads). FENN_WINDOWS_DEPS is the prefix scripts/windows-deps prints: the
# static OpenSSL, libqrencode and GoogleTest built for Windows, and a
# directory holding only a link to the Boost headers. Test programs run
# under Wine through scripts/wine-run.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# Compiler checks run in projects of their own: they get the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES FENN_WINDOWS_DEPS)
if(NOT FENN_WINDOWS_DEPS)
  message(FATAL_ERROR "give -DFENN_WINDOWS_DEPS=<prefix printed by scripts/windows-deps>")
endif()
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 "${FENN_WINDOWS_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained executable: no MinGW runtime DLLs to ship or to find.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
get_filename_component(_fenn_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR "${_fenn_root}/scripts/wine-run")
