// Reading a QueryDataRequest from its JSON form (the objects of a conversion request).
//
// Thread-safety: a pure function.
#pragma once

#include <string_view>

#include "backend/records.h"
#include "base/result.h"

namespace tarnix::backend {

// Reads a JSON QueryDataRequest (keys matched to the record's field names without regard to
// case: "PluginContext", "Headers", "Queries", "Format").
base::Result<QueryDataRequest> QueryDataRequestFromJSON(std::string_view json);

}  // namespace tarnix::backend
