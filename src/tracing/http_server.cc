/*
 * Answers one HTTP request per TCP connection with blocking sockets and plain threads. Start binds
 * a listener and the constructor launches AcceptLoop, which gives an accepted descriptor to a new
 * thread running Serve: read the head, parse it, read the body, call the handler, write the reply.
 * The threads share the atomics stopping_ and active_ and a done flag per connection, while mu_
 * guards the connection list. Stop has to join the acceptor before it empties that list, because
 * the acceptor is what adds to it.
 */
#include "tracing/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "base/net_error.h"

namespace tarnix::tracing {
namespace {

// Tested before each read, so a head can run past this limit by up to one 4096-byte chunk.
constexpr size_t kMaxHeaderBytes = 64 * 1024;
constexpr size_t kMaxBodyBytes = 1 << 20;

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Request Entity Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// The -1 for a non-digit is how Unescape recognizes a malformed escape.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the form style of escaping: "a+b%2Fc" becomes "a b/c". A '%' without two hex digits
// after it is copied unchanged, so "100%" stays "100%".
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && Hex(s[i + 1]) >= 0 && Hex(s[i + 2]) >= 0) {
      out += static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Loops because send may take only part of the data. MSG_NOSIGNAL makes a closed peer an ordinary
// error instead of a SIGPIPE that would end the process. On an error or a timeout the rest is
// dropped and the caller isn't told.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void WriteResponse(int fd, const HTTPResponse& r) {
  std::string head = base::Sprintf("HTTP/1.1 %d %s\r\n", r.status, Reason(r.status));
  head += "Content-Type: " + r.content_type + "\r\n";
  head += base::Sprintf("Content-Length: %d\r\n", r.body.size());
  for (const auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
  head += "Connection: close\r\n\r\n";
  WriteAll(fd, head);
  WriteAll(fd, r.body);
}

}  // namespace

std::string HTTPRequest::QueryValue(std::string_view key) const {
  std::string_view q(query);
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    size_t eq = part.find('=');
    // The key is unescaped before the comparison, so "a%5Fb=1" matches "a_b". A parameter without
    // '=' yields "", the same as an absent one.
    std::string k = Unescape(part.substr(0, eq));
    if (k == key) return eq == std::string_view::npos ? "" : Unescape(part.substr(eq + 1));
  }
  return {};
}

base::Result<std::unique_ptr<HTTPServer>> HTTPServer::Start(const std::string& host,
                                                            const std::string& port,
                                                            HTTPHandler handler) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  // A null host together with AI_PASSIVE means the wildcard address. AI_NUMERICSERV requires a
  // numeric port, so service names are refused.
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    return errors::Errorf("listen tcp %s:%s: %s", host, port, std::string(gai_strerror(rc)));
  }
  int fd = -1;
  int err = 0;
  // Tries the resolved addresses in turn and keeps the first that both binds and listens. After
  // the loop fd is -1 unless one succeeded, and err holds the last failure.
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 64) == 0) break;
    err = errno;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  if (fd < 0) {
    return errors::Errorf("listen tcp %s:%s: %s", host, port, std::string(std::strerror(err)));
  }
  // With port "0" the kernel chooses the port, so the real number is read back from the socket.
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int bound = addr.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)
                                         : ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  return std::unique_ptr<HTTPServer>(new HTTPServer(fd, bound, std::move(handler)));
}

HTTPServer::HTTPServer(int fd, int port, HTTPHandler handler)
    : listen_fd_(fd), port_(port), handler_(std::move(handler)) {
  // Without a pipe the accept loop still works, but it notices a stop only when its poll times
  // out.
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) wake_pipe_[0] = wake_pipe_[1] = -1;
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

HTTPServer::~HTTPServer() { Stop(); }

