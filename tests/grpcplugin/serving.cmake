# Tests of the handler chain, instance management and serving layer (built with them).
if(TARGET tarnix_serving)
  tarnix_test(grpcplugin_serving_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/serving_test.cc
    DEPS tarnix_serving tarnix_httpclient tarnix_data)
endif()
