// A small HTTP/1.1 server for diagnostics endpoints: one accept thread, one thread per
// connection (at most kMaxConnections at a time), one request per connection
// ("Connection: close"). Handlers run on the connection threads and must be thread-safe. Stop
// (or the destructor) closes the listener and joins every thread.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"

namespace tarnix::tracing {

struct HTTPRequest {
  std::string method;
  // The path without the query, percent-decoding not applied.
  std::string path;
  std::string query;
  // Lower-case names.
  std::map<std::string, std::string> headers;
  std::string body;
  // The first value of a query parameter (percent-decoded), "" when absent.
  std::string QueryValue(std::string_view key) const;
};

struct HTTPResponse {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::map<std::string, std::string> headers;
  std::string body;
};

using HTTPHandler = std::function<HTTPResponse(const HTTPRequest&)>;

class HTTPServer {
 public:
  static constexpr int kMaxConnections = 16;

  // Listens on host:port ("0" picks a free port) and serves in the background.
  static base::Result<std::unique_ptr<HTTPServer>> Start(const std::string& host,
                                                         const std::string& port,
                                                         HTTPHandler handler);
  ~HTTPServer();
  int port() const { return port_; }
  // Whether Stop has been called (handlers doing long work poll it).
  bool stopping() const { return stopping_.load(); }
  void Stop();

 private:
  HTTPServer(int fd, int port, HTTPHandler handler);
  void AcceptLoop();
  void Serve(int fd);

  int listen_fd_;
  int port_;
  int wake_pipe_[2] = {-1, -1};
  HTTPHandler handler_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> active_{0};
  struct Connection {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::vector<Connection> connections_;
  std::thread acceptor_;
};

}  // namespace tarnix::tracing
