/*
 * Decides whether data source settings may be stored. MutateAdmission decodes the object, checks
 * it and encodes it again; ValidateAdmission reuses that verdict, so both accept and refuse the
 * same requests. A refusal is an ordinary response built by BadRequest, whereas a failure to
 * decode or encode is returned as an error.
 */
#include "prometheus/models/admission.h"

#include "backend/convert.h"
#include "base/format.h"

namespace tarnix::prometheus::models {
namespace {

constexpr std::string_view kSettingsKind = "DataSourceInstanceSettings";
constexpr std::string_view kApiVersion = "v0alpha1";

// The result converts to a successful base::Result, so callers see a refusal through `allowed` and
// `result`, not through an error.
backend::MutationResponse BadRequest(std::string message) {
  backend::MutationResponse r;
  r.allowed = false;
  r.result = backend::StatusResult{"Failure", std::move(message), "BadRequest", 400};
  return r;
}

}  // namespace

base::Result<backend::MutationResponse> MutateAdmission(const base::Context& ctx,
                                                        const backend::AdmissionRequest& req) {
  // Refused only when neither the kind nor the group is that of the settings.
  if (req.kind.kind != kSettingsKind && req.kind.group != config::kPluginGroup) {
    return BadRequest("expected DataSourceInstanceSettings protobuf payload");
  }
  TARNIX_ASSIGN_OR_RETURN(
      std::shared_ptr<const config::DataSourceInstanceSettings> settings,
      backend::DataSourceInstanceSettingsFromProto(req.object_bytes, req.plugin_context.plugin_id));
  // Must precede the checks below, which all dereference `settings`.
  if (!settings) return BadRequest("missing datasource settings");
  // An empty version is accepted as unspecified; "v1", for example, is refused with "expected
  // apiVersion: v0alpha1, found: v1".
  if (!settings->api_version.empty() && settings->api_version != kApiVersion) {
    return BadRequest(
        base::Sprintf("expected apiVersion: %s, found: %s", kApiVersion, settings->api_version));
  }
  if (settings->url.empty()) return BadRequest("missing URL value");

  backend::MutationResponse r;
  r.allowed = true;
  // The reply is encoded from the decoded settings rather than copied from the request, so its
  // bytes need not equal those received.
  TARNIX_ASSIGN_OR_RETURN(r.object_bytes,
                          backend::DataSourceInstanceSettingsToProtoBytes(settings.get()));
  return r;
}

base::Result<backend::ValidationResponse> ValidateAdmission(const base::Context& ctx,
                                                            const backend::AdmissionRequest& req) {
  // An error of the mutation is passed on unchanged. On success the verdict and warnings are moved
  // over and the encoded object is dropped with `m`.
  TARNIX_ASSIGN_OR_RETURN(backend::MutationResponse m, MutateAdmission(ctx, req));
  backend::ValidationResponse v;
  v.allowed = m.allowed;
  v.result = std::move(m.result);
  v.warnings = std::move(m.warnings);
  return v;
}

// Neither argument is read; the result is the same for every request.
base::Result<backend::ConversionResponse> ConvertObjects(const base::Context& ctx,
                                                         const backend::ConversionRequest& req) {
  return errors::New("not implemented");
}

}  // namespace tarnix::prometheus::models
