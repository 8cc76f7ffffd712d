#!/usr/bin/env bash
# The database's figures side by side, in one run: for busybox (dynamic and
# static) and 16 MiB of raw i386 code, the size of the database against the
# input, and opening the saved database against loading and analysing the
# binary afresh (both as whole `dravlen patches` processes, which do nothing
# else, interleaved, several rounds, medians); then store_bench's saves and
# loads (a save after a 16-byte change of a 16 MiB database among them).
#
# The 16 MiB input is made as bench/whole_run/whole_run.sh makes it: the
# .text sections of the 32-bit system libraries (/usr/lib32), else of
# busybox-static, repeated.
#
# Usage: bench/store/database_figures.sh [BUILD_DIR (build/release)] [ROUNDS (5)]
set -euo pipefail
build=${1:-build/release}
rounds=${2:-5}
root=$(cd "$(dirname "$0")/../.." && pwd)
dravlen=$build/stage/bin/dravlen
bench=$build/bench/store/store_bench
binaries=${DRAVLEN_BINARIES_DIR:-$root/build/binaries}
[ -x "$dravlen" ] || { echo "no $dravlen; build first" >&2; exit 1; }
[ -x "$bench" ] || { echo "no $bench; build with benchmarks" >&2; exit 1; }
for b in busybox busybox-static; do
  [ -f "$binaries/$b" ] || { echo "no $binaries/$b; run scripts/fetch-binaries" >&2; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/dravlen-db-figures.XXXXXX")
trap 'rm -rf "$work"' EXIT

cp "$binaries/busybox" "$binaries/busybox-static" "$work/"
: > "$work/code"
for lib in /usr/lib32/libc.so.6 /usr/lib32/libm.so.6 /usr/lib32/libstdc++.so.6 \
           /usr/lib32/libasan.so.8 /usr/lib32/libgfortran.so.5; do
  [ -f "$lib" ] && objcopy -O binary -j .text "$lib" "$work/part" && cat "$work/part" >> "$work/code"
done
[ -s "$work/code" ] || objcopy -O binary -j .text "$work/busybox-static" "$work/code"
while [ "$(stat -c %s "$work/code")" -lt $((16 << 20)) ]; do
  cat "$work/code" "$work/code" > "$work/more" && mv "$work/more" "$work/code"
done
head -c $((16 << 20)) "$work/code" > "$work/raw16.bin"
rm -f "$work/code" "$work/part"

# Wall and CPU (user + system) seconds of one command.
measure() {
  /usr/bin/time -f "%e %U %S" -o "$work/time" "$@" > /dev/null 2>&1
  awk '{printf "%s %.3f\n", $1, $2 + $3}' "$work/time"
}
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

printf "%-15s %9s %9s %7s | %9s %9s %7s | %9s %9s %7s\n" input "input MB" "db MB" ratio \
  "fresh s" "open s" "x" "fresh cpu" "open cpu" "x"
for input in busybox busybox-static raw16.bin; do
  bin=$work/$input
  args=()
  [ "$input" = raw16.bin ] && args=(--base 0)
  # A run whose form is cancelled: the binary loaded and analysed, saved.
  "$dravlen" "$bin" "${args[@]}" --batch --cancel-form > /dev/null 2>&1 || true
  [ -f "$bin.dravdb" ] || { echo "$input: no database was saved" >&2; exit 1; }
  : > "$work/fw"; : > "$work/fc"; : > "$work/ow"; : > "$work/oc"
  for _ in $(seq "$rounds"); do
    read -r w c < <(measure "$dravlen" patches "$bin" "${args[@]}" --db "$work/none.dravdb")
    echo "$w" >> "$work/fw"; echo "$c" >> "$work/fc"
    read -r w c < <(measure "$dravlen" patches "$bin")
    echo "$w" >> "$work/ow"; echo "$c" >> "$work/oc"
  done
  [ ! -e "$work/none.dravdb" ] || { echo "the fresh load saved a database" >&2; exit 1; }
  awk -v n="$input" -v i="$(stat -c %s "$bin")" -v d="$(stat -c %s "$bin.dravdb")" \
      -v fw="$(median < "$work/fw")" -v ow="$(median < "$work/ow")" \
      -v fc="$(median < "$work/fc")" -v oc="$(median < "$work/oc")" 'BEGIN {
    printf "%-15s %9.2f %9.2f %7.2f | %9.3f %9.3f %7.2f | %9.3f %9.3f %7.2f\n", n, i / 1e6,
           d / 1e6, d / i, fw, ow, fw / ow, fc, oc, fc / oc }'
done
echo "ratio: database / input (goal <= 1.5); x: fresh load and analysis / open (goal >= 3)"
echo
"$bench" --benchmark_filter='Save|Load' --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true 2>/dev/null | grep -E "^BM_.*_median|^Benchmark"
echo "BM_SaveAfterSmallChange/16: a save after 16 bytes changed in 16 MiB (goal < 50 ms)"
