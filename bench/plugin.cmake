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
