#include "CorvaneAudio/Diarizer/Offline/Utils/DiarizerLog.hpp"

#include "CorvaneAudio/Shared/AppLogger.hpp"

#include <memory>
#include <mutex>

namespace corvane {
namespace {

std::mutex& sinkMutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<DiarizerLog::Sink>& sinkSlot() {
  static std::shared_ptr<DiarizerLog::Sink> slot;
  return slot;
}

}  // namespace

void DiarizerLog::setSink(Sink sink) {
  std::lock_guard lock(sinkMutex());
  sinkSlot() = sink ? std::make_shared<Sink>(std::move(sink)) : nullptr;
}

void DiarizerLog::log(Level level, const std::string& message) const {
  std::shared_ptr<Sink> sink;
  {
    std::lock_guard lock(sinkMutex());
    sink = sinkSlot();
  }
  if (sink) (*sink)(level, category_, message);
  AppLogger(category_).log(static_cast<AppLogger::Level>(static_cast<int>(level)), message);
}

}  // namespace corvane
