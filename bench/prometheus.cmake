# Benchmarks of the Prometheus query library.
tarnix_bench(prometheus_models_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/prometheus_models_bench.cc
  DEPS tarnix_prom_models tarnix_promql tarnix_log tarnix_backend)
