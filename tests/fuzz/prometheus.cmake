tarnix_fuzz(prometheus_query_model_fuzz
  SOURCES prometheus_query_model_fuzz.cc
          ${CMAKE_SOURCE_DIR}/src/prometheus/gtime/gtime.cc
          ${CMAKE_SOURCE_DIR}/src/prometheus/models/json_reader.cc
          ${CMAKE_SOURCE_DIR}/src/prometheus/models/model.cc
          ${CMAKE_SOURCE_DIR}/src/config/error_source.cc
          ${CMAKE_SOURCE_DIR}/src/backend/query_properties.cc
          ${CMAKE_SOURCE_DIR}/src/config/config.cc
          ${CMAKE_SOURCE_DIR}/src/log/log.cc
  LIBS -lcrypto)
