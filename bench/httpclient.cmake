# Outgoing HTTP client: throughput, keep-alive latency and streaming memory against bare
# libcurl, with the loopback test server of the client tests.
tarnix_bench(httpclient_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/httpclient_bench.cc
          ${CMAKE_SOURCE_DIR}/tests/httpclient/test_server.cc
          ${CMAKE_SOURCE_DIR}/tests/httpclient/test_certs.cc
  DEPS tarnix_httpclient PkgConfig::LIBCURL OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB)
