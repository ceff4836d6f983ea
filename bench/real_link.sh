#!/usr/bin/env bash
# The end-to-end update over a real, impaired IP path: two network namespaces joined by
# tun-link (seeded delay, rate and loss on every IP packet, both ways), the update server in
# one and the updater in the other. A generated release is published and installed into an
# empty game folder with the fast pacing, with the written pace, and copied by rsync (its
# daemon on the server's side) over the same path; every result is checked against the
# release. Prints a Markdown table of medians.
#
# Usage: bench/real_link.sh [--runs N] [--size-mb M] [--rate-mbit R] [--rtt-ms T] [--loss-pct L]
#                           [--seed S] [--tcp LIST] [--keep]
# rsync runs once per TCP congestion control in LIST (default cubic,reno,bbr; those the
# host does not let a namespace choose are skipped), set in both namespaces.
# Needs root (network namespaces, TUN devices) and iproute2 and rsync (installed through
# scripts/setup when missing). Sets everything up and tears it down itself.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

runs=3
size_mb=32
rate_mbit=100
rtt_ms=50
loss_pct=1
seed=1
tcp_list=cubic,reno,bbr
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --size-mb) size_mb=$2; shift 2 ;;
    --rate-mbit) rate_mbit=$2; shift 2 ;;
    --rtt-ms) rtt_ms=$2; shift 2 ;;
    --loss-pct) loss_pct=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    --tcp) tcp_list=$2; shift 2 ;;
    --help|-h) sed -n '2,15p' "$0"; exit 0 ;;
    *) echo "real_link: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done
[ "$(id -u)" -eq 0 ] || { echo "real_link: needs root (network namespaces and TUN devices)" >&2; exit 1; }
[ -c /dev/net/tun ] || { echo "real_link: /dev/net/tun is missing" >&2; exit 1; }

scripts/setup iproute2 rsync
build=build/real-link
echo "real_link: building (cmake, $build)" >&2
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j 2 --target updater update-server update-publish tun-link >/dev/null
bin="$root/$build"

ns_client=qvlink-client
ns_server=qvlink-server
dev_client=qvlc0
dev_server=qvls0
addr_client=10.231.0.1
addr_server=10.231.0.2
port=60123
rsync_port=8730
work=$(mktemp -d /tmp/quorvane-real-link.XXXXXX)
link_pid=
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  [ -n "$link_pid" ] && kill "$link_pid" 2>/dev/null && wait "$link_pid" 2>/dev/null || true
  ip netns del "$ns_client" 2>/dev/null || true
  ip netns del "$ns_server" 2>/dev/null || true
  if [ $keep -eq 0 ]; then rm -rf "$work"; else echo "real_link: left in $work" >&2; fi
}
trap cleanup EXIT

# ---- a release: a runnable game program and data files of size_mb MiB in all ----
release="$work/release"
mkdir -p "$release/game/Release" "$release/game/data"
cat >"$release/game/Release/tovel.exe" <<'GAME'
#!/bin/sh
exit 0
GAME
chmod 755 "$release/game/Release/tovel.exe"
files=8
for i in $(seq 1 $files); do
  head -c $((size_mb * 1024 * 1024 / files)) /dev/urandom >"$release/game/data/pack$i.pak"
done
store="$work/store"
"$bin/server/update-publish" --quiet --name 1.0 "$store" tovel.exe "$release" >/dev/null

# ---- the link: two namespaces joined by tun-link ----
ip netns del "$ns_client" 2>/dev/null || true
ip netns del "$ns_server" 2>/dev/null || true
ip netns add "$ns_client"
ip netns add "$ns_server"
one_way_ms=$(awk "BEGIN { print $rtt_ms / 2 }")
loss=$(awk "BEGIN { print $loss_pct / 100 }")
rate_bps=$((rate_mbit * 1000000))
queue_bytes=$((rate_bps / 8 * rtt_ms / 1000))  # one round trip of data
"$bin/tools/tun-link" --dev-a "$dev_client" --dev-b "$dev_server" --rate-bps "$rate_bps" --delay-ms "$one_way_ms" \
  --loss "$loss" --queue-bytes "$queue_bytes" --seed "$seed" >"$work/link.log" 2>&1 &
link_pid=$!
for _ in $(seq 1 100); do grep -q "ready" "$work/link.log" && break; sleep 0.05; done
grep -q "ready" "$work/link.log" || { echo "real_link: tun-link did not start:" >&2; cat "$work/link.log" >&2; exit 1; }
ip link set "$dev_client" netns "$ns_client"
ip link set "$dev_server" netns "$ns_server"
ip -n "$ns_client" link set lo up
ip -n "$ns_server" link set lo up
ip -n "$ns_client" addr add "$addr_client" peer "$addr_server" dev "$dev_client"
ip -n "$ns_server" addr add "$addr_server" peer "$addr_client" dev "$dev_server"
ip -n "$ns_client" link set "$dev_client" up
ip -n "$ns_server" link set "$dev_server" up
echo "real_link: $rate_mbit Mbit/s, ${rtt_ms} ms round trip, ${loss_pct}% loss each way, queue $queue_bytes bytes, seed $seed" >&2

