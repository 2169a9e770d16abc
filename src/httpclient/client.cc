#include "httpclient/client.h"

#include "base/net_error.h"
#include "httpclient/redirect.h"

namespace tarnix::httpclient {

std::vector<base::Error> ClientTimeoutError::Unwrap() const {
  if (!cause_.ok()) return {cause_, base::DeadlineExceeded()};
  return {base::DeadlineExceeded()};
}

namespace {

constexpr int kMaxRedirects = 10;

// The URL as shown in errors: a password is replaced by "xxxxx".
std::string Redacted(const URL& u) {
  URL c = u;
  if (!c.password.empty()) c.password = "xxxxx";
  return c.String();
}

// Shared between the client call and the body: the client's own time-out timer.
struct Timer {
  base::CancelFunc cancel;
  base::Context ctx;     // the request context with the client deadline
  base::Context parent;  // the caller's context
  bool armed = false;

  // Whether the client's deadline (not the caller's context) ended the request.
  bool Fired() const { return armed && ctx.Done() && !parent.Done(); }
  ~Timer() {
    if (cancel) cancel();
  }
};

class ClientBody : public Body {
 public:
  ClientBody(BodyPtr inner, std::shared_ptr<Timer> timer)
      : inner_(std::move(inner)), timer_(std::move(timer)) {}
  ~ClientBody() override {
    if (inner_) inner_->Close();
  }
  ReadResult Read(char* buf, size_t len) override {
    ReadResult r = inner_->Read(buf, len);
    if (!r.err.ok() && !errors::Is(r.err, base::Eof()) && timer_ && timer_->Fired()) {
      r.err = Error::Make<ClientTimeoutError>(
          "context deadline exceeded (Client.Timeout or context cancellation while reading body)",
          r.err);
    }
    return r;
  }
  Error Close() override {
    Error err = inner_->Close();
    if (timer_ && timer_->cancel) {
      timer_->cancel();
      timer_->cancel = nullptr;
    }
    return err;
  }

 private:
  BodyPtr inner_;
  std::shared_ptr<Timer> timer_;
};

bool IsRedirect(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

void DrainAndClose(Body& body) {
  char buf[2048];
  size_t total = 0;
  while (total < 2048) {
    ReadResult r = body.Read(buf, sizeof buf);
    total += r.n;
    if (!r.err.ok() || r.n == 0) break;
  }
  body.Close();
}

}  // namespace

Result<ResponsePtr> Client::Do(Request req) {
  return Send(std::make_shared<Request>(std::move(req)));
}

Result<ResponsePtr> Client::Send(std::shared_ptr<Request> sent) {
  if (!transport_) return errors::New("http: no Client.Transport or DefaultTransport");
  auto timer = std::make_shared<Timer>();
  timer->parent = sent->context;
  if (timeout_.count() > 0) {
    auto [ctx, cancel] = sent->context.WithTimeout(timeout_);
    timer->ctx = std::move(ctx);
    timer->cancel = std::move(cancel);
    timer->armed = true;
  } else {
    timer->ctx = sent->context;
  }
  sent->context = timer->ctx;
  // The caller's request before the middlewares change it: the base of a request redirected
  // to another origin, which keeps only the caller's own headers that are not credentials.
  const URL first_url = sent->url;
  const Header first_header = sent->header;
  int redirects = 0;
  for (;;) {
    Request& cur = *sent;
    auto result = transport_->RoundTrip(cur);
    if (!result.ok()) {
      Error err = result.error();
      if (timer->Fired()) {
        err = Error::Make<ClientTimeoutError>(
            "context deadline exceeded (Client.Timeout exceeded while awaiting headers)", err);
      }
      return Error::Make<base::URLError>(URLErrorOp(cur.method), Redacted(cur.url), err);
    }
    ResponsePtr resp = std::move(result).value();
    if (!resp) {
      return Error::Make<base::URLError>(
          URLErrorOp(cur.method), Redacted(cur.url),
          errors::New("http: RoundTripper returned a nil *Response with a nil error"));
    }
    bool redirect = IsRedirect(resp->status_code);
    std::string location = redirect ? resp->header.Get("Location") : std::string();
    if (!redirect || location.empty()) {
      resp->request = std::move(sent);
      if (resp->body)
        resp->body = std::make_unique<ClientBody>(std::move(resp->body), timer);
      else
        resp->body = std::make_unique<ClientBody>(StringBody(""), timer);
      return resp;
    }
    auto next_url = cur.url.ResolveReference(location);
    if (!next_url.ok()) {
      if (resp->body) resp->body->Close();
      return Error::Make<base::URLError>(
          URLErrorOp(cur.method), Redacted(cur.url),
          errors::Errorf("failed to parse Location header %q: %w", location, next_url.error()));
    }
    if (resp->body) DrainAndClose(*resp->body);
    if (++redirects > kMaxRedirects) {
      return Error::Make<base::URLError>(URLErrorOp(cur.method), Redacted(*next_url),
                                         errors::New("stopped after 10 redirects"));
    }
    Request next;
    next.context = cur.context;
    next.url = *next_url;
    next.cross_origin_redirect = cur.cross_origin_redirect || !SameOrigin(first_url, next.url);
    if (next.cross_origin_redirect) {
      // Nothing the chain added for the first origin (basic auth, configured headers, a
      // signature, forwarded credentials) is carried over: the credential middlewares add none
      // of it again, and the transport removes any credential header another one adds.
      next.header = first_header;
      RemoveCredentialHeaders(next.header);
      next.header.Del("Host");
      next.header.Del("Www-Authenticate");
    } else {
      next.header = cur.header;
    }
    int code = resp->status_code;
    if (code == 307 || code == 308) {
      next.method = cur.method;
      next.body = cur.body;
      next.has_body = cur.has_body;
    } else {
      next.method = (cur.method == "GET" || cur.method == "HEAD") ? cur.method : "GET";
      next.header.Del("Content-Type");
      next.header.Del("Content-Length");
    }
    sent = std::make_shared<Request>(std::move(next));
  }
}

Result<ResponsePtr> Client::Get(const base::Context& ctx, std::string_view url) {
  Result<Request> req = Request::New(ctx, "GET", url);
  if (!req.ok()) return req.error();
  return Send(std::make_shared<Request>(std::move(req).value()));
}

Result<ResponsePtr> Client::Post(const base::Context& ctx, std::string_view url,
                                 std::string_view content_type, std::string body) {
  TARNIX_ASSIGN_OR_RETURN(Request req, Request::New(ctx, "POST", url, std::move(body)));
  req.header.Set("Content-Type", std::string(content_type));
  return Do(std::move(req));
}

}  // namespace tarnix::httpclient
