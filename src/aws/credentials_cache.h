// A credentials cache around a provider: temporary credentials are reused until they come
// within the expiry window of their expiry (at most half of their lifetime), then fetched
// again; one fetch serves every request that needs credentials while it runs. Credentials
// without expiry are kept for good. A failed fetch is not cached, but its error answers every
// request that waited for it, so that a source that times out costs one time-out, not one per
// waiting request; only when the fetching request itself was cancelled or ran out of time do
// the waiters fetch again.
//
// Thread-safety: Retrieve may run on many threads at once; the cached credentials and the
// flag of a running fetch are guarded by a mutex, and waiters block on a condition variable
// until the fetch ends or their own context does.
#pragma once

#include "aws/credentials.h"

namespace tarnix::aws {

// The usual window: credentials are refreshed five minutes before they expire.
inline constexpr base::Duration kDefaultExpiryWindow = std::chrono::minutes(5);

CredentialsProviderSharedPtr NewCredentialsCache(
    CredentialsProviderSharedPtr provider, base::Duration expiry_window = kDefaultExpiryWindow,
    ClockFunc clock = nullptr);

}  // namespace tarnix::aws
