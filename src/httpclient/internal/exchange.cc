/*
 * Runs one HTTP request on a pooled curl easy and multi handle and hands the reply body out on
 * demand. Start takes a connection slot and a handle, configures it and drives the multi loop
 * until the headers are in; each Read then drives the same loop for more body. The work happens on
 * the caller's thread, inside Start or Read, while callbacks fill the response, the caller's
 * buffer and a staging buffer. Finish gives the handle and the slot back once, whether the body
 * ends, a read fails, or the exchange is closed or destroyed.
 */
#include "httpclient/internal/exchange.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/format.h"
#include "base/http_header.h"
#include "base/net_error.h"
#include "config/error_source.h"
#include "httpclient/client_trace.h"
#include "httpclient/internal/curl_errors.h"
#include "httpclient/internal/socket_relay.h"

namespace tarnix::httpclient::internal {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

constexpr uint16_t kTls10 = 0x0301;
constexpr uint16_t kTls11 = 0x0302;
constexpr uint16_t kTls12 = 0x0303;
constexpr uint16_t kTls13 = 0x0304;

// Bytes staged beyond the caller's buffer before the transfer is paused.
constexpr size_t kStagingLimit = 64 * 1024;

// The longest single wait of a transfer without a phase time-out or deadline: only socket
// activity, curl's timers or a wakeup end it.
constexpr long kMaxWaitMillis = INT_MAX;

std::string_view TrimView(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n'))
    --e;
  return s.substr(b, e - b);
}

// Rounds down, except that a positive duration under a millisecond becomes 1: 2.7 ms gives 2 and
// 300 us gives 1. Without that, a tiny time-out would reach curl as 0, which means no explicit
// limit, and Drive would take a deadline still ahead as passed.
long Millis(base::Duration d) {
  auto ms = duration_cast<milliseconds>(d).count();
  if (ms <= 0 && d.count() > 0) ms = 1;
  return static_cast<long>(std::min<int64_t>(ms, LONG_MAX));
}

// The host:port a request connects to (default ports filled in).
std::string HostPort(const URL& u) {
  std::string port = u.Port();
  if (port.empty()) port = u.scheme == "https" ? "443" : "80";
  std::string host = u.Hostname();
  // An IPv6 host gets its brackets back, so ::1 with https gives [::1]:443.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + port;
}

}  // namespace

// ---- the response body -------------------------------------------------------------------------

ExchangeBody::ExchangeBody(std::unique_ptr<Exchange> ex) : ex_(std::move(ex)) {}

ExchangeBody::~ExchangeBody() { ex_.reset(); }

ReadResult ExchangeBody::Read(char* buf, size_t len) {
  if (!ex_) return {0, errors::New("http: read on closed response body")};
  return ex_->Read(buf, len);
}

// Destroys the exchange, whose destructor runs Finish; unread body is abandoned, not drained. A
// second Close does nothing, and a later Read reports a closed body.
Error ExchangeBody::Close() {
  ex_.reset();
  return Error();
}

// ---- the exchange
// --------------------------------------------------------------------------------

Exchange::Exchange(std::shared_ptr<TransportState> shared, Request& req)
    : shared_(std::move(shared)), t_(shared_->options), req_(req), ctx_(req.context) {}

Exchange::~Exchange() { Finish(); }

void Exchange::Close() { Finish(); }

