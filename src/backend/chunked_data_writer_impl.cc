/*
 * Turns each frame or error into one message and hands it to the write function, whose error
 * becomes the result. Both methods hold the same lock through encoding and sending, so messages go
 * out one at a time and the record of sent JSON keys follows that order. Nothing is sent when an
 * ID is missing or the encoding fails.
 */
#include "backend/chunked_data_writer_impl.h"

#include "backend/convert.h"
#include "data/arrow.h"

namespace tarnix::backend {

using base::Error;

Error ChunkedDataWriterImpl::WriteFrame(const base::Context& ctx, std::string_view ref_id,
                                        std::string_view frame_id, data::Frame& frame) {
  std::lock_guard<std::mutex> lock(mu_);
  if (ref_id.empty()) return errors::New("missing refID identifier");
  if (frame_id.empty()) return errors::New("missing frame identifier");
  frame.ref_id = std::string(ref_id);
  pluginv2::QueryChunkedDataResponse msg;
  msg.set_refid(std::string(ref_id));
  msg.set_frameid(std::string(frame_id));
  msg.set_status(200);
  msg.set_format(static_cast<pluginv2::DataFrameFormat>(format_));
  switch (format_) {
    case DataFrameFormat::kArrow:
      TARNIX_RETURN_IF_ERROR(data::MarshalArrow(frame, msg.mutable_frame()));
      break;
    case DataFrameFormat::kJson: {
      std::string key = std::string(ref_id) + "-" + std::string(frame_id);
      // insert reports true only for a new key: the first "A-f1" is encoded whole, the next "A-f1"
      // as data only.
      FrameInclude include =
          sent_.insert(key).second ? FrameInclude::kAll : FrameInclude::kDataOnly;
      TARNIX_RETURN_IF_ERROR(EncodeFrame(frame, format_, msg.mutable_frame(), include));
      break;
    }
    default:
      break;
  }
  return write_(msg);
}

Error ChunkedDataWriterImpl::WriteError(const base::Context& ctx, std::string_view ref_id,
                                        config::Status status, const Error& err) {
  std::lock_guard<std::mutex> lock(mu_);
  pluginv2::QueryChunkedDataResponse msg;
  msg.set_refid(std::string(ref_id));
  msg.set_status(status.code());
  // An OK err still sends the status, just without an error text.
  if (!err.ok()) msg.set_error(err.Message());
  return write_(msg);
}

}  // namespace tarnix::backend
