// The owner of the pump threads: destroying it stops the pumps still running and joins every
// thread, those whose pump ended long before included (a thread left unjoined would end the
// test process).
#include "httpclient/internal/relay_threads.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <memory>

namespace tarnix::httpclient::internal {
namespace {

TEST(RelayThreadsTest, EndedThreadsAreJoinedAndDestructionStopsTheRest) {
  auto running = std::make_shared<std::atomic<int>>(0);
  auto stopped = std::make_shared<std::atomic<int>>(0);
  {
    RelayThreads threads;
    // Pumps that end at once: each one ending joins the one that ended before it.
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(threads.Start([](int) {}).ok());
    // Pumps that run until the owner stops them.
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(threads
                      .Start([running, stopped](int stop_fd) {
                        ++*running;
                        pollfd p{stop_fd, POLLIN, 0};
                        while (::poll(&p, 1, -1) <= 0) {
                        }
                        ++*stopped;
                      })
                      .ok());
    }
    EXPECT_GE(threads.Threads(), 3u);
  }
  EXPECT_EQ(stopped->load(), 3);
}

}  // namespace
}  // namespace tarnix::httpclient::internal
