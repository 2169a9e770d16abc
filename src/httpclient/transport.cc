#include "httpclient/transport.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/http_header.h"
#include "base/net_error.h"
#include "config/error_source.h"
#include "httpclient/client_trace.h"

namespace tarnix::httpclient {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

constexpr uint16_t kTls10 = 0x0301;
constexpr uint16_t kTls11 = 0x0302;
constexpr uint16_t kTls12 = 0x0303;
constexpr uint16_t kTls13 = 0x0304;

// How often a wait on a context with a deadline checks for cancellation.
constexpr long kCancelCheckMillis = 20;

// Bytes staged beyond the caller's buffer before the transfer is paused.
constexpr size_t kStagingLimit = 64 * 1024;

void EnsureCurlGlobal() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_ALL);
    // A write to a connection the peer closed must fail with EPIPE, not end the process
    // (curl runs with CURLOPT_NOSIGNAL, so it does not mask the signal itself).
    struct sigaction old {};
    if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
      signal(SIGPIPE, SIG_IGN);
    }
    return true;
  }();
  (void)done;
}

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n'))
    --e;
  return std::string(s.substr(b, e - b));
}

std::string_view TrimView(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n'))
    --e;
  return s.substr(b, e - b);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

long Millis(base::Duration d) {
  auto ms = duration_cast<milliseconds>(d).count();
  if (ms <= 0 && d.count() > 0) ms = 1;
  return static_cast<long>(std::min<int64_t>(ms, LONG_MAX));
}

// The host:port a request connects to (default ports filled in).
std::string HostPort(const Url& u) {
  std::string port = u.Port();
  if (port.empty()) port = u.scheme == "https" ? "443" : "80";
  std::string host = u.Hostname();
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + port;
}

// A cancellation cell shared with the context's AfterFunc callback: it wakes the exchange's
// multi handle when the context ends.
struct CancelCell {
  std::mutex mu;
  CURLM* multi = nullptr;
  std::atomic<bool> fired{false};
};

// Pumps bytes both ways between two connected sockets until either side ends.
void Pump(int a, int b) {
  char buf[32 * 1024];
  pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  for (;;) {
    int r = ::poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
      if (n <= 0) {
        done = true;
        break;
      }
      const char* q = buf;
      while (n > 0) {
        ssize_t w = ::send(p[1 - i].fd, q, static_cast<size_t>(n), MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          done = true;
          break;
        }
        q += w;
        n -= w;
      }
    }
    if (done) break;
  }
  ::close(a);
  ::close(b);
}

// Makes a socket for curl that connects to a one-shot loopback listener whose accepted end is
// joined to `dialed`; rewrites `addr` to the listener. Only the connection from the socket's
// own port is accepted.
Result<int> SpliceDialed(int dialed, struct curl_sockaddr* addr) {
  sockaddr_in lo{};
  lo.sin_family = AF_INET;
  lo.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return Error::Make<base::SyscallError>("socket", base::ErrnoErr(errno));
  socklen_t len = sizeof lo;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&lo), sizeof lo) != 0 ||
      ::listen(listener, 4) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&lo), &len) != 0) {
    int e = errno;
    ::close(listener);
    return Error::Make<base::SyscallError>("listen", base::ErrnoErr(e));
  }
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in mine{};
  mine.sin_family = AF_INET;
  mine.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t mlen = sizeof mine;
  if (client < 0 || ::bind(client, reinterpret_cast<sockaddr*>(&mine), sizeof mine) != 0 ||
      ::getsockname(client, reinterpret_cast<sockaddr*>(&mine), &mlen) != 0) {
    int e = errno;
    if (client >= 0) ::close(client);
    ::close(listener);
    return Error::Make<base::SyscallError>("bind", base::ErrnoErr(e));
  }
  uint16_t own_port = mine.sin_port;
  std::thread([listener, dialed, own_port] {
    int accepted = -1;
    for (int tries = 0; tries < 16 && accepted < 0; ++tries) {
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) break;
      sockaddr_in peer{};
      socklen_t plen = sizeof peer;
      int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
      if (fd < 0) continue;
      if (peer.sin_port == own_port && peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK)) {
        accepted = fd;
      } else {
        ::close(fd);
      }
    }
    ::close(listener);
    if (accepted < 0) {
      ::close(dialed);
      return;
    }
    int one = 1;
    ::setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Pump(accepted, dialed);
  }).detach();
  std::memcpy(&addr->addr, &lo, sizeof lo);
  addr->addrlen = sizeof lo;
  addr->family = AF_INET;
  addr->socktype = SOCK_STREAM;
  addr->protocol = IPPROTO_TCP;
  return client;
}

}  // namespace

// ---- the transport's shared state ------------------------------------------------------------

// What a pooled handle was last configured with, so that options equal to the previous
// request's are not set again (setting some of them allocates).
struct HandleState {
  std::string url;
  std::vector<std::string> header_lines;
  // The lines of the request being configured; swapped with header_lines when they differ, so
  // that the strings' storage is reused.
  std::vector<std::string> next_lines;
  std::string url_scratch;
  curl_slist* headers = nullptr;  // built from header_lines, owned
  int gzip = -1;
  long connect_ms = -1;
  std::string proxy;
  bool proxy_set = false;
  bool connect_to_set = false;

