#!/usr/bin/env bash
# Whole-program comparison of our BSDIFF40 tools with Debian's bsdiff/bspatch on two 64 MiB
# pairs it generates itself (deterministically):
#   exe    - the first 64 MiB of the largest programs in /usr/bin, and a copy with 300
#            scattered regions changed (bytes rewritten, address-like words shifted, runs
#            inserted or removed), as a rebuild changes a program;
#   random - two unrelated files of random bytes (nothing to match: the worst case).
# For each pair it times `patchtool diff` against `bsdiff` and `patchtool apply` against
# `bspatch` on the same patch (wall time and peak memory from /usr/bin/time, medians of
# RUNS runs), checks every result byte for byte, and prints a table with the ratios.
# Usage: bench/patch_bench.sh [--runs N] [--slow-runs N] [--work DIR] [--size MIB]
#   --slow-runs caps the runs of bsdiff on the random pair, which takes many minutes each.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
runs=3
slow_runs=
work=$root/build/patch-bench/data
size_mib=64
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --slow-runs) slow_runs=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --size) size_mib=$2; shift 2 ;;
    -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
    *) echo "patch_bench: unknown argument $1" >&2; exit 2 ;;
  esac
done

scripts/setup time python3
command -v bsdiff >/dev/null && command -v bspatch >/dev/null || { echo "patch_bench: bsdiff/bspatch missing" >&2; exit 1; }

# Our tool, built for speed in a build folder of its own.
build=$root/build/patch-bench/release
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF \
      -DQV_BUILD_BENCH=OFF -DQV_BUILD_FUZZ=OFF >/dev/null
cmake --build "$build" --target patchtool >/dev/null
patchtool=$build/server/patchtool

mkdir -p "$work"
python3 - "$work" "$size_mib" <<'PY'
import os, random, sys
work, size = sys.argv[1], int(sys.argv[2]) << 20
def write(name, data):
    path = os.path.join(work, name)
    if not (os.path.exists(path) and os.path.getsize(path) == len(data) and open(path, 'rb').read() == data):
        open(path, 'wb').write(data)
# Executable-like: real programs, largest first (name breaks ties), cut to size.
programs = []
for name in sorted(os.listdir('/usr/bin')):
    path = os.path.join('/usr/bin', name)
    if os.path.isfile(path) and not os.path.islink(path):
        with open(path, 'rb') as f:
            if f.read(4) == b'\x7fELF':
                programs.append((-os.path.getsize(path), name, path))
old = bytearray()
for _, _, path in sorted(programs):
    if len(old) >= size: break
    old += open(path, 'rb').read()
old = bytes(old[:size])
rng = random.Random(20240615)
new = bytearray(old)
for _ in range(300):
    at = rng.randrange(len(new) - 4096)
    kind = rng.randrange(4)
    if kind == 0:
        n = rng.randrange(1, 256); new[at:at + n] = rng.randbytes(n)
    elif kind == 1:  # a relocated block: every 32-bit word moves by the same amount
        delta = rng.randrange(1, 1 << 16)
        for i in range(at, at + rng.randrange(64, 2048), 4):
            w = (int.from_bytes(new[i:i + 4], 'little') + delta) & 0xFFFFFFFF
            new[i:i + 4] = w.to_bytes(4, 'little')
    elif kind == 2:
        new[at:at] = rng.randbytes(rng.randrange(1, 4096))
    else:
        del new[at:at + rng.randrange(1, 4096)]
write('exe.old', old)
write('exe.new', bytes(new))
write('random.old', random.Random(1).randbytes(size))
write('random.new', random.Random(2).randbytes(size))
PY

# measure <label> <command...>: appends "label wall-seconds peak-KiB cpu-seconds" to the results.
results=$work/results.txt
: > "$results"
measure() {
  local label=$1; shift
  /usr/bin/time -f "%e %M %U %S" -o "$work/time.out" "$@" >/dev/null 2>"$work/cmd.err" ||
    { echo "patch_bench: $label failed:" >&2; cat "$work/cmd.err" >&2; exit 1; }
  local e m u s
  read -r e m u s < "$work/time.out"
  echo "$label $e $m $(python3 -c "print($u + $s)")" >> "$results"
}

for pair in exe random; do
  old=$work/$pair.old new=$work/$pair.new
  for ((r = 1; r <= runs; r++)); do
    echo "patch_bench: $pair run $r/$runs" >&2
    measure "$pair.diff.ours" "$patchtool" diff "$old" "$new" "$work/$pair.ours.patch"
    if [ "$pair" != random ] || [ -z "$slow_runs" ] || [ "$r" -le "$slow_runs" ]; then
      measure "$pair.diff.ref" bsdiff "$old" "$new" "$work/$pair.ref.patch"
    fi
    # Both appliers on the reference patch, then on ours, checked byte for byte.
    measure "$pair.apply.ours" "$patchtool" apply "$old" "$work/$pair.out" "$work/$pair.ref.patch"
    cmp -s "$work/$pair.out" "$new" || { echo "patch_bench: patchtool apply gave a wrong $pair result" >&2; exit 1; }
    measure "$pair.apply.ref" bspatch "$old" "$work/$pair.out" "$work/$pair.ref.patch"
    cmp -s "$work/$pair.out" "$new" || { echo "patch_bench: bspatch gave a wrong $pair result" >&2; exit 1; }
    bspatch "$old" "$work/$pair.out" "$work/$pair.ours.patch"
    cmp -s "$work/$pair.out" "$new" || { echo "patch_bench: bspatch rejects our $pair patch" >&2; exit 1; }
  done
  echo "$pair.size.ours $(stat -c %s "$work/$pair.ours.patch") 0 0" >> "$results"
  echo "$pair.size.ref $(stat -c %s "$work/$pair.ref.patch") 0 0" >> "$results"
done

python3 - "$results" "$runs" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    label, seconds, kb, cpu = line.split()
    rows.setdefault(label, []).append((float(seconds), int(kb), float(cpu)))
med = lambda label, i: statistics.median(v[i] for v in rows[label])
print(f"{'pair':7} {'operation':9} {'ours s':>8} {'ref s':>8} {'ratio':>6} {'ours cpu':>9} {'ref cpu':>8} {'ratio':>6} {'ours MiB':>9} {'ref MiB':>8} {'ratio':>6}")
for pair in ('exe', 'random'):
    for op in ('diff', 'apply'):
        o, r = f"{pair}.{op}.ours", f"{pair}.{op}.ref"
        to, tr, co, cr = med(o, 0), med(r, 0), med(o, 2), med(r, 2)
        mo, mr = med(o, 1) / 1024, med(r, 1) / 1024
        print(f"{pair:7} {op:9} {to:8.2f} {tr:8.2f} {to / tr:6.2f} {co:9.2f} {cr:8.2f} {co / cr:6.2f} {mo:9.1f} {mr:8.1f} {mo / mr:6.2f}")
print()
print(f"{'pair':7} {'our patch':>12} {'bsdiff patch':>13} {'size ratio':>10}")
for pair in ('exe', 'random'):
    so, sr = med(f"{pair}.size.ours", 0), med(f"{pair}.size.ref", 0)
    print(f"{pair:7} {int(so):12d} {int(sr):13d} {so / sr:10.4f}")
print(f"\nmedians of {sys.argv[2]} runs (bsdiff on the random pair: {len(rows['random.diff.ref'])}) (wall seconds, user+system cpu seconds, peak resident MiB);")
print("apply runs on bsdiff's patch; every ratio is ours / reference")
PY
