// The credentials cache under concurrent requests: one fetch serves every request that waits for
// it, whether it brings credentials or an error, unless the fetching request itself ends.
#include "aws/credentials_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnix::aws {
namespace {

// A provider whose first fetch holds until the test releases it, then answers as told; later
// fetches answer at once with credentials.
class GatedProvider : public CredentialsProvider {
 public:
  enum class First { kCredentials, kError, kOwnTimeout, kRequestEnded };
  explicit GatedProvider(First first) : first_(first) {}

  base::Result<Credentials> Retrieve(const base::Context& ctx) override {
    int n = ++calls_;
    if (n == 1) {
      std::unique_lock<std::mutex> lock(mu_);
      started_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
      switch (first_) {
        case First::kCredentials:
          break;
        case First::kError:
          return base::Error::New("metadata: no role attached to the instance");
        case First::kOwnTimeout:
          // The source's own time-out, while the fetching request is still live.
          return errors::Errorf("token request failed: %w", base::DeadlineExceeded());
        case First::kRequestEnded:
          return ctx.Err();
      }
    }
    return Credentials{"AK" + std::to_string(n), "SK", "TOKEN", "test", std::nullopt};
  }

  void WaitStarted() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return started_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int calls() const { return calls_.load(); }

 private:
  First first_;
  std::atomic<int> calls_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;   // Guarded by mu_.
  bool released_ = false;  // Guarded by mu_.
};

TEST(CredentialsCacheTest, OneFetchAnswersEveryWaitingRequest) {
  using First = GatedProvider::First;
  struct Case {
    std::string name;
    First first;
    int want_calls;
    // What the waiting requests get: credentials of this access key, or (empty) an error.
    std::string waiters_key;
    std::string waiters_error;
  };
  const Case cases[] = {
      {"credentials", First::kCredentials, 1, "AK1", ""},
      {"the source fails", First::kError, 1, "", "no role attached"},
      {"the source times out", First::kOwnTimeout, 1, "", "token request failed"},
      // The fetching request's own end is no answer for the others: one of them fetches again.
      {"the fetching request is cancelled", First::kRequestEnded, 2, "AK2", ""},
  };
  constexpr int kWaiters = 8;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto provider = std::make_shared<GatedProvider>(c.first);
    CredentialsProviderSharedPtr cache = NewCredentialsCache(provider);
    auto [fetch_ctx, cancel] = base::Context().WithCancel();
    base::Result<Credentials> first = base::Error::New("not run");
    std::thread fetcher([&, ctx = fetch_ctx] { first = cache->Retrieve(ctx); });
    provider->WaitStarted();

    std::vector<base::Result<Credentials>> got(kWaiters, base::Error::New("not run"));
    std::atomic<int> entering{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
      waiters.emplace_back([&, i] {
        ++entering;
        got[i] = cache->Retrieve(base::Context());
      });
    }
    while (entering.load() < kWaiters) std::this_thread::yield();
    // Let the waiters reach the running fetch before it ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (c.first == First::kRequestEnded) cancel();
    provider->Release();
    fetcher.join();
    for (auto& t : waiters) t.join();

    EXPECT_EQ(provider->calls(), c.want_calls);
    for (const auto& r : got) {
      if (!c.waiters_key.empty()) {
        ASSERT_TRUE(r.ok()) << r.error().Message();
        EXPECT_EQ(r->access_key_id, c.waiters_key);
      } else {
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error().Message().find(c.waiters_error), std::string::npos)
            << r.error().Message();
      }
    }
    EXPECT_EQ(first.ok(), c.first == First::kCredentials);
  }
}

}  // namespace
}  // namespace tarnix::aws
