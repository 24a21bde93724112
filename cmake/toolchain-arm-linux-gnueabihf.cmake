# Cross build for 32-bit ARM (hard float) with Debian's cross toolchain; tests run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
# GCC notes that passing some structures changed in GCC 7.1 wherever they are passed: everything
# here, the C++ library included, is built by this one compiler, so the note never applies.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
set(YMALLOC_CROSS_TRIPLET arm-linux-gnueabihf)  # Debian multiarch directory of target libraries
set(YMALLOC_ARM_SYSROOT /usr/arm-linux-gnueabihf CACHE PATH "Root of the ARM target's libraries.")
set(CMAKE_FIND_ROOT_PATH ${YMALLOC_ARM_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The C library must be the one beside the cross toolchain's loader: on a machine that also has
# Debian's multiarch armhf libraries (libc6:armhf), the loader would
# otherwise find their libc first in /lib/arm-linux-gnueabihf and the two would not match.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L ${YMALLOC_ARM_SYSROOT} -E LD_LIBRARY_PATH=${YMALLOC_ARM_SYSROOT}/lib)
