#include "grpcplugin/process.h"

#include <grpc/grpc.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>

namespace tarnix::grpcplugin {

void PrepareProcess() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::signal(SIGPIPE, SIG_IGN);
    // Released only by the end of the process.
    grpc_init();
  });
}

void ExitProcess(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace tarnix::grpcplugin
