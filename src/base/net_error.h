// Typed error kinds for system, network, TLS and stream failures. The HTTP transport and the
// SOCKS dialer produce them; the error-source rules recognise them by kind, never by text.
// Their messages have the usual network forms ("dial tcp 127.0.0.1:9: connect: connection
// refused", "Get \"http://h/x\": EOF"). Immutable values, thread-safe.
#pragma once

#include <string>

#include "base/error.h"

namespace tarnix::base {

// The end-of-stream marker "EOF" and the failure "unexpected EOF".
const Error& Eof();
const Error& UnexpectedEof();
// "permission denied" (a file permission failure).
const Error& ErrPermission();
// "i/o timeout": a read or write that passed its deadline (a timeout).
const Error& IoDeadlineExceeded();

// A system error code (errno), written in lower-case text ("connection refused").
class ErrnoError : public ErrorImpl {
 public:
  explicit ErrnoError(int code);
  int code() const { return code_; }
  bool Timeout() const override;
  bool Is(const Error& target) const override;  // EACCES/EPERM is ErrPermission()

 private:
  int code_;
};
Error ErrnoErr(int code);
// The lower-case text of an errno value ("connection refused", "no route to host", ...).
std::string ErrnoText(int code);

// A failed system call: "<syscall>: <errno text>".
class SyscallError : public ErrorImpl {
 public:
  SyscallError(std::string syscall, Error err);
  std::vector<Error> Unwrap() const override { return {err_}; }
  bool Timeout() const override { return err_.Timeout(); }
  const std::string& syscall() const { return syscall_; }

 private:
  std::string syscall_;
  Error err_;
};

// A file-path operation failure: "<op> <path>: <err>".
class PathError : public ErrorImpl {
 public:
  PathError(std::string op, std::string path, Error err);
  std::vector<Error> Unwrap() const override { return {err_}; }
  bool Timeout() const override { return err_.Timeout(); }

 private:
  std::string op_, path_;
  Error err_;
};

// A network operation failure: "<op> <net> <addr>: <err>", op being
// "dial", "read", "write", "proxyconnect" ...
class NetOpError : public ErrorImpl {
 public:
  NetOpError(std::string op, std::string net, std::string addr, Error err);
  std::vector<Error> Unwrap() const override { return {err_}; }
  bool Timeout() const override { return err_.Timeout(); }
  const std::string& op() const { return op_; }
  const Error& err() const { return err_; }

 private:
  std::string op_, net_, addr_;
  Error err_;
};

// A failed name resolution: "lookup <name>: <text>".
class DnsError : public ErrorImpl {
 public:
  DnsError(std::string name, std::string text, bool not_found, bool timeout);
  bool not_found() const { return not_found_; }
  bool Timeout() const override { return timeout_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  bool not_found_, timeout_;
};

// A TLS certificate that failed verification.
class CertificateError : public ErrorImpl {
 public:
  enum class Reason { kInvalid, kUnknownAuthority, kHostnameMismatch, kVerification };
  CertificateError(Reason reason, std::string message)
      : ErrorImpl(std::move(message)), reason_(reason) {}
  Reason reason() const { return reason_; }

 private:
  Reason reason_;
};

// A timeout that is not a context deadline (for example the transport's response-header
// time-out): reports Timeout() true.
class TimeoutError : public ErrorImpl {
 public:
  explicit TimeoutError(std::string message) : ErrorImpl(std::move(message)) {}
  bool Timeout() const override { return true; }
};

// A failed HTTP request as the client reports it: "<Method> \"<url>\": <err>", the method
// capitalised ("Get", "Post", ...). The transport error of the client.
class URLError : public ErrorImpl {
 public:
  URLError(std::string op, std::string url, Error err);
  std::vector<Error> Unwrap() const override { return {err_}; }
  bool Timeout() const override { return err_.Timeout(); }
  const std::string& op() const { return op_; }
  const std::string& url() const { return url_; }
  const Error& err() const { return err_; }

 private:
  std::string op_, url_;
  Error err_;
};

}  // namespace tarnix::base
