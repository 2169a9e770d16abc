# SigV4 signing: the cost of signing a typical query request against a whole keep-alive
# request through the client chain, and the STS calls of many signed requests.
tarnix_bench(aws_sigv4_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/aws_sigv4_bench.cc
          ${CMAKE_SOURCE_DIR}/tests/aws/fake_aws.cc
          ${CMAKE_SOURCE_DIR}/tests/httpclient/test_server.cc
          ${CMAKE_SOURCE_DIR}/tests/httpclient/test_certs.cc
  DEPS tarnix_aws tarnix_httpclient OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB)
