// The mapping from a failed curl transfer to this program's typed network errors (dial,
// read and write failures, DNS, time-outs, certificate problems, cancellation), with the
// messages the client reports. A pure function of its inputs; thread-safe.
#pragma once

#include <curl/curl.h>

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "httpclient/url.h"

namespace tarnix::httpclient::internal {

// What the mapping needs to know about the failed transfer.
struct TransferFacts {
  // The transfer's handle (for the OS error, the peer address and the verification result).
  CURL* easy = nullptr;
  // curl's error text for the transfer ("" or null when none).
  const char* errbuf = nullptr;
  // The host:port dialled (the proxy's when one is used).
  const std::string& dial_address;
  // The error of the transport's own dialer, when it failed.
  const base::Error& dial_error;
  // The request's context (a cancellation or deadline wins over a transport error).
  const base::Context& ctx;
  // The request URL.
  const URL& url;
  // The request was about to be sent (connection and TLS handshake done).
  bool prereq = false;
  bool https = false;
};

// The error for a transfer that ended with `code`.
base::Error TransferError(CURLcode code, const TransferFacts& facts);

}  // namespace tarnix::httpclient::internal
