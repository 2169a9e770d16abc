# Benchmarks of the Prometheus query library.
tarnix_bench(prometheus_models_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/prometheus_models_bench.cc
  DEPS tarnix_prom_models tarnix_promql tarnix_log tarnix_backend)

# The response converter against simdjson (DOM parse plus a walk), a benchmark-only reference.
find_package(simdjson REQUIRED)
tarnix_bench(prometheus_converter_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/prometheus_converter_bench.cc ${CMAKE_CURRENT_LIST_DIR}/heap_accounting.cc
  DEPS tarnix_prom_converter tarnix_backend simdjson::simdjson)