// curl calls this once per header line. It must return the full length, because a different count
// makes curl fail the transfer.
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
    // curl writes HTTP/2 status lines without a minor version; the response model uses the
    // major.minor form throughout.
    if (proto == "HTTP/2") proto = "HTTP/2.0";
    if (proto == "HTTP/1") proto = "HTTP/1.0";
    r.proto.assign(proto);
    // For "HTTP/1.1 404 Not Found" the rest is "404 Not Found", which splits into the code 404 and
    // the reason "Not Found". HTTP/2 sends no reason, so the standard text for the code is filled
    // in.
    std::string_view rest = sp == std::string_view::npos ? "" : TrimView(l.substr(sp + 1));
    std::string_view code_text = rest.substr(0, 3);
    // The view is not zero-terminated, so at most three characters are copied into a zeroed buffer
    // for atoi. A missing code gives 0.
    char digits[4] = {0, 0, 0, 0};
    std::memcpy(digits, code_text.data(), code_text.size());
    int code = std::atoi(digits);
    ex->status_ = code;
    r.status_code = code;
    std::string_view reason = rest.size() > 3 ? TrimView(rest.substr(3)) : "";
    if (reason.empty()) reason = config::HTTPStatusText(code);
    r.status.reserve(code_text.size() + 1 + reason.size());
    r.status.assign(code_text);
    if (!reason.empty()) r.status.append(" ").append(reason);
    return len;
  }
  // Once Start has moved the response out, trailer lines that follow the body end up here and are
  // dropped.
  if (!ex->resp_) return len;
  if (line == "\r\n" || line == "\n") {
    // An interim 1xx reply is followed by another status line, so its blank line does not end the
    // wait. 101 is the exception, as no further reply comes after it.
    if (ex->status_ >= 200 || ex->status_ == 101) ex->headers_done_ = true;
    return len;
  }
  size_t colon = line.find(':');
  // Splits at the first colon, so values may contain colons themselves. A line without one is
  // skipped.
  if (colon != std::string_view::npos) {
    ex->resp_->header.Add(TrimView(line.substr(0, colon)),
                          std::string(TrimView(line.substr(colon + 1))));
  }
  return len;
}

// Fills the caller's buffer first and stages the rest: with room for 10 bytes and 25 arriving, 10
// are copied and 15 staged. Read sets a target just when nothing is staged, so direct bytes cannot
// overtake older ones. During Start there is no target, and body that arrives with the headers is
// staged.
size_t Exchange::WriteCb(char* data, size_t size, size_t n, void* ud) {
  auto* ex = static_cast<Exchange*>(ud);
  size_t len = size * n;
  size_t room = ex->target_ ? ex->target_cap_ - ex->target_len_ : 0;
  // curl keeps a refused chunk and delivers it again after the unpause in Read. The limit is
  // tested before appending, so a chunk is taken whole and the staged bytes can pass the limit by
  // one chunk.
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

// curl calls this when the connection is ready and the request is about to go out, on reused
// connections too. It ends the dial and handshake phase for PhaseTimeout and starts the wait for
// response headers.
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
  // Dials the host:port worked out by Configure, not the address curl resolved, which may be a
  // mere placeholder.
  auto fd = ex->t_.dial_context(ex->ctx_, "tcp", ex->dial_address_);
  if (!fd.ok()) {
    // curl learns just that no socket came; TransferError picks the real cause up from here.
    ex->dial_error_ = fd.error();
    return CURL_SOCKET_BAD;
  }
  // curl connects the socket it gets; hand it one that connects to a loopback splice of the
  // dialled connection (the splice takes the dialled socket over).
  auto spliced = SpliceDialed(ex->shared_->relays, *fd, addr);
  if (!spliced.ok()) {
    ex->dial_error_ = spliced.error();
    return CURL_SOCKET_BAD;
  }
  return *spliced;
}

