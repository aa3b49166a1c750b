#pragma once
// Locks that make the package's shared records safe to use from several threads.
//
// UnfairLock is a plain mutual-exclusion lock: not recursive (a thread that holds it must not take
// it again) and not fair. Bodies run under it must be short and must not wait for other threads.
//
// TranscriptionPropertyLock<T> guards one stored value with its own lock. Each field of a shared
// record gets one, so reading several fields takes their locks one after another, never together:
// no lock order exists and none can deadlock, though a reader may see fields from different
// moments. Its JSON form is that of the plain value.

#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

namespace murmeln {

class UnfairLock {
 public:
  UnfairLock() = default;
  UnfairLock(const UnfairLock&) = delete;
  UnfairLock& operator=(const UnfairLock&) = delete;

  // Runs `body` holding the lock and returns its result; the lock is released when the body
  // throws, and the exception goes on.
  template <class Body>
  decltype(auto) withLock(Body&& body) {
    std::lock_guard guard(mutex_);
    return std::forward<Body>(body)();
  }

 private:
  std::mutex mutex_;
};

template <class T>
class TranscriptionPropertyLock {
 public:
  TranscriptionPropertyLock(T wrappedValue = T{})  // NOLINT: wraps a value as a plain field would hold it
      : lock_(std::make_shared<UnfairLock>()), value_(std::move(wrappedValue)) {}
  // A copy shares the original's lock and starts from its value, read under that lock.
  TranscriptionPropertyLock(const TranscriptionPropertyLock& other)
      : lock_(other.lock_), value_(other.wrappedValue()) {}
  // Assignment stores the other's value under this field's own lock.
  TranscriptionPropertyLock& operator=(const TranscriptionPropertyLock& other) {
    if (this != &other) setWrappedValue(other.wrappedValue());
    return *this;
  }

  T wrappedValue() const {
    return lock_->withLock([&] { return value_; });
  }
  void setWrappedValue(T value) {
    lock_->withLock([&] { value_ = std::move(value); });
  }
  // Changes the value in place within one critical section, so two threads that change the field
  // at once both keep their change.
  template <class Change>
  decltype(auto) modify(Change&& change) {
    return lock_->withLock([&]() -> decltype(auto) { return std::forward<Change>(change)(value_); });
  }
  // Reads the value in place under the lock (the JSON encoding does).
  template <class Reader>
  decltype(auto) read(Reader&& reader) const {
    return lock_->withLock([&]() -> decltype(auto) { return std::forward<Reader>(reader)(std::as_const(value_)); });
  }

 private:
  std::shared_ptr<UnfairLock> lock_;
  T value_;
};

template <class T>
void to_json(nlohmann::json& json, const TranscriptionPropertyLock<T>& field) {
  field.read([&](const T& value) { json = value; });
}

template <class T>
void from_json(const nlohmann::json& json, TranscriptionPropertyLock<T>& field) {
  field.setWrappedValue(json.get<T>());
}

}  // namespace murmeln
