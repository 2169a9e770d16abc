# The serving layer: the service adapters over the handler chain (a partial build without the
# chain has no serving layer).
if(TARGET tarnix_backend_chain)
  tarnix_library(tarnix_serving
    SOURCES serving.cc manager.cc grpc_metrics.cc datasource.cc standalone_serve.cc
    DEPS tarnix_grpcplugin tarnix_backend_chain tarnix_backend tarnix_config tarnix_tracing
         tarnix_metrics tarnix_log PkgConfig::GRPCPP)
endif()
