tarnix_fuzz(httpclient_url_fuzz
  SOURCES httpclient_url_fuzz.cc ${CMAKE_SOURCE_DIR}/src/httpclient/url.cc
          ${CMAKE_SOURCE_DIR}/src/httpclient/query_values.cc
          ${CMAKE_SOURCE_DIR}/src/httpclient/escape.cc)
tarnix_fuzz(httpclient_settings_fuzz
  SOURCES httpclient_settings_fuzz.cc
          ${CMAKE_SOURCE_DIR}/src/httpclient/settings.cc
          ${CMAKE_SOURCE_DIR}/src/httpclient/header.cc
          ${CMAKE_SOURCE_DIR}/src/httpclient/middleware.cc
          ${CMAKE_SOURCE_DIR}/src/httpclient/proxy/secure_socks_proxy.cc
          ${CMAKE_SOURCE_DIR}/src/httpclient/proxy/socks5.cc
          ${CMAKE_SOURCE_DIR}/src/httpclient/proxy/tls_relay.cc
          ${CMAKE_SOURCE_DIR}/src/config/config.cc
          ${CMAKE_SOURCE_DIR}/src/config/error_source.cc
          ${CMAKE_SOURCE_DIR}/src/httpclient/tls_util.cc
          ${CMAKE_SOURCE_DIR}/src/httpclient/internal/relay_threads.cc
          ${CMAKE_SOURCE_DIR}/src/metrics/metrics.cc
          ${CMAKE_SOURCE_DIR}/src/metrics/registry.cc
          ${CMAKE_SOURCE_DIR}/src/log/log.cc
  LIBS -lssl -lcrypto -lre2)