// Sets the options that follow from the transport alone. Start calls it for fresh handles, and the
// settings stay on the handle through later requests, so whatever differs between requests belongs
// in Configure.
void Exchange::ConfigureHandle() {
  const TransportOptions& t = t_;
  CURL* e = easy_;
  curl_easy_setopt(e, CURLOPT_SHARE, shared_->pool.share());
  // Keeps curl from using signals for time-outs, which would disturb a program with several
  // threads.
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
  // A negative value leaves keep-alive probes unset. Zero, or anything under a second, becomes 15
  // seconds.
  if (t.keep_alive.count() >= 0) {
    long secs =
        static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(t.keep_alive).count());
    if (secs <= 0) secs = 15;
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, secs);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, secs);
  }
  // Without an idle time-out a year is set, so that curl's own much shorter default does not
  // apply. A time-out of 300 ms truncates to 0 and is raised to 1 second.
  long max_age = 365L * 24 * 3600;
  if (t.idle_conn_timeout.count() > 0) {
    max_age = std::max<long>(
        1, static_cast<long>(
               std::chrono::duration_cast<std::chrono::seconds>(t.idle_conn_timeout).count()));
  }
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, max_age);
  int64_t idle = t.max_idle_conns > 0 ? t.max_idle_conns : 100000;
  int64_t per_host = t.max_idle_conns_per_host > 0 ? t.max_idle_conns_per_host : 2;
  // The smaller limit wins. With both options unset that is min(100000, 2) = 2; with 10 in total
  // and 50 per host it is 10.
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
      // The default CA file and directory are cleared so that the given roots replace them instead
      // of adding to them. The blob is copied by curl, so the local struct may go out of scope.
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
    // curl keeps the lowest version in the low bits and the highest in the upper ones, so the two
    // are combined with a bitwise or. A value that matches none of the constants leaves curl's
    // default for that end.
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

