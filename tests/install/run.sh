#!/bin/sh
# Installs a build tree into a scratch prefix, moves it (the tree is relocatable), then builds and
# runs outside programs against it: a C and a C++ program each through pkg-config and through
# find_package(ymalloc), and a program of the C++ interface (ymalloc.hpp) through both as C++17 and
# C++20, and through pkg-config also without exceptions and RTTI.
#   run.sh <build dir> <consumer sources> <C compiler> <C++ compiler> [<toolchain file> <emulator...>]
set -eu
build=$1 sources=$2 cc=$3 cxx=$4
shift 4
toolchain=
if [ $# -gt 0 ]; then toolchain=$1; shift; fi
# What remains is the emulator command line, empty on the host.

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cmake --install "$build" --prefix "$scratch/staged" >/dev/null
mv "$scratch/staged" "$scratch/prefix"
prefix=$scratch/prefix
pcfile=$(find "$prefix" -name ymalloc.pc)
libdir=$(cd "$(dirname "$pcfile")/.." && pwd)
# with the tools, ymalloc-stat's manual page comes with the command
if [ -e "$prefix/bin/ymalloc-stat" ] && [ ! -f "$prefix/share/man/man1/ymalloc-stat.1" ]; then
    echo "ymalloc-stat is installed without its manual page share/man/man1/ymalloc-stat.1"; exit 1
fi

# the preload: found through pkg-config, and run from the installed ymalloc-run (on the host:
# a program qemu-user runs cannot exec another emulated one)
preload=$(PKG_CONFIG_PATH=$(dirname "$pcfile") PKG_CONFIG_SYSROOT_DIR= pkg-config --variable=preload ymalloc_preload)
[ -f "$preload" ] || { echo "pkg-config's preload $preload is not installed"; exit 1; }
if [ -e "$prefix/bin/ymalloc-run" ]; then
    [ -f "$prefix/share/man/man1/ymalloc-run.1" ] || { echo "ymalloc-run is installed without its manual page"; exit 1; }
    if [ $# -eq 0 ]; then
        "$prefix/bin/ymalloc-run" --report - -- sh -c 'exec sort /dev/null' 2>"$scratch/run_report"
        grep -q "^ymalloc memory report:" "$scratch/run_report" ||
            { echo "the installed ymalloc-run wrote no report:"; cat "$scratch/run_report"; exit 1; }
    fi
fi

PKG_CONFIG_PATH=$(dirname "$pcfile") PKG_CONFIG_SYSROOT_DIR= \
    pkg-config --cflags --libs ymalloc ymalloc_report >"$scratch/flags"
# shellcheck disable=SC2046
"$cc" -std=c99 -pedantic -Wall -Wextra -Werror -o "$scratch/consumer_pc" "$sources/consumer.c" \
    $(cat "$scratch/flags") -Wl,-rpath,"$libdir"
"$@" "$scratch/consumer_pc"
# shellcheck disable=SC2046
"$cxx" -std=c++17 -pedantic -Wall -Wextra -Werror -o "$scratch/consumer_pc_cpp" "$sources/consumer.cpp" \
    $(cat "$scratch/flags") -Wl,-rpath,"$libdir"
"$@" "$scratch/consumer_pc_cpp"
for mode in "-std=c++17" "-std=c++20" "-std=c++17 -fno-exceptions -fno-rtti"; do
    # shellcheck disable=SC2046,SC2086
    "$cxx" $mode -pedantic -Wall -Wextra -Werror -o "$scratch/consumer_pc_hpp" "$sources/consumer_hpp.cpp" \
        $(cat "$scratch/flags") -Wl,-rpath,"$libdir"
    "$@" "$scratch/consumer_pc_hpp"
done

if [ -n "$toolchain" ]; then
    cmake -S "$sources" -B "$scratch/cmake" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -Dymalloc_DIR="$libdir/cmake/ymalloc" >/dev/null
else
    cmake -S "$sources" -B "$scratch/cmake" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
        -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
fi
cmake --build "$scratch/cmake" >/dev/null
"$@" "$scratch/cmake/consumer_c"
"$@" "$scratch/cmake/consumer_cpp"
"$@" "$scratch/cmake/consumer_hpp17"
"$@" "$scratch/cmake/consumer_hpp20"
