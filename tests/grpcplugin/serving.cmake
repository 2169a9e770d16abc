# Tests of the handler chain, instance management and serving layer (built with them).
if(TARGET tarnix_serving)
  tarnix_test(grpcplugin_serving_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/serving_test.cc
    DEPS tarnix_serving tarnix_httpclient tarnix_data)
  tarnix_test(grpcplugin_tracing_middleware_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tracing_middleware_test.cc
    DEPS tarnix_serving tarnix_httpclient tarnix_data)
  tarnix_test(grpcplugin_instancemgmt_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/instancemgmt_test.cc
    DEPS tarnix_backend_chain)

  # The test plugin executable and the process tests that start it.
  add_executable(serving_test_plugin ${CMAKE_CURRENT_LIST_DIR}/serving_test_plugin.cc)
  target_compile_options(serving_test_plugin PRIVATE ${TARNIX_WARNINGS})
  target_include_directories(serving_test_plugin PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(serving_test_plugin PRIVATE tarnix_serving tarnix_httpclient tarnix_data)
  set_target_properties(serving_test_plugin PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/bin)
  tarnix_test(grpcplugin_serving_process_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/serving_process_test.cc
    DEPS tarnix_host_lib tarnix_serving tarnix_httpclient tarnix_data)
  add_dependencies(grpcplugin_serving_process_test serving_test_plugin)
endif()
