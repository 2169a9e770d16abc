tarnix_bench(metrics_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/metrics_bench.cc
  DEPS tarnix_metrics)
