#!/usr/bin/env bash
# Builds the fuzz targets with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer and runs each for a bounded time.
#   FUZZ_SECONDS  time per target (default 60)
#   BUILD         build folder (default build-fuzz)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-$top/build-fuzz}
seconds=${FUZZ_SECONDS:-60}
cmake -S "$top" -B "$build" -G Ninja \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link" \
  -DMAILTERM_FUZZ=ON -DMAILTERM_SANITIZE=ON -DMAILTERM_WERROR=OFF \
  -DMAILTERM_TESTS=OFF -DMAILTERM_BENCH=OFF >/dev/null
ninja -C "$build" -j8 fuzz_mail
for target in fuzz_mail; do
  corpus="$top/tests/fuzz/corpus/${target#fuzz_}"
  work=$(mktemp -d)
  cp "$corpus"/* "$work"/
  echo "== $target for ${seconds}s"
  # New inputs go to a scratch copy, so the committed corpus stays small.
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$build/bin/$target" -max_total_time="$seconds" -max_len=200000 -timeout=20 -rss_limit_mb=2048 \
      -print_final_stats=1 "$work"
  rm -rf "$work"
done
