# End-to-end benchmark of the Prometheus query executor against a real local Prometheus, with a
# bare libcurl fetch plus a simdjson parse as the reference (benchmark-only dependency).
pkg_check_modules(SIMDJSON_BENCH IMPORTED_TARGET simdjson)
if(SIMDJSON_BENCH_FOUND)
  tarnix_bench(prometheus_querydata_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/prometheus_querydata_bench.cc
    DEPS tarnix_prom_querydata tarnix_test_prometheus PkgConfig::SIMDJSON_BENCH PkgConfig::LIBCURL)
endif()

# HAR capture on the same data set: the call with and without capture, its extra heap, and the
# cost of the middleware when no capture is asked for.
tarnix_bench(prometheus_har_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/prometheus_har_bench.cc ${CMAKE_CURRENT_LIST_DIR}/heap_accounting.cc
  DEPS tarnix_prom_querydata tarnix_backend_chain tarnix_test_prometheus)
