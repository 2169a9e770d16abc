/*
 * Deflates chunks on one background thread, in the order submitted. Submit queues a chunk it does
 * not own, Run takes it off and compresses it without the lock, and Drain waits until the chunks
 * may be read or freed again.
 */
#include "backend/harcapture/chunk_compressor.h"

#include <pthread.h>
#include <zlib.h>

namespace tarnix::backend::harcapture {

ChunkCompressor::~ChunkCompressor() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void ChunkCompressor::Submit(Chunk* chunk) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(chunk);
    // The thread starts with the first chunk, so a buffer with only small bodies never creates
    // one.
    if (!worker_.joinable()) {
      worker_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "har-compress");
        Run();
      });
    }
  }
  cv_.notify_all();
}

void ChunkCompressor::Drain() {
  std::unique_lock<std::mutex> lock(mu_);
  // An empty queue is not enough: the worker removes a chunk before compressing it, and busy_
  // covers that time.
  cv_.wait(lock, [&] { return queue_.empty() && !busy_; });
}

void ChunkCompressor::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    // Chunks still queued at the end are left raw: they read back the same.
    if (stop_) return;
    Chunk* chunk = queue_.front();
    queue_.pop_front();
    busy_ = true;
    lock.unlock();
    Compress(*chunk);
    lock.lock();
    busy_ = false;
    cv_.notify_all();
  }
}

// Replaces the data only when the deflate form is smaller. raw_size keeps the original length,
// which inflating needs to size its output.
void ChunkCompressor::Compress(Chunk& chunk) {
  std::string out(compressBound(static_cast<uLong>(chunk.data.size())), '\0');
  uLongf len = static_cast<uLongf>(out.size());
  int rc = compress2(reinterpret_cast<Bytef*>(out.data()), &len,
                     reinterpret_cast<const Bytef*>(chunk.data.data()),
                     static_cast<uLong>(chunk.data.size()), 1);
  // Incompressible chunks, or a failure, stay raw.
  if (rc != Z_OK || len >= chunk.data.size()) return;
  out.resize(len);
  out.shrink_to_fit();
  chunk.raw_size = chunk.data.size();
  chunk.data = std::move(out);
  chunk.compressed = true;
}

}  // namespace tarnix::backend::harcapture
