#!/usr/bin/env bash
# Whole-program comparison: the autopatcher's file callback and patch worker writing a
# received set to disk, against `cp -r` of the same tree.
#
# The tree (made once, deterministically, under --work): 1000 small files of 1-16 KiB in
# 20 directories (small/) and 10 files of 64 MiB (large/). Three cases: the whole set, the
# small files alone, the large files alone. For each run of each case, in turn:
#   ours: bench/autopatcher_write_bench reads the tree into memory (not timed: a set arrives
#         from the network already in memory), then hands every file to an
#         AutopatcherClientCallback and polls it until the worker has written all of them
#         (each through a sibling temporary renamed over the target);
#   plain: the same in-memory blocks written by the simplest writer (open, write, close; no
#         worker thread, no temporary, no rename): the floor for writing received data;
#   cp:   `cp -r` of the tree to a fresh directory (reads from the page cache; coreutils 9
#         copies inside the kernel with copy_file_range, never through user memory).
# The destination is removed and `sync` run before every timed step, so each starts with
# no dirty pages of the step before. Prints medians of RUNS runs and the ratios.
# Usage: bench/autopatcher_write.sh [--runs N] [--work DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
runs=5
work=$root/build/autopatcher-write-bench/data
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    -h|--help) sed -n '2,16p' "$0"; exit 0 ;;
    *) echo "autopatcher_write: unknown argument $1" >&2; exit 2 ;;
  esac
done

scripts/setup python3

# Our writer, built for speed in a build folder of its own.
build=$root/build/autopatcher-write-bench/release
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF \
      -DQV_BUILD_BENCH=ON -DQV_BUILD_FUZZ=OFF >/dev/null
cmake --build "$build" -j2 --target autopatcher_write_bench >/dev/null
bench=$build/bench/autopatcher_write_bench

mkdir -p "$work"
tree=$work/set
if [ ! -f "$work/set.complete" ]; then
  rm -rf "$tree"
  python3 - "$tree" <<'PY'
import os, random, sys
tree = sys.argv[1]
rng = random.Random(20261215)
for i in range(1000):
    d = os.path.join(tree, 'small', f'd{i % 20:02d}')
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f'f{i:04d}.bin'), 'wb') as f:
        f.write(rng.randbytes(rng.randrange(1024, 16 * 1024 + 1)))
os.makedirs(os.path.join(tree, 'large'), exist_ok=True)
for i in range(10):
    with open(os.path.join(tree, 'large', f'big{i}.pak'), 'wb') as f:
        for _ in range(64):
            f.write(rng.randbytes(1 << 20))
PY
  touch "$work/set.complete"
fi

results=$work/results.txt
: > "$results"
out=$work/out
now() { date +%s.%N; }
for case in set small large; do
  src=$tree
  [ "$case" != set ] && src=$tree/$case
  for ((r = 1; r <= runs; r++)); do
    echo "autopatcher_write: $case run $r/$runs" >&2
    rm -rf "$out"; sync
    seconds=$("$bench" --tree "$src" --out "$out" --runs 1 2>/dev/null | awk '/^write/ {print $2}')
    [ -n "$seconds" ] || { echo "autopatcher_write: the writer failed" >&2; exit 1; }
    # The writer wrote what cp would: the same files with the same bytes.
    diff -r -q "$src" "$out" >/dev/null || { echo "autopatcher_write: written tree differs" >&2; exit 1; }
    echo "$case ours $seconds" >> "$results"
    rm -rf "$out"; sync
    seconds=$("$bench" --tree "$src" --out "$out" --runs 1 --plain 2>/dev/null | awk '/^write/ {print $2}')
    [ -n "$seconds" ] || { echo "autopatcher_write: the plain writer failed" >&2; exit 1; }
    echo "$case plain $seconds" >> "$results"
    rm -rf "$out"; sync
    start=$(now); cp -r "$src" "$out"; end=$(now)
    echo "$case cp $(python3 -c "print($end - $start)")" >> "$results"
  done
done
rm -rf "$out"

python3 - "$results" "$runs" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    case, tool, seconds = line.split()
    rows.setdefault((case, tool), []).append(float(seconds))
names = {'set': '1000 small + 10 x 64 MiB', 'small': '1000 small (1-16 KiB)', 'large': '10 x 64 MiB'}
print(f"{'case':26} {'ours s':>7} {'plain s':>7} {'cp -r s':>7} {'ours/cp':>7} {'ours/plain':>10}   runs (ours | plain | cp)")
for case in ('set', 'small', 'large'):
    o, p, c = rows[(case, 'ours')], rows[(case, 'plain')], rows[(case, 'cp')]
    mo, mp, mc = statistics.median(o), statistics.median(p), statistics.median(c)
    runs = ' | '.join(' '.join(f'{v:.3f}' for v in values) for values in (o, p, c))
    print(f"{names[case]:26} {mo:7.3f} {mp:7.3f} {mc:7.3f} {mo / mc:7.2f} {mo / mp:10.2f}   {runs}")
print(f"\nmedians of {sys.argv[2]} runs, wall seconds")
PY
