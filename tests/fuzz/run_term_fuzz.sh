#!/usr/bin/env bash
# Builds the screen fuzz target (libFuzzer, AddressSanitizer, UBSan) and runs
# it for a fixed time. Not part of ctest.
#
#   tests/fuzz/run_term_fuzz.sh [seconds=60] [work dir=a fresh temporary one] [libFuzzer flags...]
#
# The work dir keeps the binary, the corpus (seeded with the recorded sessions
# under tests/fixtures/term) and any crash input. Exit status: libFuzzer's
# (0 when nothing was found in the time given).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-60}
work=${2:-$(mktemp -d)}
shift $(($# < 2 ? $# : 2))
mkdir -p "$work/corpus" "$work/crashes"

icu_dir=$(pkg-config --variable=libdir icu-uc)
clang++ -std=c++2b -O2 -g -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root/src" \
  "$root/tests/fuzz/term_screen_fuzz.cpp" "$root/src/term/vtparse.cpp" "$root/src/term/screen.cpp" \
  "$root/src/base/utf8.cpp" \
  "$icu_dir/libicuuc.a" "$icu_dir/libicudata.a" -ldl -lpthread \
  -o "$work/term_screen_fuzz"

# Seeds: each recorded session on a 24 x 80 screen, fed in 16-byte chunks.
for raw in "$root"/tests/fixtures/term/*.raw; do
  { printf '\x18\x50\x10'; cat "$raw"; } >"$work/corpus/seed-$(basename "$raw" .raw)"
done

echo "fuzzing for ${seconds}s in $work"
exec "$work/term_screen_fuzz" "$work/corpus" \
  -dict="$root/tests/fuzz/term.dict" \
  -max_total_time="$seconds" -max_len=8192 -rss_limit_mb=2048 -malloc_limit_mb=512 \
  -timeout=10 -artifact_prefix="$work/crashes/" -print_final_stats=1 "$@"
