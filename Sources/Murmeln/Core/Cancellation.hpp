#pragma once
// The stop token of the run a thread works for. Entry points install the caller's token for the
// duration of the call (and hand it on to their worker threads); stages test it where the
// pipeline checks for cancellation.

#include <stop_token>

namespace murmeln {

class CancellationScope {
 public:
  explicit CancellationScope(std::stop_token token);
  ~CancellationScope();
  CancellationScope(const CancellationScope&) = delete;
  CancellationScope& operator=(const CancellationScope&) = delete;

 private:
  std::stop_token previous_;
};

std::stop_token currentStopToken();
bool isCancelled();
// Throws CancellationError when the current run has been asked to stop.
void checkCancellation();

}  // namespace murmeln
