#!/bin/sh
# Installs a build tree into a scratch prefix, moves it (the tree is relocatable), checks that no
# installed object carries a run path and that each library exports exactly the names its list in
# abi/ gives (the stand-ins' test hooks stay inside), then builds and runs outside programs against it: a C and a C++ program each through pkg-config and through
# find_package(ymalloc), and a program of the C++ interface (ymalloc.hpp) through both as C++17 and
# C++20, and through pkg-config also without exceptions and RTTI.
#   run.sh <build dir> <consumer sources> <C compiler> <C++ compiler> <CMake options, |-separated>
#          [<emulator...>]
set -eu
build=$1 sources=$2 cc=$3 cxx=$4 options=$5
shift 5
# What remains is the emulator command line, empty on the host.

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cmake --install "$build" --prefix "$scratch/staged" >/dev/null
mv "$scratch/staged" "$scratch/prefix"
prefix=$scratch/prefix
pcfile=$(find "$prefix" -name ymalloc.pc)
libdir=$(cd "$(dirname "$pcfile")/.." && pwd)
abi=$(cd "$(dirname "$0")/../../abi" && pwd)
status=0
for object in "$libdir"/lib*.so.* "$prefix"/bin/*; do
    [ -f "$object" ] && [ ! -L "$object" ] || continue
    if readelf -d "$object" | grep -E "\((RPATH|RUNPATH)\)"; then
        echo "$object is installed with a run path"; status=1
    fi
done
for list in "$abi"/*.exports; do
    soname=$(basename "$list" .exports)
    nm -D --defined-only "$libdir/$soname" | awk '{print $NF}' | LC_ALL=C sort >"$scratch/exports"
    if ! diff -u "$list" "$scratch/exports"; then
        echo "$soname exports other names than abi/$soname.exports lists (- listed, + exported)"; status=1
    fi
done
[ $status -eq 0 ]
# The stand-ins are found beside the library through the program's own run path: DT_RPATH
# (--disable-new-dtags) serves the libraries it loads too, which DT_RUNPATH would not.
rpath="-Wl,--disable-new-dtags,-rpath,$libdir"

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
    $(cat "$scratch/flags") $rpath
"$@" "$scratch/consumer_pc"
# shellcheck disable=SC2046
"$cxx" -std=c++17 -pedantic -Wall -Wextra -Werror -o "$scratch/consumer_pc_cpp" "$sources/consumer.cpp" \
    $(cat "$scratch/flags") $rpath
"$@" "$scratch/consumer_pc_cpp"
for mode in "-std=c++17" "-std=c++20" "-std=c++17 -fno-exceptions -fno-rtti"; do
    # shellcheck disable=SC2046,SC2086
    "$cxx" $mode -pedantic -Wall -Wextra -Werror -o "$scratch/consumer_pc_hpp" "$sources/consumer_hpp.cpp" \
        $(cat "$scratch/flags") $rpath
    "$@" "$scratch/consumer_pc_hpp"
done

# the options that name the target (a toolchain file, or the system and processor of a cross build)
# go first; the installed package is found by its directory
# shellcheck disable=SC2046
cmake -S "$sources" -B "$scratch/cmake" $(echo "$options" | tr '|' ' ') -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_CXX_COMPILER="$cxx" -Dymalloc_DIR="$libdir/cmake/ymalloc" \
    -DCMAKE_EXE_LINKER_FLAGS=-Wl,--disable-new-dtags >/dev/null
cmake --build "$scratch/cmake" >/dev/null
"$@" "$scratch/cmake/consumer_c"
"$@" "$scratch/cmake/consumer_cpp"
"$@" "$scratch/cmake/consumer_hpp17"
"$@" "$scratch/cmake/consumer_hpp20"
