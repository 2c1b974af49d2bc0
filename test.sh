#!/usr/bin/env bash
# Builds kiv and every test with AddressSanitizer and UndefinedBehaviorSanitizer
# in build-test/ (installing missing packages first) and runs every test.
set -euo pipefail
cd "$(dirname "$0")"
# Paths relative to the checkout, so that another clone on this machine hits the same compiler cache.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
scripts/setup.sh
if [[ ! -f build-test/build.ninja ]]; then
  cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKIV_SANITIZE=ON
fi
cmake --build build-test
ctest --test-dir build-test --output-on-failure -j "$(nproc)" "$@"