  HandleState() = default;
  HandleState(const HandleState&) = delete;
  HandleState& operator=(const HandleState&) = delete;
  ~HandleState() {
    if (headers) curl_slist_free_all(headers);
  }
};

struct PooledHandle {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  std::unique_ptr<HandleState> state;
};

struct Transport::Impl {
  CURLSH* share = nullptr;
  std::mutex share_locks[CURL_LOCK_DATA_LAST];
  std::mutex pool_mu;
  std::vector<PooledHandle> free_handles;
  std::atomic<int64_t> connections_opened{0};

  // In-flight requests per host, for MaxConnsPerHost.
  std::mutex slots_mu;
  std::condition_variable slots_cv;
  std::map<std::string, int64_t> in_use;

  Impl() {
    EnsureCurlGlobal();
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::Lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::Unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  ~Impl() {
    for (auto& h : free_handles) Destroy(h);
    curl_share_cleanup(share);
  }

  static void Destroy(PooledHandle& h) {
    curl_multi_cleanup(h.multi);
    curl_easy_cleanup(h.easy);
    h.state.reset();
  }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* userptr) {
    static_cast<Impl*>(userptr)->share_locks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* userptr) {
    static_cast<Impl*>(userptr)->share_locks[data].unlock();
  }

  // A pooled pair of handles; `fresh` when it was just made (its constant options are unset).
  PooledHandle TakeHandles(bool* fresh) {
    {
      std::lock_guard<std::mutex> lock(pool_mu);
      if (!free_handles.empty()) {
        PooledHandle h = std::move(free_handles.back());
        free_handles.pop_back();
        *fresh = false;
        return h;
      }
    }
    *fresh = true;
    return PooledHandle{curl_easy_init(), curl_multi_init(), std::make_unique<HandleState>()};
  }

  void ReturnHandles(PooledHandle h) {
    std::lock_guard<std::mutex> lock(pool_mu);
    if (free_handles.size() < 256) {
      free_handles.push_back(std::move(h));
      return;
    }
    Destroy(h);
  }

  // Waits for a free slot of `key` (at most `limit` in flight). Fails when ctx ends.
  Error AcquireSlot(const std::string& key, int64_t limit, const base::Context& ctx) {
    std::unique_lock<std::mutex> lock(slots_mu);
    while (in_use[key] >= limit) {
      if (Error err = ctx.Err()) return err;
      slots_cv.wait_for(lock, milliseconds(20));
    }
    ++in_use[key];
    return Error();
  }
  void ReleaseSlot(const std::string& key) {
    {
      std::lock_guard<std::mutex> lock(slots_mu);
      if (--in_use[key] <= 0) in_use.erase(key);
    }
    slots_cv.notify_all();
  }
};

// ---- one request/response exchange -----------------------------------------------------------

namespace {

class Exchange {
 public:
  Exchange(std::shared_ptr<Transport::Impl> impl, const Transport& t, Request& req)
      : impl_(std::move(impl)), t_(t), req_(req), ctx_(req.context) {}

  ~Exchange() { Finish(); }

  // Sends the request and waits for the final response headers.
  Result<ResponsePtr> Start();
  ReadResult Read(char* buf, size_t len);
  void Close() { Finish(); }

 private:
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

  std::shared_ptr<Transport::Impl> impl_;
  const Transport& t_;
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
  bool has_deadline_ = false;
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

class ExchangeBody : public Body {
 public:
  explicit ExchangeBody(std::unique_ptr<Exchange> ex) : ex_(std::move(ex)) {}
  ~ExchangeBody() override { ex_.reset(); }
  ReadResult Read(char* buf, size_t len) override {
    if (!ex_) return {0, errors::New("http: read on closed response body")};
    return ex_->Read(buf, len);
  }
  Error Close() override {
    ex_.reset();
    return Error();
  }

