#!/bin/sh
# Builds outside programs with the README's own lines ("Using it from another project"): installs
# with its cmake --install line, compiles with its pkg-config line and with its CMake lines, then
# runs each program as a user would, with no LD_LIBRARY_PATH. The programs: 8 threads over new
# modules that never touch ythread_state (every counter exact), the tour (which ends with the
# report) and a single-threaded consumer that sets ythread_state to 0 through the installed header.
#   readme_lines.sh <build dir> <source dir> <C compiler> <CMake options naming the target, |-separated>
#                   [<emulator...>]
set -eu
build=$1 src=$2 cc=$3 options=$4
shift 4
# What remains is the emulator command line, empty on the host.

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/opt/ymalloc

# The fenced blocks that follow the README's marker line: the sh block, then the cmake block.
awk '/readme_lines.sh builds and runs/ { on = 1; next }
     on && /^```/ { if (fence) { fence = 0; if (++blocks == 2) exit } else fence = 1; next }
     on && fence { print > (blocks == 0 ? "'"$scratch"'/lines.sh" : "'"$scratch"'/lines.cmake") }' \
    "$src/README.md"
grep -q '^cc ' "$scratch/lines.sh" && grep -q '^target_link_libraries' "$scratch/lines.cmake" ||
    { echo "README: the link lines of 'Using it from another project' are missing"; exit 1; }

# The README's lines with this build, this prefix and this compiler in place of the examples.
# The library directory is the build's own (lib/<multiarch> in a Debian package build, say).
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$build/CMakeCache.txt")
sed -e "s|build/host|$build|g" -e "s|/opt/ymalloc/lib/|/opt/ymalloc/${libdir:-lib}/|g" -e "s|/opt/ymalloc|$prefix|g" \
    "$scratch/lines.sh" >"$scratch/setup.sh"
sed -i -e '/^cc /d' "$scratch/setup.sh"
compile_line=$(sed -n 's|^cc -o prog prog.c |"$cc" -o "$out" "$in" |p' "$scratch/lines.sh" |
    sed -e "s|/opt/ymalloc|$prefix|g")
[ -n "$compile_line" ] || { echo "README: no 'cc -o prog prog.c ...' line"; exit 1; }
# shellcheck disable=SC1091
PKG_CONFIG_SYSROOT_DIR= . "$scratch/setup.sh" >/dev/null

run() {  # run <program> <text its output must hold>
    env -u LD_LIBRARY_PATH "$@" >"$scratch/out" 2>&1 || { echo "$* failed:"; cat "$scratch/out"; exit 1; }
}
expect() {  # expect <text>
    grep -qF -- "$1" "$scratch/out" || { echo "expected '$1' in:"; cat "$scratch/out"; exit 1; }
}

for prog in threads:tests/install/consumer/threads.c tour:tools/ymalloc_tour.c \
            single:tests/install/consumer/consumer.c; do
    out=$scratch/${prog%%:*} in=$src/${prog#*:}
    eval "PKG_CONFIG_SYSROOT_DIR= $compile_line"
done
# Races over new modules show as a crash or a counter off now and then: a few runs.
for i in 1 2 3; do
    run "$@" "$scratch/threads"
    expect "threads: 8 threads, 96 new modules, every counter exact"
done
run "$@" "$scratch/tour"
expect "ymalloc memory report: 2 modules"
expect "0x00300001  ipc        ipc.queue"
run "$@" "$scratch/single"
expect "consumer: 1 allocated, 1 released"

# The CMake lines, in a project of their own: the threads with ymalloc::ymalloc, the tour with the
# report target the README names beside it.
mkdir "$scratch/cmake"
{
    echo 'cmake_minimum_required(VERSION 3.25)'
    echo 'project(readme_lines LANGUAGES C)'
    grep '^find_package' "$scratch/lines.cmake"
    echo "add_executable(prog $src/tests/install/consumer/threads.c)"
    grep '^target_link_' "$scratch/lines.cmake"
    echo "add_executable(tour $src/tools/ymalloc_tour.c)"
    grep '^target_link_' "$scratch/lines.cmake" | sed -e 's/(prog /(tour /' \
        -e 's/(tour PRIVATE ymalloc::ymalloc)/(tour PRIVATE ymalloc::ymalloc_report)/'
} >"$scratch/cmake/CMakeLists.txt"
# shellcheck disable=SC2046
cmake -S "$scratch/cmake" -B "$scratch/cmake/build" $(echo "$options" | tr '|' ' ') -DCMAKE_C_COMPILER="$cc" \
    -Dymalloc_DIR="$(dirname "$(find "$prefix" -name ymallocConfig.cmake)")" >/dev/null
cmake --build "$scratch/cmake/build" >/dev/null
run "$@" "$scratch/cmake/build/prog"
expect "every counter exact"
run "$@" "$scratch/cmake/build/tour"
expect "ymalloc memory report: 2 modules"
echo "README link lines: threads, tour and single-threaded consumer built and run"
