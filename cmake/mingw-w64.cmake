# Cross build for 64-bit Windows with Debian's mingw-w64 (posix threads), tests run under Wine:
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VIDUVORORI_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VIDUVORORI_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VIDUVORORI_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${VIDUVORORI_MINGW_PREFIX}-windres)

# Search the target's libraries and headers only in the cross tree; host programs on the host.
set(CMAKE_FIND_ROOT_PATH /usr/${VIDUVORORI_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Self-contained executables: they import only the system's DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Test programs (and GoogleTest's discovery) run under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
