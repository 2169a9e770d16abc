# The host-side start-up library (PluginProcess). Included by the host tool, the handshake
# tests and the start-up benchmark; whichever comes first defines the target.
if(NOT TARGET tarnix_host_lib)
  add_library(tarnix_host_lib STATIC ${CMAKE_SOURCE_DIR}/tools/host/host_lib.cc)
  target_include_directories(tarnix_host_lib PUBLIC ${CMAKE_SOURCE_DIR}/tools)
  target_compile_options(tarnix_host_lib PRIVATE ${TARNIX_WARNINGS})
  target_link_libraries(tarnix_host_lib PUBLIC tarnix_grpcplugin tarnix_proto Threads::Threads)
endif()
