/*
 * Exercises contexts as a tree: a derived context takes on the values, deadline and cancellation
 * of its parent, while nothing done to the child reaches back up. The tests derive contexts,
 * cancel them or let a time-out pass, and then look at Done, Err and WaitFor or at callbacks that
 * ran. The last test does this from eight threads at once.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tarnix::base {
namespace {

using namespace std::chrono_literals;

const ContextKey<std::string> kName("name");
const ContextKey<int> kNumber("number");

TEST(ContextTest, ValuesShadowAndNeverChangeParent) {
  Context root;
  Context a = root.With(kName, std::string("a"));
  Context b = a.With(kName, std::string("b")).With(kNumber, 3);
  EXPECT_EQ(root.Value(kName), nullptr);
  EXPECT_EQ(*a.Value(kName), "a");
  EXPECT_EQ(*b.Value(kName), "b");
  EXPECT_EQ(*b.Value(kNumber), 3);
  EXPECT_EQ(a.Value(kNumber), nullptr);
}

TEST(ContextTest, CancelPropagatesToChildrenOnly) {
  auto [parent, cancel_parent] = Context().WithCancel();
  auto [child, cancel_child] = parent.With(kNumber, 1).WithCancel();
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  auto [child2, c2] = parent.WithCancel();
  cancel_parent();
  EXPECT_TRUE(child2.Done());
  EXPECT_TRUE(errors::Is(child2.Err(), Canceled()));
  auto [late, c3] = parent.WithCancel();  // derived from an already cancelled parent
  EXPECT_TRUE(late.Done());
}

TEST(ContextTest, DeadlineAndWaiting) {
  auto [ctx, cancel] = Context().WithTimeout(30ms);
  EXPECT_FALSE(ctx.Done());
  EXPECT_TRUE(ctx.Remaining().has_value());
  // Waiting ends as soon as the context is done, here after about 30 ms, and not after the full 10
  // s.
  EXPECT_TRUE(ctx.WaitFor(10s));
  EXPECT_TRUE(errors::Is(ctx.Err(), DeadlineExceeded()));
  EXPECT_TRUE(ctx.Err().Timeout());
  // A child's deadline never extends the parent's.
  auto [child, c2] = ctx.WithTimeout(1h);
  EXPECT_TRUE(child.Done());
  auto [never, c3] = Context().WithCancel();
  EXPECT_FALSE(never.WaitFor(5ms));
}

TEST(ContextTest, AfterFuncRunsOnCancelAndOnDeadline) {
  std::atomic<int> runs{0};
  auto [ctx, cancel] = Context().WithCancel();
  ctx.AfterFunc([&] { runs++; });
  auto stop = ctx.AfterFunc([&] { runs += 100; });
  // The stopped callback must not run: if it did, the sum would be 101 instead of 1. The second
  // cancel() must add nothing either.
  stop();
  cancel();
  cancel();
  EXPECT_EQ(runs.load(), 1);

  std::atomic<bool> fired{false};
  auto [dctx, dcancel] = Context().WithTimeout(20ms);
  dctx.AfterFunc([&] { fired = true; });
  // The deadline fires with no call from this thread, so poll for the callback, for about 5 s at
  // most (500 times 10 ms).
  for (int i = 0; i < 500 && !fired; i++) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(fired.load());
}

TEST(ContextTest, ConcurrentCancelAndDerive) {
  auto [ctx, cancel] = Context().WithCancel();
  std::vector<std::thread> threads;
  std::vector<Context> kept(8);
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t, c = ctx] {
      for (int i = 0; i < 200; i++) {
        auto [child, cc] = c.WithCancel();
        if (i == 100 && t == 0) cancel();
        (void)child.Done();
        if (i % 2) cc();
        // 198 is even, so cc() was not called for this child and only the shared cancel() can end
        // it. The child may be derived before or after that call; it must be done in both cases.
        // Each thread writes its own slot, which is read after the joins.
        if (i == 198) kept[t] = child;  // not cancelled by its own function
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const Context& k : kept) EXPECT_TRUE(k.Done());
}

}  // namespace
}  // namespace tarnix::base
