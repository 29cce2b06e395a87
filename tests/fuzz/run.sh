#!/usr/bin/env bash
# Builds the fuzz targets with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer and runs each for a bounded time.
#   FUZZ_SECONDS  time per target (default 60)
#   FUZZ_TARGETS  the targets to run (default all)
#   BUILD         build folder (default build-fuzz)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-$top/build-fuzz}
seconds=${FUZZ_SECONDS:-60}
targets=${FUZZ_TARGETS:-"fuzz_mail fuzz_zmodem_header fuzz_zmodem_data fuzz_zmodem_receive fuzz_zmodem_send fuzz_dos_path fuzz_keytree"}
cmake -S "$top" -B "$build" -G Ninja \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link" \
  -DMAILTERM_FUZZ=ON -DMAILTERM_SANITIZE=ON -DMAILTERM_WERROR=OFF \
  -DMAILTERM_TESTS=OFF -DMAILTERM_BENCH=OFF >/dev/null
# shellcheck disable=SC2086
ninja -C "$build" -j8 $targets
# The targets' scratch folders and the corpus copies live in one folder that
# goes when the script ends, even after a crash.
scratch=$(mktemp -d)
trap 'chmod -R u+rwx "$scratch"; rm -rf "$scratch"' EXIT
export TMPDIR=$scratch
for target in $targets; do
  corpus="$top/tests/fuzz/corpus/${target#fuzz_}"
  work=$(mktemp -d)
  cp "$corpus"/* "$work"/
  echo "== $target for ${seconds}s"
  # New inputs go to a scratch copy, so the committed corpus stays small; a
  # crash leaves its input in the build folder.
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$build/bin/$target" -max_total_time="$seconds" -max_len=200000 -timeout=20 -rss_limit_mb=2048 \
      -artifact_prefix="$build/$target-" -print_final_stats=1 "$work"
  rm -rf "$work"
done
