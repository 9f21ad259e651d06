#!/usr/bin/env bash
# The Debian package: built from the build folder with scripts/make_deb.sh,
# unpacked into a scratch root with dpkg -x, and run from there: its
# version, a repair of a damaged table, the manual page, the copyright file
# and the bash completion.
#   deb_test.sh SOURCE_DIR BUILD_DIR
set -u
src=$1
build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

deb=$(bash "$src/scripts/make_deb.sh" "$build" "$work/out") || { echo "FAIL: make_deb.sh"; exit 1; }
[ -f "$deb" ] || { echo "FAIL: no package at '$deb'"; exit 1; }
[ "$(dpkg-deb -f "$deb" Package)" = tblmend ] || fail "package name"
mkdir "$work/root"
dpkg -x "$deb" "$work/root" || { echo "FAIL: dpkg -x"; exit 1; }
bin=$work/root/usr/bin/tblmend
for f in usr/bin/tblmend usr/share/man/man1/tblmend.1.gz usr/share/doc/tblmend/copyright \
         usr/share/bash-completion/completions/tblmend; do
  [ -f "$work/root/$f" ] || fail "missing $f"
done
grep -q "^Copyright: 2026 the TBLMEND developers" "$work/root/usr/share/doc/tblmend/copyright" || fail "copyright file"
zcat "$work/root/usr/share/man/man1/tblmend.1.gz" | grep -q "Copyright (c) 2026 the TBLMEND developers" ||
  fail "manual page without its copyright line"

version=$("$bin" --version | head -n 2)
[ "$version" = "tblmend (TBLMEND) 1.1
Copyright (c) 2026 the TBLMEND developers" ] || fail "version: $version"

# A table whose header claims 1 of its 3 records, repaired by the unpacked binary.
mkdir "$work/t" && cd "$work/t" || exit 1
"$build/tblmend-maketable" plain cust 3 >/dev/null
out=$("$bin" -q cust.dbf 2>&1)
status=$?
[ $status -eq 0 ] || fail "repair status $status: $out"
count=$(od -An -tu4 -j4 -N4 CUST.DBF | tr -d ' ')
[ "$count" = 3 ] || fail "repaired count $count"

# The completion offers the options and the tables.
: >notes.txt
: >orders.DBF
comp=$(bash -c '
  source "$1"
  COMP_WORDS=(tblmend --chec); COMP_CWORD=1; _tblmend; echo "${COMPREPLY[*]}"
  COMP_WORDS=(tblmend ""); COMP_CWORD=1; _tblmend; printf "%s\n" "${COMPREPLY[@]}" | sort | tr "\n" " "' _ \
  "$work/root/usr/share/bash-completion/completions/tblmend")
[ "$comp" = "--check
CUST.DBF orders.DBF " ] || fail "completion: $comp"

if [ $failures -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "package: all cases passed"
