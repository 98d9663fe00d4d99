#!/usr/bin/env bash
# Sets the dump check's hashing beside the standard tools, side by side in one run, on a
# tmpfs (so that the figures are the hashing's, not the disk's):
#   ISO: one read for CRC-32 and SHA-1       vs  sha1sum                       (goal: >= 0.9x its speed)
#   CSO: decompressed as read, CRC-32, SHA-1 vs  decompress to a file, then
#                                                sha1sum of it                  (goal: >= 0.9x its speed)
# The decompressor of the baseline is maxcso --decompress where maxcso is found (MAXCSO, or
# on PATH), else this program's own CSO reader writing the ISO out. Each pair runs ROUNDS
# times in alternating order; the medians of the wall-clock time and of the CPU time (user
# and system, of all processes of the command) are compared. Speed is the inverse of time:
# "speed ratio" = baseline time / our time.
#
# Environment: BUILD_DIR (default build), ROUNDS (5), ISO_MIB (1024), CSO_MIB (256),
# DIR (a folder on a tmpfs, default /dev/shm/tess-dump-bench).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
rounds=${ROUNDS:-5}
iso_mib=${ISO_MIB:-1024}
cso_mib=${CSO_MIB:-256}
dir=${DIR:-/dev/shm/tess-dump-bench}

cmake --build "$build" --target dump_hash_bench >/dev/null
bench=$build/dump_hash_bench
maxcso=${MAXCSO:-$(command -v maxcso || true)}

# Runs a command and prints its wall-clock and CPU seconds.
timed() {
  python3 - "$@" <<'PY'
import resource, subprocess, sys, time
t0 = time.monotonic()
subprocess.run(sys.argv[1:], check=True, stdout=subprocess.DEVNULL)
wall = time.monotonic() - t0
ru = resource.getrusage(resource.RUSAGE_CHILDREN)
print(f"{wall:.3f} {ru.ru_utime + ru.ru_stime:.3f}")
PY
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

baseline_iso() { sha1sum "$1"; }
ours() { "$bench" hash "$1"; }
baseline_cso() {
  if [[ -n $maxcso ]]; then
    "$maxcso" --decompress --quiet "$1" -o "$dir/out.iso"
  else
    "$bench" decompress "$1" "$dir/out.iso"
  fi
  sha1sum "$dir/out.iso"
  rm -f "$dir/out.iso"
}

# Times `a` and `b` on one file ROUNDS times, alternating which goes first. Prints the
# medians "<wall a> <cpu a> <wall b> <cpu b>".
compare() {
  local a=$1 b=$2 file=$3 i wa=() ca=() wb=() cb=() w c
  for ((i = 0; i < rounds; i++)); do
    for which in $( ((i % 2 == 0)) && echo "a b" || echo "b a"); do
      if [[ $which == a ]]; then
        read -r w c < <(timed bash -c "$(declare -f "$a"); $(declare -p bench dir maxcso); $a '$file'")
        wa+=("$w"); ca+=("$c")
      else
        read -r w c < <(timed bash -c "$(declare -f "$b"); $(declare -p bench dir maxcso); $b '$file'")
        wb+=("$w"); cb+=("$c")
      fi
    done
  done
  echo "$(printf '%s\n' "${wa[@]}" | median) $(printf '%s\n' "${ca[@]}" | median)" \
       "$(printf '%s\n' "${wb[@]}" | median) $(printf '%s\n' "${cb[@]}" | median)"
}

mkdir -p "$dir"
trap 'rm -rf "$dir"' EXIT
echo "dump_hash_bench: ISO ${iso_mib} MiB, CSO of ${cso_mib} MiB, ${rounds} rounds, $(nproc) cores," \
     "load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "decompressor of the baseline: ${maxcso:-the CSO reader of this program (no maxcso found)}"

"$bench" make-image "$dir/game.iso" "$iso_mib"
# Both must agree on the image before any time counts.
[[ $("$bench" hash "$dir/game.iso" | cut -d' ' -f3) == $(sha1sum "$dir/game.iso" | cut -d' ' -f1) ]] \
  || { echo "SHA-1 differs from sha1sum's" >&2; exit 1; }
read -r bw bc ow oc < <(compare baseline_iso ours "$dir/game.iso")
echo "ISO:  sha1sum wall ${bw}s cpu ${bc}s  |  CRC-32+SHA-1 in one read wall ${ow}s cpu ${oc}s" \
     " speed ratio wall $(ratio "$bw" "$ow") cpu $(ratio "$bc" "$oc") (goal >= 0.90)"
rm -f "$dir/game.iso"

"$bench" make-image "$dir/small.iso" "$cso_mib"
"$bench" make-cso "$dir/small.iso" "$dir/game.cso"
want=$(sha1sum "$dir/small.iso" | cut -d' ' -f1)
rm -f "$dir/small.iso"
[[ $("$bench" hash "$dir/game.cso" | cut -d' ' -f3) == "$want" ]] \
  || { echo "the CSO's SHA-1 differs from its ISO's" >&2; exit 1; }
read -r bw bc ow oc < <(compare baseline_cso ours "$dir/game.cso")
echo "CSO:  decompress + sha1sum wall ${bw}s cpu ${bc}s  |  decompressed as read, CRC-32+SHA-1" \
     "wall ${ow}s cpu ${oc}s  speed ratio wall $(ratio "$bw" "$ow") cpu $(ratio "$bc" "$oc") (goal >= 0.90)"