 private:
  std::unique_ptr<Exchange> ex_;
};

size_t Exchange::HeaderCb(char* data, size_t size, size_t n, void* ud) {
  auto* ex = static_cast<Exchange*>(ud);
  size_t len = size * n;
  std::string_view line(data, len);
  if (line.substr(0, 5) == "HTTP/") {
    // A new status line: an interim reply's headers are dropped.
    ex->resp_ = std::make_unique<Response>();
    Response& r = *ex->resp_;
    std::string_view l = TrimView(line);
    size_t sp = l.find(' ');
    std::string_view proto = l.substr(0, sp);
    if (proto == "HTTP/2") proto = "HTTP/2.0";
    if (proto == "HTTP/1") proto = "HTTP/1.0";
    r.proto.assign(proto);
    std::string_view rest = sp == std::string_view::npos ? "" : TrimView(l.substr(sp + 1));
    std::string_view code_text = rest.substr(0, 3);
    char digits[4] = {0, 0, 0, 0};
    std::memcpy(digits, code_text.data(), code_text.size());
    int code = std::atoi(digits);
    ex->status_ = code;
    r.status_code = code;
    std::string_view reason = rest.size() > 3 ? TrimView(rest.substr(3)) : "";
    if (reason.empty()) reason = config::HttpStatusText(code);
    r.status.reserve(code_text.size() + 1 + reason.size());
    r.status.assign(code_text);
    if (!reason.empty()) r.status.append(" ").append(reason);
    return len;
  }
  if (!ex->resp_) return len;
  if (line == "\r\n" || line == "\n") {
    if (ex->status_ >= 200 || ex->status_ == 101) ex->headers_done_ = true;
    return len;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    ex->resp_->header.Add(TrimView(line.substr(0, colon)),
                          std::string(TrimView(line.substr(colon + 1))));
  }
  return len;
}

size_t Exchange::WriteCb(char* data, size_t size, size_t n, void* ud) {
  auto* ex = static_cast<Exchange*>(ud);
  size_t len = size * n;
  size_t room = ex->target_ ? ex->target_cap_ - ex->target_len_ : 0;
  if (room == 0 && ex->staged_.size() - ex->staged_off_ >= kStagingLimit) {
    ex->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  size_t direct = std::min(room, len);
  if (direct > 0) {
    std::memcpy(ex->target_ + ex->target_len_, data, direct);
    ex->target_len_ += direct;
  }
  if (direct < len) {
    if (ex->staged_off_ > 0 && ex->staged_off_ == ex->staged_.size()) {
      ex->staged_.clear();
      ex->staged_off_ = 0;
    }
    ex->staged_.append(data + direct, len - direct);
  }
  return len;
}

int Exchange::PrereqCb(void* ud, char*, char*, int, int) {
  auto* ex = static_cast<Exchange*>(ud);
  ex->prereq_ = true;
  ex->prereq_at_ = Clock::now();
  return CURL_PREREQFUNC_OK;
}

curl_socket_t Exchange::OpenSocketCb(void* ud, curlsocktype purpose, struct curl_sockaddr* addr) {
  auto* ex = static_cast<Exchange*>(ud);
  if (!ex->t_.dial_context || purpose != CURLSOCKTYPE_IPCXN) {
    return socket(addr->family, addr->socktype, addr->protocol);
  }
  auto fd = ex->t_.dial_context(ex->ctx_, "tcp", ex->dial_address_);
  if (!fd.ok()) {
    ex->dial_error_ = fd.error();
    return CURL_SOCKET_BAD;
  }
  // curl connects the socket it gets; hand it one that connects to a loopback splice of the
  // dialled connection.
  auto spliced = SpliceDialed(*fd, addr);
  if (!spliced.ok()) {
    ::close(*fd);
    ex->dial_error_ = spliced.error();
    return CURL_SOCKET_BAD;
  }
  return *spliced;
}

void Exchange::ConfigureHandle() {
  const Transport& t = t_;
  CURL* e = easy_;
  curl_easy_setopt(e, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::HeaderCb);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::WriteCb);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Exchange::PrereqCb);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 64L * 1024);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                   t.force_attempt_http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  if (t.expect_continue_timeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, Millis(t.expect_continue_timeout));
  }
  if (t.keep_alive.count() >= 0) {
    long secs =
        static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(t.keep_alive).count());
    if (secs <= 0) secs = 15;
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, secs);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, secs);
  }
  long max_age = 365L * 24 * 3600;
  if (t.idle_conn_timeout.count() > 0) {
    max_age = std::max<long>(
        1, static_cast<long>(
               std::chrono::duration_cast<std::chrono::seconds>(t.idle_conn_timeout).count()));
  }
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, max_age);
  int64_t idle = t.max_idle_conns > 0 ? t.max_idle_conns : 100000;
  int64_t per_host = t.max_idle_conns_per_host > 0 ? t.max_idle_conns_per_host : 2;
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(std::min(idle, per_host)));
  if (t.dial_context) curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Exchange::OpenSocketCb);

  const TLSConfig* tls = t.tls_client_config ? &*t.tls_client_config : nullptr;
  if (tls) {
    if (tls->insecure_skip_verify) {
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    if (tls->root_cas) {
      curl_blob blob{const_cast<char*>(tls->root_cas->data()), tls->root_cas->size(),
                     CURL_BLOB_COPY};
      curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
      curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    }
    if (!tls->client_certificate.empty() && !tls->client_key.empty()) {
      curl_blob cert{const_cast<char*>(tls->client_certificate.data()),
                     tls->client_certificate.size(), CURL_BLOB_COPY};
      curl_blob key{const_cast<char*>(tls->client_key.data()), tls->client_key.size(),
                    CURL_BLOB_COPY};
      curl_easy_setopt(e, CURLOPT_SSLCERT_BLOB, &cert);
      curl_easy_setopt(e, CURLOPT_SSLCERTTYPE, "PEM");
      curl_easy_setopt(e, CURLOPT_SSLKEY_BLOB, &key);
      curl_easy_setopt(e, CURLOPT_SSLKEYTYPE, "PEM");
    }
    long version = CURL_SSLVERSION_DEFAULT;
    if (tls->min_version == kTls10) version = CURL_SSLVERSION_TLSv1_0;
    if (tls->min_version == kTls11) version = CURL_SSLVERSION_TLSv1_1;
    if (tls->min_version == kTls12) version = CURL_SSLVERSION_TLSv1_2;
    if (tls->min_version == kTls13) version = CURL_SSLVERSION_TLSv1_3;
    if (tls->max_version == kTls10) version |= CURL_SSLVERSION_MAX_TLSv1_0;
    if (tls->max_version == kTls11) version |= CURL_SSLVERSION_MAX_TLSv1_1;
    if (tls->max_version == kTls12) version |= CURL_SSLVERSION_MAX_TLSv1_2;
    if (tls->max_version == kTls13) version |= CURL_SSLVERSION_MAX_TLSv1_3;
    curl_easy_setopt(e, CURLOPT_SSLVERSION, version);
  }
}

