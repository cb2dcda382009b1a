# Cross-compiles the 32-bit Windows DLL and its test host with Debian's
# MinGW-w64 i686 toolchain (g++-mingw-w64-i686):
#   cmake -S . -B build/win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(PMSCAN_MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER ${PMSCAN_MINGW_PREFIX}-gcc)
set(CMAKE_CXX_COMPILER ${PMSCAN_MINGW_PREFIX}-g++)
set(CMAKE_RC_COMPILER ${PMSCAN_MINGW_PREFIX}-windres)
set(CMAKE_OBJDUMP ${PMSCAN_MINGW_PREFIX}-objdump)

# Libraries and headers come from the toolchain's sysroot only; programs
# (cmake, ninja, compilers) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${PMSCAN_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The DLL and the programs must need nothing but system DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

# No build-machine path in what is shipped (the DLL and its debug file):
# paths are written relative to the source tree and the build tree. Initial
# flags: they take effect in a new build directory.
get_filename_component(PMSCAN_SOURCE_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
set(PMSCAN_PREFIX_MAPS "-ffile-prefix-map=${PMSCAN_SOURCE_ROOT}/= -ffile-prefix-map=${CMAKE_BINARY_DIR}=build")
set(CMAKE_C_FLAGS_INIT "${PMSCAN_PREFIX_MAPS}")
set(CMAKE_CXX_FLAGS_INIT "${PMSCAN_PREFIX_MAPS}")
