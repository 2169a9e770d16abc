// Capture of the plugin's standard output and standard error after the handshake, and the
// plugin.GRPCStdio service that streams what was captured to the host.
//
// StdioCapture owns two pipes. After Redirect() the process's fds 1 and 2 are the pipes' write
// ends; one reader thread per pipe reads chunks of at most 1024 bytes and queues them for a
// consumer (a StreamStdio call). The readers never stop the writers: each queue holds at most
// kMaxBuffered bytes, and when a host does not read the stream, the oldest chunks give way (a
// process that writes to its standard error while nobody listens must not hang). Once Close()
// is called (serving has ended) the readers drop what they read. All members are thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"
#include "log/log.h"
#include "plugin/grpc_stdio.grpc.pb.h"

namespace tarnix::grpcplugin {

class StdioCapture : public std::enable_shared_from_this<StdioCapture> {
 public:
  static constexpr size_t kChunkSize = 1024;
  static constexpr size_t kMaxBuffered = 1 << 20;

  struct Chunk {
    plugin::StdioData::Channel channel;
    std::string data;
  };

  // Creates the two pipes. The error is the failed system call.
  static base::Result<std::shared_ptr<StdioCapture>> Create(log::LoggerSharedPtr logger);
  ~StdioCapture();
  StdioCapture(const StdioCapture&) = delete;
  StdioCapture& operator=(const StdioCapture&) = delete;

  // Starts the two reader threads (they live as long as the process).
  void StartReaders();
  // Makes the pipes' write ends the process's fds 1 and 2 (flushing the C and C++ streams
  // first).
  base::Error Redirect();
  // Waits at most `wait` for the next chunk of either pipe.
  std::optional<Chunk> Next(std::chrono::milliseconds wait);
  // No more consumers: pending and later chunks are dropped.
  void Close();

 private:
  explicit StdioCapture(log::LoggerSharedPtr logger) : logger_(std::move(logger)) {}
  void ReadLoop(int fd, plugin::StdioData::Channel channel, int index);

  log::LoggerSharedPtr logger_;
  int out_read_ = -1, out_write_ = -1, err_read_ = -1, err_write_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Chunk> queues_[2];      // [0] stdout, [1] stderr; Guarded by mu_.
  size_t queued_bytes_[2] = {0, 0};  // Guarded by mu_.
  bool closed_ = false;              // Guarded by mu_.
  int next_ = 0;                     // which slot to look at first, for fairness; Guarded by mu_.
};

// plugin.GRPCStdio: StreamStdio sends every captured chunk until the caller cancels or the
// server stops.
class StdioService final : public plugin::GRPCStdio::Service {
 public:
  explicit StdioService(std::shared_ptr<StdioCapture> capture) : capture_(std::move(capture)) {}
  grpc::Status StreamStdio(grpc::ServerContext* context, const google::protobuf::Empty* request,
                           grpc::ServerWriter<plugin::StdioData>* writer) override;

 private:
  std::shared_ptr<StdioCapture> capture_;
};

}  // namespace tarnix::grpcplugin