now() { date +%s.%N; }

# One update of an empty game folder by the updater against a server with pacing $1;
# prints the seconds it took.
run_update() {
  local pacing=$1 folder=$work/player-$1-$2
  ip netns exec "$ns_server" "$bin/server/update-server" --store "$store" --bind "$addr_server" --port $port \
    --pacing "$pacing" --idle-timeout 10 --exclusive-port 2>"$work/server-$pacing-$2.log" &
  server_pid=$!
  for _ in $(seq 1 100); do grep -q "listening" "$work/server-$pacing-$2.log" && break; sleep 0.05; done
  mkdir -p "$folder/game"
  local start end
  start=$(now)
  (cd "$folder" && ip netns exec "$ns_client" env QUORVANE_UPDATE_SERVER="$addr_server:$port" \
    "$bin/src/app/updater" </dev/null >"$work/updater-$pacing-$2.out" 2>&1)
  end=$(now)
  kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null || true
  server_pid=
  grep -q "Patch done |D" "$work/updater-$pacing-$2.out" ||
    { echo "real_link: update with $pacing pacing failed:" >&2; cat "$work/updater-$pacing-$2.out" >&2; exit 1; }
  diff -r "$folder/game" "$release/game" >/dev/null ||
    { echo "real_link: the folder differs from the release ($pacing)" >&2; exit 1; }
  rm -rf "$folder"
  awk "BEGIN { print $end - $start }"
}

# One copy of the release by rsync from a daemon in the server's namespace, TCP with
# congestion control $2 at both ends.
run_rsync() {
  local folder=$work/rsync-$1
  ip netns exec "$ns_client" sysctl -qw net.ipv4.tcp_congestion_control="$2"
  ip netns exec "$ns_server" sysctl -qw net.ipv4.tcp_congestion_control="$2"
  cat >"$work/rsyncd.conf" <<CONF
use chroot = no
[release]
  path = $release
  read only = yes
CONF
  ip netns exec "$ns_server" rsync --daemon --no-detach --config="$work/rsyncd.conf" --address="$addr_server" \
    --port=$rsync_port --log-file="$work/rsyncd.log" &
  server_pid=$!
  for _ in $(seq 1 100); do
    ip netns exec "$ns_client" rsync "rsync://$addr_server:$rsync_port/" >/dev/null 2>&1 && break
    sleep 0.05
  done
  local start end
  start=$(now)
  ip netns exec "$ns_client" rsync -a "rsync://$addr_server:$rsync_port/release/" "$folder/"
  end=$(now)
  kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null || true
  server_pid=
  diff -r "$folder/game" "$release/game" >/dev/null || { echo "real_link: rsync's copy differs" >&2; exit 1; }
  rm -rf "$folder"
  awk "BEGIN { print $end - $start }"
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

available=$(ip netns exec "$ns_client" sysctl -n net.ipv4.tcp_available_congestion_control)
tcps=()
for cc in ${tcp_list//,/ }; do
  # A namespace may only choose what the host allows (tcp_allowed_congestion_control).
  if [[ " $available " == *" $cc "* ]] && ip netns exec "$ns_client" sysctl -qw net.ipv4.tcp_congestion_control="$cc" 2>/dev/null; then
    tcps+=("$cc")
  else
    echo "real_link: TCP $cc cannot be chosen here, skipped" >&2
  fi
done
cases=(fast written)
for cc in "${tcps[@]}"; do cases+=("rsync-$cc"); done

declare -A times
for run in $(seq 1 "$runs"); do
  for what in "${cases[@]}"; do
    case $what in
      rsync-*) t=$(run_rsync "$run" "${what#rsync-}") ;;
      *) t=$(run_update "$what" "$run") ;;
    esac
    echo "real_link: run $run, $what: $t s" >&2
    times[$what]="${times[$what]:-} $t"
  done
done

bits=$((size_mb * 1024 * 1024 * 8))
echo
echo "| $size_mb MiB over $rate_mbit Mbit/s, $rtt_ms ms, $loss_pct% loss | median time | runs | share of the link | against fast |"
echo "|---|---|---|---|---|"
fast_median=$(echo ${times[fast]} | tr ' ' '\n' | median)
for what in "${cases[@]}"; do
  m=$(echo ${times[$what]} | tr ' ' '\n' | median)
  share=$(awk "BEGIN { printf \"%.2f\", $bits / ($m * $rate_bps) }")
  ratio=$(awk "BEGIN { printf \"%.2f\", $m / $fast_median }")
  case $what in
    fast) name="updater, update-server --pacing fast" ;;
    written) name="updater, update-server --pacing written" ;;
    rsync-*) name="rsync -a from an rsync daemon, TCP ${what#rsync-}" ;;
  esac
  echo "| $name | $(printf '%.2f' "$m") s | ${times[$what]# } | $share | $ratio |"
done
echo
echo "real_link: tun-link's counters:" >&2
kill "$link_pid" 2>/dev/null; wait "$link_pid" 2>/dev/null || true
link_pid=
sed 's/^/  /' "$work/link.log" >&2
