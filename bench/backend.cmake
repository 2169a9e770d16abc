tarnix_bench(backend_convert_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/backend_convert.cc
             DEPS tarnix_backend)
