#!/usr/bin/env bash
# Fails when a C++ source of src/, tests/, tools/ or bench/ is not as clang-format leaves it
# (with the repository's .clang-format), naming each such file; `make format` rewrites them.
# Build folders and generated tables (*.inc) are not in the list, nor third-party code
# (node_modules). Usage: check-format.sh [SOURCE_DIR]
set -euo pipefail
root="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"
cf="${CLANG_FORMAT:-$(command -v clang-format-14 || command -v clang-format || true)}"
if [ -z "$cf" ]; then
  echo "check-format: clang-format not found (scripts/install-deps.sh installs it)" >&2
  exit 1
fi
cd "$root"
mapfile -d '' files < <(find src tests tools bench -name node_modules -prune -o \
  -type f \( -name '*.cc' -o -name '*.h' \) -print0)
if out="$("$cf" --style=file --dry-run -Werror "${files[@]}" 2>&1)"; then
  exit 0
fi
grep -oE '^[^: ]+\.(cc|h)' <<<"$out" | sort -u | sed 's/^/unformatted: /' >&2
echo "check-format: ${#files[@]} files checked; run 'make format' to fix the ones above" >&2
exit 1
