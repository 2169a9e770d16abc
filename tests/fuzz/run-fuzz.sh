#!/usr/bin/env bash
# run-fuzz.sh BINARY CORPUS_DIR SEED_DIR SECONDS: a bounded libFuzzer run; fails on a crash or
# a sanitizer report.
set -euo pipefail
bin="$1" corpus="$2" seed="$3" secs="$4"
mkdir -p "$corpus"
if [ -d "$seed" ]; then cp -n "$seed"/* "$corpus"/ 2>/dev/null || true; fi
art="$(dirname "$corpus")/artifacts/"
mkdir -p "$art"
# TARNIX_FUZZ_DICT: a libFuzzer dictionary file (optional).
dict=()
if [ -n "${TARNIX_FUZZ_DICT:-}" ]; then dict=(-dict="$TARNIX_FUZZ_DICT"); fi
exec "$bin" -max_total_time="$secs" -rss_limit_mb=2048 -max_len=8192 -print_final_stats=1 \
  "${dict[@]}" -artifact_prefix="$art" "$corpus"
