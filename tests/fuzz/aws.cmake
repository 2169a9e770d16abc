tarnix_fuzz(aws_sts_xml_fuzz
  SOURCES aws_sts_xml_fuzz.cc
          ${CMAKE_SOURCE_DIR}/src/aws/sts_xml.cc
          ${CMAKE_SOURCE_DIR}/src/aws/credentials.cc
  LIBS -lexpat)
tarnix_fuzz(aws_shared_config_fuzz
  SOURCES aws_shared_config_fuzz.cc
          ${CMAKE_SOURCE_DIR}/src/aws/shared_config.cc
          ${CMAKE_SOURCE_DIR}/src/aws/environment.cc)
tarnix_fuzz(aws_sigv4_canonical_fuzz
  SOURCES aws_sigv4_canonical_fuzz.cc
          ${CMAKE_SOURCE_DIR}/src/aws/signer.cc
          ${CMAKE_SOURCE_DIR}/src/httpclient/header.cc
          ${CMAKE_SOURCE_DIR}/src/httpclient/request.cc
          ${CMAKE_SOURCE_DIR}/src/httpclient/url.cc
          ${CMAKE_SOURCE_DIR}/src/httpclient/escape.cc
          ${CMAKE_SOURCE_DIR}/src/httpclient/query_values.cc
          ${CMAKE_SOURCE_DIR}/src/httpclient/body.cc
  LIBS -lcrypto)
