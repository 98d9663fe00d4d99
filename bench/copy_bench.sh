#!/usr/bin/env bash
# Sets the copy engine beside the standard tools, side by side in one run, on a tmpfs and on
# the disk:
#   copy_file without verification   vs  dd bs=4M conv=fsync              (goal: <= 1.10x)
#   copy_file with verification      vs  dd, then openssl dgst -sha256 of
#                                        the source and of the copy        (goal: <= 0.75x)
#   merge_tree of 5000 small files   vs  cp -r, then sync                  (goal: <= 1.50x)
# and the copy's peak memory above the process's idle size (goal: < 16 MiB).
# Each pair runs ROUNDS times in alternating order; the medians are compared.
#
# Environment: BUILD_DIR (default build), ROUNDS (3), SIZE_MIB (1024), FILES (5000),
# DISK_DIR (a folder on the disk, default $BUILD_DIR/bench-disk), MEM_DIR (a folder on a
# tmpfs, default /dev/shm/tess-bench).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
rounds=${ROUNDS:-3}
size_mib=${SIZE_MIB:-1024}
files=${FILES:-5000}
disk_dir=${DISK_DIR:-$build/bench-disk}
mem_dir=${MEM_DIR:-/dev/shm/tess-bench}

cmake --build "$build" --target copy_bench >/dev/null
bench=$build/copy_bench

now() { date +%s.%N; }
# Runs a command and prints how long it took, in seconds.
timed() {
  local t0 t1
  sync
  t0=$(now)
  "$@" >/dev/null
  t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f\n", b - a }'
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

dd_copy() { dd if="$1" of="$2" bs=4M conv=fsync status=none; }
dd_copy_digests() {
  dd_copy "$1" "$2"
  openssl dgst -sha256 "$1"
  openssl dgst -sha256 "$2"
}
ours_copy() { "$bench" copy "$1" "$2"; }
ours_copy_verified() { "$bench" copy "$1" "$2" --verify; }
cp_sync() { cp -r "$1" "$2" && sync; }
ours_merge() { "$bench" merge "$1" "$2"; }

# Times two commands on the same arguments, alternating which goes first, removing the
# target before each run. Prints "<median a> <median b>".
compare() {
  local a=$1 b=$2 src=$3 dst=$4 i ta=() tb=()
  for ((i = 0; i < rounds; i++)); do
    if ((i % 2 == 0)); then
      rm -rf "$dst"; ta+=("$(timed "$a" "$src" "$dst")")
      rm -rf "$dst"; tb+=("$(timed "$b" "$src" "$dst")")
    else
      rm -rf "$dst"; tb+=("$(timed "$b" "$src" "$dst")")
      rm -rf "$dst"; ta+=("$(timed "$a" "$src" "$dst")")
    fi
  done
  rm -rf "$dst"
  echo "$(printf '%s\n' "${ta[@]}" | median) $(printf '%s\n' "${tb[@]}" | median)"
}

make_tree() {
  python3 - "$1" "$files" <<'EOF'
import os, random, sys
root, n = sys.argv[1], int(sys.argv[2])
rnd = random.Random(5000)
for i in range(n):
    d = os.path.join(root, "PSP", "d%02d" % (i % 40), "s%d" % (i % 3))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%05d.prx" % i), "wb") as f:
        f.write(rnd.randbytes(rnd.randrange(0, 32768)))
EOF
}

echo "copy_bench: ${size_mib} MiB file, ${files} small files, ${rounds} rounds, $(nproc) cores"
for where in tmpfs disk; do
  if [[ $where == tmpfs ]]; then dir=$mem_dir; else dir=$disk_dir; fi
  mkdir -p "$dir"
  echo "== $where: $dir ($(df -T "$dir" | awk 'NR == 2 { print $2 }'))"
  head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$dir/src.bin"

  read -r t_dd t_ours < <(compare dd_copy ours_copy "$dir/src.bin" "$dir/dst.bin")
  echo "copy:           dd bs=4M conv=fsync ${t_dd}s  copy_file ${t_ours}s" \
    " ratio $(ratio "$t_ours" "$t_dd") (goal <= 1.10)"
  read -r t_dd t_ours < <(compare dd_copy_digests ours_copy_verified "$dir/src.bin" "$dir/dst.bin")
  echo "verified copy:  dd + 2x openssl dgst ${t_dd}s  copy_file verify ${t_ours}s" \
    " ratio $(ratio "$t_ours" "$t_dd") (goal <= 0.75)"

  for flag in "" --verify; do
    rm -f "$dir/dst.bin"
    line=$("$bench" copy "$dir/src.bin" "$dir/dst.bin" $flag)
    idle=$(sed -E 's/.*idle_rss_kib=([0-9]+).*/\1/' <<<"$line")
    peak=$(sed -E 's/.*peak_rss_kib=([0-9]+).*/\1/' <<<"$line")
    echo "memory:         copy_file ${flag:-(plain)} peak $((peak - idle)) KiB above idle" \
      "(idle ${idle} KiB, goal < 16384)"
  done
  rm -f "$dir/src.bin" "$dir/dst.bin"

  rm -rf "$dir/tree"
  make_tree "$dir/tree"
  read -r t_cp t_ours < <(compare cp_sync ours_merge "$dir/tree" "$dir/tree-copy")
  echo "merge ${files}:    cp -r + sync ${t_cp}s  merge_tree ${t_ours}s" \
    " ratio $(ratio "$t_ours" "$t_cp") (goal <= 1.50)"
  rm -rf "$dir/tree"
done
rm -rf "$mem_dir"
