#include "Murmeln/Core/Cancellation.hpp"

#include "Murmeln/Core/WhisperError.hpp"

namespace murmeln {

namespace {
thread_local std::stop_token tCurrent;
}

CancellationScope::CancellationScope(std::stop_token token) : previous_(tCurrent) { tCurrent = std::move(token); }
CancellationScope::~CancellationScope() { tCurrent = previous_; }

std::stop_token currentStopToken() { return tCurrent; }
bool isCancelled() { return tCurrent.stop_requested(); }
void checkCancellation() {
  if (tCurrent.stop_requested()) throw CancellationError();
}

}  // namespace murmeln
