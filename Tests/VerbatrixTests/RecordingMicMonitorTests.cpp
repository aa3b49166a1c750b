#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "Tests/Support/Eventually.hpp"
#include "Tests/VerbatrixTests/TestHelpers.hpp"
#include "Verbatrix/Recording/MicMonitor.hpp"

namespace verbatrix {
namespace {

using Change = MicActivitySource::Change;
using LogLines = verbatrix::testing::LogRecorder;

template <class Pred>
bool eventually(Pred pred) {
  return testsupport::eventually(pred, 10.0);
}

void pause(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

// Capture devices as a script: another application may hold the microphone, and where our own
// capture counts as use, so does it.
class ScriptedDevices final : public MicActivitySource {
 public:
  explicit ScriptedDevices(bool countsOwnCapture) : countsOwn_(countsOwnCapture) {}

  std::vector<std::uint32_t> inputDevices() override {
    std::lock_guard lock(mutex_);
    return devices_;
  }
  bool anyRunning(const std::vector<std::uint32_t>& devices) override {
    std::lock_guard lock(mutex_);
    if (!answers_.empty()) {
      const bool a = answers_.front();
      answers_.pop_front();
      return a;
    }
    return !devices.empty() && (otherApp_ || (countsOwn_ && ownCapture_));
  }
  bool countsOwnCapture() const override { return countsOwn_; }
  bool available() const override {
    std::lock_guard lock(mutex_);
    return available_;
  }
  int addListener(std::function<void(Change)> listener) override {
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
    return 7;
  }
  void removeListener(int) override {
    std::lock_guard lock(mutex_);
    listener_ = nullptr;
  }

  void setDevices(std::vector<std::uint32_t> ids) {
    std::lock_guard lock(mutex_);
    devices_ = std::move(ids);
  }
  void setOtherApp(bool on) {
    std::lock_guard lock(mutex_);
    otherApp_ = on;
  }
  void setAvailable(bool on) {
    std::lock_guard lock(mutex_);
    available_ = on;
  }
  void setOwnCapture(bool on) {
    std::lock_guard lock(mutex_);
    ownCapture_ = on;
  }
  // The next reads answer these, in order, whatever the devices do.
  void script(std::initializer_list<bool> answers) {
    std::lock_guard lock(mutex_);
    answers_.assign(answers);
  }
  bool listening() const {
    std::lock_guard lock(mutex_);
    return listener_ != nullptr;
  }
  void fire(Change change) {
    std::function<void(Change)> l;
    {
      std::lock_guard lock(mutex_);
      l = listener_;
    }
    if (l) l(change);
  }

 private:
  mutable std::mutex mutex_;
  const bool countsOwn_;
  std::vector<std::uint32_t> devices_{3, 5};
  bool otherApp_ = false;
  bool ownCapture_ = false;
  bool available_ = true;
  std::deque<bool> answers_;
  std::function<void(Change)> listener_;
};

class Reports final : public MicMonitorDelegate {
 public:
  void micMonitorDidDetectActivation() override { ++activations; }
  void micMonitorDidDetectDeactivation() override { ++deactivations; }
  void micMonitorDidLoseSoundServer() override { ++losses; }
  std::atomic<int> activations{0}, deactivations{0}, losses{0};
};

constexpr MicMonitor::Timing kFast{0.15, 0.05};

struct Fixture {
  explicit Fixture(bool countsOwnCapture, MicMonitor::Timing timing = kFast)
      : devices(std::make_shared<ScriptedDevices>(countsOwnCapture)) {
    config.debounceSeconds = 0.2;
    monitor = MicMonitor::create(config, devices, timing);
    monitor->setDelegate(reports);
  }
  // Another application opens the microphone and the activation is confirmed.
  void activate() {
    const int before = reports->activations;
    devices->setOtherApp(true);
    devices->fire(Change::deviceRunning);
    ASSERT_TRUE(eventually([&] { return reports->activations == before + 1; }));
  }
  Config config;
  std::shared_ptr<ScriptedDevices> devices;
  std::shared_ptr<Reports> reports = std::make_shared<Reports>();
  std::shared_ptr<MicMonitor> monitor;
};

TEST(RecordingMicMonitor, DebouncesActivationAndReportsTheRelease) {
  LogLines log;
  Fixture f(false);
  f.monitor->startDeactivationPolling([] {}, [] {});  // not monitoring: nothing happens
  f.monitor->startMonitoring();
  f.monitor->startMonitoring();
  EXPECT_EQ(log.count("[MicMonitor] Started monitoring 2 input device(s)"), 1);
  EXPECT_TRUE(log.contains("[MicMonitor] checkMicStatus: anyActive=false, isActive=false"));

  // In use at the notification, free again when the debounce ends.
  f.devices->script({true, false});
  f.devices->fire(Change::deviceRunning);
  ASSERT_TRUE(eventually([&] { return log.contains("[MicMonitor] Mic deactivated during debounce, ignoring"); }));
  EXPECT_TRUE(log.contains("[MicMonitor] Mic activation detected, debouncing for 0.2s"));

  // Several notifications within the debounce: one activation.
  f.devices->setOtherApp(true);
  for (int i = 0; i < 3; ++i) f.devices->fire(Change::deviceRunning);
  ASSERT_TRUE(eventually([&] { return f.reports->activations == 1; }));
  f.devices->fire(Change::deviceRunning);
  ASSERT_TRUE(eventually([&] { return log.contains("[MicMonitor] checkMicStatus: anyActive=true, isActive=true"); }));
  pause(0.5);
  EXPECT_EQ(f.reports->activations, 1);
  EXPECT_EQ(log.count("[MicMonitor] Mic activation confirmed after debounce"), 1);

  f.devices->setOtherApp(false);
  f.devices->fire(Change::deviceRunning);
  ASSERT_TRUE(eventually([&] { return f.reports->deactivations == 1; }));
  EXPECT_TRUE(log.contains("[MicMonitor] Mic deactivation detected"));

  // A device goes away; a change of the default input alone only checks the status.
  f.devices->setDevices({5});
  f.devices->fire(Change::deviceList);
  ASSERT_TRUE(eventually([&] { return log.contains("[MicMonitor] Device list changed: 1 input device(s) monitored"); }));
  f.monitor->startMonitoring();  // already monitoring: only waits for the queue to catch up
  const int checks = log.countPrefix("[MicMonitor] checkMicStatus:");
  f.devices->fire(Change::defaultInput);
  ASSERT_TRUE(eventually([&] { return log.countPrefix("[MicMonitor] checkMicStatus:") > checks; }));
  f.monitor->startMonitoring();
  EXPECT_EQ(log.countPrefix("[MicMonitor] checkMicStatus:"), checks + 1);
  EXPECT_EQ(log.countPrefix("[MicMonitor] Device list changed"), 1);

  f.monitor->stopMonitoring();
  EXPECT_FALSE(f.devices->listening());
  EXPECT_EQ(log.count("[MicMonitor] Stopped monitoring"), 1);
  EXPECT_EQ(log.count("[MicMonitor] Deactivation polling started (5s interval)"), 0);
}

// Call applications close their stream and open a new one when they switch devices or restart
// their echo canceller: a gap shorter than the release debounce is no release. A gap that lasts
// it is one, reported once, and the next use is a new call.
TEST(RecordingMicMonitor, AGapShorterThanTheReleaseDebounceIsNoRelease) {
  LogLines log;
  MicMonitor::Timing timing = kFast;
  timing.releaseDebounce = 0.4;
  Fixture f(false, timing);
  f.monitor->startMonitoring();
  f.activate();
  const std::string released = "[MicMonitor] Mic released; reported if it stays free for 0.4s";
  const std::string again = "[MicMonitor] Mic in use again within 0.4s, not a release";
  auto letGo = [&](int times) {
    f.devices->setOtherApp(false);
    f.devices->fire(Change::deviceRunning);
    return eventually([&] { return log.count(released) == times; });
  };

  // Closed and reopened at once.
  ASSERT_TRUE(letGo(1));
  f.devices->setOtherApp(true);
  f.devices->fire(Change::deviceRunning);
  ASSERT_TRUE(eventually([&] { return log.count(again) == 1; }));
  // Reopened with no notification of it: the pending release looks once more before it counts.
  ASSERT_TRUE(letGo(2));
  f.devices->setOtherApp(true);
  ASSERT_TRUE(eventually([&] { return log.count(again) == 2; }));
  pause(3 * timing.releaseDebounce);
  EXPECT_EQ(f.reports->deactivations, 0);
  EXPECT_EQ(log.count("[MicMonitor] Mic deactivation detected"), 0);

  // Free for the whole debounce: the release, no sooner.
  const auto gapBegan = std::chrono::steady_clock::now();
  ASSERT_TRUE(letGo(3));
  ASSERT_TRUE(eventually([&] { return f.reports->deactivations == 1; }));
  EXPECT_GE(std::chrono::steady_clock::now() - gapBegan, std::chrono::milliseconds(400));
  EXPECT_EQ(log.count("[MicMonitor] Mic deactivation detected"), 1);
  f.activate();
  EXPECT_EQ(f.reports->activations, 2) << "the next use is a new call";

  // The sound server goes away while a release waits: that is no release by the caller.
  ASSERT_TRUE(letGo(4));
  f.devices->setAvailable(false);
  f.devices->fire(Change::serverLost);
  ASSERT_TRUE(eventually([&] { return f.reports->losses == 1; }));
  pause(3 * timing.releaseDebounce);
  EXPECT_EQ(f.reports->deactivations, 1);
  f.monitor->stopMonitoring();
}

// Where our own capture counts as use, a poll pauses it, ignores what the pause itself causes,
// and either resumes it or reports the release once and ends the polling.
TEST(RecordingMicMonitor, PollPausesOwnCaptureToLookPastIt) {
  LogLines log;
  Fixture f(true);
  f.monitor->startMonitoring();
  f.activate();
  f.devices->setOwnCapture(true);
  std::atomic<int> pauses{0}, resumes{0};
  f.monitor->startDeactivationPolling(
      [&] {
        ++pauses;
        f.devices->setOwnCapture(false);
        f.devices->fire(Change::deviceRunning);  // the notification the pause causes
      },
      [&] {
        ++resumes;
        f.devices->setOwnCapture(true);
      });
  ASSERT_TRUE(eventually([&] { return resumes >= 2; }));
  EXPECT_EQ(f.reports->deactivations, 0);
  EXPECT_TRUE(log.contains("[MicMonitor] Poll check: isRunningSomewhere=true"));

  f.devices->setOtherApp(false);
  ASSERT_TRUE(eventually([&] { return f.reports->deactivations == 1; }));
  const int pausesAtRelease = pauses, resumesAtRelease = resumes;
  EXPECT_EQ(pausesAtRelease, resumesAtRelease + 1) << "the releasing poll leaves our capture paused";
  pause(4 * kFast.pollInterval);
  EXPECT_EQ(pauses, pausesAtRelease) << "polling ended with the release";
  EXPECT_EQ(resumes, resumesAtRelease);
  EXPECT_EQ(f.reports->deactivations, 1);
  EXPECT_EQ(log.count("[MicMonitor] Polling detected deactivation \xE2\x80\x94 external app released mic"), 1);
  EXPECT_EQ(log.count("[MicMonitor] Mic deactivation detected"), 0) << "the pause's own notification was ignored";
  f.monitor->stopMonitoring();
}

TEST(RecordingMicMonitor, StoppingPollingBetweenPauseAndCheckRunsNeitherAction) {
  Fixture f(true);
  f.monitor->startMonitoring();
  f.activate();
  std::atomic<int> pauses{0}, resumes{0};
  f.monitor->startDeactivationPolling(
      [&] {
        ++pauses;
        f.monitor->stopDeactivationPolling();
      },
      [&] { ++resumes; });
  ASSERT_TRUE(eventually([&] { return pauses == 1; }));
  pause(4 * kFast.pollInterval);
  EXPECT_EQ(pauses, 1);
  EXPECT_EQ(resumes, 0);
  EXPECT_EQ(f.reports->deactivations, 0);
  f.monitor->stopMonitoring();
}

// The sound server's view never counts our own capture: polls need no pause, and a release that
// a status check already reported is not reported a second time by the next poll.
TEST(RecordingMicMonitor, PollWithoutPauseReportsEachReleaseOnce) {
  LogLines log;
  Fixture f(false);
  f.monitor->startMonitoring();
  f.activate();
  std::atomic<int> actions{0};
  f.monitor->startDeactivationPolling([&] { ++actions; }, [&] { ++actions; });
  ASSERT_TRUE(eventually([&] { return log.contains("[MicMonitor] Poll check: isRunningSomewhere=true"); }));

  f.devices->setOtherApp(false);
  f.devices->fire(Change::deviceRunning);
  ASSERT_TRUE(eventually([&] { return f.reports->deactivations == 1; }));
  ASSERT_TRUE(eventually([&] { return log.contains("[MicMonitor] Poll check: isRunningSomewhere=false"); }));
  pause(4 * kFast.pollInterval);
  EXPECT_EQ(f.reports->deactivations, 1);
  EXPECT_EQ(log.count("[MicMonitor] Poll check: isRunningSomewhere=false"), 1) << "polling ended with the release";
  EXPECT_EQ(actions, 0);

  // A poll that finds a release no status check saw (a missed notification) still reports it.
  const std::string polled = "[MicMonitor] Polling detected deactivation \xE2\x80\x94 external app released mic";
  const int polledBefore = log.count(polled);
  f.activate();
  f.monitor->startDeactivationPolling([] {}, [] {});
  f.devices->setOtherApp(false);
  ASSERT_TRUE(eventually([&] { return f.reports->deactivations == 2; }));
  EXPECT_EQ(log.count(polled), polledBefore + 1);
  f.monitor->stopMonitoring();
}

}  // namespace
}  // namespace verbatrix
