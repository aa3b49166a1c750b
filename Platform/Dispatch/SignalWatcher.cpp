#include "Platform/Dispatch/SignalWatcher.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace platform {

namespace {

// The signal handler has no user data, so the forwarding pipe is process-wide; only one watcher
// may own it at a time.
std::atomic<int> gForwardFd{-1};
std::atomic<bool> gWatcherAlive{false};

extern "C" void forwardSignal(int signalNumber) {
  const int savedErrno = errno;
  const int fd = gForwardFd.load(std::memory_order_acquire);
  if (fd >= 0) {
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
  }
  errno = savedErrno;
}

}  // namespace

bool blockTerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

struct SignalWatcher::Impl {
  SerialQueue* queue = nullptr;
  Handler handler;
  int signalFd = -1;
  int stopFd = -1;
  int pipeRead = -1;
  int pipeWrite = -1;
  std::map<int, struct sigaction> previous;
  std::thread thread;

  ~Impl() {
    gForwardFd.store(-1, std::memory_order_release);
    for (const auto& [signalNumber, action] : previous) sigaction(signalNumber, &action, nullptr);
    for (int fd : {signalFd, stopFd, pipeRead, pipeWrite})
      if (fd >= 0) ::close(fd);
    gWatcherAlive.store(false);
  }

  void deliver(int signalNumber) {
    queue->async([handler = handler, signalNumber] { handler(signalNumber); });
  }

  void run() {
    pthread_setname_np(pthread_self(), "signals");
    pollfd fds[3] = {{signalFd, POLLIN, 0}, {pipeRead, POLLIN, 0}, {stopFd, POLLIN, 0}};
    for (;;) {
      if (poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[2].revents) return;
      if (fds[0].revents & POLLIN) {
        signalfd_siginfo info;
        if (::read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
          deliver(static_cast<int>(info.ssi_signo));
      }
      if (fds[1].revents & POLLIN) {
        unsigned char byte;
        if (::read(pipeRead, &byte, 1) == 1) deliver(byte);
      }
    }
  }
};

SignalWatcher::SignalWatcher(SerialQueue& queue, Handler handler, std::initializer_list<int> signals) {
  if (gWatcherAlive.exchange(true)) throw std::logic_error("a SignalWatcher is already running");
  impl_ = std::make_unique<Impl>();
  impl_->queue = &queue;
  impl_->handler = std::move(handler);
  const auto fail = [](const char* what) { throw std::system_error(errno, std::generic_category(), what); };

  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Non-blocking: a thread that leaves the signal unblocked may take it between poll and read,
  // and then it arrives through the forwarding pipe instead.
  impl_->signalFd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (impl_->signalFd < 0) fail("signalfd");
  impl_->stopFd = eventfd(0, EFD_CLOEXEC);
  if (impl_->stopFd < 0) fail("eventfd");
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) fail("pipe2");
  impl_->pipeRead = fds[0];
  impl_->pipeWrite = fds[1];
  gForwardFd.store(impl_->pipeWrite, std::memory_order_release);

  for (int s : signals) {
    struct sigaction action {};
    action.sa_handler = forwardSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    struct sigaction old {};
    if (sigaction(s, &action, &old) != 0) fail("sigaction");
    impl_->previous.emplace(s, old);
  }
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

SignalWatcher::~SignalWatcher() {
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(impl_->stopFd, &one, sizeof one);
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace platform
