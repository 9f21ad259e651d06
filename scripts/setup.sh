#!/usr/bin/env bash
# Finds what building, testing, the demo and the benchmark of tblmend need
# and installs the Debian packages that are missing. Run by `make demo`,
# `make test` (through `make build`) and .ci/run.
#
#   scripts/setup.sh            install what is missing (as root), or print
#                               the one install line and stop (as a user)
#   scripts/setup.sh --dry-run  print the install line it would run, install
#                               nothing
#
# Silent, status 0, when nothing is missing. The fixed paths probed
# (/usr/include/gtest, /usr/include/nlohmann, /usr/include/term.h,
# /usr/bin/time, /usr/bin/python3) are taken under
# TBLMEND_SETUP_ROOT when it is set, so that a test can point them at an
# empty folder; the commands are looked up in PATH.
set -u

dry_run=0
case "${1:-}" in
  --dry-run) dry_run=1 ;;
  "") ;;
  *) echo "usage: scripts/setup.sh [--dry-run]" >&2; exit 2 ;;
esac

root=${TBLMEND_SETUP_ROOT:-}
python="$root/usr/bin/python3"  # the python whose modules the tests use

has_command() { command -v "$1" >/dev/null 2>&1; }
has_module() { [ -x "$python" ] && "$python" -c "import $1" >/dev/null 2>&1; }
# The independent reader of index files the index tests judge by.
has_perl_module() { has_command perl && perl -M"$1" -e 1 >/dev/null 2>&1; }

# What is missing, as the Debian packages that bring it.
missing() {
  has_command cmake || echo cmake
  has_command g++ || echo g++
  has_command make || echo make
  [ -f "$root/usr/include/gtest/gtest.h" ] || echo libgtest-dev
  [ -f "$root/usr/include/nlohmann/json.hpp" ] || echo nlohmann-json3-dev
  [ -f "$root/usr/include/term.h" ] || echo libncurses-dev
  [ -x "$root/usr/bin/time" ] || echo time
  has_module dbfread || echo python3-dbfread
  has_module dbf || echo python3-dbf
  has_module jsonschema || echo python3-jsonschema
  has_command dbfcat || echo shapelib
  has_command strace || echo strace
  has_perl_module XBase::Index || echo libdbd-xbase-perl
}

mapfile -t need < <(missing)
[ ${#need[@]} -eq 0 ] && exit 0

line="apt-get install -y ${need[*]}"
if [ $dry_run -eq 1 ]; then
  echo "$line"
  exit 0
fi

if [ "$(id -u)" != 0 ]; then
  {
    echo "tblmend: missing for the build and the tests: ${need[*]}"
    echo "Install them as root (for example with sudo), then run make again:"
    echo "  $line"
  } >&2
  exit 1
fi
if ! has_command apt-get; then
  echo "tblmend: missing: ${need[*]}; no apt-get here to install them: install them by hand" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
echo "tblmend: installing ${need[*]}" >&2
apt-get update -qq </dev/null || { echo "tblmend: apt-get update failed" >&2; exit 1; }
apt-get install -y -qq "${need[@]}" </dev/null || { echo "tblmend: apt-get install failed" >&2; exit 1; }

mapfile -t still < <(missing)
if [ ${#still[@]} -ne 0 ]; then
  echo "tblmend: still missing after the install: ${still[*]}" >&2
  exit 1
fi
