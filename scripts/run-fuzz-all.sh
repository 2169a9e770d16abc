#!/usr/bin/env bash
# run-fuzz-all.sh [BUILD]: runs every fuzz target of a finished build for FUZZ_SECONDS each
# (default 300), FUZZ_JOBS at a time (default 4), from the committed seed corpora, with each
# target's dictionary when it has one. Fails when any target finds a crash or a sanitizer report;
# the findings are under BUILD/fuzz/artifacts/.
set -euo pipefail
build="${1:-build}"
secs="${FUZZ_SECONDS:-300}"
jobs="${FUZZ_JOBS:-4}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
shopt -s nullglob
targets=()
for bin in "$build"/fuzz/*_fuzz; do
  [ -f "$bin" ] && [ -x "$bin" ] && targets+=("$bin")
done
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets under $build/fuzz (configure with -DTARNIX_BUILD_FUZZ=ON)" >&2
  exit 1
fi
logs="$build/fuzz/logs"
mkdir -p "$logs"
echo "fuzzing ${#targets[@]} targets for ${secs}s each, ${jobs} at a time (logs in $logs)"
run_one() {
  local bin="$1" name
  name="$(basename "$bin")"
  local dict="$root/tests/fuzz/$name.dict"
  [ -f "$dict" ] || dict=""
  if TARNIX_FUZZ_DICT="$dict" bash "$root/tests/fuzz/run-fuzz.sh" "$bin" \
      "$build/fuzz/$name.corpus" "$root/tests/fuzz/corpus/$name" "$secs" \
      >"$logs/$name.log" 2>&1; then
    echo "ok    $name ($(grep -o 'Done [0-9]* runs' "$logs/$name.log" | tail -1))"
  else
    echo "FAIL  $name (see $logs/$name.log)"
    return 1
  fi
}
export -f run_one
export root build secs logs
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {}
