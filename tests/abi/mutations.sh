#!/bin/sh
# abi/check against changes it must refuse. Builds libymalloc from copies of the source tree, with
# the compilers and flags of this build: the copy as it is gives the baseline (and must pass against
# itself), then each copy changed one way must fail with abidiff's account of the change.
#   mutations.sh <source dir> <C compiler> <C++ compiler> <build type> <C flags> <C++ flags>
set -eu
src=$1 cc=$2 cxx=$3 type=$4 cflags=$5 cxxflags=$6
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# build <name> [<sed script> <file>]: a copy of the library's sources, changed by the script, built
build() {
    tree=$scratch/$1/src
    mkdir -p "$tree"
    cp -R "$src/CMakeLists.txt" "$src/cmake" "$src/infra" "$src/abi" "$tree"
    if [ $# -gt 1 ]; then
        sed -i "$2" "$tree/$3"
        ! cmp -s "$src/$3" "$tree/$3" || { echo "$1: the change did not apply to $3"; exit 1; }
    fi
    cmake -S "$tree" -B "$scratch/$1/build" -DYMALLOC_BUILD_TESTS=OFF -DYMALLOC_BUILD_TOOLS=OFF \
        -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE="$type" \
        -DCMAKE_C_FLAGS="$cflags -g" -DCMAKE_CXX_FLAGS="$cxxflags -g" >/dev/null
    cmake --build "$scratch/$1/build" --target ymalloc_report -j 2 >/dev/null
}

# expect <name> <what abidiff must say>
expect() {
    if sh "$src/abi/check" "$scratch/baseline" "$scratch/$1/build" >"$scratch/$1.out" 2>&1; then
        echo "$1: abi/check passed a changed ABI"; cat "$scratch/$1.out"; exit 1
    fi
    grep -q "$2" "$scratch/$1.out" || { echo "$1: no \"$2\" in the report"; cat "$scratch/$1.out"; exit 1; }
    echo "$1: refused, \"$2\""
}

build same
mkdir "$scratch/baseline"
sh "$src/abi/check" --update "$scratch/baseline" "$scratch/same/build" >/dev/null
sh "$src/abi/check" "$scratch/baseline" "$scratch/same/build"

build removed_function '/^    ymalloc_get_req_size;$/d' infra/ymalloc/libymalloc.map
expect removed_function "1 Removed function"
# the release counter moved behind the failure counter: same size, other offsets
build record_layout '/^    uint64_t free_cnt; /{h;d}; /^    uint64_t fail_cnt; /G' infra/ymalloc/include/ymalloc.h
expect record_layout "offset changed"
