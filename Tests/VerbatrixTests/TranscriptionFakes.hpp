#pragma once
// Scripted speech engines and track readers for the transcription tests.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Tests/Support/Eventually.hpp"
#include "Verbatrix/Transcription/TranscriptionTypes.hpp"

namespace verbatrix::testing {

// Words at fixed times for any loud input; records how calls overlap.
class FakeRecognizer final : public SpeechRecognizer {
 public:
  std::vector<TranscriptionWord> words;
  std::size_t minSamples = 0;
  std::optional<std::string> loadError;
  std::exception_ptr loadException;  // thrown by the load in place of loadError
  std::function<void()> during;      // runs inside each transcription

  void loadModels() override {
    ++loads;
    if (loadException) std::rethrow_exception(loadException);
    if (loadError) throw std::runtime_error(*loadError);
    loaded = true;
  }
  std::vector<TranscriptionWord> transcribe(std::span<const float>, int) override {
    if (!loaded) throw std::runtime_error("not loaded");
    const int now = ++active;
    int seen = maxActive.load();
    while (now > seen && !maxActive.compare_exchange_weak(seen, now)) {}
    ++calls;
    if (during) during();
    --active;
    if (!loaded) throw std::runtime_error("unloaded while transcribing");
    return words;
  }
  void unloadModels() override {
    ++unloads;
    loaded = false;
  }
  std::size_t minimumSamples() const override { return minSamples; }

  std::atomic<bool> loaded{false};
  std::atomic<int> loads{0}, unloads{0}, calls{0}, active{0}, maxActive{0};
};

class FakeDiarizer final : public SpeakerDiarizer {
 public:
  std::vector<DiarizationSegment> segments;
  std::optional<std::string> error;
  void loadModels() override {}
  std::vector<DiarizationSegment> diarize(std::span<const float>, int) override {
    ++calls;
    if (error) throw std::runtime_error(*error);
    return segments;
  }
  void unloadModels() override {}
  std::atomic<int> calls{0};
};

class FakeExtractor final : public TrackExtracting {
 public:
  std::map<int, std::vector<float>> tracks;
  AudioTrack extractTrack(int index, const std::string&, double) const override { return AudioTrack(tracks.at(index)); }
};

inline std::vector<float> loud(std::size_t n) { return std::vector<float>(n, 0.1f); }
inline std::vector<float> silent(std::size_t n) { return std::vector<float>(n, 0.0f); }

// A gate a test opens when it is ready for a blocked fake to go on.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

using testsupport::eventually;

}  // namespace verbatrix::testing
