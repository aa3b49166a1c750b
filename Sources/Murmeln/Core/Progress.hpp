#pragma once
// A progress object with total and completed unit counts and children that drive their parent
// (each child is worth a number of the parent's units).

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

namespace murmeln {

class Progress {
 public:
  int64_t totalUnitCount() const { std::lock_guard l(mutex_); return total_; }
  void setTotalUnitCount(int64_t value) { std::lock_guard l(mutex_); total_ = value; }
  int64_t completedUnitCount() const;
  void setCompletedUnitCount(int64_t value) { std::lock_guard l(mutex_); completed_ = value; }
  double fractionCompleted() const;
  bool isFinished() const;
  void addChild(std::shared_ptr<Progress> child, int64_t pendingUnitCount) {
    std::lock_guard l(mutex_);
    children_.push_back({std::move(child), pendingUnitCount});
  }

 private:
  struct Child {
    std::shared_ptr<Progress> progress;
    int64_t units;
  };
  mutable std::mutex mutex_;
  int64_t total_ = 0;
  int64_t completed_ = 0;
  std::vector<Child> children_;
};

inline int64_t Progress::completedUnitCount() const {
  std::lock_guard l(mutex_);
  int64_t done = completed_;
  for (const auto& c : children_)
    if (c.progress->isFinished()) done += c.units;
  return done;
}

inline double Progress::fractionCompleted() const {
  int64_t total = totalUnitCount();
  if (total <= 0) return 0.0;
  double fraction = static_cast<double>(completedUnitCount()) / static_cast<double>(total);
  std::lock_guard l(mutex_);
  for (const auto& c : children_)
    if (!c.progress->isFinished()) fraction += c.progress->fractionCompleted() * static_cast<double>(c.units) / static_cast<double>(total);
  return std::min(fraction, 1.0);
}

inline bool Progress::isFinished() const {
  int64_t total = totalUnitCount();
  return total > 0 && completedUnitCount() >= total;
}

}  // namespace murmeln
