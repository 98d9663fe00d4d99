#!/usr/bin/env bash
# A copy to a card while clients keep asking for the card's view: the copy's time with
# POLLERS clients polling GET /api/card (as open client windows do), against the same copy with none, side
# by side in one run (alternating order, ROUNDS each). The card is the FUSE fake card (one
# thread serves every read and write, as a slow card's controller does) holding GAMES images.
#
# Needs root (FUSE mount), curl, and the fake card built (the tests build it).
# Environment: BUILD_DIR (default build), TESS_BIN (the server, default $BUILD_DIR/tessarine),
# POLLERS (32), POLL_EVERY (seconds between one poller's requests, 0.5; 0 polls without
# pause), ROUNDS (2), SIZE_MIB (128), GAMES (200).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
bin=${TESS_BIN:-$build/tessarine}
fake=$build/fake_card_fs
pollers=${POLLERS:-32}
rounds=${ROUNDS:-2}
size_mib=${SIZE_MIB:-128}
games=${GAMES:-200}
poll_every=${POLL_EVERY:-0.5}

work=$(mktemp -d /tmp/tess-poll-bench.XXXXXX)
card=$work/card
server_pid=
fuse_pid=
poller_pids=()
cleanup() {
  for p in "${poller_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  fusermount3 -u "$card" 2>/dev/null || umount -l "$card" 2>/dev/null || true
  [ -n "$fuse_pid" ] && wait "$fuse_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$card" "$work/src" "$work/home"
"$fake" "$card" --capacity=$((2 << 30)) --keep=$(((size_mib + games / 4 + 32) << 20)) &
fuse_pid=$!
for _ in $(seq 200); do mountpoint -q "$card" && break; sleep 0.05; done
mountpoint -q "$card" || { echo "the fake card did not mount" >&2; exit 1; }

mkdir -p "$card/ISO" "$card/PSP/GAME"
for i in $(seq "$games"); do head -c 65536 /dev/urandom > "$card/ISO/game$i.iso"; done
head -c $((size_mib << 20)) /dev/urandom > "$work/src/big.iso"

HOME=$work/home "$bin" --no-browser --port 0 > "$work/server.out" 2>&1 &
server_pid=$!
for _ in $(seq 200); do grep -q "Running at" "$work/server.out" && break; sleep 0.05; done
port=$(sed -n 's|.*Running at http://127.0.0.1:\([0-9]*\)/.*|\1|p' "$work/server.out")
[ -n "$port" ] || { cat "$work/server.out" >&2; exit 1; }
api=http://127.0.0.1:$port

# One view of the card, before any copy: its status and time, so that a fast or failing view
# shows.
view=$(curl -s -o /dev/null -w '%{http_code} %{time_total}' "$api/api/card?card=$card")
[ "${view%% *}" = 200 ] || { echo "the card view answered ${view%% *}" >&2; exit 1; }

now() { date +%s.%N; }

# POLLERS views asked for at once: the time until the last has its answer.
t0=$(now)
views=()
for _ in $(seq "$pollers"); do
  curl -s -o /dev/null "$api/api/card?card=$card" &
  views+=($!)
done
wait "${views[@]}"
views_at_once=$(awk -v a="$t0" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }')
# Copies the big image to the card through a transfer job; prints its time in seconds.
copy_once() {
  rm -f "$card/ISO/big.iso"
  local t0 id status
  t0=$(now)
  id=$(curl -s -H 'Content-Type: application/json' -X POST "$api/api/transfer" \
         -d "{\"card\": \"$card\", \"paths\": [\"$work/src/big.iso\"], \"compress\": false, \"verify\": false, \"skip_existing\": false}" |
       sed -n 's/.*"job_id": *"\([0-9a-f]*\)".*/\1/p')
  [ -n "$id" ] || { echo "the transfer did not start" >&2; exit 1; }
  while :; do
    status=$(curl -s "$api/api/job/$id" | sed -n 's/.*"status": *"\([a-z]*\)".*/\1/p')
    [ "$status" != running ] && break
    sleep 0.1
  done
  [ "$status" = done ] || { echo "the transfer ended $status" >&2; exit 1; }
  awk -v a="$t0" -v b="$(now)" 'BEGIN { printf "%.2f\n", b - a }'
}
start_pollers() {
  for _ in $(seq "$pollers"); do
    (while :; do curl -s -o /dev/null "$api/api/card?card=$card"; sleep "$poll_every"; done) &
    poller_pids+=($!)
  done
}
stop_pollers() {
  for p in "${poller_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait "${poller_pids[@]}" 2>/dev/null || true
  poller_pids=()
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

quiet=() busy=()
for ((i = 0; i < rounds; i++)); do
  if ((i % 2 == 0)); then
    quiet+=("$(copy_once)")
    start_pollers; busy+=("$(copy_once)"); stop_pollers
  else
    start_pollers; busy+=("$(copy_once)"); stop_pollers
    quiet+=("$(copy_once)")
  fi
done
q=$(printf '%s\n' "${quiet[@]}" | median)
b=$(printf '%s\n' "${busy[@]}" | median)
echo "card: FUSE fake card, $games images; copy: $size_mib MiB; server: $bin"
echo "one view of the card: ${view#* } s; $pollers views at once: $views_at_once s"
echo "copy without polling:   ${q} s  ($(awk -v s="$size_mib" -v t="$q" 'BEGIN { printf "%.1f", s / t }') MiB/s)   runs: ${quiet[*]}"
echo "copy with $pollers pollers (every ${poll_every} s): ${b} s  ($(awk -v s="$size_mib" -v t="$b" 'BEGIN { printf "%.1f", s / t }') MiB/s)   runs: ${busy[*]}"
echo "speed with polling / without: $(awk -v a="$q" -v b="$b" 'BEGIN { printf "%.2f", a / b }')"
