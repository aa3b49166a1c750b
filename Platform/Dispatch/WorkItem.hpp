#pragma once
// A block of work that can be cancelled before it runs. Shared between the scheduler and whoever
// may cancel it; cancelling after the block has started does not interrupt it.

#include <atomic>
#include <functional>
#include <memory>

namespace platform {

class WorkItem {
 public:
  explicit WorkItem(std::function<void()> block) : block_(std::move(block)) {}
  WorkItem(const WorkItem&) = delete;
  WorkItem& operator=(const WorkItem&) = delete;

  // Any thread. An item cancelled before it starts never runs.
  void cancel() noexcept { cancelled_.store(true, std::memory_order_release); }
  bool isCancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }

  // Runs the block unless cancelled. Called by the queue; may be called directly.
  void perform() {
    if (!isCancelled() && block_) block_();
  }

 private:
  std::function<void()> block_;
  std::atomic<bool> cancelled_{false};
};

using WorkItemPtr = std::shared_ptr<WorkItem>;

inline WorkItemPtr makeWorkItem(std::function<void()> block) {
  return std::make_shared<WorkItem>(std::move(block));
}

}  // namespace platform
