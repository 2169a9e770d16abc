// Exchange: one request/response exchange of the transport over a pooled curl handle pair.
// Start sends the request and waits for the final response headers; the body is then read by
// pull: each Read drives the exchange's own multi handle until data for the caller's buffer
// arrives (the transfer is paused when the small staging buffer is full), so no thread is
// added per request and the body is never buffered whole. Waits end on socket activity, on a
// phase time-out, or when the request's context ends (its AfterFunc wakes the multi handle).
// An exchange is used by one thread at a time; ExchangeBody is the response body over it.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "httpclient/body.h"
#include "httpclient/internal/transport_state.h"
#include "httpclient/request.h"
#include "httpclient/response.h"

namespace tarnix::httpclient::internal {

using base::Error;
using base::Result;

class Exchange {
 public:
  Exchange(std::shared_ptr<TransportState> shared, Request& req);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Sends the request and waits for the final response headers.
  Result<ResponsePtr> Start();
  ReadResult Read(char* buf, size_t len);
  // Ends the exchange: the handles go back to the pool and the host slot is released.
  void Close();

 private:
  using Clock = std::chrono::steady_clock;

  // The wakeup target of the context's AfterFunc callback, which may run on another thread
  // while or after the exchange ends.
  struct CancelCell {
    std::mutex mu;
    // Guarded by mu; null once the exchange ended.
    CURLM* multi = nullptr;
    std::atomic<bool> fired{false};
  };

  static size_t HeaderCb(char* data, size_t size, size_t n, void* ud);
  static size_t WriteCb(char* data, size_t size, size_t n, void* ud);
  static int PrereqCb(void* ud, char*, char*, int, int);
  static curl_socket_t OpenSocketCb(void* ud, curlsocktype purpose, struct curl_sockaddr* addr);

  // Sets the options that are the same for every request of the transport.
  void ConfigureHandle();
  // Sets the options of this request.
  Error Configure();
  // Drives the transfer until `ready()` holds or the transfer ends. Returns an error when the
  // context ended or a time-out of the current phase passed.
  template <class Pred>
  Error Drive(Pred ready);
  Error PhaseTimeout(Clock::time_point now, long* wait_ms);
  Error TransferError(CURLcode code);
  void Finish();

  std::shared_ptr<TransportState> shared_;
  const TransportOptions& t_;
  Request& req_;
  base::Context ctx_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  std::unique_ptr<HandleState> state_;
  bool added_ = false;
  curl_slist* resolve_ = nullptr;
  std::vector<curl_slist*> extra_lists_;
  char errbuf_[CURL_ERROR_SIZE] = {0};
  std::shared_ptr<CancelCell> cancel_;
  base::CancelFunc unregister_;
  std::string slot_key_;
  bool finished_ = false;

  // Phase timing.
  Clock::time_point start_;
  Clock::time_point prereq_at_;
  bool prereq_ = false;
  bool https_ = false;
  std::string dial_address_;
  Error dial_error_;

  // Response state.
  ResponsePtr resp_;
  bool headers_done_ = false;
  int status_ = 0;
  bool gzip_requested_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  Error body_err_;
  bool paused_ = false;

  // Body staging: bytes go straight to the reader's buffer when one is waiting, the rest is
  // staged here (bounded by kStagingLimit plus one curl chunk).
  char* target_ = nullptr;
  size_t target_cap_ = 0;
  size_t target_len_ = 0;
  std::string staged_;
  size_t staged_off_ = 0;
};

// The response body over an exchange; closing it (or destroying it) ends the exchange.
class ExchangeBody : public Body {
 public:
  explicit ExchangeBody(std::unique_ptr<Exchange> ex);
  ~ExchangeBody() override;
  ReadResult Read(char* buf, size_t len) override;
  Error Close() override;

 private:
  std::unique_ptr<Exchange> ex_;
};

}  // namespace tarnix::httpclient::internal
