# Span cost with tracing off and on, against an empty gRPC unary call in the same run.
tarnix_bench(tracing_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tracing_bench.cc
  DEPS tarnix_tracing)
