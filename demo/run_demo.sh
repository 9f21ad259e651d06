#!/usr/bin/env bash
# Builds a damaged sample table with memo texts in a scratch folder, shows
# what its header claims, repairs it with tblmend and shows the result.
set -euo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
bin="$root/$build/tblmend"
make_table="$root/$build/tblmend-maketable"
work="$root/demo-run"
rm -rf "$work"
mkdir -p "$work"
cd "$work"

"$make_table" sample CUST >/dev/null

header_count() { od -An -tu4 -j4 -N4 "$1" | tr -d ' '; }
header_date() {
  od -An -tu1 -j1 -N3 "$1" | awk -v this_year="$(date +%Y)" '{
    # FoxPro-family tables store the year as year mod 100, dBase ones as
    # year - 1900: a byte under 100 is read as this century when that is not
    # in the future.
    if ($2 >= 1 && $2 <= 12 && $3 >= 1 && $3 <= 31) {
      y = $1 + 1900; if ($1 < 100 && $1 + 2000 <= this_year) y = $1 + 2000;
      printf "dated %d-%02d-%02d", y, $2, $3 }
    else printf "with the impossible date bytes %02X %02X %02X", $1, $2, $3 }'
}
held_count() {
  local size hlen rlen
  size=$(stat -c %s "$1")
  hlen=$(od -An -tu2 -j8 -N2 "$1" | tr -d ' ')
  rlen=$(od -An -tu2 -j10 -N2 "$1" | tr -d ' ')
  echo $(( (size - hlen) / rlen ))
}

echo "Damaged sample table in $work:"
echo "  header of CUST.DBF claims $(header_count CUST.DBF) records, $(header_date CUST.DBF)"
echo "  the file holds $(held_count CUST.DBF) records, with memo texts in CUST.FPT ($(stat -c %s CUST.FPT) bytes)"
echo
echo "Running: tblmend CUST"
status=0
"$bin" CUST </dev/null || status=$?
echo
echo "tblmend ended with status $status"
echo "Repaired table:"
echo "  header of CUST.DBF now claims $(header_count CUST.DBF) records, $(header_date CUST.DBF)"
echo "  the file holds $(held_count CUST.DBF) records; CUST.FPT is $(stat -c %s CUST.FPT) bytes"
# Read back by an independent reader every time: scripts/setup.sh installed
# it, and a missing reader fails the demo.
echo "  read back by an independent reader (python3-dbfread):"
/usr/bin/python3 - <<'PY' || { echo "the independent reader could not read the repaired table" >&2; exit 1; }
import dbfread
table = dbfread.DBF("CUST.DBF", encoding="latin-1", load=True)
print("    %d records in use, %d marked deleted" % (len(table.records), len(table.deleted)))
for record in table.records[:3]:
    notes = (record["NOTES"] or "").replace("\r\n", " / ")
    print("    %-16s %9.2f  %s  %s" % (record["NAME"], record["BALANCE"], record["SINCE"], notes))
PY
exit $status