Error Exchange::Configure() {
  const Transport& t = t_;
  CURL* e = easy_;
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, this);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
  HandleState& st = *state_;

  // URL and host override. A TLS server name different from the URL host is reached by
  // addressing the server name and connecting to the real host.
  https_ = req_.url.scheme == "https";
  std::string host_header = req_.host;
  const TLSConfig* tls = t.tls_client_config ? &*t.tls_client_config : nullptr;
  Url renamed;
  const Url* addressed = &req_.url;
  if (https_ && tls && !tls->server_name.empty() && tls->server_name != req_.url.Hostname()) {
    renamed = req_.url;
    std::string real = HostPort(renamed);
    if (host_header.empty()) host_header = renamed.host;
    std::string port = renamed.Port().empty() ? "443" : renamed.Port();
    renamed.host = tls->server_name + ":" + port;
    std::string connect_to = tls->server_name + ":" + port + ":" + real;
    // CONNECT_TO takes "host:port:connect-host:connect-port"; IPv6 stays bracketed.
    resolve_ = curl_slist_append(resolve_, connect_to.c_str());
    curl_easy_setopt(e, CURLOPT_CONNECT_TO, resolve_);
    addressed = &renamed;
  }
  const Url& url = *addressed;
  std::string& url_text = st.url_scratch;
  url_text.assign(url.scheme).append("://").append(url.host).append(req_.url.RequestUri());
  if (url_text != st.url) {
    curl_easy_setopt(e, CURLOPT_URL, url_text.c_str());
    st.url.swap(url_text);
  }

  // Method and body (the handle keeps options from its previous request).
  const std::string& m = req_.method;
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, nullptr);
  curl_easy_setopt(e, CURLOPT_NOBODY, 0L);
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  bool sends_body = false;
  if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (req_.has_body || m == "POST" || m == "PUT" || m == "PATCH") {
    sends_body = true;
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req_.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req_.body.data());
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  // Headers, built into the handle's scratch lines (their storage is reused).
  std::vector<std::string>& lines = st.next_lines;
  size_t used = 0;
  auto next_line = [&]() -> std::string& {
    if (used == lines.size()) lines.emplace_back();
    std::string& l = lines[used++];
    l.clear();
    return l;
  };
  bool has_accept = false, has_expect = false, has_ctype = false, has_ae = false, has_range = false;
  for (const auto& [key, values] : req_.header) {
    std::string_view name = key;
    if (name == "Host") {
      if (host_header.empty() && !values.empty()) host_header = values.front();
      continue;
    }
    if (name == "Accept") has_accept = true;
    if (name == "Expect") has_expect = true;
    if (name == "Content-Type") has_ctype = true;
    if (name == "Accept-Encoding") has_ae = true;
    if (name == "Range") has_range = true;
    if (name == "Content-Length" || name == "Transfer-Encoding" || name == "Connection") continue;
    for (const auto& v : values) {
      next_line().append(name).append(v.empty() ? ";" : ": ").append(v);
    }
  }
  if (!host_header.empty()) next_line().append("Host: ").append(host_header);
  if (!has_accept) next_line() = "Accept:";
  // curl asks for 100-continue only before a body; without one there is nothing to turn off.
  if (!has_expect && sends_body) next_line() = "Expect:";
  if (!has_ctype && (req_.has_body || m == "POST")) next_line() = "Content-Type:";
  if (t.disable_keep_alives) next_line() = "Connection: close";
  bool same = st.headers && used == st.header_lines.size() &&
              std::equal(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(used),
                         st.header_lines.begin());
  if (!same) {
    curl_slist* list = nullptr;
    for (size_t i = 0; i < used; ++i) list = curl_slist_append(list, lines[i].c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
    if (st.headers) curl_slist_free_all(st.headers);
    st.headers = list;
    lines.resize(used);
    st.header_lines.swap(lines);
  }
  int gzip = !has_ae && !has_range && !t.disable_compression && m != "HEAD" ? 1 : 0;
  gzip_requested_ = gzip == 1;
  if (gzip != st.gzip) {
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, gzip ? "gzip" : nullptr);
    curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, static_cast<long>(gzip));
    st.gzip = gzip;
  }

  // Time-outs and pooling.
  long connect_ms = 0;
  if (t.dial_timeout.count() > 0) {
    base::Duration backstop = t.dial_timeout + std::chrono::seconds(1);
    if (https_) {
      if (t.tls_handshake_timeout.count() > 0) {
        backstop += t.tls_handshake_timeout;
      } else {
        backstop = base::Duration(0);
      }
    }
    if (backstop.count() > 0) connect_ms = Millis(backstop);
  }
  if (connect_ms != st.connect_ms) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
    st.connect_ms = connect_ms;
  }
  // Proxy.
  std::string proxy_text;
  if (t.proxy) {
    auto p = t.proxy(req_);
    if (!p.ok()) return p.error();
    if (p->has_value()) {
      proxy_text = (*p)->String();
      dial_address_ = HostPort(**p);
    }
  }
  if (!st.proxy_set || proxy_text != st.proxy) {
    curl_easy_setopt(e, CURLOPT_PROXY, proxy_text.c_str());
    st.proxy = std::move(proxy_text);
    st.proxy_set = true;
  }
  if (dial_address_.empty()) dial_address_ = HostPort(req_.url);

  // Dialer hook: curl asks for a socket, the dialer returns a connected one. The target is
  // resolved by whoever the dialer talks to, so local resolution is skipped.
  if (t.dial_context) {
    std::string host = st.proxy.empty() ? url.Hostname() : "";
    if (!host.empty() && !resolve_) {
      std::string port = url.Port().empty() ? (https_ ? "443" : "80") : url.Port();
      std::string entry = host + ":" + port + ":127.0.0.1";
      curl_slist* r = curl_slist_append(nullptr, entry.c_str());
      curl_easy_setopt(e, CURLOPT_RESOLVE, r);
      // The entry is copied into the DNS cache when the transfer starts.
      extra_lists_.push_back(r);
    }
  }

  return Error();
}

