/*
 * Runs a small HTTP/1.1 server on a loopback port, with or without TLS, whose replies can be
 * delayed, stalled or cut off on purpose. One thread accepts connections and starts a thread for
 * each, which parses requests, records them, calls the handler and sends the Reply it returns. The
 * mutex mu_ guards the recorded requests and the lists of connection sockets and threads. Stop
 * sets stopping_, which also ends the waits in Sleep and WaitStop, so a stalled reply cannot block
 * the shutdown.
 */
#include "httpclient/test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <stdexcept>

namespace tarnix::testing {

namespace {

std::string LowerCopy(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Gzip(const std::string& in) {
  z_stream zs{};
  // Window bits of 31 mean the largest window (15) plus 16, which makes zlib write a gzip header
  // and trailer instead of the zlib ones.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::string out;
  // deflateBound gives the worst-case output size, so the single Z_FINISH call below has room to
  // finish; total_out then trims the string to what was written.
  out.resize(deflateBound(&zs, in.size()) + 64);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

const char* Reason(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 307:
      return "Temporary Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    default:
      return "Status";
  }
}

// One accepted connection, plain or TLS.
class Conn {
 public:
  // Takes ownership of ssl but not of fd: Serve still needs the descriptor after this object is
  // gone, to unregister and close it.
  Conn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Conn() {
    if (ssl_) SSL_free(ssl_);
  }
  // Reads some bytes; 0 on close or error.
  size_t ReadSome(char* buf, size_t len) {
    if (ssl_) {
      int n = SSL_read(ssl_, buf, static_cast<int>(len));
      return n > 0 ? static_cast<size_t>(n) : 0;
    }
    ssize_t n = ::recv(fd_, buf, len, 0);
    return n > 0 ? static_cast<size_t>(n) : 0;
  }
  bool WriteAll(const char* data, size_t len) {
    while (len > 0) {
      if (ssl_) {
        // SSL_write takes an int length, so large bodies go out in steps of at most 1 MiB.
        int n = SSL_write(ssl_, data, static_cast<int>(std::min<size_t>(len, 1 << 20)));
        if (n <= 0) return false;
        data += n;
        len -= static_cast<size_t>(n);
      } else {
        ssize_t n = ::send(fd_, data, len, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        len -= static_cast<size_t>(n);
      }
    }
    return true;
  }
  bool WriteAll(const std::string& s) { return WriteAll(s.data(), s.size()); }
  SSL* ssl() const { return ssl_; }

 private:
  int fd_;
  SSL* ssl_;
};

}  // namespace

// Names match without regard to case and the first match wins. A missing header and an empty one
// both give "", so use HasHeader to tell them apart.
std::string ServerRequest::Header(const std::string& name) const {
  std::string n = LowerCopy(name);
  for (const auto& [k, v] : headers) {
    if (LowerCopy(k) == n) return v;
  }
  return "";
}

std::vector<std::string> ServerRequest::HeaderValues(const std::string& name) const {
  std::vector<std::string> out;
  std::string n = LowerCopy(name);
  for (const auto& [k, v] : headers) {
    if (LowerCopy(k) == n) out.push_back(v);
  }
  return out;
}

bool ServerRequest::HasHeader(const std::string& name) const {
  std::string n = LowerCopy(name);
  for (const auto& [k, v] : headers) {
    if (LowerCopy(k) == n) return true;
  }
  return false;
}

TestServer::TestServer(Handler handler, const ServerTLS* tls, std::string bind_address)
    : handler_(std::move(handler)), bind_address_(std::move(bind_address)) {
  // Writes to a peer that went away must fail, not kill the test.
  signal(SIGPIPE, SIG_IGN);
  if (tls) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    BIO* cb = BIO_new_mem_buf(tls->cert_pem.data(), static_cast<int>(tls->cert_pem.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(tls->key_pem.data(), static_cast<int>(tls->key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    if (!cert || !key || SSL_CTX_use_certificate(ctx, cert) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, key) != 1) {
      throw std::runtime_error("test server: bad certificate or key");
    }
    // The context holds its own references to the certificate and key, so the local ones are
    // dropped here.
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!tls->client_ca_pem.empty()) {
      X509_STORE* store = SSL_CTX_get_cert_store(ctx);
      BIO* ab =
          BIO_new_mem_buf(tls->client_ca_pem.data(), static_cast<int>(tls->client_ca_pem.size()));
      // The text may hold several CA certificates; the loop reads one PEM block at a time until
      // none is left.
      while (X509* ca = PEM_read_bio_X509(ab, nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(store, ca);
        X509_free(ca);
      }
      BIO_free(ab);
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    ssl_ctx_ = ctx;
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (::inet_pton(AF_INET, bind_address_.c_str(), &addr.sin_addr) != 1 ||
      (ntohl(addr.sin_addr.s_addr) >> 24) != 127) {
    throw std::runtime_error("test server: not an IPv4 loopback address: " + bind_address_);
  }
  // Port 0 lets the kernel pick a free port, which getsockname reads back below; parallel tests
  // therefore do not compete for a fixed number.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 128) != 0) {
    throw std::runtime_error("test server: cannot listen");
  }
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, since the new thread uses the listening socket and the TLS context at once.
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

TestServer::~TestServer() {
  Stop();
  if (ssl_ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

std::string TestServer::url() const {
  return std::string(ssl_ctx_ ? "https" : "http") + "://" + bind_address_ + ":" +
         std::to_string(port_);
}

std::vector<ServerRequest> TestServer::recorded() const {
  std::lock_guard<std::mutex> lock(mu_);
  return recorded_;
}

ServerRequest TestServer::last() const {
  std::lock_guard<std::mutex> lock(mu_);
  return recorded_.empty() ? ServerRequest() : recorded_.back();
}

void TestServer::Stop() {
  // Only the first call does the work, so a test may call Stop itself and the destructor's call
  // then returns here.
  if (stopping_.exchange(true)) return;
  ::shutdown(listen_fd_, SHUT_RDWR);
  ::close(listen_fd_);
  // Once the accept thread has ended, no connection can be added, so the lists handled below are
  // complete.
  if (accept_thread_.joinable()) accept_thread_.join();
  std::vector<std::thread> threads;
  {
    // Taking the lock after stopping_ is set also prevents a lost wakeup: a thread that saw the
    // flag unset in Sleep or WaitStop is already waiting by the time the lock is free, so
    // notify_all reaches it. The threads are moved out and joined without the lock because Serve
    // takes mu_ on its way out.
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : conn_fds_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(conn_threads_);
  }
  stop_cv_.notify_all();
  for (auto& t : threads) t.join();
}

// Returns true when the whole delay passed and false when the server is stopping, in which case
// the caller drops its connection.
bool TestServer::Sleep(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(mu_);
  return !stop_cv_.wait_for(lock, d, [this] { return stopping_.load(); });
}

void TestServer::WaitStop() {
  std::unique_lock<std::mutex> lock(mu_);
  stop_cv_.wait(lock, [this] { return stopping_.load(); });
}

void TestServer::AcceptLoop() {
  while (!stopping_) {
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    int one = 1;
    // Sends small writes at once, so the pieces and delays of a reply reach the client as the
    // handler laid them out.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Counted before any handshake, so a connection that later fails TLS is included.
    int64_t id = ++connections_;
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    conn_fds_.push_back(fd);
    conn_threads_.emplace_back([this, fd, id] { Serve(fd, id); });
  }
}

void TestServer::Serve(int fd, int64_t id) {
  SSL* ssl = nullptr;
  std::string client_cn;
  if (ssl_ctx_) {
    ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      ssl = nullptr;
      goto done;
    }
    // The peer certificate is null unless the client was asked for one and sent it; the subject's
    // common name then goes into every request of this connection.
    if (X509* peer = SSL_get1_peer_certificate(ssl)) {
      char buf[256] = {0};
      X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, buf, sizeof buf);
      client_cn = buf;
      X509_free(peer);
    }
  }
  {
    Conn conn(fd, ssl);
    std::string in;
    char buf[16384];
    for (;;) {
      // Read the request head.
      size_t head_end;
      // A read may bring part of a head or more than one request, so unused bytes stay in the
      // buffer for the body and the next round.
      while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
        size_t n = conn.ReadSome(buf, sizeof buf);
        if (n == 0) goto closing;
        in.append(buf, n);
      }
      ServerRequest req;
      req.connection_id = id;
      req.tls = ssl != nullptr;
      req.client_cert_subject = client_cn;
      {
        std::string head = in.substr(0, head_end);
        in.erase(0, head_end + 4);
        size_t line_end = head.find("\r\n");
        std::string line = head.substr(0, line_end);
        // The target lies between the first and the last space. In "GET /a?b HTTP/1.1" these are
        // at 3 and 8, which gives the four characters "/a?b", then path "/a" and query "b".
        size_t s1 = line.find(' '), s2 = line.rfind(' ');
        req.method = line.substr(0, s1);
        req.target = line.substr(s1 + 1, s2 - s1 - 1);
        size_t q = req.target.find('?');
        req.path = req.target.substr(0, q);
        if (q != std::string::npos) req.query = req.target.substr(q + 1);
        size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
          size_t e = head.find("\r\n", pos);
          // The last header has no line break after it, since the head was cut before the blank
          // line.
          if (e == std::string::npos) e = head.size();
          std::string h = head.substr(pos, e - pos);
          pos = e + 2;
          size_t c = h.find(':');
          if (c == std::string::npos) continue;
          std::string v = h.substr(c + 1);
          while (!v.empty() && v.front() == ' ') v.erase(0, 1);
          req.headers.emplace_back(h.substr(0, c), v);
        }
      }
      // A client that sent this header may hold its body back until it sees the interim reply, so
      // it must go out before the body is read.
      if (LowerCopy(req.Header("Expect")) == "100-continue") {
        if (!conn.WriteAll("HTTP/1.1 100 Continue\r\n\r\n")) goto closing;
      }
      // A missing header reads as "", which strtoull turns into 0, so the request has no body.
      size_t body_len = std::strtoull(req.Header("Content-Length").c_str(), nullptr, 10);
      while (in.size() < body_len) {
        size_t n = conn.ReadSome(buf, sizeof buf);
        if (n == 0) goto closing;
        in.append(buf, n);
      }
      req.body = in.substr(0, body_len);
      in.erase(0, body_len);
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Recorded before the handler runs, so a test finds the request in last() even when it
        // gets no reply, and surely by the time a reply arrives.
        recorded_.push_back(req);
      }
      ++requests_;
      Reply reply = handler_(req);
      if (reply.close_without_reply) goto closing;
      if (reply.stall_before_headers) {
        WaitStop();
        goto closing;
      }
      if (reply.delay_before_headers.count() > 0 && !Sleep(reply.delay_before_headers)) {
        goto closing;
      }
      std::string body = reply.body;
      if (reply.gzip) body = Gzip(body);
      // A generated body takes precedence over the given one; with gzip the length is that of the
      // compressed bytes.
      int64_t total =
          reply.generated_size >= 0 ? reply.generated_size : static_cast<int64_t>(body.size());
      // These replies carry no body, so the length and framing headers are left out as well.
      bool head_only =
          req.method == "HEAD" || reply.status == 204 || reply.status == 304 || reply.status == 101;
      std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                        (reply.reason.empty() ? Reason(reply.status) : reply.reason) + "\r\n";
      for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
      if (reply.gzip) out += "Content-Encoding: gzip\r\n";
      // With kClose framing the end of the connection is the end of the body, so such a connection
      // cannot be kept.
      bool keep = !reply.close_connection && reply.framing != Reply::Framing::kClose &&
                  LowerCopy(req.Header("Connection")) != "close";
      if (!head_only) {
        if (reply.framing == Reply::Framing::kLength) {
          out += "Content-Length: " + std::to_string(total) + "\r\n";
        } else if (reply.framing == Reply::Framing::kChunked) {
          out += "Transfer-Encoding: chunked\r\n";
        }
      }
      if (!keep) out += "Connection: close\r\n";
      out += "\r\n";
      if (!conn.WriteAll(out)) goto closing;
      if (!head_only) {
        int64_t sent = 0;
        std::string piece;
        while (sent < total) {
          int64_t n = std::min<int64_t>(static_cast<int64_t>(reply.chunk_size), total - sent);
          // Shortens the piece so that the stop falls on the exact byte: with 4096 bytes sent, a
          // piece of 4096 and a limit of 5000, n becomes 904. At a limit of 0 nothing is sent
          // before the stop.
          if (reply.stall_after >= 0 && sent + n > reply.stall_after) n = reply.stall_after - sent;
          if (reply.close_after >= 0 && sent + n > reply.close_after) n = reply.close_after - sent;
          if (n > 0) {
            if (reply.generated_size >= 0) {
              // A pattern of the generated bytes, sliced at the right phase.
              static const std::string kPattern = [] {
                std::string p(1 << 20 | 32, '\0');
                for (size_t i = 0; i < p.size(); ++i) p[i] = GeneratedByte(static_cast<int64_t>(i));
                return p;
              }();
              // The pattern is 32 bytes longer than 1 MiB, so a start of up to 25 plus a piece of
              // 1 MiB stays inside it. At sent = 1000 the slice starts at 12, which is right as
              // long as GeneratedByte repeats every 26 bytes.
              n = std::min<int64_t>(n, 1 << 20);
              piece.assign(kPattern.data() + sent % 26, static_cast<size_t>(n));
            } else {
              piece = body.substr(static_cast<size_t>(sent), static_cast<size_t>(n));
            }
            std::string frame;
            if (reply.framing == Reply::Framing::kChunked) {
              char hex[32];
              // The chunk size is in hex: 1000 bytes are announced as "3e8". An empty piece never
              // gets here, as a size of 0 would end the body.
              std::snprintf(hex, sizeof hex, "%llx\r\n", static_cast<unsigned long long>(n));
              if (!conn.WriteAll(hex) || !conn.WriteAll(piece) || !conn.WriteAll("\r\n")) {
                goto closing;
              }
            } else if (!conn.WriteAll(piece)) {
              goto closing;
            }
            sent += n;
          }
          if (reply.stall_after >= 0 && sent >= reply.stall_after) {
            WaitStop();
            goto closing;
          }
          if (reply.close_after >= 0 && sent >= reply.close_after) goto closing;
          // The delay falls between pieces, not after the last one.
          if (reply.chunk_delay.count() > 0 && sent < total && !Sleep(reply.chunk_delay)) {
            goto closing;
          }
        }
        if (reply.framing == Reply::Framing::kChunked && !conn.WriteAll("0\r\n\r\n")) {
          goto closing;
        }
      }
      if (!keep) goto closing;
    }
  closing:
    // Sends the TLS close notice while the socket is still open; Conn frees the session when this
    // block ends.
    if (conn.ssl()) SSL_shutdown(conn.ssl());
    ssl = nullptr;  // freed by conn
  }
done : {
  std::lock_guard<std::mutex> lock(mu_);
  // The descriptor leaves the list before it is closed. Otherwise the system could reuse the
  // number and Stop would shut down an unrelated socket.
  conn_fds_.erase(std::remove(conn_fds_.begin(), conn_fds_.end(), fd), conn_fds_.end());
}
  ::close(fd);
}

}  // namespace tarnix::testing
