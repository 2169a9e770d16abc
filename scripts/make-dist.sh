#!/usr/bin/env bash
# Writes the plugin package a host installs: make-dist.sh [BUILD_DIR [OUT_DIR]] (defaults: build,
# dist). OUT_DIR receives plugin.json, the executable named as plugin.json's "executable" plus the
# platform suffix (_linux_amd64, ...), LICENSE and README.md. An existing OUT_DIR is replaced
# only when it is empty or a package of this plugin.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-build}"
out="${2:-dist}"
base="tarnix-plugin"
id="orvella-tarnix-datasource"

die() { echo "make-dist: $*" >&2; exit 1; }

exe="$build/bin/$base"
[ -x "$exe" ] || die "no plugin executable at $exe (build it first)"
version="$(tr -d ' \t\r\n' < "$root/VERSION")"
[ -n "$version" ] || die "VERSION is empty"

case "$(uname -m)" in
  x86_64) arch=amd64 ;;
  aarch64|arm64) arch=arm64 ;;
  i386|i686) arch=386 ;;
  armv*) arch=arm ;;
  *) arch="$(uname -m)" ;;
esac
target="${base}_linux_${arch}"

case "$out" in
  ""|"/"|".") die "refusing to write the package into '$out'" ;;
esac
if [ -e "$out" ]; then
  [ -d "$out" ] || die "$out exists and is not a folder"
  if [ -n "$(ls -A "$out")" ] && ! grep -q "\"$id\"" "$out/plugin.json" 2>/dev/null; then
    die "$out is not empty and not a package of $id; not replacing it"
  fi
fi

packages=()
while read -r line; do
  line="${line%%#*}"
  line="$(echo "$line" | tr -d ' \t')"
  [ -n "$line" ] && packages+=("$line")
done < "$root/packaging/runtime-packages.txt"
list=""
for p in "${packages[@]}"; do list+="- \`$p\`"$'\n'; done

tmp="$(mktemp -d "$(dirname "$out")/.dist.XXXXXX")"
trap 'rm -rf "$tmp"' EXIT
install -m 0755 "$exe" "$tmp/$target"
sed -e "s/@EXECUTABLE@/$base/" -e "s/@VERSION@/$version/" \
  "$root/packaging/plugin.json.in" > "$tmp/plugin.json"
python3 -m json.tool "$tmp/plugin.json" > /dev/null || die "plugin.json does not parse"
install -m 0644 "$root/LICENSE" "$tmp/LICENSE"
awk -v list="$list" -v line="${packages[*]}" '
  /@RUNTIME_PACKAGES@/ { printf "%s", list; next }
  { gsub(/@RUNTIME_PACKAGE_LINE@/, line); print }' "$root/packaging/README.md" > "$tmp/README.md"
chmod 0755 "$tmp"

rm -rf "$out"
mv "$tmp" "$out"
trap - EXIT
echo "make-dist: wrote $out ($target, version $version)"
