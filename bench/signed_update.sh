#!/usr/bin/env bash
# What checking signed releases costs the updater: one store, published signed, served on
# loopback to the same updater program with and without the publisher's key pinned beside
# it, runs alternating. Cases as in bench/update_vs_rsync.sh:
#   full   a release of 40 files, 200 MiB in all, installed into an empty game/
#   delta  the folder holds that release; 10 of its 40 files changed in 4 spots of 32 bytes
#          (patches built by update-publish)
# Every result is compared with its tree. Prints wall-time medians and the ratio pinned/plain.
#
# Usage: bench/signed_update.sh [--runs N] [--scale F] [--keep]
#   --runs N    runs of each case and mode (default 5)
#   --scale F   file sizes times F (default 1: 200 MiB)
#   --keep      keep the work folder
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
runs=5
scale=1
keep=0
while [ $# -gt 0 ]; do
  case $1 in
    -h|--help) sed -n '2,13p' "$0"; exit 0 ;;
    --runs) runs=$2; shift 2 ;;
    --scale) scale=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    *) echo "signed_update: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
done

scripts/setup python3
build=$root/build/signed-bench
echo "signed_update: building in $build (Release)" >&2
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=OFF \
      -DQV_BUILD_FUZZ=OFF >/dev/null
cmake --build "$build" -j2 --target updater update-server update-publish >/dev/null

work=$(mktemp -d /tmp/qv-signed-bench.XXXXXX)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  if [ $keep -eq 0 ]; then rm -rf "$work"; else echo "signed_update: left in $work" >&2; fi
}
trap cleanup EXIT

files=40
file_bytes=$(python3 -B -c "print(int(200 * 1024 * 1024 * $scale) // $files)")
echo "signed_update: making two releases of $files files of $file_bytes bytes in $work" >&2
mkdir -p "$work/r1/game/data" "$work/r1/game/Release"
for i in $(seq 1 $files); do head -c "$file_bytes" /dev/urandom >"$work/r1/game/data/part$i.pak"; done
printf '#!/bin/sh\nexit 0\n' >"$work/r1/game/Release/tovel.exe"
chmod 755 "$work/r1/game/Release/tovel.exe"
cp -a "$work/r1" "$work/r2"
for i in $(seq 1 10); do
  for spot in 1 2 3 4; do
    head -c 32 /dev/urandom | dd of="$work/r2/game/data/part$((i * 4)).pak" bs=1 \
      seek=$((file_bytes / 5 * spot)) conv=notrunc status=none
  done
done

"$build/server/update-publish" --generate-key "$work/keys" >/dev/null
"$build/server/update-publish" --quiet --sign-key "$work/keys/publisher.key" --name 1 "$work/store" tovel.exe "$work/r1" >/dev/null
"$build/server/update-publish" --quiet --sign-key "$work/keys/publisher.key" --name 2 "$work/store" tovel.exe "$work/r2" >/dev/null
mkdir -p "$work/plain" "$work/pinned"
cp "$build/src/app/updater" "$work/plain/updater"
cp "$build/src/app/updater" "$work/pinned/updater"
cp "$work/keys/publisher.pub" "$work/pinned/publisher.pub"

"$build/server/update-server" --store "$work/store" --bind 127.0.0.1 --port 0 2>"$work/server.log" &
server_pid=$!
port=
for _ in $(seq 1 100); do
  port=$(sed -n 's/.*listening on UDP [0-9.*]*:\([0-9]*\).*/\1/p' "$work/server.log" | head -1)
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "$port" ] || { echo "signed_update: the server did not start" >&2; cat "$work/server.log" >&2; exit 1; }

# One run: prepares the folder, times the updater, checks the result; prints the seconds.
run_once() {  # case mode
  local dest="$work/dest"
  rm -rf "$dest"
  mkdir -p "$dest"
  if [ "$1" = delta ]; then cp -a "$work/r1/game" "$dest/game"; else mkdir "$dest/game"; fi
  sync
  local start end
  start=$(date +%s.%N)
  (cd "$dest" && QUORVANE_UPDATE_SERVER="127.0.0.1:$port" "$work/$2/updater" </dev/null >"$work/updater.out")
  end=$(date +%s.%N)
  if ! grep -q "Patch done" "$work/updater.out" || ! diff -r -x .quorvane-release "$dest/game" "$work/r2/game" >/dev/null; then
    echo "signed_update: $1/$2: the folder is not release 2" >&2; cat "$work/updater.out" >&2; exit 1
  fi
  if [ "$2" = pinned ] && ! grep -qx 2 <(tail -n 1 "$dest/game/.quorvane-release"); then
    echo "signed_update: $1/pinned: release 2 not recorded" >&2; exit 1
  fi
  python3 -B -c "print(f'{$end - $start:.3f}')"
}

results="$work/results.txt"
: >"$results"
for case_name in full delta; do
  for run in $(seq 1 "$runs"); do
    # Alternate which mode goes first, so drift on a shared machine touches both alike.
    if [ $((run % 2)) -eq 1 ]; then order="plain pinned"; else order="pinned plain"; fi
    for mode in $order; do
      seconds=$(run_once "$case_name" "$mode")
      echo "$case_name $mode $seconds" >>"$results"
      echo "signed_update: $case_name $mode run $run: $seconds s" >&2
    done
  done
done

python3 -B - "$results" "$runs" "$scale" <<'PY'
import statistics, sys
rows = [line.split() for line in open(sys.argv[1])]
print(f"runs per case and mode: {sys.argv[2]}, scale {sys.argv[3]} (1 = 200 MiB)")
print("| case | plain median s | pinned median s | pinned/plain | plain runs | pinned runs |")
print("|---|---|---|---|---|---|")
for case in ("full", "delta"):
    plain = [float(r[2]) for r in rows if r[0] == case and r[1] == "plain"]
    pinned = [float(r[2]) for r in rows if r[0] == case and r[1] == "pinned"]
    p, q = statistics.median(plain), statistics.median(pinned)
    print(f"| {case} | {p:.3f} | {q:.3f} | {q / p:.3f} | {' '.join(f'{x:.2f}' for x in plain)} | {' '.join(f'{x:.2f}' for x in pinned)} |")
PY
