# Start-up benchmark of the plugin executable (exec to handshake line, against /bin/true).
include(${CMAKE_SOURCE_DIR}/tools/host/host_lib.cmake)
tarnix_bench(grpcplugin_startup_bench SOURCES grpcplugin_startup.cc DEPS tarnix_host_lib)
tarnix_module_selected(plugin grpcplugin_bench_plugin)
if(grpcplugin_bench_plugin AND TARGET tarnix-plugin)
  add_dependencies(grpcplugin_startup_bench tarnix-plugin)
endif()
