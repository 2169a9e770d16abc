tarnix_fuzz(tracing_propagation_fuzz
  SOURCES tracing_propagation_fuzz.cc
          ${CMAKE_SOURCE_DIR}/src/tracing/trace.cc
          ${CMAKE_SOURCE_DIR}/src/tracing/propagation.cc
  LIBS ${GRPCPP_LDFLAGS})
