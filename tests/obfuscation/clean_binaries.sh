#!/usr/bin/env bash
# The default rules on clean compiler output change nothing: every code
# section of each binary is cleaned as a range with the form's default
# answers, and the bytes that changed are counted (0 expected). Binaries:
# busybox-static and the nsis installer stubs (scripts/fetch-binaries), and
# a small C program built with gcc -m32 and i686-w64-mingw32-gcc at -O0 and
# -O2. Every run is checked by emulation (--verify), so a patch that
# diverged fails the check even where bytes were expected to change.
# (busybox_smoke.sh runs busybox's applets after a run that changes it.)
#
#   clean_binaries.sh DRAVLEN BINARIES WORKDIR
set -euo pipefail

dravlen=$(realpath "$1")
binaries=$(realpath "$2")
work=$3
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work"
mkdir -p "$work"
work=$(realpath "$work")
cd "$work"

for needed in busybox-static nsis; do
  if [ ! -e "$binaries/$needed" ]; then
    echo "missing $binaries/$needed: run make binaries" >&2
    exit 1
  fi
done

# Programs of our own, from one C source, with both compilers at two levels.
for level in O0 O2; do
  gcc -m32 -"$level" -fno-pie -no-pie -o "gcc-$level" "$here/program.c"
  i686-w64-mingw32-gcc -"$level" -o "mingw-$level.exe" "$here/program.c"
done

failed=0
# Cleans every code section of $1 and saves the result as $2; prints the
# number of bytes that changed. A run that fails (7: a patch diverged) is
# noted in run-failures.txt.
clean() {
  local file=$1 image=$2
  rm -f "$file.dravdb"
  objdump -h "$file" |
    awk '/^ *[0-9]+ /{size=$3; vma=$4; getline; if ($0 ~ /CODE/) print vma, size}' |
    while read -r vma size; do
      "$dravlen" "$file" --select "0x$vma:0x$(printf '%X' $((0x$vma + 0x$size)))" \
        --answer "At range" --batch --verify >> "$file.run.txt" 2>> "$file.err.txt" ||
        echo "$file: the run over 0x$vma ended with status $?" >> run-failures.txt
    done
  "$dravlen" save-image "$file" "$image" > /dev/null 2>> "$file.err.txt"
  { cmp -l "$file" "$image" || true; } | wc -l
}

for program in gcc-O0 gcc-O2 mingw-O0.exe mingw-O2.exe; do
  changed=$(clean "$program" "$program.image")
  echo "$program: $changed bytes changed"
  [ "$changed" = 0 ] || failed=1
done
for stub in "$binaries"/nsis/*; do
  cp "$stub" .
  name=$(basename "$stub")
  changed=$(clean "$name" "$name.image")
  echo "nsis/$name: $changed bytes changed"
  [ "$changed" = 0 ] || failed=1
done

cp "$binaries/busybox-static" .
changed=$(clean busybox-static busybox-clean)
echo "busybox-static: $changed bytes changed"
[ "$changed" = 0 ] || failed=1

if [ -s run-failures.txt ]; then
  cat run-failures.txt
  failed=1
fi
exit $failed
