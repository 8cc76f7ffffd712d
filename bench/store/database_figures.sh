#!/usr/bin/env bash
# The database's figures side by side, in one run: for busybox (dynamic and
# static) and 16 MiB of raw i386 code, the size of the database against the
# input, and opening the saved database against loading and analysing the
# binary afresh (both as whole `dravlen patches` processes, which do nothing
# else, interleaved, several rounds, medians of wall and processor time in
# milliseconds, beside the start of `dravlen --version`); then store_bench's
# saves and loads (a save after a 16-byte change of a 16 MiB database among
# them).
#
# The 16 MiB input is made as bench/whole_run/whole_run.sh makes it: the
# .text sections of the 32-bit system libraries (/usr/lib32), else of
# busybox-static, repeated.
#
# Usage: bench/store/database_figures.sh [BUILD_DIR (build/release)] [ROUNDS (15)]
set -euo pipefail
build=${1:-build/release}
rounds=${2:-15}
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

# The inputs' stamps stand for their contents only when they last changed
# at least 2 s before they are read: older, a saved database trusts the
# stamp and an open does not hash the input again, as for a user's file.
sleep 2.2
for input in busybox busybox-static raw16.bin; do
  bin=$work/$input
  args=()
  [ "$input" = raw16.bin ] && args=(--base 0)
  # A run whose form is cancelled: the binary loaded and analysed, saved.
  "$dravlen" "$bin" "${args[@]}" --batch --cancel-form > /dev/null 2>&1 || true
  [ -f "$bin.dravdb" ] || { echo "$input: no database was saved" >&2; exit 1; }
  grep -qa input_stamp "$bin.dravdb" || { echo "$input: the database does not trust the input's stamp" >&2; exit 1; }
done

# Each command is started in turn (fresh and open, in alternating order; per
# input; per round), its wall time taken with a nanosecond clock around the
# process and its processor time (user + system) from wait4; medians of the
# rounds, in ms.
python3 - "$rounds" "$dravlen" "$work" <<'PY_END'
import os, statistics, sys, time
rounds, dravlen, work = int(sys.argv[1]), sys.argv[2], sys.argv[3]
devnull = os.open(os.devnull, os.O_RDWR)

def run(argv):
    t0 = time.perf_counter_ns()
    pid = os.posix_spawn(argv[0], argv, os.environ,
                         file_actions=[(os.POSIX_SPAWN_DUP2, devnull, 1),
                                       (os.POSIX_SPAWN_DUP2, devnull, 2)])
    _, status, usage = os.wait4(pid, 0)
    wall = (time.perf_counter_ns() - t0) / 1e6
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{' '.join(argv)} failed ({os.waitstatus_to_exitcode(status)})")
    return wall, (usage.ru_utime + usage.ru_stime) * 1e3

inputs = ['busybox', 'busybox-static', 'raw16.bin']
cases = {}
for name in inputs:
    path = f'{work}/{name}'
    extra = ['--base', '0'] if name == 'raw16.bin' else []
    cases[name] = ([dravlen, 'patches', path, *extra, '--db', f'{work}/none.dravdb'],
                   [dravlen, 'patches', path])
times = {(n, side): ([], []) for n in inputs for side in ('fresh', 'open')}
run([dravlen, '--version'])  # the page cache warm for the program and its libraries
# Which of the two runs of a pair goes first alternates from round to round:
# on a busy machine the first of two back-to-back runs is often the slower.
for round_number in range(rounds):
    for name in inputs:
        pair = list(zip(('fresh', 'open'), cases[name]))
        for side, argv in (pair if round_number % 2 == 0 else pair[::-1]):
            wall, cpu = run(argv)
            times[(name, side)][0].append(wall)
            times[(name, side)][1].append(cpu)
if os.path.exists(f'{work}/none.dravdb'):
    sys.exit('the fresh load saved a database')
start = [run([dravlen, '--version']) for _ in range(rounds)]

med = statistics.median
print('%-15s %9s %9s %7s | %9s %9s %7s | %9s %9s %7s' % (
    'input', 'input MB', 'db MB', 'ratio', 'fresh ms', 'open ms', 'x', 'fresh cpu', 'open cpu', 'x'))
for name in inputs:
    i = os.path.getsize(f'{work}/{name}')
    d = os.path.getsize(f'{work}/{name}.dravdb')
    fw, fc = map(med, times[(name, 'fresh')])
    ow, oc = map(med, times[(name, 'open')])
    print('%-15s %9.2f %9.2f %7.2f | %9.1f %9.1f %7.2f | %9.1f %9.1f %7.2f' % (
        name, i / 1e6, d / 1e6, d / i, fw, ow, fw / ow, fc, oc, fc / oc))
print('%-15s %29s | %9.1f ms wall, %.1f ms cpu' % (
    'dravlen --version', '', med(w for w, _ in start), med(c for _, c in start)))
print(f'medians of {rounds} rounds; load average {os.getloadavg()[0]:.1f}')
PY_END
echo "ratio: database / input (goal <= 1.5); x: fresh load and analysis / open (goal >= 3)"
echo
"$bench" --benchmark_filter='Save|Load' --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true 2>/dev/null | grep -E "^BM_.*_median|^Benchmark"
echo "BM_SaveAfterSmallChange/16: a save after 16 bytes changed in 16 MiB (goal < 50 ms)"
