#!/usr/bin/env bash
# The demo: a real Prometheus on a loopback port, holding a few hours of a small web service's
# metrics (generated now and backfilled with promtool) and scraping itself, queried through the
# shipped plugin by the host stand-in the way a dashboard queries it. Every step prints one
# heading line. Prometheus and every plugin process are stopped at the end, also on failure
# and on Ctrl-C.
#
# Usage: scripts/demo.sh [BUILD_DIR]      (make demo builds the two programs first)
set -euo pipefail
build="${1:-build}"
cd "$(dirname "${BASH_SOURCE[0]}")/.."
host="$build/bin/tarnix-host"
plugin="$build/bin/tarnix-plugin"
out_dir="$build/demo"   # what the demo leaves for a browser: the SVG chart and the HAR file

fail() {
  echo "demo: $*" >&2
  exit 1
}

for tool in prometheus promtool python3 curl; do
  command -v "$tool" >/dev/null 2>&1 || fail "$tool is not installed (run scripts/install-deps.sh)"
done
[ -x "$host" ] && [ -x "$plugin" ] || fail "$host and $plugin are not built (run make demo)"

work="$(mktemp -d /tmp/tarnix-demo-XXXXXX)"
prom_pid=""
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  if [ -n "$prom_pid" ] && kill -0 "$prom_pid" 2>/dev/null; then
    kill -TERM "$prom_pid" 2>/dev/null || true
    for _ in $(seq 50); do
      kill -0 "$prom_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$prom_pid" 2>/dev/null || true
    wait "$prom_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'echo; echo "demo: interrupted" >&2; exit 130' INT
trap 'echo "demo: terminated" >&2; exit 143' TERM

step_no=0
step_count=8
heading() {
  step_no=$((step_no + 1))
  echo
  echo "== $step_no/$step_count $*"
}

# Runs one step's command; on failure says which step failed and ends the demo.
run() {
  local status=0
  "$@" || status=$?
  [ "$status" -eq 0 ] || fail "step $step_no failed (exit status $status): $*"
}

# ---- 1. Prometheus with the bundled data set --------------------------------------------------
heading "Prometheus: 4 hours of a web service's metrics backfilled into a new TSDB, plus its own live metrics"
now="$(date +%s)"
python3 scripts/demo_data.py "$now" 4 15 >"$work/data.om" ||
  fail "generating the data set failed"
promtool tsdb create-blocks-from openmetrics "$work/data.om" "$work/tsdb" >"$work/promtool.log" 2>&1 ||
  fail "promtool could not backfill the data set: $(tail -3 "$work/promtool.log")"
echo "data set: $(grep -vc '^#' "$work/data.om") samples of $(grep -v '^#' "$work/data.om" | cut -d' ' -f1 | sort -u | wc -l) series, $(date -u -d "@$((now - 4 * 3600))" '+%H:%M')-$(date -u -d "@$now" '+%H:%M') UTC"

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
# The port may be taken by someone else before Prometheus binds it: a few attempts.
for attempt in 1 2 3; do
  port="$(free_port)"
  url="http://127.0.0.1:$port"
  cat >"$work/prometheus.yml" <<EOF
global:
  scrape_interval: 2s
scrape_configs:
  - job_name: prometheus
    static_configs:
      - targets: ['127.0.0.1:$port']
EOF
  prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/tsdb" \
    --storage.tsdb.retention.time=100y --web.listen-address="127.0.0.1:$port" \
    --log.level=warn >"$work/prometheus.log" 2>&1 &
  prom_pid=$!
  ready=""
  for _ in $(seq 300); do
    if ! kill -0 "$prom_pid" 2>/dev/null; then break; fi
    if curl -fsS "$url/-/ready" >/dev/null 2>&1; then
      ready=yes
      break
    fi
    sleep 0.1
  done
  [ -n "$ready" ] && break
  wait "$prom_pid" 2>/dev/null || true
  prom_pid=""
  grep -q "address already in use" "$work/prometheus.log" ||
    fail "Prometheus did not become ready: $(tail -5 "$work/prometheus.log")"
done
[ -n "$ready" ] || fail "Prometheus found no free port: $(tail -5 "$work/prometheus.log")"
# Wait for the first scrape of itself, so that live series exist.
for _ in $(seq 100); do
  curl -fsS "$url/api/v1/query?query=up" 2>/dev/null | grep -q '"job":"prometheus"' && break
  sleep 0.1
done
echo "Prometheus $(prometheus --version 2>&1 | head -1 | awk '{print $3}') ready at $url (pid $prom_pid)"

hostcall() { "$host" "$1" --plugin "$plugin" --url "$url" "${@:2}"; }

# ---- 2. Health --------------------------------------------------------------------------------
heading "health check (CheckHealth): the plugin runs 1+1 and detects the server's flavour"
run hostcall health | tee "$work/health.txt"
grep -q '"application": "Prometheus"' "$work/health.txt" || fail "the health check did not detect the flavour"

# ---- 3. Range query ---------------------------------------------------------------------------
heading "range query (QueryData): request rate by method over the last 3 hours, as a table and a line chart"
mkdir -p "$out_dir"
run hostcall query 'sum by (method) (rate(http_requests_total[5m]))' --legend '{{method}} req/s' \
  --from now-3h --to now --step 15m --output wide --chart --chart-height 12 \
  --svg "$out_dir/request-rates.svg"
echo "(open $out_dir/request-rates.svg in a browser for the same chart as a picture)"

# ---- 4. Instant query -------------------------------------------------------------------------
heading "instant query (QueryData): 95th percentile latency by method now, from the latency histogram"
run hostcall query 'histogram_quantile(0.95, sum by (le, method) (rate(http_request_duration_seconds_bucket[5m])))' \
  --instant --legend 'p95 {{method}} (s)' --output wide

# ---- 5. Label values --------------------------------------------------------------------------
heading "label values for the query editor (CallResource): jobs, and the queues of queue_depth"
run hostcall resource api/v1/label/job/values --raw
echo
run hostcall resource suggestions --method POST --body '{"labelName":"queue","queries":["queue_depth"]}' --raw
echo

# ---- 6. HAR capture ---------------------------------------------------------------------------
heading "HAR capture: the HTTP exchanges of one query, recorded by the plugin"
run hostcall query 'sum(rate(http_requests_total{code="500"}[5m]))' --from now-30m --to now \
  --step 5m --rows 3 --output wide --har "$out_dir/query.har" | tee "$work/har.txt"

# ---- 7. The plugin's metrics ------------------------------------------------------------------
heading "the plugin's own metrics (CollectMetrics) after a query, as the host scrapes them"
run hostcall query 'count(up)' --instant --output wide --collect-metrics >"$work/metrics.txt"
grep -E '^(orvella_prometheus_plugin_backend_request_count|plugins_datasource_request_total|plugins_datasource_instances_total|plugins_active_instances|orvella_plugin_request_total)' \
  "$work/metrics.txt" || fail "the plugin's metrics hold none of its request counters"

# ---- 8. Shutdown ------------------------------------------------------------------------------
heading "shutdown: plugin.GRPCController/Shutdown, then Prometheus is stopped"
run "$host" shutdown --plugin "$plugin"
kill -TERM "$prom_pid"
wait "$prom_pid" 2>/dev/null || true
prom_pid=""
echo "Prometheus stopped; its temporary data removed."
echo
echo "demo: all steps passed"
