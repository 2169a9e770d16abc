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

tarnix_fuzz(prometheus_converter_fuzz
  SOURCES prometheus_converter_fuzz.cc
          ${CMAKE_SOURCE_DIR}/src/prometheus/converter/converter.cc
          ${CMAKE_SOURCE_DIR}/src/prometheus/converter/json_stream.cc
          ${CMAKE_SOURCE_DIR}/src/config/error_source.cc
          ${CMAKE_SOURCE_DIR}/src/data/field.cc
          ${CMAKE_SOURCE_DIR}/src/data/field_config.cc
          ${CMAKE_SOURCE_DIR}/src/data/field_type.cc
          ${CMAKE_SOURCE_DIR}/src/data/float_decimal.cc
          ${CMAKE_SOURCE_DIR}/src/data/frame.cc
          ${CMAKE_SOURCE_DIR}/src/data/frame_json.cc
          ${CMAKE_SOURCE_DIR}/src/data/frame_meta.cc
          ${CMAKE_SOURCE_DIR}/src/data/json_read.cc
          ${CMAKE_SOURCE_DIR}/src/data/json_text.cc
          ${CMAKE_SOURCE_DIR}/src/data/labels.cc
          ${CMAKE_SOURCE_DIR}/src/data/vector.cc
          ${CMAKE_SOURCE_DIR}/src/data/flatbuf.cc
          ${CMAKE_SOURCE_DIR}/src/data/arrow_reader.cc
          ${CMAKE_SOURCE_DIR}/src/data/arrow_writer.cc)

tarnix_fuzz(prometheus_options_fuzz
  SOURCES prometheus_options_fuzz.cc
          ${CMAKE_SOURCE_DIR}/src/prometheus/models/options.cc
          ${CMAKE_SOURCE_DIR}/src/prometheus/models/json_reader.cc)
