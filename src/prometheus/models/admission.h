// Admission of Prometheus data source settings: the checks a settings object must pass before
// the host stores it, and the (unsupported) conversion between versions. Stateless functions;
// thread-safe.
#pragma once

#include "backend/records.h"
#include "base/context.h"
#include "base/result.h"

namespace tarnix::prometheus::models {

// Checks an admission request carrying protobuf DataSourceInstanceSettings and answers with the
// settings encoded again. A request of another kind and group, a missing settings object, an
// API version other than "" or "v0alpha1" or an empty URL are answered with a bad request (not
// allowed, status "Failure", reason "BadRequest", code 400) and no error; bytes that do not
// decode are the call's error.
base::Result<backend::MutationResponse> MutateAdmission(const base::Context& ctx,
                                                        const backend::AdmissionRequest& req);

// The verdict of MutateAdmission without the object.
base::Result<backend::ValidationResponse> ValidateAdmission(const base::Context& ctx,
                                                            const backend::AdmissionRequest& req);

// Always fails with "not implemented".
base::Result<backend::ConversionResponse> ConvertObjects(const base::Context& ctx,
                                                         const backend::ConversionRequest& req);

}  // namespace tarnix::prometheus::models
