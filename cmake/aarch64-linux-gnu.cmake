# Cross-compiles everything for 64-bit Arm Linux with Debian's cross
# toolchain (g++-aarch64-linux-gnu) against the arm64 variants of the
# libraries (multiarch: dpkg --add-architecture arm64, libpng-dev:arm64 ...):
#   cmake -S . -B build/arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# Tests run through qemu-aarch64-static (no binfmt registration needed).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(PMSCAN_CROSS_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${PMSCAN_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${PMSCAN_CROSS_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${PMSCAN_CROSS_TRIPLE})

# arm64 libraries live in the multiarch directories of the build machine's
# own tree; programs (cmake, ninja, pkg-config) come from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${PMSCAN_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${PMSCAN_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# The build runs test programs (GoogleTest discovery, CTest) through the
# user-mode emulator; the arm64 loader and libraries are the multiarch ones
# installed on this machine (libc6:arm64), found at their usual paths.
find_program(PMSCAN_QEMU_AARCH64 qemu-aarch64-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${PMSCAN_QEMU_AARCH64})
