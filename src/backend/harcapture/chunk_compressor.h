// ChunkCompressor: a worker that replaces full chunks of large captured bodies by their deflate
// form (level 1) while the bodies are still being read, so that a recording holds large bodies
// in a fraction of their size. The worker thread starts with the first chunk submitted and is
// joined by the destructor; Drain waits until every submitted chunk is done.
//
// Thread-safety: Submit and Drain may be called from any thread. A submitted chunk belongs to
// the worker until Drain returns: nobody else may read, change or free it before.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "backend/harcapture/captured_bytes.h"

namespace tarnix::backend::harcapture {

class ChunkCompressor {
 public:
  ChunkCompressor() = default;
  ~ChunkCompressor();
  ChunkCompressor(const ChunkCompressor&) = delete;
  ChunkCompressor& operator=(const ChunkCompressor&) = delete;

  void Submit(Chunk* chunk);
  void Drain();

 private:
  void Run();
  static void Compress(Chunk& chunk);

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Chunk*> queue_;  // Guarded by mu_.
  bool busy_ = false;         // Guarded by mu_: the worker is compressing a chunk.
  bool stop_ = false;         // Guarded by mu_.
  std::thread worker_;        // Started under mu_ by the first Submit.
};

}  // namespace tarnix::backend::harcapture
