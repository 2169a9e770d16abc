# Frame encoders: Arrow IPC and JSON documents against in-run references (memcpy, nlohmann).
tarnix_bench(data_encode_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/data_encode.cc
  DEPS tarnix_data nlohmann_json::nlohmann_json)
