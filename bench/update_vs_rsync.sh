#!/usr/bin/env bash
# Whole-program comparison: the updater and update-server against an rsync daemon serving the
# same trees on loopback, in one run. Cases: a 200 MiB release of 40 files installed afresh,
# 1000 small files (10 MiB) installed afresh, a delta update (10 of the 40 files changed in
# small places), and CLIENTS updaters at once against one server (20 MiB release), with
# CLIENTS rsync clients at once against the daemon. Figures: wall and CPU time, bytes on the
# wire, peak memory of updater, update-server and update-publish; every result is checked
# byte for byte. See bench/update_vs_rsync.py for what each case does.
#
# Installs what is missing (scripts/setup), builds the programs in Release in
# build/rsync-bench, and runs in a network namespace of its own when it may (root), so that
# the namespace's IP counters count exactly the benchmark's own bytes. Every daemon, server
# and client it starts is ended, and its temporary folder removed, even when interrupted.
# Writes the report to build/rsync-bench/update_vs_rsync.md (raw runs in .json beside it).
#
# Usage: bench/update_vs_rsync.sh [--runs N] [--clients N] [--cases full,small,delta,crowd]
#                                  [--scale F] [--work DIR] [--keep] [--no-netns]
#   --runs N      runs of each case (default 3)
#   --clients N   clients at once in the crowd case (default 100)
#   --cases LIST  which cases (default all)
#   --scale F     file sizes times F (counts unchanged), for a quick try of the script
#   --work DIR    folder for the trees, stores and destinations (default: new, in /tmp)
#   --keep        keep the work folder
#   --no-netns    run in the machine's own network namespace (bytes on the wire not counted)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

netns=1
args=()
while [ $# -gt 0 ]; do
  case $1 in
    -h|--help) sed -n '2,25p' "$0"; exit 0 ;;
    --no-netns) netns=0; shift ;;
    --keep) args+=("$1"); shift ;;
    --runs|--clients|--cases|--scale|--work)
      [ $# -ge 2 ] || { echo "update_vs_rsync: $1 needs a value" >&2; exit 2; }
      args+=("$1" "$2"); shift 2 ;;
    *) echo "update_vs_rsync: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
done

scripts/setup python3 time strace eatmydata iproute2

build=$root/build/rsync-bench
echo "update_vs_rsync: building in $build (Release)" >&2
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=OFF \
      -DQV_BUILD_FUZZ=OFF >/dev/null
cmake --build "$build" -j2 --target updater update-server update-publish udp-impair >/dev/null

run=(python3 -B "$root/bench/update_vs_rsync.py" --bin "$build" --out "$build/update_vs_rsync.md" "${args[@]}")
if [ $netns -eq 1 ] && unshare --net true 2>/dev/null; then
  # A namespace of our own: its loopback carries only the benchmark's traffic.
  exec unshare --net -- sh -c 'ip link set lo up && exec "$@" --netns' sh "${run[@]}"
fi
[ $netns -eq 1 ] && echo "update_vs_rsync: no network namespace to be had; bytes on the wire are not counted" >&2
exec "${run[@]}"
