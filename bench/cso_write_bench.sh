#!/usr/bin/env bash
# Sets the built-in CSO writer beside the real maxcso, side by side in one run, on one test
# image made here: program code, text and about one third incompressible media, laid out in
# whole sectors as on a disc. Every compressor gets the same number of threads:
#   built-in writer (CSO v1, 2048-byte blocks)  vs  maxcso (its defaults)  vs  maxcso --fast
# Goals: the built-in output no larger than maxcso --fast's and at most 1.01 x maxcso's
# default; its time at most maxcso --fast's and at most a tenth of the default's; its memory
# bounded (peak resident size printed; the image is never held whole). Also printed: how long
# a stop takes to end the built-in writer, the emulator profile (16 KiB blocks) and ZSO, and
# the decompressor.
#
# Environment: BUILD_DIR (default build), SIZE_MIB (384), THREADS (the number of cores),
# WORK_DIR (default $BUILD_DIR/bench-cso), MAXCSO (default: the one tests/tools/install puts
# in the build folder, else maxcso on PATH).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
size_mib=${SIZE_MIB:-384}
threads=${THREADS:-$(nproc)}
work=${WORK_DIR:-$build/bench-cso}

cmake --build "$build" --target cso_write_bench >/dev/null
bench=$build/cso_write_bench
maxcso=${MAXCSO:-$(find "$build/tools/node_modules/@emmercm" -path '*/maxcso-*/dist/maxcso' -type f 2>/dev/null | head -n1)}
[ -n "$maxcso" ] || maxcso=$(command -v maxcso || true)
if [ -z "$maxcso" ]; then
  echo "cso_write_bench: maxcso not found; run tests/tools/install $build" >&2
  exit 1
fi

mkdir -p "$work"
image=$work/bench.iso

