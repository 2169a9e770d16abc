tarnix_fuzz(data_json_frame_fuzz
  SOURCES data_json_frame_fuzz.cc
          ${CMAKE_SOURCE_DIR}/src/data/field.cc
          ${CMAKE_SOURCE_DIR}/src/data/field_config.cc
          ${CMAKE_SOURCE_DIR}/src/data/field_type.cc
          ${CMAKE_SOURCE_DIR}/src/data/flatbuf.cc
          ${CMAKE_SOURCE_DIR}/src/data/float_decimal.cc
          ${CMAKE_SOURCE_DIR}/src/data/frame.cc
          ${CMAKE_SOURCE_DIR}/src/data/frame_json.cc
          ${CMAKE_SOURCE_DIR}/src/data/frame_meta.cc
          ${CMAKE_SOURCE_DIR}/src/data/json_read.cc
          ${CMAKE_SOURCE_DIR}/src/data/json_text.cc
          ${CMAKE_SOURCE_DIR}/src/data/labels.cc
          ${CMAKE_SOURCE_DIR}/src/data/vector.cc
          ${CMAKE_SOURCE_DIR}/src/data/arrow_reader.cc
          ${CMAKE_SOURCE_DIR}/src/data/arrow_writer.cc)
