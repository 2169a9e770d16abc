// Fuzzes the host-side reading of the handshake line and of the protocol version list: no
// input may crash them, and an accepted line must print back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/base64.h"
#include "grpcplugin/handshake.h"
#include "grpcplugin/tls.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  tarnix::grpcplugin::ParseProtocolVersions(input);

  auto line = tarnix::grpcplugin::HandshakeLine::Parse(input);
  if (line.ok()) {
    auto again = tarnix::grpcplugin::HandshakeLine::Parse(line->Format());
    if (!again.ok() || again->Format() != line->Format() ||
        again->server_cert_der != line->server_cert_der) {
      std::abort();
    }
  }
  auto decoded = tarnix::base::Base64StdDecode(input);
  if (decoded.ok()) {
    auto back = tarnix::base::Base64StdDecode(tarnix::base::Base64RawStdEncode(*decoded));
    if (!back.ok() || *back != *decoded) std::abort();
  }
  return 0;
}
