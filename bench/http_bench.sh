#!/usr/bin/env bash
# Requests per second and latency of one API route over keep-alive connections, measured with
# wrk at 1 and 8 connections, side by side with a minimal Beast server that answers the same
# bytes from memory. Usage: bench/http_bench.sh [route] (default /api/models).
set -euo pipefail
cd "$(dirname "$0")/.."
route=${1:-/api/models}
build=${BUILD:-build-bench}
command -v wrk >/dev/null || { echo "wrk is needed (apt-get install wrk)"; exit 1; }
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESS_TESTS=OFF >/dev/null
cmake --build "$build" --target tessarine minimal_server_bench >/dev/null

home=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$home"' EXIT
port=$((20000 + RANDOM % 20000))
HOME=$home PATH=/usr/bin:/bin TESSARINE_PORT=$port "$build/tessarine" >/dev/null &
sleep 0.5
url="http://127.0.0.1:$port$route"
# The same answer, byte for byte, for the yardstick.
answer=$home/answer
curl -s -i "$url" | sed 's/^Date: .*/Date: Tue, 15 Dec 2026 00:00:00 GMT\r/' >"$answer"
"$build/minimal_server_bench" $((port + 10)) "$answer" &
sleep 0.3
ref="http://127.0.0.1:$((port + 10))$route"

run() {  # name url connections
  local out rps p99
  out=$(wrk -t "$(( $3 < 2 ? 1 : 2 ))" -c "$3" -d "${DURATION:-5}s" --latency "$2")
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  printf '%-12s %3s conns  %10s req/s  p99 %s\n' "$1" "$3" "$rps" "$p99"
  echo "$rps" >"$home/$1-$3"
}

for c in 1 8; do
  run tessarine "$url" "$c"
  run minimal "$ref" "$c"
done
for c in 1 8; do
  awk -v a="$(cat "$home/tessarine-$c")" -v b="$(cat "$home/minimal-$c")" -v c="$c" \
    'BEGIN { printf "ratio at %d connections: %.2f\n", c, a / b }'
done
