// Response: the reply to one request (status, header, streaming body, and the request that
// produced it). A response belongs to one exchange and is not shared between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "httpclient/body.h"
#include "httpclient/header.h"
#include "httpclient/request.h"

namespace tarnix::httpclient {

struct Response {
  int status_code = 0;
  std::string status;  // "200 OK"
  std::string proto = "HTTP/1.1";
  Header header;
  // The declared length, -1 when unknown.
  int64_t content_length = -1;
  // True when the transport decompressed the body itself.
  bool uncompressed = false;
  BodyPtr body;
  // The request that produced this response (URL and method, for logs and redirects).
  std::shared_ptr<const Request> request;
};
using ResponsePtr = std::unique_ptr<Response>;

}  // namespace tarnix::httpclient
