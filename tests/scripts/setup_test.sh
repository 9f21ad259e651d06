#!/usr/bin/env bash
# The set-up script against a machine where the tools are missing: PATH
# holds only stand-ins for id and apt-get (which records how it was called),
# and the fixed paths it probes point into an empty folder.
#   setup_test.sh PATH/TO/setup.sh
set -u
setup=$1
bash_bin=$(command -v bash)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
expect_eq() {  # what, actual, expected
  if [ "$2" != "$3" ]; then
    fail "$1"
    echo "  expected: $3"
    echo "  actual:   $2"
  fi
}

all="cmake g++ make libgtest-dev nlohmann-json3-dev libncurses-dev time python3-dbfread python3-dbf python3-jsonschema shapelib strace libdbd-xbase-perl"

# A fresh machine: bin/ with id and apt-get only, root/ empty.
fresh() {
  rm -rf "$work/m" && mkdir -p "$work/m/bin" "$work/m/root"
  printf '#!%s\necho %s\n' "$bash_bin" "$1" >"$work/m/bin/id"
  printf '#!%s\necho "$DEBIAN_FRONTEND $*" >>"%s"\n' "$bash_bin" "$work/m/apt.log" >"$work/m/bin/apt-get"
  chmod +x "$work/m/bin/id" "$work/m/bin/apt-get"
}
present() {  # makes the named tools present on the fresh machine
  for tool in "$@"; do
    case "$tool" in
      gtest) mkdir -p "$work/m/root/usr/include/gtest" && : >"$work/m/root/usr/include/gtest/gtest.h" ;;
      json) mkdir -p "$work/m/root/usr/include/nlohmann" && : >"$work/m/root/usr/include/nlohmann/json.hpp" ;;
      terminfo) mkdir -p "$work/m/root/usr/include" && : >"$work/m/root/usr/include/term.h" ;;
      time) mkdir -p "$work/m/root/usr/bin" && printf '#!%s\n' "$bash_bin" >"$work/m/root/usr/bin/time" &&
              chmod +x "$work/m/root/usr/bin/time" ;;
      python) mkdir -p "$work/m/root/usr/bin" && printf '#!%s\nexit %s\n' "$bash_bin" "${PYTHON_STATUS:-0}" \
                >"$work/m/root/usr/bin/python3" && chmod +x "$work/m/root/usr/bin/python3" ;;
      *) printf '#!%s\n' "$bash_bin" >"$work/m/bin/$tool" && chmod +x "$work/m/bin/$tool" ;;
    esac
  done
}
run() {  # runs the script on the fresh machine; sets out, err, status
  env -i PATH="$work/m/bin" TBLMEND_SETUP_ROOT="$work/m/root" "$bash_bin" "$setup" "$@" \
    >"$work/out" 2>"$work/err" </dev/null
  status=$?
  out=$(<"$work/out")
  err=$(<"$work/err")
  apt=$([ -f "$work/m/apt.log" ] && cat "$work/m/apt.log")
}

# Dry run on a bare machine: the exact install line, nothing installed.
fresh 0
run --dry-run
expect_eq "dry run status" "$status" 0
expect_eq "dry run line" "$out" "apt-get install -y $all"
expect_eq "dry run calls apt-get" "$apt" ""

# As root: apt-get updates and installs exactly the missing packages,
# non-interactively; as the stand-in installs nothing, the script then says
# what is still missing and fails.
fresh 0
run
expect_eq "root: apt-get calls" "$apt" "noninteractive update -qq
noninteractive install -y -qq $all"
expect_eq "root: status when the install did not help" "$status" 1
expect_eq "root: last line" "$(tail -n 1 <<<"$err")" "tblmend: still missing after the install: $all"

# As a user: the one install line, a clear message, no apt-get, status 1.
fresh 1000
run
expect_eq "user: status" "$status" 1
expect_eq "user: message" "$err" "tblmend: missing for the build and the tests: $all
Install them as root (for example with sudo), then run make again:
  apt-get install -y $all"
expect_eq "user: apt-get calls" "$apt" ""

# Only the python modules missing (a python without them).
fresh 0
PYTHON_STATUS=1 present cmake g++ make gtest json terminfo time python dbfcat strace perl
run --dry-run
expect_eq "python modules missing" "$out" "apt-get install -y python3-dbfread python3-dbf python3-jsonschema"

# A perl without the index reader module.
fresh 0
present cmake g++ make gtest json terminfo time python dbfcat strace
printf '#!%s\nexit 1\n' "$bash_bin" >"$work/m/bin/perl" && chmod +x "$work/m/bin/perl"
run --dry-run
expect_eq "perl module missing" "$out" "apt-get install -y libdbd-xbase-perl"

# Everything present: silent, status 0, no apt-get.
fresh 1000
present cmake g++ make gtest json terminfo time python dbfcat strace perl
run
expect_eq "all present: status" "$status" 0
expect_eq "all present: output" "$out$err" ""
expect_eq "all present: apt-get calls" "$apt" ""

# An unknown argument.
run --bogus
expect_eq "unknown argument: status" "$status" 2

if [ $failures -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "setup script: all cases passed"
