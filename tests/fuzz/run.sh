#!/bin/sh
# Builds the fuzz targets with clang (libFuzzer, ASan, UBSan) in a build folder of their
# own and runs each for FUZZ_SECONDS seconds (60 by default), starting from seeds made from
# a real image. Crashing inputs land in the work folder as crash-<target>-*.
set -eu
src=$(cd "$(dirname "$0")/../.." && pwd)
build=${FUZZ_BUILD:-$src/build-fuzz}
secs=${FUZZ_SECONDS:-60}
work=$build/fuzz-work

CXX=clang++ cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTESS_FUZZ=ON -DTESS_TESTS=OFF >/dev/null
cmake --build "$build" --target fuzz_sfo fuzz_cso_read fuzz_iso_read fuzz_dat fuzz_seeds

rm -rf "$work/tree" "$work/seeds"
mkdir -p "$work/tree/PSP_GAME"
printf 'ULUS-10041|0123456789ABCDEF|0001|G' >"$work/tree/UMD_DATA.BIN"
head -c 3000 /dev/urandom >"$work/tree/PSP_GAME/ICON0.PNG"
"$build/tests/fuzz/fuzz_seeds" "$work/seeds"
cp "$work/seeds/sfo/game" "$work/tree/PSP_GAME/PARAM.SFO"
xorriso -as mkisofs -quiet -no-pad -V SEED -o "$work/game.iso" "$work/tree" 2>/dev/null
"$build/tests/fuzz/fuzz_seeds" "$work/seeds" "$work/game.iso"

status=0
for target in sfo cso_read iso_read dat; do
  case $target in
    sfo) max_len=4096 ;;
    dat) max_len=8192 ;;
    *) max_len=131072 ;;
  esac
  mkdir -p "$work/corpus/$target"
  echo "== fuzz_$target, $secs s"
  "$build/tests/fuzz/fuzz_$target" -max_total_time="$secs" -max_len="$max_len" \
    -rss_limit_mb=2048 -timeout=20 -print_final_stats=1 -artifact_prefix="$work/crash-$target-" \
    "$work/corpus/$target" "$work/seeds/$target" >"$work/$target.log" 2>&1 || status=1
  grep -E "^(stat::number_of_executed_units|stat::peak_rss_mb|Done )|ERROR|SUMMARY" \
    "$work/$target.log" || true
done
exit $status
