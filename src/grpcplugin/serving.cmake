# The handler chain and instance management (sources in src/backend; they use the HTTP client's
# contextual middleware list, which itself builds on tarnix_backend) and the serving layer.
tarnix_module_selected(httpclient tarnix_httpclient_selected)
tarnix_module_selected(tracing tarnix_tracing_selected)
# (Also waits for the service adapters to be part of the tree.)
if(tarnix_httpclient_selected AND tarnix_tracing_selected AND
   EXISTS ${CMAKE_SOURCE_DIR}/src/backend/data_adapter.cc)
  tarnix_library(tarnix_backend_chain
    SOURCES ${CMAKE_SOURCE_DIR}/src/backend/middleware.cc
            ${CMAKE_SOURCE_DIR}/src/backend/handler_middlewares.cc
            ${CMAKE_SOURCE_DIR}/src/backend/instancemgmt.cc
            ${CMAKE_SOURCE_DIR}/src/backend/delayed_task_runner.cc
    DEPS tarnix_backend tarnix_httpclient tarnix_tracing tarnix_metrics tarnix_log)

  tarnix_library(tarnix_serving
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/serving.cc ${CMAKE_CURRENT_LIST_DIR}/manager.cc
            ${CMAKE_CURRENT_LIST_DIR}/grpc_metrics.cc ${CMAKE_CURRENT_LIST_DIR}/datasource.cc
    DEPS tarnix_grpcplugin tarnix_backend_chain tarnix_backend tarnix_tracing tarnix_metrics
         tarnix_log PkgConfig::GRPCPP)
endif()
