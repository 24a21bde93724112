# Cross build for 32-bit ARM (hard float) with Debian's cross toolchain and Debian's multiarch
# armhf libraries (libmicrohttpd-dev:armhf in /usr/lib/arm-linux-gnueabihf, found there through the
# compiler's library architecture); tests run under qemu-user. A build against a target root of
# its own takes a sysroot toolchain file instead (cmake/toolchain-sysroot-armhf.cmake).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
# GCC notes that passing some structures changed in GCC 7.1 wherever they are passed: everything
# here, the C++ library included, is built by this one compiler, so the note never applies.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
# pkg-config answers for the target's multiarch directory only, never with a build host library.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
set(YMALLOC_ARM_SYSROOT /usr/arm-linux-gnueabihf CACHE PATH "Root of the cross toolchain's C library, which the tests run with.")
# The C library must be the one beside the cross toolchain's loader: on a machine that also has
# Debian's multiarch armhf libraries (libc6:armhf), the loader would
# otherwise find their libc first in /lib/arm-linux-gnueabihf and the two would not match.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L ${YMALLOC_ARM_SYSROOT} -E LD_LIBRARY_PATH=${YMALLOC_ARM_SYSROOT}/lib)
