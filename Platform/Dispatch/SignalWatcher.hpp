#pragma once
// Termination signals delivered as ordinary events. Call blockTerminationSignals() first thing in
// main(), so every thread started later inherits the blocked mask; a SignalWatcher then receives
// SIGINT/SIGTERM on its own thread and runs the handler on the given queue.
//
// Some libraries start threads before main() runs (BLAS and OpenMP pools do), and those keep the
// signals unblocked. The watcher therefore also installs a minimal handler that forwards a signal
// landing on such a thread to the same watching thread, instead of letting it end the process.

#include <csignal>
#include <functional>
#include <initializer_list>
#include <memory>
#include <vector>

#include "Platform/Dispatch/SerialQueue.hpp"

namespace platform {

// Blocks SIGINT and SIGTERM in the calling thread (and thus in every thread it starts later).
// Returns false when the mask could not be changed.
bool blockTerminationSignals();

class SignalWatcher {
 public:
  using Handler = std::function<void(int signalNumber)>;

  // Starts watching at once. Throws std::system_error when the watch cannot be set up, and
  // std::logic_error when another watcher is alive (one per process). The queue must outlive the
  // watcher. On destruction the previous signal actions are restored.
  SignalWatcher(SerialQueue& queue, Handler handler, std::initializer_list<int> signals = {SIGINT, SIGTERM});
  ~SignalWatcher();  // stops the watching thread; handlers already queued still run
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
