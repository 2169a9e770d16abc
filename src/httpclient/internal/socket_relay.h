// The socket splice of a transport with its own dialer: curl connects the sockets it is given
// itself, so a connection made by the dialer is handed to curl as a socket that connects to a
// one-shot loopback listener, whose accepted end is joined to the dialled connection by a pump
// thread. The pump threads belong to the transport's RelayThreads. Thread-safe.
#pragma once

#include <curl/curl.h>

#include "base/result.h"
#include "httpclient/internal/relay_threads.h"

namespace tarnix::httpclient::internal {

// Makes a socket for curl that connects to a one-shot loopback listener whose accepted end is
// joined to `dialed` (taken over, also on failure); rewrites `addr` to the listener. Only the
// connection from the socket's own port is accepted.
base::Result<int> SpliceDialed(RelayThreads& threads, int dialed, struct curl_sockaddr* addr);

}  // namespace tarnix::httpclient::internal
