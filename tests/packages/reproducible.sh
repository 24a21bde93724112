#!/bin/sh
# Builds the packages twice from copies of the tree at two different paths (of different lengths)
# and fails unless every .deb of the one is byte for byte the .deb of the other. Both builds run
# the whole test suite, as make deb does (DEB_BUILD_OPTIONS=nocheck, passed on, skips it).
#   reproducible.sh <source dir> <scratch dir>
set -eu
src=$(cd "$1" && pwd)
mkdir -p "$2"
scratch=$(cd "$2" && pwd)
rm -rf "$scratch/a" "$scratch/the-other-build"
for dir in "$scratch/a" "$scratch/the-other-build/of/it"; do
    mkdir -p "$dir/ymalloc"
    (cd "$src" && git ls-files --cached --others --exclude-standard | while read -r f; do [ ! -e "$f" ] || echo "$f"; done |
        tar --verbatim-files-from -T - -cf -) | tar -C "$dir/ymalloc" -xf -
    (cd "$dir/ymalloc" && DEB_BUILD_OPTIONS="parallel=${JOBS:-4} ${DEB_BUILD_OPTIONS:-}" dpkg-buildpackage -us -uc -b) \
        >"$dir/build.log" 2>&1 || { tail -30 "$dir/build.log"; exit 1; }
done
status=0
count=0
for deb in "$scratch/a"/*.deb; do
    other=$scratch/the-other-build/of/it/$(basename "$deb")
    count=$((count + 1))
    cmp -s "$deb" "$other" || { echo "$(basename "$deb") differs between the two builds"; status=1; }
done
[ $count -gt 0 ] || { echo "no packages were built"; exit 1; }
[ $status -eq 0 ] && echo "reproducible: $count packages byte-identical from $scratch/a and $scratch/the-other-build/of/it"
exit $status
