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

# The shipped plugin executable answering QueryData of 64 concurrent clients against the same
# query executor called in-process (a canned loopback server answers both).
if(TARGET tarnix-plugin AND TARGET tarnix_prom_querydata)
  include(${CMAKE_SOURCE_DIR}/tools/host/host_lib.cmake)
  tarnix_bench(plugin_querydata_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/plugin_querydata_bench.cc
            ${CMAKE_SOURCE_DIR}/tests/httpclient/test_server.cc
            ${CMAKE_SOURCE_DIR}/tests/httpclient/test_certs.cc
    DEPS tarnix_host_lib tarnix_prom_querydata tarnix_backend tarnix_httpclient
         OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB)
  add_dependencies(plugin_querydata_bench tarnix-plugin)
endif()