template <class Pred>
Error Exchange::Drive(Pred ready) {
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi_, &running);
    if (mc != CURLM_OK) return errors::New(std::string("net/http: ") + curl_multi_strerror(mc));
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        done_ = true;
        result_ = msg->data.result;
      }
    }
    if (ready() || done_) return Error();
    if (has_deadline_ || cancel_->fired.load()) {
      if (Error err = ctx_.Err()) return err;
    }
    long wait_ms = has_deadline_ ? kCancelCheckMillis : 1000;
    if (Error err = PhaseTimeout(Clock::now(), &wait_ms)) return err;
    if (auto rem = ctx_.Remaining()) {
      long r = Millis(*rem);
      if (r <= 0) {
        if (Error err = ctx_.Err()) return err;
        r = 1;
      }
      wait_ms = std::min(wait_ms, r);
    }
    curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait_ms), nullptr);
  }
}

// The time-out of the current phase before the response headers, and how long to wait at most.
Error Exchange::PhaseTimeout(Clock::time_point now, long* wait_ms) {
  if (headers_done_) return Error();
  auto limit = [&](Clock::time_point deadline) -> bool {
    if (now >= deadline) return true;
    *wait_ms = std::min(*wait_ms, Millis(deadline - now) + 1);
    return false;
  };
  if (!prereq_) {
    curl_off_t connect_us = 0;
    curl_easy_getinfo(easy_, CURLINFO_CONNECT_TIME_T, &connect_us);
    if (connect_us == 0) {
      if (t_.dial_timeout.count() > 0 && !t_.dial_context && limit(start_ + t_.dial_timeout)) {
        return Error::Make<base::NetOpError>("dial", "tcp", dial_address_,
                                             base::IoDeadlineExceeded());
      }
    } else if (https_ && t_.tls_handshake_timeout.count() > 0) {
      auto connected_at = start_ + std::chrono::microseconds(connect_us);
      if (limit(connected_at + t_.tls_handshake_timeout)) {
        return Error::Make<base::TimeoutError>("net/http: TLS handshake timeout");
      }
    }
    return Error();
  }
  if (t_.response_header_timeout.count() > 0 && limit(prereq_at_ + t_.response_header_timeout)) {
    return Error::Make<base::TimeoutError>("net/http: timeout awaiting response headers");
  }
  return Error();
}

