// The JSON frame documents, through the frame library's JSON encoder.
#include "backend/records.h"

namespace tarnix::backend {

base::Result<data::FrameSharedPtr> FrameFromJSON(std::string_view doc) {
  TARNIX_ASSIGN_OR_RETURN(data::Frame frame, data::FrameFromJSON(doc));
  return std::make_shared<data::Frame>(std::move(frame));
}

}  // namespace tarnix::backend
