#!/usr/bin/env bash
# Every pattern of the default rule file over all of busybox-static, with the
# cosmetic group switched on so that the run changes something (the default
# groups change nothing on compiler output): every patch must verify by
# emulation, and a dozen applets of the cleaned busybox must print the same
# and exit with the same status as the original's under qemu-i386.
#
#   busybox_smoke.sh DRAVLEN BINARIES WORKDIR
set -euo pipefail

dravlen=$(realpath "$1")
binaries=$(realpath "$2")
work=$3
rules=$(dirname "$dravlen")/../plugins
rm -rf "$work"
mkdir -p "$work/host/plugins"
work=$(realpath "$work")
cd "$work"

if [ ! -e "$binaries/busybox-static" ]; then
  echo "missing $binaries/busybox-static: run make binaries" >&2
  exit 1
fi
cp "$binaries/busybox-static" .

# The installed module with its rule file, the cosmetic group given one
# search text that recognises any instruction (the file says so).
cp "$rules/dravlen.so" host/plugins/
sed 's#<group name="cosmetic-on">#&<search>--</search>#' "$rules/dravlen.xml" \
  > host/plugins/dravlen.xml
if ! grep -q '<group name="cosmetic-on"><search>--</search>' host/plugins/dravlen.xml; then
  echo "the rule file has no group cosmetic-on to switch on" >&2
  exit 1
fi

failed=0
patches=0
verified=0
# Every code section as a range, each run checked by emulation (exit 7: a
# patch diverged).
while read -r vma size; do
  status=0
  "$dravlen" busybox-static --host-dir "$work/host" \
    --select "0x$vma:0x$(printf '%X' $((0x$vma + 0x$size)))" --answer "At range" --batch \
    --verify >> run.txt 2> verify.txt || status=$?
  cat verify.txt >> verify-all.txt
  if [ "$status" != 0 ]; then
    echo "the run over 0x$vma (+0x$size) ended with status $status:"
    grep -E '^(total|diverged)' verify.txt || tail -5 verify.txt
    failed=1
  fi
  count=$(awk '$1 == "total" {print $3, $4}' verify.txt)
  patches=$((patches + ${count% *}))
  verified=$((verified + ${count#* }))
done < <(objdump -h busybox-static |
  awk '/^ *[0-9]+ /{size=$3; vma=$4; getline; if ($0 ~ /CODE/) print vma, size}')
"$dravlen" save-image busybox-static busybox-cleaned > /dev/null
changed=$({ cmp -l busybox-static busybox-cleaned || true; } | wc -l)
echo "busybox-static, every pattern: $patches patches, $verified verified, $changed bytes changed"
if [ "$changed" = 0 ]; then
  echo "the run changed nothing: the applets below would prove nothing"
  failed=1
fi

# The applets, before and after: same output, same status.
printf '1 2\n3 4\n' > numbers.txt
compared=0
compare() {
  local before after
  before=$(qemu-i386 ./busybox-static "$@" < numbers.txt 2>&1; echo "status $?")
  after=$(qemu-i386 ./busybox-cleaned "$@" < numbers.txt 2>&1; echo "status $?")
  compared=$((compared + 1))
  if [ "$before" != "$after" ]; then
    echo "busybox $* differs after cleaning:"
    diff <(echo "$before") <(echo "$after") || true
    failed=1
  fi
}
compare awk '{s += $1 * $2} END {print s, NR}' numbers.txt
compare sed -e 's/2/x/' -e '$a end' numbers.txt
compare sort -r -n numbers.txt
compare sh -c 'for i in 1 2 3; do echo $((i * 7)); done; x=abc; echo ${x#a}'
compare expr 6 '*' 7 + length abc
compare printf '%05d|%s|%x\n' 42 text 255
compare md5sum numbers.txt
compare sha256sum numbers.txt
compare tr 1-4 a-d
compare wc numbers.txt
compare od -c numbers.txt
compare cut -d ' ' -f2 numbers.txt
compare seq 3 2 11
compare grep -n 3 numbers.txt
compare sh -c 'echo hello | gzip | gunzip'
compare sh -c 'false || echo failed; exit 3'
echo "busybox applets compared: $compared"
exit $failed
