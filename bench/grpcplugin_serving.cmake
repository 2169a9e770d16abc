# QueryData through the whole serving stack against a bare gRPC call, 64 concurrent clients.
if(TARGET tarnix_serving)
  tarnix_bench(grpcplugin_serving_bench SOURCES grpcplugin_serving_bench.cc
    DEPS tarnix_serving tarnix_httpclient tarnix_data)
endif()
