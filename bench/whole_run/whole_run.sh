#!/usr/bin/env bash
# The whole dravlen run against `yara -s`, as processes, on the same bytes.
#
# Inputs: 16 MiB and 64 MiB of real i386 code loaded raw at 0: the .text
# sections of the 32-bit system libraries (/usr/lib32: libc, libm, libstdc++,
# libasan, ...; gcc-multilib installs them), concatenated and repeated;
# without them, the .text of build/binaries/busybox-static repeated. The
# 64 MiB input begins with the 16 MiB one.
# Patterns: 10, 100 and 1,000 drawn from the 16 MiB input (6 to 10 bytes at
# random offsets, some bytes "--"), with empty replace texts so nothing
# changes; YARA gets the same hex strings in one rule. dravlen runs with its
# database saved beside the input (made by a first run before the rounds, so
# each round opens it, cleans the whole range and saves), its output to a
# file; yara -s prints every match the same way. The two run in turn, several
# rounds; the medians of wall time and peak RSS are printed with their ratios,
# and dravlen's peak RSS per input byte. The first run, which loads the input
# afresh and makes the database, has its peak RSS and bytes per input byte
# printed too ("first").
#
# Usage: bench/whole_run/whole_run.sh [BUILD_DIR (build/release)] [ROUNDS (3)] [SIZES_MIB ("16 64")]
set -euo pipefail
build=${1:-build/release}
rounds=${2:-3}
sizes=${3:-16 64}
stage=$build/stage
root=$(cd "$(dirname "$0")/../.." && pwd)
[ -x "$stage/bin/dravlen" ] || { echo "no $stage/bin/dravlen; build first" >&2; exit 1; }
command -v yara >/dev/null || { echo "yara is not installed (scripts/bootstrap)" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/dravlen-whole-run.XXXXXX")
trap 'rm -rf "$work"' EXIT

# ---- input ------------------------------------------------------------------
: > "$work/code"
for lib in /usr/lib32/libc.so.6 /usr/lib32/libm.so.6 /usr/lib32/libstdc++.so.6 \
           /usr/lib32/libasan.so.8 /usr/lib32/libgfortran.so.5; do
  [ -f "$lib" ] && objcopy -O binary -j .text "$lib" "$work/part" && cat "$work/part" >> "$work/code"
done
source_text="the .text of /usr/lib32 libraries"
if [ ! -s "$work/code" ]; then
  objcopy -O binary -j .text "$root/build/binaries/busybox-static" "$work/code"
  source_text="the .text of busybox-static"
fi
largest=0
for mib in $sizes; do [ "$mib" -gt "$largest" ] && largest=$mib; done
while [ "$(stat -c %s "$work/code")" -lt $((largest << 20)) ]; do
  cat "$work/code" "$work/code" > "$work/more"; mv "$work/more" "$work/code"
done
for mib in $sizes; do head -c $((mib << 20)) "$work/code" > "$work/input-$mib.bin"; done
head -c $((16 << 20)) "$work/code" > "$work/input.bin"  # the patterns' source
rm -f "$work/code" "$work/part"
echo "inputs: $(echo $sizes | sed 's/ / and /g') MiB raw, $source_text, repeated"
# An input's stamp stands for its contents only when it last changed at least
# 2 s before it is read: older, as a user's file is, the saved database trusts
# the stamp and an open does not hash the input again.
sleep 2.2

# ---- patterns ---------------------------------------------------------------
make_patterns() {  # COUNT -> $work/host-COUNT/plugins/dravlen.xml, $work/rules-COUNT.yar
  python3 - "$work/input.bin" "$1" "$work" <<'PY'
import random, sys
data = open(sys.argv[1], 'rb').read()
count, work = int(sys.argv[2]), sys.argv[3]
rng = random.Random(7 + count)
ours, yara = [], []
while len(ours) < count:
    n = 6 + rng.randrange(5)
    at = rng.randrange(len(data) - n)
    o, y = [], []
    for i, b in enumerate(data[at:at + n]):
        if 0 < i < n - 1 and rng.randrange(100) < 10:
            o.append('--'); y.append('??')
        else:
            o.append('%02X' % b); y.append('%02X' % b)
    ours.append(''.join(o)); yara.append(' '.join(y))
import os
os.makedirs(f'{work}/host-{count}/plugins', exist_ok=True)
with open(f'{work}/host-{count}/plugins/dravlen.xml', 'w') as f:
    f.write('<?xml version="1.0"?>\n<dravlen>\n')
    for i, s in enumerate(ours):
        f.write(f'  <pattern name="p{i}"><search>{s}</search><replace></replace></pattern>\n')
    f.write('</dravlen>\n')
with open(f'{work}/rules-{count}.yar', 'w') as f:
    f.write('rule patterns {\n  strings:\n')
    for i, s in enumerate(yara):
        f.write(f'    $s{i} = {{ {s} }}\n')
    f.write('  condition:\n    any of them\n}\n')
PY
  cp "$stage/plugins/dravlen.so" "$work/host-$1/plugins/"
}

# Wall seconds and peak RSS (KB) of one command, its output to a file: a
# nanosecond clock around the process (a run at 10 patterns is about 0.1 s,
# where /usr/bin/time's 10 ms steps would be the whole difference), and the
# peak from wait4.
measure() {
  python3 - "$work/out" "$@" <<'PY'
import os, sys, time
out = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
null = os.open(os.devnull, os.O_WRONLY)
argv = sys.argv[2:]
start = time.perf_counter_ns()
pid = os.posix_spawnp(argv[0], argv, os.environ,
                      file_actions=[(os.POSIX_SPAWN_DUP2, out, 1), (os.POSIX_SPAWN_DUP2, null, 2)])
_, _, usage = os.wait4(pid, 0)
print(f"{(time.perf_counter_ns() - start) / 1e9:.4f} {usage.ru_maxrss}")
PY
}
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

printf "%-4s %-8s %10s %8s %6s %11s %8s %6s %7s %9s %7s %9s %9s\n" MiB patterns "dravlen s" "yara s" \
  ratio "dravlen MB" "yara MB" ratio "B/byte" "first MB" "B/byte" matches yara
for mib in $sizes; do
  input=$work/input-$mib.bin
  for count in 10 100 1000; do
    [ -d "$work/host-$count" ] || make_patterns $count
    host=$work/host-$count
    db=$input.dravdb
    rm -f "$db" "$db.lock"
    run_dravlen=("$stage/bin/dravlen" --host-dir "$host" "$input" --base 0 --batch
                 --select 0:$(printf '%X' $((mib << 20))) --answer "At range" --answer "Debug-mode=off"
                 --answer "Write debug messages to log=off")
    read -r _ first < <(measure "${run_dravlen[@]}")  # makes the database
    : > "$work/d.t"; : > "$work/d.m"; : > "$work/y.t"; : > "$work/y.m"
    for _ in $(seq "$rounds"); do
      read -r t m < <(measure "${run_dravlen[@]}"); echo "$t" >> "$work/d.t"; echo "$m" >> "$work/d.m"
      ours=$(grep -c "found at" "$work/out" || true)
      read -r t m < <(measure yara -s "$work/rules-$count.yar" "$input")
      echo "$t" >> "$work/y.t"; echo "$m" >> "$work/y.m"
      theirs=$(grep -c '^0x' "$work/out" || true)
    done
    dt=$(median < "$work/d.t"); yt=$(median < "$work/y.t")
    dm=$(median < "$work/d.m"); ym=$(median < "$work/y.m")
    awk -v s=$mib -v c=$count -v dt=$dt -v yt=$yt -v dm=$dm -v ym=$ym -v fm=$first -v o=$ours \
        -v y=$theirs 'BEGIN {
      printf "%-4s %-8s %10.3f %8.3f %6.2f %11.1f %8.1f %6.2f %7.2f %9.1f %7.2f %9d %9d\n", s, c,
             dt, yt, dt / yt, dm / 1024, ym / 1024, dm / ym, dm * 1024 / (s * 1048576), fm / 1024,
             fm * 1024 / (s * 1048576), o, y }'
    rm -f "$db" "$db.lock"
  done
done
echo "ratio: dravlen / yara (goals: time ratio <= 1 at 16 MiB; B/byte, dravlen's peak RSS per input byte, <= 3, for the rounds and for the first run)"
