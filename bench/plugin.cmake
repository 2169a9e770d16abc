# The shipped plugin end to end through gRPC against a real local Prometheus, with a direct
# libcurl fetch plus a simdjson parse as the reference, and its peak memory against the Arrow
# bytes it returns.
pkg_check_modules(SIMDJSON_E2E IMPORTED_TARGET simdjson)
if(SIMDJSON_E2E_FOUND AND TARGET tarnix-plugin)
  include(${CMAKE_SOURCE_DIR}/tools/host/host_lib.cmake)
  tarnix_bench(plugin_e2e_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/plugin_e2e_bench.cc
    DEPS tarnix_host_lib tarnix_data tarnix_test_prometheus PkgConfig::SIMDJSON_E2E
         PkgConfig::LIBCURL)
  add_dependencies(plugin_e2e_bench tarnix-plugin)
endif()