Error Exchange::TransferError(CURLcode code) {
  std::string detail = errbuf_[0] ? std::string(errbuf_) : std::string(curl_easy_strerror(code));
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
  long os_errno = 0;
  curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &os_errno);
  char* ip = nullptr;
  long port = 0;
  curl_easy_getinfo(easy_, CURLINFO_PRIMARY_IP, &ip);
  curl_easy_getinfo(easy_, CURLINFO_PRIMARY_PORT, &port);
  std::string addr = ip && *ip ? std::string(ip) + ":" + std::to_string(port) : dial_address_;
  if (ip && std::strchr(ip, ':')) addr = "[" + std::string(ip) + "]:" + std::to_string(port);
  switch (code) {
    case CURLE_COULDNT_CONNECT: {
      if (dial_error_) return dial_error_;
      if (ctx_.Err()) return ctx_.Err();
      int err = os_errno ? static_cast<int>(os_errno) : ECONNREFUSED;
      if (err == ETIMEDOUT) {
        return Error::Make<base::NetOpError>("dial", "tcp", addr, base::IoDeadlineExceeded());
      }
      return Error::Make<base::NetOpError>(
          "dial", "tcp", addr, Error::Make<base::SyscallError>("connect", base::ErrnoErr(err)));
    }
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: {
      std::string host = code == CURLE_COULDNT_RESOLVE_HOST ? req_.url.Hostname() : dial_address_;
      return Error::Make<base::NetOpError>(
          code == CURLE_COULDNT_RESOLVE_HOST ? "dial" : "proxyconnect", "tcp", dial_address_,
          Error::Make<base::DnsError>(host, "no such host", true, false));
    }
    case CURLE_OPERATION_TIMEDOUT: {
      if (Error err = ctx_.Err()) return err;
      if (!prereq_) {
        curl_off_t connect_us = 0;
        curl_easy_getinfo(easy_, CURLINFO_CONNECT_TIME_T, &connect_us);
        if (connect_us == 0 || !https_) {
          return Error::Make<base::NetOpError>("dial", "tcp", addr, base::IoDeadlineExceeded());
        }
        return Error::Make<base::TimeoutError>("net/http: TLS handshake timeout");
      }
      return Error::Make<base::NetOpError>("read", "tcp", addr, base::IoDeadlineExceeded());
    }
    case CURLE_PEER_FAILED_VERIFICATION: {
      long verify = 0;
      curl_easy_getinfo(easy_, CURLINFO_SSL_VERIFYRESULT, &verify);
      using Reason = base::CertificateError::Reason;
      Reason reason = Reason::kVerification;
      std::string text;
      // curl checks the host name itself and leaves no verification code for a mismatch.
      if ((verify == X509_V_OK || verify == X509_V_ERR_UNSPECIFIED) &&
          detail.find("host name") != std::string::npos) {
        verify = X509_V_ERR_HOSTNAME_MISMATCH;
      }
      switch (verify) {
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
          reason = Reason::kHostnameMismatch;
          text = "x509: certificate is valid for another name, not " + req_.url.Hostname();
          break;
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
          reason = Reason::kUnknownAuthority;
          text = "x509: certificate signed by unknown authority";
          break;
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_CERT_NOT_YET_VALID:
          reason = Reason::kInvalid;
          text = "x509: certificate has expired or is not yet valid";
          break;
        default:
          text = std::string("x509: ") + X509_verify_cert_error_string(verify);
          break;
      }
      return Error::Make<base::CertificateError>(reason,
                                                 "tls: failed to verify certificate: " + text);
    }
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
      return errors::New("tls: " + detail);
    case CURLE_SSL_CONNECT_ERROR:
      if (os_errno == ECONNRESET) {
        return Error::Make<base::NetOpError>(
            "read", "tcp", addr,
            Error::Make<base::SyscallError>("read", base::ErrnoErr(ECONNRESET)));
      }
      return errors::New("tls: " + detail);
    case CURLE_GOT_NOTHING:
      return Error::Make<base::NetOpError>("read", "tcp", addr, base::Eof());
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR: {
      const char* op = code == CURLE_SEND_ERROR ? "write" : "read";
      if (os_errno) {
        return Error::Make<base::NetOpError>(
            op, "tcp", addr,
            Error::Make<base::SyscallError>(op, base::ErrnoErr(static_cast<int>(os_errno))));
      }
      return Error::Make<base::NetOpError>(op, "tcp", addr, base::Eof());
    }
    case CURLE_PARTIAL_FILE:
      return base::UnexpectedEof();
    case CURLE_ABORTED_BY_CALLBACK:
      if (Error err = ctx_.Err()) return err;
      return base::Canceled();
    case CURLE_UNSUPPORTED_PROTOCOL:
      return errors::New("unsupported protocol scheme " + base::Quote(req_.url.scheme));
    case CURLE_BAD_CONTENT_ENCODING:
      return errors::New("gzip: invalid header");
    default:
      return errors::New("net/http: " + detail);
  }
}

Result<ResponsePtr> Exchange::Start() {
  std::string scheme = req_.url.scheme;
  if (scheme != "http" && scheme != "https") {
    return errors::New("unsupported protocol scheme " + base::Quote(scheme));
  }
  if (req_.url.host.empty()) return errors::New("http: no Host in request URL");
  if (Error err = ctx_.Err()) return err;
  if (t_.max_conns_per_host > 0) {
    std::string key = scheme + "://" + HostPort(req_.url);
    TARNIX_RETURN_IF_ERROR(impl_->AcquireSlot(key, t_.max_conns_per_host, ctx_));
    slot_key_ = key;
  }
  bool fresh = false;
  PooledHandle handle = impl_->TakeHandles(&fresh);
  easy_ = handle.easy;
  multi_ = handle.multi;
  state_ = std::move(handle.state);
  if (!easy_ || !multi_) return errors::New("net/http: cannot create a transfer");
  if (fresh) ConfigureHandle();
  TARNIX_RETURN_IF_ERROR(Configure());

  // A context with a deadline is watched by the wait loop itself (the wait never outlasts the
  // deadline and wakes often enough to see a cancellation); registering a callback there would
  // arm one more deadline timer per request. Other contexts wake the loop when cancelled.
  has_deadline_ = ctx_.Deadline().has_value();
  if (!has_deadline_) {
    cancel_ = std::make_shared<CancelCell>();
    cancel_->multi = multi_;
    std::shared_ptr<CancelCell> cell = cancel_;
    unregister_ = ctx_.AfterFunc([cell] {
      cell->fired.store(true);
      std::lock_guard<std::mutex> lock(cell->mu);
      if (cell->multi) curl_multi_wakeup(cell->multi);
    });
  }

  start_ = Clock::now();
  if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) {
    return errors::New("net/http: cannot start the transfer");
  }
  added_ = true;

  Error err = Drive([this] { return headers_done_; });
  if (err) return err;
  if (!headers_done_) {
    // The transfer ended before complete headers arrived.
    return TransferError(result_ == CURLE_OK ? CURLE_GOT_NOTHING : result_);
  }
  long new_conns = 0;
  curl_easy_getinfo(easy_, CURLINFO_NUM_CONNECTS, &new_conns);
  if (new_conns > 0) impl_->connections_opened += new_conns;
  if (const ClientTrace* trace = ClientTraceFromContext(ctx_)) {
    if (trace->on_response_headers) {
      auto us = [this](CURLINFO info) {
        curl_off_t v = 0;
        curl_easy_getinfo(easy_, info, &v);
        return std::chrono::duration_cast<base::Duration>(std::chrono::microseconds(v));
      };
      ClientTraceTimings timings;
      timings.reused_connection = new_conns == 0;
      timings.dns_done = us(CURLINFO_NAMELOOKUP_TIME_T);
      timings.connect_done = us(CURLINFO_CONNECT_TIME_T);
      timings.tls_handshake_done = https_ ? us(CURLINFO_APPCONNECT_TIME_T) : base::Duration(0);
      timings.wrote_request = us(CURLINFO_PRETRANSFER_TIME_T);
      timings.got_first_response_byte = us(CURLINFO_STARTTRANSFER_TIME_T);
      trace->on_response_headers(timings);
    }
  }

  ResponsePtr resp = std::move(resp_);
  // The names are stored canonical (HeaderCb), so the map is searched directly.
  Header::Map& fields = resp->header.map();
  auto first = [&fields](const char* canonical) -> const std::string* {
    auto it = fields.find(canonical);
    return it == fields.end() || it->second.empty() ? nullptr : &it->second.front();
  };
  if (const std::string* cl = first("Content-Length"); cl && !cl->empty()) {
    char* end = nullptr;
    long long v = std::strtoll(cl->c_str(), &end, 10);
    if (end && *end == '\0' && v >= 0) resp->content_length = v;
  }
  if (req_.method != "HEAD") {
    const std::string* te = first("Transfer-Encoding");
    if (te && *te == "chunked") {
      fields.erase("Transfer-Encoding");
      resp->content_length = -1;
    }
  }
  if (gzip_requested_) {
    const std::string* ce = first("Content-Encoding");
    if (ce && base::EqualFoldAscii(*ce, "gzip")) {
      fields.erase("Content-Encoding");
      fields.erase("Content-Length");
      resp->content_length = -1;
      resp->uncompressed = true;
    }
  }
  if (req_.method == "HEAD" || status_ == 204 || status_ == 304) {
    // No body follows.
  }
  return resp;
}

