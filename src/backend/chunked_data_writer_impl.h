// ChunkedDataWriterImpl: the ChunkedDataWriter of the data adapter. It sends each frame or
// error of a chunked query as one message; JSON frames carry their schema only the first time a
// refId/frameId pair is written.
//
// Thread-safety: writes may come from several threads of one handler; they are serialised.
#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "backend.grpc.pb.h"
#include "backend/records.h"
#include "base/context.h"
#include "base/error.h"

namespace tarnix::backend {

class ChunkedDataWriterImpl : public ChunkedDataWriter {
 public:
  using WriteFn = std::function<base::Error(const pluginv2::QueryChunkedDataResponse&)>;
  ChunkedDataWriterImpl(DataFrameFormat format, WriteFn write)
      : format_(format), write_(std::move(write)) {}

  base::Error WriteFrame(const base::Context& ctx, std::string_view ref_id,
                         std::string_view frame_id, data::Frame& frame) override;
  base::Error WriteError(const base::Context& ctx, std::string_view ref_id, config::Status status,
                         const base::Error& err) override;

 private:
  std::mutex mu_;
  std::set<std::string> sent_;  // Guarded by mu_.
  const DataFrameFormat format_;
  const WriteFn write_;  // Called with mu_ held.
};

}  // namespace tarnix::backend
