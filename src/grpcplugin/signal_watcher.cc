#include "grpcplugin/signal_watcher.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/net_error.h"

namespace tarnix::grpcplugin {
namespace {

// The write end of the running watcher's pipe, -1 when none runs.
std::atomic<int> g_signal_pipe{-1};

// The byte that tells the thread to end (no signal has number 0).
constexpr unsigned char kStop = 0;

void OnSignal(int signal) {
  int saved = errno;
  int fd = g_signal_pipe.load(std::memory_order_relaxed);
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(signal);
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

base::Result<SignalWatcherPtr> SignalWatcher::Start(Callback callback) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::ErrnoErr(errno);
  int expected = -1;
  if (!g_signal_pipe.compare_exchange_strong(expected, fds[1])) {
    ::close(fds[0]);
    ::close(fds[1]);
    return base::Error::New("a signal watcher is already running");
  }
  // A burst of signals must never block the handler: extra bytes are dropped.
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  SignalWatcherPtr watcher(new SignalWatcher(fds[0], fds[1], std::move(callback)));
  watcher->thread_ = std::thread([w = watcher.get()] { w->Run(); });
  return watcher;
}

SignalWatcher::SignalWatcher(int read_fd, int write_fd, Callback callback)
    : read_fd_(read_fd), write_fd_(write_fd), callback_(std::move(callback)) {}

void SignalWatcher::Add(int signal, bool ignore_after) {
  struct sigaction sa = {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(signal, &sa, nullptr);
  watched_.emplace_back(signal, ignore_after);
}

SignalWatcher::~SignalWatcher() {
  for (const auto& [signal, ignore_after] : watched_) {
    ::signal(signal, ignore_after ? SIG_IGN : SIG_DFL);
  }
  unsigned char stop = kStop;
  // The pipe is empty enough for one byte unless a flood of signals filled it; then the thread
  // is reading and will reach the stop byte after them.
  while (::write(write_fd_, &stop, 1) < 0 && (errno == EINTR || errno == EAGAIN)) {
    std::this_thread::yield();
  }
  if (thread_.joinable()) thread_.join();
  g_signal_pipe.store(-1);
  ::close(write_fd_);
  ::close(read_fd_);
}

void SignalWatcher::Run() {
  unsigned char buf[64];
  while (true) {
    ssize_t n = ::read(read_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == kStop) return;
      callback_(buf[i]);
    }
  }
}

}  // namespace tarnix::grpcplugin
