#pragma once
// Stand-ins for the recording pieces the coordinator drives, and a clock the test moves.

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/Dispatch/WorkItem.hpp"
#include "Verbatrix/App.hpp"

namespace verbatrix::testing {

namespace fs = std::filesystem;

struct FakeMonitor final : MicMonitoring {
  std::weak_ptr<MicMonitorDelegate> delegate_;
  int starts = 0, stops = 0;
  bool polling = false;
  int pollingStarts = 0;
  std::function<void()> pause, resume;

  std::shared_ptr<MicMonitorDelegate> delegate() const override { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<MicMonitorDelegate> d) override { delegate_ = std::move(d); }
  void startMonitoring() override { ++starts; }
  void stopMonitoring() override { ++stops; }
  void startDeactivationPolling(std::function<void()> p, std::function<void()> r) override {
    polling = true;
    ++pollingStarts;
    pause = std::move(p);
    resume = std::move(r);
  }
  void stopDeactivationPolling() override { polling = false; }
};

struct FakeMic final : MicRecording {
  std::weak_ptr<AudioCaptureDelegate> delegate_;
  bool running = false;
  int starts = 0;
  std::shared_ptr<AudioCaptureDelegate> delegate() const override { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<AudioCaptureDelegate> d) override { delegate_ = std::move(d); }
  void start() override {
    ++starts;
    running = true;
  }
  void stop() noexcept override { running = false; }
};

struct FakeCapture final : AudioCapture {
  std::weak_ptr<AudioCaptureDelegate> delegate_;
  std::set<std::string> excluded;
  bool failStart = false;
  bool running = false;
  int stops = 0;
  std::shared_ptr<AudioCaptureDelegate> delegate() const override { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<AudioCaptureDelegate> d) override { delegate_ = std::move(d); }
  std::set<std::string> excludedBundleIDs() const override { return excluded; }
  void setExcludedBundleIDs(std::set<std::string> ids) override { excluded = std::move(ids); }
  void start() override {
    if (failStart) throw std::runtime_error("screen audio refused");
    running = true;
  }
  void stop() override {
    ++stops;
    running = false;
  }
};

struct FakeSession final : AudioCaptureDelegate, SessionLifecycle {
  std::string micPath, systemPath;
  bool stopped = false;
  int merges = 0;
  bool mergeSucceeds = true;
  bool deferMerge = false;  // the merge finishes when the test calls finishMerge()
  void audioCaptureDidReceiveSamples(std::vector<std::uint8_t>, AudioSourceType, AudioSampleInfo) override {}
  void audioCaptureDidFail(std::exception_ptr) override {}
  void stop() override { stopped = true; }
  void setOnWriteStatus(std::function<void(std::optional<std::string>)> callback) override {
    onWriteStatus = std::move(callback);
  }
  std::function<void(std::optional<std::string>)> onWriteStatus;
  void merge(std::function<void(std::optional<std::string>)> completion) override {
    ++merges;
    if (deferMerge) {
      std::lock_guard lock(pendingMutex);
      pending = std::move(completion);
      return;
    }
    complete(completion);
  }
  bool mergeRequested() {
    std::lock_guard lock(pendingMutex);
    return static_cast<bool>(pending);
  }
  void finishMerge() {
    std::function<void(std::optional<std::string>)> completion;
    {
      std::lock_guard lock(pendingMutex);
      completion = std::move(pending);
    }
    complete(completion);
  }

 private:
  void complete(const std::function<void(std::optional<std::string>)>& completion) {
    if (!mergeSucceeds) return completion(std::nullopt);
    const std::string merged = micPath.substr(0, micPath.size() - 8) + "_merged.m4a";
    std::ofstream(merged) << "m4a";
    completion(merged);
  }
  std::mutex pendingMutex;
  std::function<void(std::optional<std::string>)> pending;
};

struct FakeFactory final : RecordingSessionFactory {
  fs::path dir;
  bool failSession = false;
  bool failCapture = false;
  bool mergeSucceeds = true;
  bool deferMerges = false;
  std::vector<std::shared_ptr<FakeSession>> sessions;
  std::vector<std::shared_ptr<FakeCapture>> captures;
  std::vector<std::shared_ptr<FakeMic>> mics;

  Session makeSession(const Config&) override {
    if (failSession) throw std::runtime_error("output folder missing");
    auto s = std::make_shared<FakeSession>();
    const std::string stem = (dir / ("2026-01-0" + std::to_string(sessions.size() + 1))).string();
    s->micPath = stem + "_mic.wav";
    s->systemPath = stem + "_system.wav";
    s->mergeSucceeds = mergeSucceeds;
    s->deferMerge = deferMerges;
    std::ofstream(s->micPath) << "RIFF";
    std::ofstream(s->systemPath) << "RIFF";
    sessions.push_back(s);
    return {s, s, s->micPath, s->systemPath};
  }
  std::shared_ptr<AudioCapture> makeAudioCapture(const Config&) override {
    auto c = std::make_shared<FakeCapture>();
    c->failStart = failCapture;
    captures.push_back(c);
    return c;
  }
  std::shared_ptr<MicRecording> makeMicRecorder(const Config&) override {
    auto m = std::make_shared<FakeMic>();
    mics.push_back(m);
    return m;
  }
};

// Deadlines on a clock the test moves.
struct VirtualTimers final : TimerScheduler {
  double now = 0;
  std::vector<std::pair<double, platform::WorkItemPtr>> pending;
  void schedule(double delay, platform::WorkItemPtr item) override { pending.emplace_back(now + delay, item); }
  void advance(double seconds) {
    now += seconds;
    auto due = std::move(pending);
    pending.clear();
    for (auto& [deadline, item] : due) {
      if (deadline <= now) item->perform();
      else pending.emplace_back(deadline, item);
    }
  }
};

}  // namespace verbatrix::testing
