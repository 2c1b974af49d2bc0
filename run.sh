#!/usr/bin/env bash
# Builds a release kiv in build/ (installing missing packages first) and runs it.
set -euo pipefail
cd "$(dirname "$0")"
# Paths relative to the checkout, so that another clone on this machine hits the same compiler cache.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
scripts/setup.sh
if [[ ! -f build/build.ninja ]]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >&2
fi
cmake --build build --target kiv >&2
exec build/kiv "$@"
