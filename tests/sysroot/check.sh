#!/bin/sh
# Builds the project for 32-bit ARM with cmake/toolchain-sysroot-armhf.cmake against a Debian armhf
# root made with mmdebstrap, and proves that nothing came from the build host's /usr: every header
# a compilation read (the compilers' dependency files) and every file a link took (ld -t) lies in
# the root, the source tree or the build tree, or is one of the compiler's own built-in headers.
#   check.sh <source dir> <scratch dir>
set -eu
src=$(cd "$1" && pwd)
mkdir -p "$2"
scratch=$(cd "$2" && pwd)
root=$scratch/root build=$scratch/build
rm -rf "$root" "$build"
mkdir -p "$root"
mmdebstrap --quiet --variant=extract --architectures=armhf \
    --include=libc6-dev,libstdc++-12-dev,libmicrohttpd-dev bookworm "$scratch/root.tar"
tar -C "$root" -xf "$scratch/root.tar"
rm "$scratch/root.tar"
SYSROOT=$root cmake -S "$src" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/toolchain-sysroot-armhf.cmake" \
    -DYMALLOC_BUILD_TESTS=OFF -DCMAKE_EXE_LINKER_FLAGS=-Wl,-t -DCMAKE_SHARED_LINKER_FLAGS=-Wl,-t >/dev/null
SYSROOT=$root cmake --build "$build" -j "${JOBS:-4}" -- VERBOSE= >"$scratch/build.log" 2>&1 ||
    { tail -40 "$scratch/build.log"; exit 1; }
builtin=$(clang-19 -print-resource-dir)/include
# ld -t prints each file it opens on a line of its own; dependency files list headers after "name:"
{ grep -E '^/[^ :]*$' "$scratch/build.log"; find "$build" -name '*.o.d' -exec cat {} + | tr ' \\' '\n\n' | grep '^/'; } |
    sed 's/:$//' | sort -u >"$scratch/inputs"
outside=$(grep -v -e "^$root/" -e "^$src/" -e "^$build/" -e "^$builtin/" "$scratch/inputs" || true)
if [ -n "$outside" ]; then
    echo "taken from outside the root:"; echo "$outside"; exit 1
fi
for program in "$build/tools/ymalloc_stat/ymalloc-stat" "$build/infra/ymalloc/libymalloc.so.1"; do
    readelf -h "$program" | grep -q "Machine:.*ARM" || { echo "$program is not an ARM object"; exit 1; }
done
echo "sysroot build: $(wc -l <"$scratch/inputs") inputs, all from the root $root, the trees or the compiler"