ReadResult Exchange::Read(char* buf, size_t len) {
  if (len == 0) return {};
  if (staged_off_ < staged_.size()) {
    size_t n = std::min(len, staged_.size() - staged_off_);
    std::memcpy(buf, staged_.data() + staged_off_, n);
    staged_off_ += n;
    if (staged_off_ == staged_.size()) {
      staged_.clear();
      staged_off_ = 0;
    }
    return {n, Error()};
  }
  if (body_err_) return {0, body_err_};
  if (finished_) return {0, errors::New("http: read on closed response body")};
  target_ = buf;
  target_cap_ = len;
  target_len_ = 0;
  if (paused_ && !done_) {
    paused_ = false;
    curl_easy_pause(easy_, CURLPAUSE_CONT);
  }
  Error err;
  if (target_len_ == 0 && !done_) err = Drive([this] { return target_len_ > 0; });
  size_t n = target_len_;
  target_ = nullptr;
  target_cap_ = target_len_ = 0;
  if (err) {
    body_err_ = err;
    Finish();
    return {n, n > 0 ? Error() : err};
  }
  if (n > 0) return {n, Error()};
  if (done_) {
    if (staged_off_ < staged_.size()) return Read(buf, len);
    body_err_ = result_ == CURLE_OK ? base::Eof() : TransferError(result_);
    Finish();
    return {0, body_err_};
  }
  return {0, Error()};
}

void Exchange::Finish() {
  if (finished_) return;
  finished_ = true;
  if (unregister_) {
    unregister_();
    unregister_ = nullptr;
  }
  if (cancel_) {
    std::lock_guard<std::mutex> lock(cancel_->mu);
    cancel_->multi = nullptr;
  }
  if (added_) {
    curl_multi_remove_handle(multi_, easy_);
    added_ = false;
  }
  if (easy_) {
    if (resolve_ || !extra_lists_.empty()) {
      curl_easy_setopt(easy_, CURLOPT_CONNECT_TO, nullptr);
      curl_easy_setopt(easy_, CURLOPT_RESOLVE, nullptr);
    }
    impl_->ReturnHandles(PooledHandle{easy_, multi_, std::move(state_)});
    easy_ = nullptr;
    multi_ = nullptr;
  }
  if (resolve_) curl_slist_free_all(resolve_);
  for (curl_slist* l : extra_lists_) curl_slist_free_all(l);
  resolve_ = nullptr;
  extra_lists_.clear();
  if (!slot_key_.empty()) {
    impl_->ReleaseSlot(slot_key_);
    slot_key_.clear();
  }
}

}  // namespace

// ---- Transport -----------------------------------------------------------------------------

Transport::Transport() : impl_(std::make_shared<Impl>()) {}
Transport::~Transport() = default;

Result<ResponsePtr> Transport::RoundTrip(Request& req) {
  auto ex = std::make_unique<Exchange>(impl_, *this, req);
  TARNIX_ASSIGN_OR_RETURN(ResponsePtr resp, ex->Start());
  resp->body = std::make_unique<ExchangeBody>(std::move(ex));
  return resp;
}

void Transport::CloseIdleConnections() {
  // Idle connections live in the share; a fresh share drops them once no transfer uses the
  // old one.
  std::lock_guard<std::mutex> lock(impl_->pool_mu);
  for (auto& h : impl_->free_handles) Impl::Destroy(h);
  impl_->free_handles.clear();
}

