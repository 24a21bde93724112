# Cross build for 32-bit ARM against a target root of its own, as the toolchain files that Yocto's
# and Buildroot's SDKs generate do it: everything the build takes (headers, libraries, pkg-config
# modules) comes from CMAKE_SYSROOT and nothing from the build host's /usr. SYSROOT (environment)
# names the root, a Debian armhf root with libc6-dev, libstdc++-12-dev and libmicrohttpd-dev, made
# for instance with
#   mmdebstrap --variant=extract --architectures=armhf \
#       --include=libc6-dev,libstdc++-12-dev,libmicrohttpd-dev bookworm root.tar
# clang compiles (its --sysroot takes the C and C++ libraries, their headers and the compiler's
# start files from the root); the cross binutils link. Tests need an emulator: configure with
# -DYMALLOC_BUILD_TESTS=OFF, or give CMAKE_CROSSCOMPILING_EMULATOR.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
if(NOT DEFINED ENV{SYSROOT} OR NOT IS_DIRECTORY "$ENV{SYSROOT}/usr/include")
  message(FATAL_ERROR "SYSROOT must name the target's root directory (with usr/include)")
endif()
set(CMAKE_SYSROOT $ENV{SYSROOT})
set(CMAKE_C_COMPILER clang-19)
set(CMAKE_C_COMPILER_TARGET arm-linux-gnueabihf)
set(CMAKE_CXX_COMPILER clang++-19)
set(CMAKE_CXX_COMPILER_TARGET arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${CMAKE_SYSROOT})
set(ENV{PKG_CONFIG_LIBDIR} ${CMAKE_SYSROOT}/usr/lib/arm-linux-gnueabihf/pkgconfig:${CMAKE_SYSROOT}/usr/share/pkgconfig)
