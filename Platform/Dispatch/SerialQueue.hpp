#pragma once
// A labelled serial queue: one worker thread runs submitted blocks one at a time, in order.
// Delayed blocks run when their deadline passes, ordered by deadline (ties in submission order).
//
// Destruction runs every block already due, drops delayed ones not yet due, and joins the worker.
// An exception escaping an async block is reported on stderr and the queue keeps going; an
// exception from a sync block propagates to the caller of sync.

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "Platform/Dispatch/WorkItem.hpp"

namespace platform {

class SerialQueue {
 public:
  using Clock = std::chrono::steady_clock;

  explicit SerialQueue(std::string label);
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const noexcept;

  void async(std::function<void()> block);
  void async(WorkItemPtr item);

  // Returns the item so the caller can cancel it before it fires.
  WorkItemPtr asyncAfter(Clock::duration delay, std::function<void()> block);
  void asyncAfter(Clock::duration delay, WorkItemPtr item);
  void asyncAfterDeadline(Clock::time_point deadline, WorkItemPtr item);

  // Blocks the caller until the block has run on the queue and returns its result.
  // Calling sync from a block running on this same queue would deadlock: it asserts in debug
  // builds and throws std::logic_error otherwise.
  template <class F>
  auto sync(F&& block) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      syncImpl([&] { block(); });
    } else {
      std::optional<R> result;
      syncImpl([&] { result.emplace(block()); });
      return std::move(*result);
    }
  }

  // True when called from a block running on this queue.
  bool isCurrent() const noexcept;

  // The queue whose block is running on the calling thread, or null.
  static SerialQueue* current() noexcept;

  struct State;

 private:
  void syncImpl(const std::function<void()>& block);
  std::shared_ptr<State> state_;
};

}  // namespace platform