// Sets what belongs to this request. The handle state remembers the values last applied, and
// options that have not changed are skipped; that holds only while each change on the handle is
// recorded there too.
Error Exchange::Configure() {
  const TransportOptions& t = t_;
  CURL* e = easy_;
  // These pointers still refer to the previous exchange on a reused handle, so they are set anew
  // before any callback can run.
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
  URL renamed;
  const URL* addressed = &req_.url;
  if (https_ && tls && !tls->server_name.empty() && tls->server_name != req_.url.Hostname()) {
    renamed = req_.url;
    std::string real = HostPort(renamed);
    // Without this curl would send the server name as Host. Being set before the header loop, it
    // also wins over a Host entry in the request's header map.
    if (host_header.empty()) host_header = renamed.host;
    std::string port = renamed.Port().empty() ? "443" : renamed.Port();
    renamed.host = tls->server_name + ":" + port;
    std::string connect_to = tls->server_name + ":" + port + ":" + real;
    // CONNECT_TO takes "host:port:connect-host:connect-port"; IPv6 stays bracketed.
    resolve_ = curl_slist_append(resolve_, connect_to.c_str());
    curl_easy_setopt(e, CURLOPT_CONNECT_TO, resolve_);
    addressed = &renamed;
  }
  const URL& url = *addressed;
  std::string& url_text = st.url_scratch;
  url_text.assign(url.scheme).append("://").append(url.host).append(req_.url.RequestUri());
  if (url_text != st.url) {
    curl_easy_setopt(e, CURLOPT_URL, url_text.c_str());
    // Swapping keeps both buffers allocated for the next request.
    st.url.swap(url_text);
  }

  // Method and body (the handle keeps options from its previous request).
  const std::string& m = req_.method;
  // Goes back to a plain GET first; otherwise a HEAD, a custom verb or a body from the previous
  // request would carry over.
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, nullptr);
  curl_easy_setopt(e, CURLOPT_NOBODY, 0L);
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  bool sends_body = false;
  if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (req_.has_body || m == "POST" || m == "PUT" || m == "PATCH") {
    sends_body = true;
    // The explicit size allows zero bytes in the body. curl does not copy POSTFIELDS data, so the
    // body must stay in place and unchanged until the transfer ends.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req_.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req_.body.data());
    // Setting a body makes curl send POST; for other methods just the verb is replaced.
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  // Headers, built into the handle's scratch lines (their storage is reused).
  std::vector<std::string>& lines = st.next_lines;
  size_t used = 0;
  // Hands out a cleared line, reusing strings left from earlier requests. The reference is good
  // until the next call, which may grow the vector. Entries from index used onward are leftovers.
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
    // curl frames the body and manages the connection itself, and a caller's value could
    // contradict what is really sent.
    if (name == "Content-Length" || name == "Transfer-Encoding" || name == "Connection") continue;
    for (const auto& v : values) {
      // curl reads "Name:" as an order to leave the header out, so an empty value is written as
      // "Name;", which sends the header with nothing after the colon.
      next_line().append(name).append(v.empty() ? ";" : ": ").append(v);
    }
  }
  if (!host_header.empty()) next_line().append("Host: ").append(host_header);
  // A bare name and colon suppresses the header curl would add by itself, here its default Accept;
  // the Expect and Content-Type lines below work the same way.
  if (!has_accept) next_line() = "Accept:";
  // curl asks for 100-continue only before a body; without one there is nothing to turn off.
  if (!has_expect && sends_body) next_line() = "Expect:";
  if (!has_ctype && (req_.has_body || m == "POST")) next_line() = "Content-Type:";
  if (t.disable_keep_alives) next_line() = "Connection: close";
  // When the lines match those of the previous request, the list already on the handle is kept.
  bool same = st.headers && used == st.header_lines.size() &&
              std::equal(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(used),
                         st.header_lines.begin());
  if (!same) {
    curl_slist* list = nullptr;
    for (size_t i = 0; i < used; ++i) list = curl_slist_append(list, lines[i].c_str());
    // curl keeps a pointer to the list instead of a copy, so the new list is installed before the
    // old one is freed. The handle state owns it, and it outlives this exchange.
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
    if (st.headers) curl_slist_free_all(st.headers);
    st.headers = list;
    // Leftover lines are cut off so that the stored lines match the list exactly; the swap turns
    // the old ones into scratch space.
    lines.resize(used);
    st.header_lines.swap(lines);
  }
  // Transparent gzip is used when the caller left Accept-Encoding alone. A range is excluded
  // because a slice of a compressed stream cannot be decoded by itself, and HEAD has no body.
  // Start adjusts the response headers to match.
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
    // curl's connect time-out covers TCP and TLS together, so it is set one second beyond the
    // separate limits of PhaseTimeout, which can name the phase. A dial limit of 30 s and a
    // handshake limit of 10 s give 41 s for https and 31 s for http. An https request without a
    // handshake limit gets 0, curl's built-in default.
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
  // The option is applied at least once even without a proxy: an empty string makes curl connect
  // directly, whereas an unset option lets it read proxy environment variables.
  if (!st.proxy_set || proxy_text != st.proxy) {
    curl_easy_setopt(e, CURLOPT_PROXY, proxy_text.c_str());
    st.proxy = std::move(proxy_text);
    st.proxy_set = true;
  }
  // Takes the host from the request URL, not the server name that may replace it above.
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

// Runs the transfer until ready() holds or it ends. A finished transfer returns no error even if
// it failed, so callers must look at done_ and result_. Progress is tested before cancellation, so
// data that has already arrived is still delivered.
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
    if (cancel_->fired.load()) {
      if (Error err = ctx_.Err(); !err.ok()) return err;
    }
    // The wait ends on socket activity, on curl's own timers, at the end of the current phase
    // or the context's deadline, or when the context's callback wakes the multi handle; no
    // other bound is needed.
    long wait_ms = kMaxWaitMillis;
    if (Error err = PhaseTimeout(Clock::now(), &wait_ms); !err.ok()) return err;
    if (auto rem = ctx_.Remaining()) {
      long r = Millis(*rem);
      // If the deadline has passed but the context does not report it yet, wait 1 ms and look
      // again instead of spinning.
      if (r <= 0) {
        if (Error err = ctx_.Err(); !err.ok()) return err;
        r = 1;
      }
      wait_ms = std::min(wait_ms, r);
    }
    // A wakeup sent after the check of the fired flag is not lost: curl remembers it and the next
    // poll returns at once.
    curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait_ms), nullptr);
  }
}

