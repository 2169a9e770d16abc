#!/usr/bin/env python3
"""Writes the demo's data set as OpenMetrics text for `promtool tsdb create-blocks-from
openmetrics`: a few hours of a small web service, ending shortly before the given time.

  http_requests_total{job="api",instance,method,code}    counters with a daily swell, one
                                                          instance restarts (counter reset)
  http_request_duration_seconds{job="api",method}        latency histogram (8 buckets)
  queue_depth{job="worker",queue}                        gauge with gaps (missing scrapes)

The values come from a fixed seed, so every run draws the same shapes.

Usage: demo_data.py END_UNIX_SECONDS HOURS STEP_SECONDS > data.om
"""
import math
import random
import sys


def main():
    end = int(sys.argv[1])
    hours = float(sys.argv[2])
    step = int(sys.argv[3])
    end -= end % step
    start = end - int(hours * 3600)
    times = list(range(start, end + 1, step))
    rnd = random.Random(18)
    out = sys.stdout

    def swell(t, phase=0.0):
        # A slow wave over the range, as traffic rising and falling through the day.
        return 1.0 + 0.45 * math.sin(2 * math.pi * (t - start) / (hours * 3600) + phase)

    out.write("# HELP http_requests Requests served by the API.\n")
    out.write("# TYPE http_requests counter\n")
    # Requests per second at the top of the swell, by method and code.
    rates = {("GET", "200"): 42.0, ("GET", "404"): 2.5, ("GET", "500"): 0.6,
             ("POST", "200"): 11.0, ("POST", "500"): 0.9}
    restart = times[len(times) * 3 // 5]  # api-2 restarts here: its counters start again
    for instance in ("api-1", "api-2"):
        share = 0.55 if instance == "api-1" else 0.45
        for (method, code), rate in rates.items():
            total = rnd.uniform(1000, 5000)
            labels = 'job="api",instance="%s",method="%s",code="%s"' % (instance, method, code)
            for t in times:
                if instance == "api-2" and t == restart:
                    total = 0.0
                spike = 4.0 if code == "500" and abs(t - (start + end) / 2) < 600 else 1.0
                total += rate * share * swell(t) * spike * step * rnd.uniform(0.85, 1.15)
                out.write("http_requests_total{%s} %.1f %d\n" % (labels, total, t))

    out.write("# HELP http_request_duration_seconds Request latency of the API.\n")
    out.write("# TYPE http_request_duration_seconds histogram\n")
    bounds = [0.05, 0.1, 0.25, 0.5, 1.0, 2.5, 5.0]
    for method, base in (("GET", 0.12), ("POST", 0.35)):
        counts = [0.0] * (len(bounds) + 1)
        total_sum = 0.0
        for t in times:
            n = int(30 * swell(t) * step / 15)
            for _ in range(n):
                d = rnd.lognormvariate(math.log(base * swell(t, 1.0)), 0.6)
                total_sum += d
                for i, b in enumerate(bounds):
                    if d <= b:
                        counts[i] += 1
                counts[-1] += 1
            labels = 'job="api",method="%s"' % method
            for i, b in enumerate(bounds):
                out.write('http_request_duration_seconds_bucket{%s,le="%s"} %d %d\n'
                          % (labels, b, counts[i], t))
            out.write('http_request_duration_seconds_bucket{%s,le="+Inf"} %d %d\n'
                      % (labels, counts[-1], t))
            out.write("http_request_duration_seconds_sum{%s} %.3f %d\n" % (labels, total_sum, t))
            out.write("http_request_duration_seconds_count{%s} %d %d\n" % (labels, counts[-1], t))

    out.write("# HELP queue_depth Jobs waiting in the worker's queues.\n")
    out.write("# TYPE queue_depth gauge\n")
    for queue, level in (("emails", 12.0), ("reports", 4.0)):
        depth = level
        # Two outages of the worker's exporter: no samples for 20 and 10 minutes.
        gaps = [(start + 3600, start + 3600 + 1200), (end - 2400, end - 1800)]
        for t in times:
            depth = max(0.0, depth + rnd.uniform(-1.5, 1.6) + (level - depth) * 0.05)
            if any(a <= t < b for a, b in gaps):
                continue
            out.write('queue_depth{job="worker",queue="%s"} %.0f %d\n' % (queue, depth, t))
    out.write("# EOF\n")


if __name__ == "__main__":
    main()