// Call this from outside a handler: it waits for the connection threads, and a thread can't join
// itself.
void HTTPServer::Stop() {
  // The exchange lets one caller do the teardown, so the descriptors are closed once. The
  // destructor takes this branch after an explicit Stop.
  if (stopping_.exchange(true)) {
    if (acceptor_.joinable()) acceptor_.join();
    return;
  }
  // The byte ends the acceptor's poll at once instead of after up to a second.
  if (wake_pipe_[1] >= 0) {
    char c = 1;
    (void)!::write(wake_pipe_[1], &c, 1);
  }
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<Connection> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    threads.swap(connections_);
  }
  // A handler that is still running holds Stop here, so long handlers should watch stopping().
  for (auto& c : threads) c.thread.join();
  ::close(listen_fd_);
  if (wake_pipe_[0] >= 0) ::close(wake_pipe_[0]);
  if (wake_pipe_[1] >= 0) ::close(wake_pipe_[1]);
}

void HTTPServer::AcceptLoop() {
  while (!stopping_.load()) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    int n = ::poll(fds, wake_pipe_[0] >= 0 ? 2 : 1, 1000);
    // Timeouts, errors and the wake-up byte all lead back to the loop condition, which tests
    // stopping_.
    if (n <= 0 || !(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // A recv or send that makes no progress for 10 seconds fails, and Serve then gives up on the
    // connection.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // Only this thread raises active_, so testing first and adding later can't exceed the limit.
    if (active_.load() >= kMaxConnections) {
      HTTPResponse busy;
      busy.status = 503;
      busy.body = "too many connections\n";
      WriteResponse(fd, busy);
      ::close(fd);
      continue;
    }
    active_.fetch_add(1);
    std::lock_guard<std::mutex> lock(mu_);
    // Join the connection threads that have finished, then start one for this connection.
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
    // The flag is shared between the thread and its list entry, so it stays valid when the vector
    // moves its elements.
    auto done = std::make_shared<std::atomic<bool>>(false);
    connections_.push_back({std::thread([this, fd, done] {
                              Serve(fd);
                              ::close(fd);
                              active_.fetch_sub(1);
                              // Set last, so that a join on a finished entry returns almost
                              // immediately although the acceptor holds mu_ meanwhile.
                              done->store(true);
                            }),
                            done});
  }
}

void HTTPServer::Serve(int fd) {
  std::string buf;
  size_t header_end = std::string::npos;
  char chunk[4096];
  // Searches the whole buffer again after each read, so a blank line split across two reads is
  // still found.
  while ((header_end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > kMaxHeaderBytes) return;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    buf.append(chunk, static_cast<size_t>(n));
  }
  HTTPRequest req;
  // These views point into buf, which must not change while the head is being parsed.
  std::string_view head(buf.data(), header_end);
  size_t line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  // Splits at the first and last space: in "GET /a?b=1 HTTP/1.1" they are at 3 and 10, giving the
  // target "/a?b=1". With fewer than two spaces the reply is 400.
  size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) {
    HTTPResponse bad;
    bad.status = 400;
    bad.body = "bad request\n";
    WriteResponse(fd, bad);
    return;
  }
  req.method = std::string(line.substr(0, sp1));
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t qm = target.find('?');
  req.path = std::string(target.substr(0, qm));
  if (qm != std::string_view::npos) req.query = std::string(target.substr(qm + 1));
  std::string_view rest = line_end == std::string_view::npos ? "" : head.substr(line_end + 2);
  while (!rest.empty()) {
    size_t e = rest.find("\r\n");
    std::string_view h = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
    size_t colon = h.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(h.substr(0, colon));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view value = h.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    // A repeated header keeps its last value.
    req.headers[name] = std::string(value);
  }
  size_t length = 0;
  if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
    length = std::strtoul(it->second.c_str(), nullptr, 10);
  }
  if (length > kMaxBodyBytes) {
    HTTPResponse big;
    big.status = 413;
    big.body = "request body too large\n";
    WriteResponse(fd, big);
    return;
  }
  // The reads for the head may already have fetched part or all of the body.
  req.body = buf.substr(header_end + 4);
  while (req.body.size() < length) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    req.body.append(chunk, static_cast<size_t>(n));
  }
  // Cuts bytes beyond the declared length: with a length of 5 and 8 bytes buffered, the handler
  // sees 5. Without a Content-Length the body is empty.
  req.body.resize(std::min(req.body.size(), length));
  WriteResponse(fd, handler_(req));
}

}  // namespace tarnix::tracing