// The time-out of the current phase before the response headers, and how long to wait at most.
Error Exchange::PhaseTimeout(Clock::time_point now, long* wait_ms) {
  // Once the headers are in, just the context limits how long reading the body may take.
  if (headers_done_) return Error();
  // Reports whether the deadline has passed and otherwise shortens the wait. Millis rounds down,
  // so 1 is added: with 2.7 ms left the wait is 3 ms, and the loop does not wake just before the
  // deadline.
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
      // curl counts the connect time from the start of the transfer. A connect after 40 ms with a
      // 10 s handshake limit expires 10.04 s after start_.
      auto connected_at = start_ + std::chrono::microseconds(connect_us);
      if (limit(connected_at + t_.tls_handshake_timeout)) {
        return Error::Make<base::TimeoutError>("net/http: TLS handshake timeout");
      }
    }
    return Error();
  }
  // Counted from just before the request is sent, so the time to upload a body uses up this limit
  // too.
  if (t_.response_header_timeout.count() > 0 && limit(prereq_at_ + t_.response_header_timeout)) {
    return Error::Make<base::TimeoutError>("net/http: timeout awaiting response headers");
  }
  return Error();
}

// Reads details from the easy handle, so it must run before Finish gives that handle back.
Error Exchange::TransferError(CURLcode code) {
  TransferFacts facts{easy_, errbuf_, dial_address_, dial_error_, ctx_, req_.url, prereq_, https_};
  return internal::TransferError(code, facts);
}

