#!/usr/bin/env bash
# Builds the Debian package of tblmend from a finished build with dpkg-deb:
# the binary, the manual page, the bash completion and the copyright file.
#   scripts/make_deb.sh BUILD_DIR OUT_DIR     (prints the package's path)
set -eu
build=$1
out=$2
src=$(cd "$(dirname "$0")/.." && pwd)
version=$(sed -n 's/^project(tblmend VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
arch=$(dpkg --print-architecture)
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

DESTDIR="$stage/root" cmake --install "$build" --prefix /usr >/dev/null
root=$stage/root
strip --strip-unneeded "$root/usr/bin/tblmend"
gzip -9n "$root/usr/share/man/man1/tblmend.1"
mkdir -p "$root/usr/share/doc/tblmend"
{
  echo "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
  echo "Upstream-Name: tblmend"
  echo
  echo "Files: *"
  echo "Copyright: 2026 the TBLMEND developers"
  echo "License: Expat"
  sed -e '1,/^Copyright/d' "$src/LICENSE" | sed -e '1{/^$/d}' -e 's/^$/./' -e 's/^/ /'
} >"$root/usr/share/doc/tblmend/copyright"
size=$(du -sk "$root" | cut -f1)
mkdir -p "$root/DEBIAN"
cat >"$root/DEBIAN/control" <<CONTROL
Package: tblmend
Version: $version
Architecture: $arch
Maintainer: the TBLMEND developers <tblmend@localhost>
Installed-Size: $size
Depends: libc6, libstdc++6, libtinfo6
Section: utils
Priority: optional
Description: repair tool for xBase tables with a damaged header
 Repairs dBase, FoxPro and Visual FoxPro tables whose header is damaged,
 carrying every whole record and every memo text; checks without changing
 anything, many tables at once, and reports as text or JSON.
CONTROL
mkdir -p "$out"
deb="$out/tblmend_${version}_${arch}.deb"
chmod -R u+rwX,go+rX,go-w "$root"
dpkg-deb --root-owner-group --build "$root" "$deb" >/dev/null
echo "$deb"
