/*
 * Moves what the process writes to fds 1 and 2 through pipes into memory and on to a gRPC stream.
 * A detached reader thread per pipe cuts the bytes into chunks and queues them under mu_;
 * StreamStdio takes them out through Next and writes them to the caller. Both StartReaders and
 * Redirect must run: with fds redirected but no reader, a full pipe would block whoever prints.
 * After Close the readers go on emptying the pipes for the same reason.
 */
#include "grpcplugin/stdio.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <thread>

#include "base/net_error.h"

namespace tarnix::grpcplugin {

base::Result<std::shared_ptr<StdioCapture>> StdioCapture::Create(log::LoggerSharedPtr logger) {
  std::shared_ptr<StdioCapture> capture(new StdioCapture(std::move(logger)));
  int out[2], err[2];
  // O_CLOEXEC keeps the original descriptors out of child programs; the copies that dup2 later
  // puts on fds 1 and 2 do not carry the flag, so children still inherit those.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    return base::Error::Make<base::SyscallError>("pipe2", base::ErrnoErr(errno));
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    // Saved first because the close calls may overwrite errno.
    int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return base::Error::Make<base::SyscallError>("pipe2", base::ErrnoErr(e));
  }
  // Stored only once both pipes exist, so after a failure above the destructor sees -1 and closes
  // nothing a second time.
  capture->out_read_ = out[0];
  capture->out_write_ = out[1];
  capture->err_read_ = err[0];
  capture->err_write_ = err[1];
  return capture;
}

StdioCapture::~StdioCapture() {
  for (int fd : {out_read_, out_write_, err_read_, err_write_}) {
    if (fd >= 0) ::close(fd);
  }
}

void StdioCapture::StartReaders() {
  // Each thread holds a reference, so the destructor cannot close a descriptor that is still being
  // read.
  auto self = shared_from_this();
  std::thread([self] { self->ReadLoop(self->out_read_, plugin::StdioData::STDOUT, 0); }).detach();
  std::thread([self] { self->ReadLoop(self->err_read_, plugin::StdioData::STDERR, 1); }).detach();
}

base::Error StdioCapture::Redirect() {
  // Text buffered before the switch must reach the old destination, not the pipe.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  if (::dup2(out_write_, STDOUT_FILENO) < 0 || ::dup2(err_write_, STDERR_FILENO) < 0) {
    return base::Error::Make<base::SyscallError>("dup2", base::ErrnoErr(errno));
  }
  // fds 1 and 2 now hold the write ends.
  ::close(out_write_);
  ::close(err_write_);
  // Keeps the destructor from closing descriptor numbers that may since have been reused.
  out_write_ = err_write_ = -1;
  return base::Error();
}

void StdioCapture::ReadLoop(int fd, plugin::StdioData::Channel channel, int index) {
  char buf[kChunkSize];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      logger_->Debug("stdio EOF, exiting copy loop");
      return;
    }
    if (n < 0) {
      logger_->Warn("error copying stdio data, stopping copy", "err",
                    base::Error::Make<base::PathError>("read", "|0", base::ErrnoErr(errno)));
      return;
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) continue;
    queues_[index].push_back(Chunk{channel, std::string(buf, static_cast<size_t>(n))});
    queued_bytes_[index] += static_cast<size_t>(n);
    // The oldest chunks go first. With 1048576 bytes queued in 1024-byte chunks, 10 more make
    // 1048586, so one chunk is dropped and 1047562 remain.
    while (queued_bytes_[index] > kMaxBuffered) {
      queued_bytes_[index] -= queues_[index].front().data.size();
      queues_[index].pop_front();
    }
    cv_.notify_all();
  }
}

std::optional<StdioCapture::Chunk> StdioCapture::Next(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!cv_.wait_for(lock, wait,
                    [&] { return closed_ || !queues_[0].empty() || !queues_[1].empty(); })) {
    return std::nullopt;
  }
  if (closed_) return std::nullopt;
  // Starts at the slot not served last, so a busy stdout cannot starve stderr; the other slot is
  // used if that one is empty.
  int i = !queues_[next_].empty() ? next_ : 1 - next_;
  next_ = 1 - i;
  Chunk chunk = std::move(queues_[i].front());
  queues_[i].pop_front();
  queued_bytes_[i] -= chunk.data.size();
  return chunk;
}

void StdioCapture::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  for (int i = 0; i < 2; ++i) {
    queues_[i].clear();
    queued_bytes_[i] = 0;
  }
  cv_.notify_all();
}

grpc::Status StdioService::StreamStdio(grpc::ServerContext* context,
                                       const google::protobuf::Empty* /*request*/,
                                       grpc::ServerWriter<plugin::StdioData>* writer) {
  // The sync API has no wake-up on cancellation, so the wait is sliced.
  constexpr std::chrono::milliseconds kPoll(50);
  while (!context->IsCancelled()) {
    std::optional<StdioCapture::Chunk> chunk = capture_->Next(kPoll);
    if (!chunk || chunk->data.empty()) continue;
    plugin::StdioData msg;
    msg.set_channel(chunk->channel);
    msg.set_data(std::move(chunk->data));
    if (!writer->Write(msg)) break;
  }
  return grpc::Status::OK;
}

}  // namespace tarnix::grpcplugin
