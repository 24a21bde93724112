#!/bin/sh
# The packages installed for real, each step with Debian's own tools, in clean Debian roots:
#  1. mmdebstrap: the host's packages install; debian/tests/build-and-run builds a program through
#     pkg-config and through find_package(ymalloc), runs it, and ymalloc-stat reads it;
#  2. mmdebstrap: the armhf packages install through multiarch beside the cross compiler; the same
#     script cross-builds the program, and the armhf ymalloc-stat reads it, both under qemu-arm;
#  3. piuparts: the host's packages install, and purge leaving nothing behind;
#  4. autopkgtest (in a chroot): debian/tests on the host's packages.
#   check.sh <source dir> <packages dir> (the packages in <dir>/<arch>, as make deb leaves them)
set -eu
src=$(cd "$1" && pwd)
debs=$(cd "$2" && pwd)
host=$(dpkg --print-architecture)
suite=bookworm
scratch=$debs/test
rm -rf "$scratch"
mkdir -p "$scratch"
trap 'rm -rf "$scratch"' EXIT
# mmdebstrap's and apt's helpers read the packages as another user
chmod -R a+rX "$debs"

packages() {  # packages <arch>: the .deb files of that architecture, comma-separated
    ls "$debs/$1"/*_"$1".deb | grep -v -- '-dbgsym_' | tr '\n' ',' | sed 's/,$//'
}
tools="gcc,libc6-dev,cmake,make,pkgconf"
for arch in "$host" armhf; do
    [ -n "$(ls "$debs/$arch"/*.deb 2>/dev/null)" ] || { echo "no packages in $debs/$arch: make deb (ARCH=arm)"; exit 1; }
done

echo "== mmdebstrap: $host packages, build and run"
mmdebstrap --quiet --variant=apt --include="$tools,$(packages "$host")" \
    --hook-dir=/usr/share/mmdebstrap/hooks/file-mirror-automount \
    --customize-hook="copy-in $src/debian/tests/build-and-run /usr/local/bin" \
    --customize-hook='chroot "$1" sh /usr/local/bin/build-and-run' \
    "$suite" /dev/null

echo "== mmdebstrap: armhf packages through multiarch, build and run under qemu-arm"
mmdebstrap --quiet --variant=apt --architectures="$host,armhf" \
    --include="$tools,gcc-arm-linux-gnueabihf,libc6-dev:armhf,pkgconf:armhf,qemu-user,$(packages armhf)" \
    --hook-dir=/usr/share/mmdebstrap/hooks/file-mirror-automount \
    --customize-hook="copy-in $src/debian/tests/build-and-run /usr/local/bin" \
    --customize-hook='chroot "$1" dpkg -l libymalloc1:armhf ymalloc-tools:armhf ymalloc-platform-standins:armhf | grep "^ii"' \
    --customize-hook='chroot "$1" sh /usr/local/bin/build-and-run armhf' \
    "$suite" /dev/null

echo "== piuparts: install and purge"
mmdebstrap --quiet --variant=minbase "$suite" "$scratch/base.tar.gz"
# shellcheck disable=SC2046
piuparts --basetgz="$scratch/base.tar.gz" --distribution="$suite" --warn-on-debsums-errors \
    --tmpdir="$scratch" $(ls "$debs/$host"/*_"$host".deb | grep -v -- '-dbgsym_') >"$scratch/piuparts.log" 2>&1 ||
    { tail -60 "$scratch/piuparts.log"; exit 1; }
tail -3 "$scratch/piuparts.log"

echo "== autopkgtest: debian/tests"
# In a chroot made with mmdebstrap (the unshare runner needs subordinate ids for the user, which root
# need not have), with /proc mounted for ymalloc-stat; the chroot is thrown away afterwards.
root=$scratch/autopkgtest-root
mmdebstrap --quiet --variant=apt "$suite" "$root"
mount -t proc proc "$root/proc"
trap 'umount "$root/proc" 2>/dev/null; rm -rf "$scratch"' EXIT
# the tests need the package's debian/ only, not the source tree with its build trees
mkdir "$scratch/source"
cp -R "$src/debian" "$scratch/source"
# shellcheck disable=SC2046
autopkgtest -U --output-dir="$scratch/autopkgtest" $(ls "$debs/$host"/*_"$host".deb | grep -v -- '-dbgsym_') \
    "$scratch/source/" -- chroot "$root"
