#!/bin/sh
# Runs one libFuzzer target for KIV_FUZZ_SECONDS (10 by default) on the corpus
# kept under the user's cache, reading the committed seeds beside it. The
# fuzzer writes what it finds new only to the kept corpus, so each run goes on
# from where the last one stopped and the source tree stays untouched.
# Usage: run-fuzzer.sh FUZZER SEED_DIR
set -eu
fuzzer=$1
seeds=$2
kept=${XDG_CACHE_HOME:-$HOME/.cache}/kiv_proxy/fuzz/$(basename "$fuzzer")
mkdir -p "$kept"
ASAN_OPTIONS=detect_leaks=1 exec "$fuzzer" -max_total_time="${KIV_FUZZ_SECONDS:-10}" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 "$kept" "$seeds"