int64_t Transport::ConnectionsOpened() const { return impl_->connections_opened.load(); }

Transport& DefaultTransport() {
  static Transport* t = [] {
    auto* tr = new Transport();
    tr->proxy = ProxyFromEnvironment;
    tr->dial_timeout = std::chrono::seconds(30);
    tr->keep_alive = std::chrono::seconds(30);
    tr->force_attempt_http2 = true;
    tr->max_idle_conns = 100;
    tr->idle_conn_timeout = std::chrono::seconds(90);
    tr->tls_handshake_timeout = std::chrono::seconds(10);
    tr->expect_continue_timeout = std::chrono::seconds(1);
    return tr;
  }();
  return *t;
}

// ---- proxies from the environment -------------------------------------------------------------

namespace {

struct ProxyEnv {
  std::string http_proxy, https_proxy, no_proxy;
};

std::string EnvFirst(const char* a, const char* b) {
  const char* v = std::getenv(a);
  if (v && *v) return v;
  v = std::getenv(b);
  return v ? v : "";
}

const ProxyEnv& GetProxyEnv() {
  static const ProxyEnv env = [] {
    ProxyEnv e;
    e.http_proxy = EnvFirst("HTTP_PROXY", "http_proxy");
    e.https_proxy = EnvFirst("HTTPS_PROXY", "https_proxy");
    e.no_proxy = EnvFirst("NO_PROXY", "no_proxy");
    return e;
  }();
  return env;
}

bool ParseIp(const std::string& s, unsigned char out[16], int* family) {
  if (inet_pton(AF_INET, s.c_str(), out) == 1) {
    *family = AF_INET;
    return true;
  }
  if (inet_pton(AF_INET6, s.c_str(), out) == 1) {
    *family = AF_INET6;
    return true;
  }
  return false;
}

bool InCidr(const std::string& ip, const std::string& cidr) {
  size_t slash = cidr.find('/');
  if (slash == std::string::npos) return false;
  unsigned char a[16], n[16];
  int fa = 0, fn = 0;
  if (!ParseIp(ip, a, &fa) || !ParseIp(cidr.substr(0, slash), n, &fn) || fa != fn) return false;
  int bits = std::atoi(cidr.substr(slash + 1).c_str());
  int total = fa == AF_INET ? 32 : 128;
  if (bits < 0 || bits > total) return false;
  for (int i = 0; i < bits; ++i) {
    int byte = i / 8, bit = 7 - i % 8;
    if (((a[byte] >> bit) & 1) != ((n[byte] >> bit) & 1)) return false;
  }
  return true;
}

bool UseProxy(const std::string& host, const std::string& port, const std::string& no_proxy) {
  std::string h = Lower(host);
  if (h == "localhost") return false;
  unsigned char ip[16];
  int fam = 0;
  if (ParseIp(h, ip, &fam)) {
    if (fam == AF_INET && ip[0] == 127) return false;
    static const unsigned char kLoop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (fam == AF_INET6 && std::memcmp(ip, kLoop6, 16) == 0) return false;
  }
  size_t start = 0;
  while (start <= no_proxy.size()) {
    size_t comma = no_proxy.find(',', start);
    if (comma == std::string::npos) comma = no_proxy.size();
    std::string entry = Lower(Trim(no_proxy.substr(start, comma - start)));
    start = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return false;
    if (entry.find('/') != std::string::npos) {
      if (InCidr(h, entry)) return false;
      continue;
    }
    std::string entry_host = entry, entry_port;
    size_t colon = entry.rfind(':');
    if (colon != std::string::npos && entry.find(':') == colon) {
      entry_host = entry.substr(0, colon);
      entry_port = entry.substr(colon + 1);
    }
    if (!entry_port.empty() && entry_port != port) continue;
    if (!entry_host.empty() && entry_host[0] == '*') entry_host = entry_host.substr(1);
    if (!entry_host.empty() && entry_host[0] == '.') {
      std::string suffix = entry_host;
      if (h.size() > suffix.size() &&
          h.compare(h.size() - suffix.size(), suffix.size(), suffix) == 0)
        return false;
      if (h == suffix.substr(1)) return false;
      continue;
    }
    if (h == entry_host) return false;
    std::string dot = "." + entry_host;
    if (h.size() > dot.size() && h.compare(h.size() - dot.size(), dot.size(), dot) == 0)
      return false;
  }
  return true;
}

}  // namespace

Result<std::optional<Url>> ProxyFromEnvironment(const Request& req) {
  const ProxyEnv& env = GetProxyEnv();
  const std::string& raw = req.url.scheme == "https" ? env.https_proxy : env.http_proxy;
  if (raw.empty()) return std::optional<Url>();
  std::string port = req.url.Port();
  if (port.empty()) port = req.url.scheme == "https" ? "443" : "80";
  if (!UseProxy(req.url.Hostname(), port, env.no_proxy)) return std::optional<Url>();
  auto parsed = ParseUrl(raw);
  if (!parsed.ok() || parsed->host.empty() ||
      (parsed->scheme != "http" && parsed->scheme != "https" && parsed->scheme != "socks5")) {
    auto again = ParseUrl("http://" + raw);
    if (!again.ok()) return errors::Errorf("invalid proxy address %q: %v", raw, again.error());
    return std::optional<Url>(*again);
  }
  return std::optional<Url>(*parsed);
}

}  // namespace tarnix::httpclient
