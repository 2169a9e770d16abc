/*
 * Implements the behaviour of the request and response records: header access, enumeration texts,
 * call outcomes and stream sending. Header names are stored as given and canonicalised when they
 * are read or deleted, so lookups ignore case while the stored maps keep the sender's spelling.
 * Call outcomes are reduced to one status by severity, and the stream sender wraps each payload in
 * a packet for the sender it was given.
 */
#include "backend/records.h"

#include "base/http_header.h"

namespace tarnix::backend {

using base::Error;

// ---- string-keyed header maps ---------------------------------------------------------------

void SetHTTPHeader(StringHeaders& headers, std::string_view name, std::string value) {
  // Setting the same spelling again overwrites the value, but names that differ in case become
  // separate entries.
  std::string key(kHttpHeaderPrefix);
  key += name;
  headers[std::move(key)] = std::move(value);
}

// Entries that yield the same canonical name replace one another in key order. "Authorization"
// sorts before "http_Authorization", so the prefixed value wins when both exist.
HTTPHeaders GetHTTPHeaders(const StringHeaders& headers) {
  HTTPHeaders out;
  for (const auto& [key, value] : headers) {
    std::string canonical = base::CanonicalHeaderKey(key);
    if (canonical == "Authorization" || canonical == "X-Id-Token" || canonical == "Cookie") {
      out[canonical] = {value};
    }
    // The prefix test is case-sensitive, and a key shorter than the prefix simply does not match.
    if (key.compare(0, kHttpHeaderPrefix.size(), kHttpHeaderPrefix) == 0) {
      out[base::CanonicalHeaderKey(std::string_view(key).substr(kHttpHeaderPrefix.size()))] = {
          value};
    }
  }
  return out;
}

// Builds the full header set for each lookup, so a name that GetHTTPHeaders leaves out reads as
// "".
std::string GetHTTPHeader(const StringHeaders& headers, std::string_view name) {
  HTTPHeaders all = GetHTTPHeaders(headers);
  auto it = all.find(base::CanonicalHeaderKey(name));
  if (it == all.end() || it->second.empty()) return "";
  return it->second.front();
}

void DeleteHTTPHeader(StringHeaders& headers, std::string_view name) {
  std::string plain = base::CanonicalHeaderKey(name);
  std::string prefixed =
      base::CanonicalHeaderKey(std::string(kHttpHeaderPrefix) + std::string(name));
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    std::string canonical = base::CanonicalHeaderKey(it->first);
    if (canonical == plain || canonical == prefixed) {
      // Erasing invalidates the iterator, so the loop must end here; other spellings of the same
      // name stay in the map.
      headers.erase(it);
      return;
    }
  }
}

// ---- resource request headers ---------------------------------------------------------------

void CallResourceRequest::SetHTTPHeader(std::string_view name, std::string value) {
  headers[std::string(name)] = {std::move(value)};
}

HTTPHeaders CallResourceRequest::GetHTTPHeaders() const {
  HTTPHeaders out;
  for (const auto& [key, values] : headers) {
    // Keys that differ only in case share one list. With "X-A": [1] and "x-a": [2] the result is
    // [1, 2], because uppercase letters sort first in the map.
    auto& list = out[base::CanonicalHeaderKey(key)];
    list.insert(list.end(), values.begin(), values.end());
  }
  return out;
}

std::string CallResourceRequest::GetHTTPHeader(std::string_view name) const {
  HTTPHeaders all = GetHTTPHeaders();
  auto it = all.find(base::CanonicalHeaderKey(name));
  if (it == all.end() || it->second.empty()) return "";
  return it->second.front();
}

void CallResourceRequest::DeleteHTTPHeader(std::string_view name) {
  std::string canonical = base::CanonicalHeaderKey(name);
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    if (base::CanonicalHeaderKey(it->first) == canonical) {
      headers.erase(it);
      return;
    }
  }
}

// ---- enumeration texts ----------------------------------------------------------------------

std::string HealthStatusString(HealthStatus status) {
  switch (status) {
    case HealthStatus::kUnknown:
      return "UNKNOWN";
    case HealthStatus::kOk:
      return "OK";
    case HealthStatus::kError:
      return "ERROR";
  }
  // A value outside the enumerators, such as a cast from 7, is printed as "7".
  return std::to_string(static_cast<int>(status));
}

std::string AdmissionRequestOperationString(AdmissionRequestOperation op) {
  switch (op) {
    case AdmissionRequestOperation::kCreate:
      return "CREATE";
    case AdmissionRequestOperation::kUpdate:
      return "UPDATE";
    case AdmissionRequestOperation::kDelete:
      return "DELETE";
  }
  return std::to_string(static_cast<int32_t>(op));
}

std::string RequestStatusString(RequestStatus status) {
  switch (status) {
    case RequestStatus::kOk:
      return "ok";
    case RequestStatus::kCancelled:
      return "cancelled";
    case RequestStatus::kError:
      return "error";
  }
  // Unlike the two functions above, this one reports an unlisted value as a failure, not as a
  // number.
  return "error";
}

RequestStatus RequestStatusFromError(const Error& err) {
  if (err.ok()) return RequestStatus::kOk;
  return config::IsCancelledError(err) ? RequestStatus::kCancelled : RequestStatus::kError;
}

// A call error decides alone, without looking at the responses. Otherwise the worst query result
// counts: one success and one cancellation give cancelled, and adding a failure gives error. A
// null response without a call error is ok.
RequestStatus RequestStatusFromQueryDataResponse(const QueryDataResponse* response,
                                                 const Error& err) {
  if (!err.ok()) return RequestStatusFromError(err);
  RequestStatus status = RequestStatus::kOk;
  if (response == nullptr) return status;
  for (const auto& [ref_id, dr] : response->responses) {
    if (dr.error.ok()) continue;
    RequestStatus s = RequestStatusFromError(dr.error);
    // This comparison depends on the enumerators being numbered by severity: ok 0, cancelled 1,
    // error 2.
    if (static_cast<int>(s) > static_cast<int>(status)) status = s;
    if (status == RequestStatus::kError) break;
  }
  return status;
}

// ---- stream sender -------------------------------------------------------------------------

Error StreamSender::SendFrame(const data::Frame& frame, FrameInclude include) {
  // If the frame cannot be encoded, that error is returned and no packet is sent.
  auto doc = FrameToJSON(frame, include);
  if (!doc.ok()) return doc.error();
  return sender_->Send(StreamPacket{std::move(doc).value()});
}

Error StreamSender::SendJSON(std::string json) {
  // accept() checks the syntax without building a document, and the original text is then sent
  // unchanged.
  if (!base::JSON::accept(json)) return errors::New("invalid JSON data");
  return sender_->Send(StreamPacket{std::move(json)});
}

Error StreamSender::SendBytes(std::string bytes) {
  // The bytes go out without the JSON check that SendJSON makes.
  return sender_->Send(StreamPacket{std::move(bytes)});
}

}  // namespace tarnix::backend
