/*
 * Turns the result code of a failed curl transfer into one typed error. The facts are gathered
 * first (message text, OS error number, peer address), then a switch on the code builds the error
 * from them. A context that has already ended takes precedence when a connect fails, a time-out
 * fires or a callback aborts. Codes without a case of their own fall through to a plain text error
 * that carries curl's message.
 */
#include "httpclient/internal/curl_errors.h"

#include <openssl/x509_vfy.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "base/net_error.h"

namespace tarnix::httpclient::internal {

using base::Error;

Error TransferError(CURLcode code, const TransferFacts& f) {
  std::string detail =
      f.errbuf && f.errbuf[0] ? std::string(f.errbuf) : std::string(curl_easy_strerror(code));
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
  long os_errno = 0;
  curl_easy_getinfo(f.easy, CURLINFO_OS_ERRNO, &os_errno);
  char* ip = nullptr;
  long port = 0;
  curl_easy_getinfo(f.easy, CURLINFO_PRIMARY_IP, &ip);
  curl_easy_getinfo(f.easy, CURLINFO_PRIMARY_PORT, &port);
  // Prefers the peer curl really reached and falls back to the dialled host:port when no address
  // is known. An IPv6 peer such as ::1 on port 443 becomes [::1]:443, since the port could not be
  // told apart without brackets.
  std::string addr = ip && *ip ? std::string(ip) + ":" + std::to_string(port) : f.dial_address;
  if (ip && std::strchr(ip, ':')) addr = "[" + std::string(ip) + "]:" + std::to_string(port);
  switch (code) {
    case CURLE_COULDNT_CONNECT: {
      // A failed dial hook hands curl just a bad socket, which curl reports as a generic connect
      // failure; the stored dial error holds the real cause, so it is checked first.
      if (!f.dial_error.ok()) return f.dial_error;
      if (!f.ctx.Err().ok()) return f.ctx.Err();
      // Without an OS error number the failure is reported as a refused connection.
      int err = os_errno ? static_cast<int>(os_errno) : ECONNREFUSED;
      if (err == ETIMEDOUT) {
        return Error::Make<base::NetOpError>("dial", "tcp", addr, base::IoDeadlineExceeded());
      }
      return Error::Make<base::NetOpError>(
          "dial", "tcp", addr, Error::Make<base::SyscallError>("connect", base::ErrnoErr(err)));
    }
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: {
      std::string host = code == CURLE_COULDNT_RESOLVE_HOST ? f.url.Hostname() : f.dial_address;
      return Error::Make<base::NetOpError>(
          code == CURLE_COULDNT_RESOLVE_HOST ? "dial" : "proxyconnect", "tcp", f.dial_address,
          Error::Make<base::DnsError>(host, "no such host", true, false));
    }
    case CURLE_OPERATION_TIMEDOUT: {
      if (Error err = f.ctx.Err(); !err.ok()) return err;
      if (!f.prereq) {
        curl_off_t connect_us = 0;
        curl_easy_getinfo(f.easy, CURLINFO_CONNECT_TIME_T, &connect_us);
        // A connect time of zero means TCP never came up. Plain http has no handshake after it, so
        // there a time-out before the request is sent counts as a dial time-out too.
        if (connect_us == 0 || !f.https) {
          return Error::Make<base::NetOpError>("dial", "tcp", addr, base::IoDeadlineExceeded());
        }
        return Error::Make<base::TimeoutError>("net/http: TLS handshake timeout");
      }
      return Error::Make<base::NetOpError>("read", "tcp", addr, base::IoDeadlineExceeded());
    }
    case CURLE_PEER_FAILED_VERIFICATION: {
      long verify = 0;
      curl_easy_getinfo(f.easy, CURLINFO_SSL_VERIFYRESULT, &verify);
      using Reason = base::CertificateError::Reason;
      Reason reason = Reason::kVerification;
      std::string text;
      // curl checks the host name itself and leaves no verification code for a mismatch.
      if ((verify == X509_V_OK || verify == X509_V_ERR_UNSPECIFIED) &&
          detail.find("host name") != std::string::npos) {
        // Rewriting the code lets curl's own host name check share the mismatch case below.
        verify = X509_V_ERR_HOSTNAME_MISMATCH;
      }
      switch (verify) {
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
          reason = Reason::kHostnameMismatch;
          text = "x509: certificate is valid for another name, not " + f.url.Hostname();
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
      // A peer that resets during the handshake is reported as a network read error, so callers
      // can match the errno.
      if (os_errno == ECONNRESET) {
        return Error::Make<base::NetOpError>(
            "read", "tcp", addr,
            Error::Make<base::SyscallError>("read", base::ErrnoErr(ECONNRESET)));
      }
      return errors::New("tls: " + detail);
    // Also reached when Exchange::Start sees a transfer end without error but without complete
    // headers.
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
      // With no errno the peer simply closed the connection, hence end of file.
      return Error::Make<base::NetOpError>(op, "tcp", addr, base::Eof());
    }
    case CURLE_PARTIAL_FILE:
      return base::UnexpectedEof();
    case CURLE_ABORTED_BY_CALLBACK:
      if (Error err = f.ctx.Err(); !err.ok()) return err;
      return base::Canceled();
    case CURLE_UNSUPPORTED_PROTOCOL:
      return errors::New("unsupported protocol scheme " + base::Quote(f.url.scheme));
    case CURLE_BAD_CONTENT_ENCODING:
      return errors::New("gzip: invalid header");
    default:
      return errors::New("net/http: " + detail);
  }
}

}  // namespace tarnix::httpclient::internal