// Returns once the headers are complete; the body is left to Read. An early error return keeps
// whatever was acquired so far, and Finish, at the latest from the destructor, releases it.
Result<ResponsePtr> Exchange::Start() {
  std::string scheme = req_.url.scheme;
  if (scheme != "http" && scheme != "https") {
    return errors::New("unsupported protocol scheme " + base::Quote(scheme));
  }
  if (req_.url.host.empty()) return errors::New("http: no Host in request URL");
  if (Error err = ctx_.Err(); !err.ok()) return err;
  if (t_.max_conns_per_host > 0) {
    std::string key = scheme + "://" + HostPort(req_.url);
    TARNIX_RETURN_IF_ERROR(shared_->slots.Acquire(key, t_.max_conns_per_host, ctx_));
    slot_key_ = key;
  }
  bool fresh = false;
  PooledHandle handle = shared_->pool.Take(&fresh);
  easy_ = handle.easy;
  multi_ = handle.multi;
  state_ = std::move(handle.state);
  if (!easy_ || !multi_) return errors::New("net/http: cannot create a transfer");
  if (fresh) ConfigureHandle();
  TARNIX_RETURN_IF_ERROR(Configure());

  // The end of the context (cancellation or deadline) wakes the wait of Drive.
  cancel_ = std::make_shared<CancelCell>();
  cancel_->multi = multi_;
  std::shared_ptr<CancelCell> cell = cancel_;
  unregister_ = ctx_.AfterFunc([cell] {
    cell->fired.store(true);
    std::lock_guard<std::mutex> lock(cell->mu);
    if (cell->multi) curl_multi_wakeup(cell->multi);
  });

  start_ = Clock::now();
  if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) {
    return errors::New("net/http: cannot start the transfer");
  }
  added_ = true;

  Error err = Drive([this] { return headers_done_; });
  if (!err.ok()) return err;
  // A transfer that failed after its headers still yields a response; the failure then comes out
  // of Read.
  if (!headers_done_) {
    // The transfer ended before complete headers arrived.
    return TransferError(result_ == CURLE_OK ? CURLE_GOT_NOTHING : result_);
  }
  long new_conns = 0;
  curl_easy_getinfo(easy_, CURLINFO_NUM_CONNECTS, &new_conns);
  if (new_conns > 0) shared_->pool.AddConnectionsOpened(new_conns);
  if (const ClientTrace* trace = ClientTraceFromContext(ctx_)) {
    if (trace->on_response_headers) {
      // curl's times are microseconds counted from the start of the transfer, not the length of
      // each phase.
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
    // The whole value must be a non-negative number; something like "12abc" leaves content_length
    // untouched.
    long long v = std::strtoll(cl->c_str(), &end, 10);
    if (end && *end == '\0' && v >= 0) resp->content_length = v;
  }
  if (req_.method != "HEAD") {
    const std::string* te = first("Transfer-Encoding");
    // curl has already removed the chunk framing, so the header goes and the length becomes -1,
    // unknown. For HEAD the headers stay as received.
    if (te && *te == "chunked") {
      fields.erase("Transfer-Encoding");
      resp->content_length = -1;
    }
  }
  // The body reaches the caller decoded, so the encoding and the compressed length no longer
  // describe it. A caller who asked for gzip directly gets both headers and the raw bytes.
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
  // Staged bytes are older than anything curl still holds, so they go first. They are also handed
  // out ahead of a stored error.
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
  // The end of the body and a failure are both sticky: each later Read returns the same result.
  if (!body_err_.ok()) return {0, body_err_};
  if (finished_) return {0, errors::New("http: read on closed response body")};
  target_ = buf;
  target_cap_ = len;
  target_len_ = 0;
  // The target must be set and the flag cleared before this call, as curl may run WriteCb inside
  // it, filling the buffer or pausing again. If bytes arrive that way, Drive is skipped.
  if (paused_ && !done_) {
    paused_ = false;
    curl_easy_pause(easy_, CURLPAUSE_CONT);
  }
  Error err;
  if (target_len_ == 0 && !done_) err = Drive([this] { return target_len_ > 0; });
  size_t n = target_len_;
  // The buffer belongs to the caller, so no later callback may write to it.
  target_ = nullptr;
  target_cap_ = target_len_ = 0;
  if (!err.ok()) {
    body_err_ = err;
    Finish();
    // Bytes already received are returned without the error, which the next Read reports.
    return {n, n > 0 ? Error() : err};
  }
  if (n > 0) return {n, Error()};
  if (done_) {
    if (staged_off_ < staged_.size()) return Read(buf, len);
    // The error is built before Finish because it needs the handle. Finishing here frees the
    // handle and the slot at the end of the body, even if the caller is slow to close.
    body_err_ = result_ == CURLE_OK ? base::Eof() : TransferError(result_);
    Finish();
    return {0, body_err_};
  }
  return {0, Error()};
}

// Safe to call again: the flag makes later calls return at once. The steps run in order, from
// cutting off the callback, through detaching and returning the handle, to freeing the slot.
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
    // Removing an unfinished transfer aborts it; the multi handle must be empty before another
    // exchange takes it.
    curl_multi_remove_handle(multi_, easy_);
    added_ = false;
  }
  if (easy_) {
    // These options would otherwise affect the next request on the handle and point to lists freed
    // below.
    if (resolve_ || !extra_lists_.empty()) {
      curl_easy_setopt(easy_, CURLOPT_CONNECT_TO, nullptr);
      curl_easy_setopt(easy_, CURLOPT_RESOLVE, nullptr);
    }
    // The state travels with its handle, so the remembered values keep matching the options set on
    // it.
    shared_->pool.Return(PooledHandle{easy_, multi_, std::move(state_)});
    easy_ = nullptr;
    multi_ = nullptr;
  }
  if (resolve_) curl_slist_free_all(resolve_);
  for (curl_slist* l : extra_lists_) curl_slist_free_all(l);
  resolve_ = nullptr;
  extra_lists_.clear();
  if (!slot_key_.empty()) {
    // Released last, so the handle is already back in the pool when a waiting request gets the
    // slot.
    shared_->slots.Release(slot_key_);
    slot_key_.clear();
  }
}

}  // namespace tarnix::httpclient::internal
