#!/usr/bin/env bash
# Sets the card check beside dd, side by side in one run, on a tmpfs and on the disk (an
# ext4 image on a loop device that reads and writes the disk directly). On each, the full
# check fills the file system and reads it back; dd then writes and reads the same number
# of bytes:
#   dd if=/dev/zero of=F bs=4M count=<bytes> iflag=count_bytes oflag=direct conv=fsync
#   dd if=F of=/dev/null bs=4M iflag=direct
# or, where the file system refuses direct I/O, conv=fsync and a drop of the file's cached
# pages (iflag=nocache) before the read. Goal: the check takes at most 1.2x dd's write plus
# read. Each pair runs ROUNDS times in alternating order; the medians are compared.
#
# Needs root (mounts); runs at the highest priority. Environment: BUILD_DIR (default build), SIZE_MIB (512, the file
# systems' size), ROUNDS (3), DISK_DIR (a folder on the disk for the image, default
# $BUILD_DIR/bench-disk).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
size_mib=${SIZE_MIB:-512}
rounds=${ROUNDS:-3}
disk_dir=${DISK_DIR:-$build/bench-disk}

[ "$(id -u)" = 0 ] || { echo "card_check_bench.sh: needs root to mount" >&2; exit 1; }
# On a shared machine, both sides run ahead of other work alike.
renice -n -20 $$ >/dev/null
cmake --build "$build" --target card_check_bench >/dev/null
bench=$build/card_check_bench

work=$(mktemp -d)
mem=$work/tmpfs disk=$work/disk loopdev=""
mkdir -p "$mem" "$disk" "$disk_dir"
image=$disk_dir/card.img
cleanup() {
  mountpoint -q "$mem" && umount "$mem"
  mountpoint -q "$disk" && umount "$disk"
  [ -n "$loopdev" ] && losetup -d "$loopdev"
  rm -f "$image"
  rm -rf "$work"
}
trap cleanup EXIT

mount -t tmpfs -o "size=${size_mib}m" tmpfs "$mem"
truncate -s "${size_mib}M" "$image"
loopdev=$(losetup --direct-io=on -f --show "$image")
mkfs.ext4 -q -m 0 "$loopdev"
mount "$loopdev" "$disk"

now() { date +%s.%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
mbps() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.0f", (s > 0 ? b / s / 1e6 : 0) }'; }

# dd over `bytes` in folder $1: prints "<write seconds> <read seconds> <how>".
dd_pair() {
  local dir=$1 bytes=$2 f=$1/dd.bin t0 t1 t2 how=direct
  sync
  t0=$(now)
  if ! dd if=/dev/zero of="$f" bs=4M count="$bytes" iflag=count_bytes oflag=direct \
      conv=fsync status=none 2>/dev/null; then
    how=cached
    rm -f "$f"
    t0=$(now)
    dd if=/dev/zero of="$f" bs=4M count="$bytes" iflag=count_bytes conv=fsync status=none
  fi
  t1=$(now)
  if [ $how = direct ]; then
    dd if="$f" of=/dev/null bs=4M iflag=direct status=none
  else
    dd if="$f" iflag=nocache count=0 status=none
    t1=$(now)
    dd if="$f" of=/dev/null bs=4M status=none
  fi
  t2=$(now)
  rm -f "$f"
  echo "$(secs "$t0" "$t1") $(secs "$t1" "$t2") $how"
}

# The check in folder $1: prints "<bytes> <write seconds> <read seconds> <total seconds>".
check_run() {
  local t0 t1 out
  sync
  t0=$(now)
  out=$("$bench" "$1" full)
  t1=$(now)
  echo "$out $(secs "$t0" "$t1")" | awk '{ print $1, $2, $3, $5 }'
}

report() {
  local name=$1 dir=$2 i bytes cw=() cr=() ct=() dw=() dr=() how line
  for ((i = 0; i < rounds; i++)); do
    if ((i % 2 == 0)); then
      line=$(check_run "$dir"); read -r bytes w r t <<<"$line"; cw+=("$w"); cr+=("$r"); ct+=("$t")
      read -r w r how <<<"$(dd_pair "$dir" "$bytes")"; dw+=("$w"); dr+=("$r")
    else  # the first round gave the check's size
      read -r w r how <<<"$(dd_pair "$dir" "$bytes")"; dw+=("$w"); dr+=("$r")
      line=$(check_run "$dir"); read -r bytes w r t <<<"$line"; cw+=("$w"); cr+=("$r"); ct+=("$t")
    fi
  done
  local mcw mcr mct mdw mdr
  mcw=$(printf '%s\n' "${cw[@]}" | median); mcr=$(printf '%s\n' "${cr[@]}" | median)
  mct=$(printf '%s\n' "${ct[@]}" | median)
  mdw=$(printf '%s\n' "${dw[@]}" | median); mdr=$(printf '%s\n' "${dr[@]}" | median)
  printf '%-6s %6d MiB  check: write %5s s (%5s MB/s) read %5s s (%5s MB/s) total %6s s | ' \
    "$name" $((bytes / 1048576)) "$mcw" "$(mbps "$bytes" "$mcw")" "$mcr" "$(mbps "$bytes" "$mcr")" "$mct"
  printf 'dd (%s): write %5s s (%5s MB/s) read %5s s (%5s MB/s) | ratio %s (goal <= 1.20)\n' \
    "$how" "$mdw" "$(mbps "$bytes" "$mdw")" "$mdr" "$(mbps "$bytes" "$mdr")" \
    "$(awk -v a="$mct" -v b="$mdw" -v c="$mdr" 'BEGIN { printf "%.2f", a / (b + c) }')"
}

echo "card check vs dd, ${size_mib} MiB file systems, median of $rounds rounds"
report tmpfs "$mem"
report disk "$disk"
