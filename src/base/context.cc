/*
 * Implements contexts as an immutable chain of nodes, each pointing at its parent, with the
 * changeable part kept in CancelState objects. Value lookups walk the chain, while cancellation
 * uses just the nearest state, which value contexts share with their parent. Cancelling a state
 * passes down to its children. An expired deadline is noticed when Done, Err or WaitFor looks at
 * the state, and DeadlineTimer fires it for AfterFunc callbacks.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>

#include "base/net_error.h"

namespace tarnix::base {

namespace {

class DeadlineExceededError : public ErrorImpl {
 public:
  DeadlineExceededError() : ErrorImpl("context deadline exceeded") {}
  bool Timeout() const override { return true; }
};

}  // namespace

const Error& Canceled() {
  static const Error e = Error::New("context canceled");
  return e;
}

const Error& DeadlineExceeded() {
  static const Error e = Error::Make<DeadlineExceededError>();
  return e;
}

namespace internal {

// `mu` guards the changing fields; `done` turns true once and `err` is set with it. Children are
// held weakly, so a dropped context frees its state without having to unregister from the parent.
struct CancelState : std::enable_shared_from_this<CancelState> {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err;
  std::optional<Time> deadline;  // the effective one: the earliest of this and its parents
  std::vector<std::weak_ptr<CancelState>> children;
  size_t prune_at = 16;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;

  // Marks the state done with `e` (first cause wins), wakes waiters, runs callbacks and
  // cancels the children.
  void Cancel(const Error& e) {
    // Both lists are swapped out under the lock and used after its release, because a callback may
    // call back into this context and `mu` is not recursive. With `done` set in the same locked
    // step, later registrations see it and do not join the emptied lists.
    std::vector<std::weak_ptr<CancelState>> kids;
    std::map<uint64_t, std::function<void()>> fns;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (done) return;
      done = true;
      err = e;
      kids.swap(children);
      fns.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : fns) fn();
    for (auto& w : kids) {
      if (auto c = w.lock()) c->Cancel(e);
    }
  }

  // Done, checking the deadline lazily.
  bool IsDone() {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (done) return true;
      if (!deadline || Now() < *deadline) return false;
    }
    // Cancel takes `mu` itself, so the lock is released first. If another thread cancels in
    // between, its cause stays.
    Cancel(DeadlineExceeded());
    return true;
  }

  Error GetErr() {
    if (!IsDone()) return Error();
    std::lock_guard<std::mutex> lock(mu);
    return err;
  }

  void AddChild(const std::shared_ptr<CancelState>& child) {
    Error parent_err;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!done) {
        // Drops entries of destroyed children so that a long-lived parent does not grow with each
        // derived context. The next sweep waits for twice the survivors, but at least 16: 10 left
        // alive give prune_at 20, and 5 give 16.
        if (children.size() >= prune_at) {
          std::erase_if(children, [](const std::weak_ptr<CancelState>& w) { return w.expired(); });
          prune_at = std::max<size_t>(16, children.size() * 2);
        }
        children.push_back(child);
        return;
      }
      parent_err = err;
    }
    child->Cancel(parent_err);
  }
};

// Fires deadlines of states that have callbacks or waiters relying on them. One process-wide
// thread, started on first use.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    // Never deleted, because the detached thread uses it until the process ends.
    static DeadlineTimer* t = new DeadlineTimer();
    return *t;
  }

  void Add(Time when, std::weak_ptr<CancelState> state) {
    bool earliest;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The timer thread sleeps until the earliest entry; only a new earliest one moves that.
      earliest = queue_.empty() || when < queue_.top().when;
      queue_.push(Entry{when, std::move(state)});
      if (!started_) {
        started_ = true;
        std::thread([this] { Run(); }).detach();
      }
    }
    if (earliest) cv_.notify_one();
  }

 private:
  struct Entry {
    Time when;
    std::weak_ptr<CancelState> state;
    bool operator>(const Entry& o) const { return when > o.when; }
  };

  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      Time when = queue_.top().when;
      if (Now() < when) {
        // The wait releases the lock, so an earlier entry may arrive meanwhile, and a wake may be
        // spurious; the loop therefore reads the top again. Time must count from the same epoch as
        // system_clock, since only the count is carried over.
        cv_.wait_until(lock, std::chrono::system_clock::time_point(
                                 std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                     when.time_since_epoch())));
        continue;
      }
      std::weak_ptr<CancelState> w = queue_.top().state;
      queue_.pop();
      // AfterFunc calls Add while holding a state's `mu`. Cancelling with `mu_` held would take
      // the two locks in the opposite order and could deadlock.
      lock.unlock();
      if (auto s = w.lock()) s->Cancel(DeadlineExceeded());
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue_;
  bool started_ = false;
};

struct ContextNode {
  std::shared_ptr<const ContextNode> parent;
  const void* key = nullptr;
  std::shared_ptr<const void> value;
  std::shared_ptr<CancelState> cancel;  // nearest cancellation state, shared with ancestors
};

}  // namespace internal

using internal::CancelState;
using internal::ContextNode;

Context::Context() = default;

Context Context::WithValue(const void* key, std::shared_ptr<const void> value) const {
  auto n = std::make_shared<ContextNode>();
  n->parent = node_;
  n->key = key;
  n->value = std::move(value);
  n->cancel = node_ ? node_->cancel : nullptr;
  return Context(std::move(n));
}

const void* Context::FindValue(const void* key) const {
  for (const ContextNode* n = node_.get(); n; n = n->parent.get()) {
    if (n->key == key) return n->value.get();
  }
  return nullptr;
}

std::shared_ptr<const void> Context::FindValuePtr(const void* key) const {
  for (const ContextNode* n = node_.get(); n; n = n->parent.get()) {
    if (n->key == key) return n->value;
  }
  return nullptr;
}

const CancelState* Context::State() const { return node_ ? node_->cancel.get() : nullptr; }

namespace {

// The child stores the earlier of its own and the parent's deadline, so it can notice expiry
// itself even when nobody checks the parent. A parent ending in 5 s and a requested 10 s give 5 s.
std::pair<std::shared_ptr<const ContextNode>, std::shared_ptr<CancelState>> NewCancelNode(
    const std::shared_ptr<const ContextNode>& parent, std::optional<Time> deadline) {
  auto state = std::make_shared<CancelState>();
  std::shared_ptr<CancelState> parent_state = parent ? parent->cancel : nullptr;
  if (parent_state) {
    std::lock_guard<std::mutex> lock(parent_state->mu);
    if (parent_state->deadline && (!deadline || *parent_state->deadline < *deadline)) {
      deadline = parent_state->deadline;
    }
  }
  state->deadline = deadline;
  auto n = std::make_shared<ContextNode>();
  n->parent = parent;
  n->cancel = state;
  // A parent that is already done cancels the child at once, with the parent's error.
  if (parent_state) parent_state->AddChild(state);
  return {n, state};
}

}  // namespace

std::pair<Context, CancelFunc> Context::WithCancel() const {
  auto [n, state] = NewCancelNode(node_, std::nullopt);
  std::weak_ptr<CancelState> w = state;
  // Holding the state weakly lets it be freed with its last context; the function then does
  // nothing.
  return {Context(n), [w] {
            if (auto s = w.lock()) s->Cancel(Canceled());
          }};
}

std::pair<Context, CancelFunc> Context::WithDeadline(Time deadline) const {
  auto [n, state] = NewCancelNode(node_, deadline);
  // Deadlines are checked lazily by Done/Err/WaitFor; the timer thread is only asked to fire
  // them for AfterFunc callbacks.
  if (Now() >= *state->deadline) state->Cancel(DeadlineExceeded());
  std::weak_ptr<CancelState> w = state;
  return {Context(n), [w] {
            if (auto s = w.lock()) s->Cancel(Canceled());
          }};
}

std::pair<Context, CancelFunc> Context::WithTimeout(Duration timeout) const {
  return WithDeadline(Now() + timeout);
}

Context Context::WithoutCancel() const {
  if (!node_ || !node_->cancel) return *this;
  auto n = std::make_shared<ContextNode>();
  n->parent = node_;
  // The null state cuts off cancellation for contexts derived from here too, as they look only at
  // this node's state, while the parent link still serves values.
  n->cancel = nullptr;
  return Context(std::move(n));
}

bool Context::Done() const {
  CancelState* s = node_ ? node_->cancel.get() : nullptr;
  return s && s->IsDone();
}

Error Context::Err() const {
  CancelState* s = node_ ? node_->cancel.get() : nullptr;
  return s ? s->GetErr() : Error();
}

std::optional<Time> Context::Deadline() const {
  CancelState* s = node_ ? node_->cancel.get() : nullptr;
  if (!s) return std::nullopt;
  std::lock_guard<std::mutex> lock(s->mu);
  return s->deadline;
}

std::optional<Duration> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  return *d - Now();
}

bool Context::WaitFor(Duration timeout) const {
  CancelState* s = node_ ? node_->cancel.get() : nullptr;
  if (!s) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  Time until = Now() + timeout;
  std::unique_lock<std::mutex> lock(s->mu);
  for (;;) {
    if (s->done) return true;
    Time limit = until;
    // A deadline at or before the timeout counts as done. With 2 s left to the deadline and no
    // earlier cancel, a 5 s timeout returns true after 2 s, and a 1 s timeout returns false after
    // 1 s.
    bool deadline_first = s->deadline && *s->deadline <= until;
    if (deadline_first) limit = *s->deadline;
    if (Now() >= limit) {
      if (!deadline_first) return false;
      lock.unlock();
      s->Cancel(DeadlineExceeded());
      return true;
    }
    s->cv.wait_until(lock, std::chrono::system_clock::time_point(
                               std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                   limit.time_since_epoch())));
  }
}

void Context::Wait() const {
  while (!WaitFor(std::chrono::hours(24))) {
  }
}

CancelFunc Context::AfterFunc(std::function<void()> fn) const {
  std::shared_ptr<CancelState> s = node_ ? node_->cancel : nullptr;
  if (!s) return [] {};
  if (s->IsDone()) {
    fn();
    return [] {};
  }
  uint64_t id;
  {
    std::unique_lock<std::mutex> lock(s->mu);
    // Checked again under the lock, since a Cancel that ran after IsDone has already emptied the
    // callbacks and would not run one added now. The lock is dropped before `fn`, which may use
    // this context.
    if (s->done) {
      lock.unlock();
      fn();
      return [] {};
    }
    id = s->next_id++;
    s->callbacks.emplace(id, std::move(fn));
    if (s->deadline) internal::DeadlineTimer::Get().Add(*s->deadline, s);
  }
  std::weak_ptr<CancelState> w = s;
  // Once Cancel has taken the callbacks, erasing the id has no effect, so this neither stops nor
  // waits for one that is about to run.
  return [w, id] {
    if (auto st = w.lock()) {
      std::lock_guard<std::mutex> lock(st->mu);
      st->callbacks.erase(id);
    }
  };
}

}  // namespace tarnix::base
