/*
 * Builds the messages and matching rules of the typed system and network errors. Shared marker
 * errors are created once and compared by identity, while errno values become ErrnoError objects
 * compared by code. The wrapping types put their context in front of the inner error's message and
 * keep that error, so callers can still reach the cause.
 */
#include "base/net_error.h"

#include <cerrno>
#include <cstring>

#include "base/format.h"

namespace tarnix::base {

namespace {

// Gives the shared deadline error a true Timeout(), which lets callers recognise it without
// reading its text.
class TimeoutSentinel : public ErrorImpl {
 public:
  explicit TimeoutSentinel(std::string m) : ErrorImpl(std::move(m)) {}
  bool Timeout() const override { return true; }
};

}  // namespace

// Built on the first call and then returned by reference, so callers see the same object each
// time. The other markers below work alike, and ErrnoError::Is relies on it when it calls SameAs.
const Error& Eof() {
  static const Error e = Error::New("EOF");
  return e;
}
const Error& UnexpectedEof() {
  static const Error e = Error::New("unexpected EOF");
  return e;
}
const Error& ErrPermission() {
  static const Error e = Error::New("permission denied");
  return e;
}
const Error& IoDeadlineExceeded() {
  static const Error e = Error::Make<TimeoutSentinel>("i/o timeout");
  return e;
}

std::string ErrnoText(int code) {
  switch (code) {
    case ECONNREFUSED:
      return "connection refused";
    case ECONNRESET:
      return "connection reset by peer";
    case EHOSTUNREACH:
      return "no route to host";
    case ENETUNREACH:
      return "network is unreachable";
    case ETIMEDOUT:
      return "connection timed out";
    case EPIPE:
      return "broken pipe";
    case EACCES:
      return "permission denied";
    case EPERM:
      return "operation not permitted";
    case ENOENT:
      return "no such file or directory";
    case EADDRINUSE:
      return "address already in use";
    case ECONNABORTED:
      return "software caused connection abort";
    case EAGAIN:
      return "resource temporarily unavailable";
    case EINVAL:
      return "invalid argument";
    default: {
      std::string t = std::strerror(code);
      // Lowers only the first letter, to fit the fixed texts above; capitals later in the system's
      // text stay.
      if (!t.empty()) t[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(t[0])));
      return t;
    }
  }
}

ErrnoError::ErrnoError(int code) : ErrorImpl(ErrnoText(code)), code_(code) {}

bool ErrnoError::Timeout() const {
  // EAGAIN and EWOULDBLOCK are the same number on some platforms and differ on others, so both are
  // tested.
  return code_ == ETIMEDOUT || code_ == EAGAIN || code_ == EWOULDBLOCK;
}

// EACCES and EPERM both match ErrPermission(), but they do not match each other: between two
// ErrnoError values only equal codes count.
bool ErrnoError::Is(const Error& target) const {
  if (target.SameAs(ErrPermission())) return code_ == EACCES || code_ == EPERM;
  if (auto* t = dynamic_cast<const ErrnoError*>(target.impl())) return t->code_ == code_;
  return false;
}

Error ErrnoErr(int code) { return Error::Make<ErrnoError>(code); }

// The base class is initialised before the members, so the message is composed while `syscall` and
// `err` are still intact. Moving them any earlier would leave it without its text; the
// constructors below depend on the same order.
SyscallError::SyscallError(std::string syscall, Error err)
    : ErrorImpl(syscall + ": " + err.Message()),
      syscall_(std::move(syscall)),
      err_(std::move(err)) {}

PathError::PathError(std::string op, std::string path, Error err)
    : ErrorImpl(op + " " + path + ": " + err.Message()),
      op_(std::move(op)),
      path_(std::move(path)),
      err_(std::move(err)) {}

namespace {
// Empty parts are left out together with their space: op "dial", net "tcp" and no address give
// "dial tcp: " and the cause.
std::string OpText(const std::string& op, const std::string& net, const std::string& addr,
                   const Error& err) {
  std::string s = op;
  if (!net.empty()) s += " " + net;
  if (!addr.empty()) s += " " + addr;
  s += ": " + err.Message();
  return s;
}
}  // namespace

NetOpError::NetOpError(std::string op, std::string net, std::string addr, Error err)
    : ErrorImpl(OpText(op, net, addr, err)),
      op_(std::move(op)),
      net_(std::move(net)),
      addr_(std::move(addr)),
      err_(std::move(err)) {}

DnsError::DnsError(std::string name, std::string text, bool not_found, bool timeout)
    : ErrorImpl("lookup " + name + ": " + text),
      name_(std::move(name)),
      not_found_(not_found),
      timeout_(timeout) {}

URLError::URLError(std::string op, std::string url, Error err)
    : ErrorImpl(op + " " + Quote(url) + ": " + err.Message()),
      op_(std::move(op)),
      url_(std::move(url)),
      err_(std::move(err)) {}

}  // namespace tarnix::base
