tarnix_fuzz(httpclient_url_fuzz
  SOURCES httpclient_url_fuzz.cc ${CMAKE_SOURCE_DIR}/src/httpclient/url.cc
          ${CMAKE_SOURCE_DIR}/src/httpclient/query_values.cc
          ${CMAKE_SOURCE_DIR}/src/httpclient/escape.cc)
