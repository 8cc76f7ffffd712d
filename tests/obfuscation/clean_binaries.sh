#!/usr/bin/env bash
# The default rules on clean compiler output change nothing: every code
# section of each binary is cleaned as a range with the form's default
# answers, and the bytes that changed are counted (0 expected). Binaries:
# busybox-static and the nsis installer stubs (scripts/fetch-binaries), and
# a small C program built with gcc -m32 and i686-w64-mingw32-gcc at -O0 and
# -O2. busybox-static, once cleaned, must also run a dozen of its applets
# under qemu-i386 exactly as before.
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
# number of bytes that changed.
clean() {
  local file=$1 image=$2
  rm -f "$file.dravdb"
  objdump -h "$file" |
    awk '/^ *[0-9]+ /{size=$3; vma=$4; getline; if ($0 ~ /CODE/) print vma, size}' |
    while read -r vma size; do
      "$dravlen" "$file" --select "0x$vma:0x$(printf '%X' $((0x$vma + 0x$size)))" \
        --answer "At range" --batch >> "$file.run.txt" 2>> "$file.err.txt"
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

# The applets, before and after: same output, same status.
printf '1 2\n3 4\n' > numbers.txt
compared=0
compare() {
  local before after
  before=$(qemu-i386 ./busybox-static "$@" < numbers.txt 2>&1; echo "status $?")
  after=$(qemu-i386 ./busybox-clean "$@" < numbers.txt 2>&1; echo "status $?")
  compared=$((compared + 1))
  if [ "$before" != "$after" ]; then
    echo "busybox $* differs after cleaning:"
    diff <(echo "$before") <(echo "$after") || true
    failed=1
  fi
}
compare awk '{print $1+1}' numbers.txt
compare sed 's/2/x/' numbers.txt
compare sort -r numbers.txt
compare sh -c 'for i in 1 2 3; do echo $((i*7)); done'
compare expr 6 '*' 7
compare printf '%05d|%s\n' 42 text
compare md5sum numbers.txt
compare tr 1-4 a-d
compare wc numbers.txt
compare od -c numbers.txt
compare cut -d ' ' -f2 numbers.txt
compare seq 3
compare grep -n 3 numbers.txt
compare sha256sum numbers.txt
echo "busybox applets compared: $compared"
exit $failed