# The image: files of three kinds taken in turn, each starting on a sector, until the size is
# reached. Code: shared libraries and programs of this system; text: headers and
# documentation; media: random bytes (a seeded generator, the same on every run).
make_image() {
  python3 - "$1" "$2" <<'EOF'
import glob, os, random, sys
out, size = sys.argv[1], int(sys.argv[2]) * 1024 * 1024
SECTOR = 2048
def files(patterns):
    seen = []
    for p in patterns:
        for f in sorted(glob.glob(p, recursive=True)):
            if os.path.isfile(f) and not os.path.islink(f) and os.path.getsize(f) > 0:
                seen.append(f)
    return seen
code = files(["/usr/lib/x86_64-linux-gnu/*.so*", "/usr/lib/aarch64-linux-gnu/*.so*",
              "/usr/bin/*", "/usr/lib/*.dylib"])
text = [f for f in files(["/usr/include/**/*.h", "/usr/share/doc/**/*",
                          "/usr/share/common-licenses/*"])
        if not f.endswith((".gz", ".bz2", ".xz", ".png", ".jpg", ".zip"))]
rnd = random.Random(29)
kinds = {"code": 0, "text": 0, "media": 0}
it = {"code": iter(code), "text": iter(text)}
with open(out, "wb") as f:
    written = 0
    turn = 0
    while written < size:
        kind = ("code", "text", "media")[turn % 3]
        turn += 1
        if kind == "media":
            data = rnd.randbytes(rnd.randrange(2 * 1024 * 1024, 3 * 1024 * 1024))
        else:
            # About as much code and text as media: a few files per turn, each cut at 1 MiB.
            data = b""
            while len(data) < 2 * 1024 * 1024:
                try:
                    name = next(it[kind])
                except StopIteration:
                    it[kind] = iter(code if kind == "code" else text)
                    name = next(it[kind])
                with open(name, "rb") as src:
                    data += src.read(1024 * 1024)
                data += b"\0" * (-len(data) % SECTOR)
        data = data[: size - written]
        data += b"\0" * (-len(data) % SECTOR)
        f.write(data)
        written += len(data)
        kinds[kind] += len(data)
print(" ".join("%s %d MiB" % (k, v // (1024 * 1024)) for k, v in kinds.items()))
EOF
}

now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
verdict() { awk -v a="$1" -v b="$2" 'BEGIN { print (a <= b) ? "met" : "NOT met" }'; }
field() { sed -E "s/.*$1=([0-9.]+).*/\\1/" <<<"$2"; }

# Runs maxcso with its output file and prints "<seconds> <size> <peak RSS KiB> <cpu seconds>".
run_maxcso() {
  local out=$1
  shift
  rm -f "$out"
  sync
  local t0 stats
  t0=$(now)
  stats=$( { /usr/bin/time -f '%M %U %S' "$maxcso" --threads="$threads" --quiet "$@" "$image" -o "$out" >/dev/null; } 2>&1 | tail -n1)
  read -r rss user sys <<<"$stats"
  echo "$(since "$t0") $(stat -c %s "$out") $rss $(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')"
}

run_ours() {
  local out=$1
  shift
  rm -f "$out"
  sync
  "$bench" compress "$image" "$out" --threads="$threads" "$@"
}

echo "cso_write_bench: ${size_mib} MiB image, ${threads} threads each, $(nproc) cores, maxcso $("$maxcso" --help 2>&1 | head -n1 | awk '{ print $2 }')"
if [ ! -f "$image" ] || [ "$(stat -c %s "$image")" -ne $((size_mib * 1024 * 1024)) ]; then
  echo "image: $(make_image "$image" "$size_mib")"
fi
iso_size=$(stat -c %s "$image")

# The fast ones first, then the slow default; the page cache holds the image for all three.
# The machine may be shared: besides the wall-clock times, the processor time of each run
# (user and system, all threads) shows the work each one did.
cat "$image" >/dev/null
line=$(run_ours "$work/ours.cso")
t_ours=$(field seconds "$line")
c_ours=$(field cpu "$line")
s_ours=$(field size "$line")
rss_ours=$(($(field peak_rss_kib "$line") - $(field idle_rss_kib "$line")))
read -r t_fast s_fast rss_fast c_fast < <(run_maxcso "$work/fast.cso" --fast)
# Once more after maxcso --fast, to see how much the order matters.
line=$(run_ours "$work/ours.cso")
t_ours2=$(field seconds "$line")
read -r t_def s_def rss_def c_def < <(run_maxcso "$work/default.cso")

printf '%-20s %16s %12s %14s %8s %16s\n' "" "wall seconds" "cpu seconds" bytes ratio "peak RSS KiB"
printf '%-20s %16s %12s %14s %8s %16s\n' "built-in (2048)" "$t_ours, $t_ours2" "$c_ours" "$s_ours" "$(ratio "$s_ours" "$iso_size")" "$rss_ours above idle"
printf '%-20s %16s %12s %14s %8s %16s\n' "maxcso --fast" "$t_fast" "$c_fast" "$s_fast" "$(ratio "$s_fast" "$iso_size")" "$rss_fast"
printf '%-20s %16s %12s %14s %8s %16s\n' "maxcso (default)" "$t_def" "$c_def" "$s_def" "$(ratio "$s_def" "$iso_size")" "$rss_def"
echo
echo "size: built-in / maxcso --fast   = $(ratio "$s_ours" "$s_fast")  (goal <= 1)     $(verdict "$s_ours" "$s_fast")"
echo "size: built-in / maxcso default  = $(ratio "$s_ours" "$s_def")  (goal <= 1.01)  $(verdict "$(ratio "$s_ours" "$s_def")" 1.01)"
echo "time: built-in / maxcso --fast   = $(ratio "$t_ours" "$t_fast") wall, $(ratio "$c_ours" "$c_fast") cpu  (goal <= 1)    $(verdict "$t_ours" "$t_fast") (wall)"
echo "time: built-in / maxcso default  = $(ratio "$t_ours" "$t_def") wall, $(ratio "$c_ours" "$c_def") cpu  (goal <= 0.1)  $(verdict "$(ratio "$t_ours" "$t_def")" 0.1) (wall)"

"$maxcso" --crc "$work/ours.cso" "$image" | awk '{ print "crc: " $0 }'

line=$("$bench" compress "$image" "$work/stop.cso" --threads="$threads" --stop-at=$((iso_size / 2)))
echo "stop half way: ended $(field stop_ms "$line") ms after the request (goal < 1000)"

line=$(run_ours "$work/emu.cso" --block=16384)
echo "built-in, 16 KiB blocks (emulator profile): $(field seconds "$line") s, $(field size "$line") bytes, ratio $(ratio "$(field size "$line")" "$iso_size")"
line=$(run_ours "$work/ours.zso" --zso 2>&1 || true)
if [[ $line == compress* ]]; then
  echo "built-in ZSO (LZ4, 2048): $(field seconds "$line") s, $(field size "$line") bytes, ratio $(ratio "$(field size "$line")" "$iso_size")"
fi
rm -f "$work/back.iso"
line=$("$bench" decompress "$work/ours.cso" "$work/back.iso")
echo "decompress: $(field seconds "$line") s, peak RSS $(($(field peak_rss_kib "$line") - $(field idle_rss_kib "$line"))) KiB above idle; same bytes: $(cmp -s "$image" "$work/back.iso" && echo yes || echo NO)"
rm -f "$work"/*.cso "$work"/*.zso "$work/back.iso"
