#include "Verbatrix/Recording/MicMonitor.hpp"

#include <chrono>

#include "Verbatrix/Log.hpp"

namespace verbatrix {

namespace {
constexpr const char* kTag = "MicMonitor";

std::chrono::steady_clock::duration seconds(double s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}
const char* boolText(bool b) { return b ? "true" : "false"; }
}  // namespace

MicMonitor::MicMonitor(const Config& config, std::shared_ptr<MicActivitySource> source, Timing timing)
    : config_(config), source_(std::move(source)), timing_(timing) {}

std::shared_ptr<MicMonitor> MicMonitor::create(const Config& config, std::shared_ptr<MicActivitySource> source,
                                               Timing timing) {
  return std::shared_ptr<MicMonitor>(new MicMonitor(config, std::move(source), timing));
}

MicMonitor::~MicMonitor() {
  if (listenerId_) source_->removeListener(listenerId_);
  if (pollingTimer_) pollingTimer_->cancel();
  if (debounceWorkItem_) debounceWorkItem_->cancel();
  if (releaseWorkItem_) releaseWorkItem_->cancel();
}

std::shared_ptr<MicMonitorDelegate> MicMonitor::delegate() const {
  std::lock_guard<std::mutex> lock(delegateMutex_);
  return delegate_.lock();
}

void MicMonitor::setDelegate(std::weak_ptr<MicMonitorDelegate> delegate) {
  std::lock_guard<std::mutex> lock(delegateMutex_);
  delegate_ = std::move(delegate);
}

std::vector<std::uint32_t> MicMonitor::monitoredList() const {
  return {monitoredDevices_.begin(), monitoredDevices_.end()};
}

bool MicMonitor::isAnyMicActive() { return source_->anyRunning(monitoredList()); }

void MicMonitor::installListeners() {
  std::weak_ptr<MicMonitor> weak = weak_from_this();
  listenerId_ = source_->addListener([weak](MicActivitySource::Change change) {
    auto self = weak.lock();
    if (!self) return;
    self->queue_.async([weak, change] {
      auto me = weak.lock();
      if (!me || !me->isMonitoring_) return;
      switch (change) {
        case MicActivitySource::Change::deviceRunning: me->checkMicStatus(); break;
        case MicActivitySource::Change::serverLost: me->soundServerLost(); break;
        case MicActivitySource::Change::serverReturned: me->soundServerReturned(); break;
        case MicActivitySource::Change::deviceList:
        case MicActivitySource::Change::defaultInput: me->refreshDeviceList(); break;
      }
    });
  });
  deviceListListenerInstalled_ = defaultInputListenerInstalled_ = listenerId_ != 0;
}

void MicMonitor::removeListeners() {
  if (listenerId_) source_->removeListener(listenerId_);
  listenerId_ = 0;
  deviceListListenerInstalled_ = defaultInputListenerInstalled_ = false;
}

void MicMonitor::startMonitoring() {
  queue_.sync([this] {
    if (isMonitoring_) return;
    isMonitoring_ = true;
    installListeners();
    const auto devices = source_->inputDevices();
    for (auto id : devices) monitoredDevices_.insert(id);
    Log::info("Started monitoring " + std::to_string(devices.size()) + " input device(s)", kTag);
    if (!source_->available()) return soundServerLost();
    if (!soundServerAvailable_) return soundServerReturned();
    checkMicStatus();
  });
}

void MicMonitor::soundServerLost() {
  if (!soundServerAvailable_) return;
  soundServerAvailable_ = false;
  // Nothing is in use any more, but this is no release by the other application: the delegate
  // hears of the loss instead, and a call that is still on is detected afresh on the return.
  if (debounceWorkItem_) debounceWorkItem_->cancel();
  debounceWorkItem_.reset();
  cancelRelease();
  if (pollingTimer_) pollingTimer_->cancel();
  pollingTimer_.reset();
  isPolling_ = pollInProgress_ = false;
  isActive_ = false;
  monitoredDevices_.clear();
  if (auto d = delegate()) d->micMonitorDidLoseSoundServer();
}

void MicMonitor::soundServerReturned() {
  if (soundServerAvailable_ || !source_->available()) return;
  soundServerAvailable_ = true;
  if (auto d = delegate()) d->micMonitorDidRegainSoundServer();
  refreshDeviceList();
}

void MicMonitor::stopMonitoring() {
  queue_.sync([this] {
    if (!isMonitoring_) return;
    isMonitoring_ = false;
    if (pollingTimer_) pollingTimer_->cancel();
    pollingTimer_.reset();
    isPolling_ = pollInProgress_ = false;
    if (debounceWorkItem_) debounceWorkItem_->cancel();
    debounceWorkItem_.reset();
    cancelRelease();
    monitoredDevices_.clear();
    removeListeners();
    isActive_ = false;
    Log::info("Stopped monitoring", kTag);
  });
}

void MicMonitor::refreshDeviceList() {
  const auto found = source_->inputDevices();
  const std::set<std::uint32_t> now(found.begin(), found.end());
  bool changed = false;
  for (auto it = monitoredDevices_.begin(); it != monitoredDevices_.end();) {
    if (now.count(*it)) {
      ++it;
    } else {
      it = monitoredDevices_.erase(it);
      changed = true;
    }
  }
  for (auto id : found) changed |= monitoredDevices_.insert(id).second;
  if (changed)
    Log::info("Device list changed: " + std::to_string(monitoredDevices_.size()) + " input device(s) monitored", kTag);
  checkMicStatus();
}

void MicMonitor::checkMicStatus() {
  if (!soundServerAvailable_) return;
  // While a poll has paused our own capture, the notifications that the pause causes are ignored.
  if (isPolling_) return;
  const bool anyActive = isAnyMicActive();
  Log::info(std::string("checkMicStatus: anyActive=") + boolText(anyActive) + ", isActive=" + boolText(isActive_),
            kTag);
  if (anyActive) {
    if (isActive_) {
      if (releaseWorkItem_) {
        cancelRelease();
        Log::info("Mic in use again within " + formatSeconds(timing_.releaseDebounce) + "s, not a release", kTag);
      }
      return;
    }
    Log::info("Mic activation detected, debouncing for " + formatSeconds(config_.debounceSeconds) + "s", kTag);
    if (debounceWorkItem_) debounceWorkItem_->cancel();
    std::weak_ptr<MicMonitor> weak = weak_from_this();
    debounceWorkItem_ = queue_.asyncAfter(seconds(config_.debounceSeconds), [weak] {
      auto self = weak.lock();
      if (!self) return;
      self->queue_.async([self] { self->confirmActivation(); });
    });
    return;
  }
  if (isActive_ && !releaseWorkItem_) beginRelease(false);
}

void MicMonitor::beginRelease(bool foundByPoll) {
  releaseFoundByPoll_ = foundByPoll;
  Log::info("Mic released; reported if it stays free for " + formatSeconds(timing_.releaseDebounce) + "s", kTag);
  std::weak_ptr<MicMonitor> weak = weak_from_this();
  // Runs on the queue itself, so a cancel made there before it runs always holds.
  releaseWorkItem_ = queue_.asyncAfter(seconds(timing_.releaseDebounce), [weak] {
    if (auto self = weak.lock()) self->confirmRelease();
  });
}

void MicMonitor::cancelRelease() {
  if (releaseWorkItem_) releaseWorkItem_->cancel();
  releaseWorkItem_.reset();
  releaseFoundByPoll_ = false;
}

void MicMonitor::confirmRelease() {
  const bool foundByPoll = releaseFoundByPoll_;
  releaseWorkItem_.reset();
  releaseFoundByPoll_ = false;
  if (!isMonitoring_ || !isActive_ || !soundServerAvailable_) return;
  // A notification of the reopening may have been missed: look once more.
  if (isAnyMicActive()) {
    Log::info("Mic in use again within " + formatSeconds(timing_.releaseDebounce) + "s, not a release", kTag);
    return;
  }
  reportRelease(foundByPoll);
}

void MicMonitor::reportRelease(bool foundByPoll) {
  if (debounceWorkItem_) debounceWorkItem_->cancel();
  debounceWorkItem_.reset();
  isActive_ = false;
  if (foundByPoll) {
    // The release that a poll found ends the polling.
    if (pollingTimer_) pollingTimer_->cancel();
    pollingTimer_.reset();
    isPolling_ = pollInProgress_ = false;
    Log::info("Polling detected deactivation \xE2\x80\x94 external app released mic", kTag);
  } else {
    Log::info("Mic deactivation detected", kTag);
  }
  if (auto d = delegate()) d->micMonitorDidDetectDeactivation();
}

void MicMonitor::confirmActivation() {
  if (!isMonitoring_) return;
  if (!isAnyMicActive()) {
    Log::info("Mic deactivated during debounce, ignoring", kTag);
    return;
  }
  isActive_ = true;
  Log::info("Mic activation confirmed after debounce", kTag);
  if (auto d = delegate()) d->micMonitorDidDetectActivation();
}

void MicMonitor::startDeactivationPolling(std::function<void()> pauseAction, std::function<void()> resumeAction) {
  std::weak_ptr<MicMonitor> weak = weak_from_this();
  queue_.async([weak, pauseAction = std::move(pauseAction), resumeAction = std::move(resumeAction)] {
    auto self = weak.lock();
    if (!self || !self->isMonitoring_) return;
    if (self->pollingTimer_) self->pollingTimer_->cancel();
    self->pollingTimer_.reset();
    self->isPolling_ = self->pollInProgress_ = false;
    auto timer = std::make_unique<platform::TimerSource>(self->queue_, [weak, pauseAction, resumeAction] {
      if (auto me = weak.lock()) me->pollOnce(pauseAction, resumeAction);
    });
    timer->start(seconds(self->timing_.pollInterval), seconds(self->timing_.pollInterval));
    self->pollingTimer_ = std::move(timer);
    Log::info("Deactivation polling started (5s interval)", kTag);
  });
}

void MicMonitor::stopDeactivationPolling() {
  std::weak_ptr<MicMonitor> weak = weak_from_this();
  queue_.async([weak] {
    auto self = weak.lock();
    if (!self) return;
    if (self->pollingTimer_) self->pollingTimer_->cancel();
    self->pollingTimer_.reset();
    self->isPolling_ = self->pollInProgress_ = false;
  });
}

void MicMonitor::pollOnce(const std::function<void()>& pauseAction, const std::function<void()>& resumeAction) {
  // While a release waits to be confirmed, that confirmation looks at the microphones itself.
  if (!isMonitoring_ || pollInProgress_ || releaseWorkItem_) return;
  if (!source_->countsOwnCapture()) {
    // Our own capture is invisible here: check at once, without pausing it.
    pollInProgress_ = true;
    pollCheck(nullptr);
    return;
  }
  isPolling_ = pollInProgress_ = true;
  if (pauseAction) pauseAction();
  std::weak_ptr<MicMonitor> weak = weak_from_this();
  queue_.asyncAfter(seconds(timing_.pollCheckDelay), [weak, resumeAction] {
    if (auto self = weak.lock()) self->pollCheck(resumeAction);
  });
}

void MicMonitor::pollCheck(const std::function<void()>& resumeAction) {
  if (!isMonitoring_ || !pollInProgress_) {
    isPolling_ = pollInProgress_ = false;
    return;
  }
  const bool inUse = isAnyMicActive();
  Log::info(std::string("Poll check: isRunningSomewhere=") + boolText(inUse), kTag);
  if (inUse) {
    if (resumeAction) resumeAction();
    isPolling_ = pollInProgress_ = false;
    return;
  }
  // Our own capture stays paused for the coordinator: the release is reported at once.
  if (source_->countsOwnCapture()) return reportRelease(true);
  isPolling_ = pollInProgress_ = false;
  // A release that no status check saw (a missed notification): polling goes on until it counts.
  if (isActive_) return beginRelease(true);
  // Status checks that see past our own capture reported this release already; a poll that finds
  // the microphone free after that only ends the polling.
  if (pollingTimer_) pollingTimer_->cancel();
  pollingTimer_.reset();
}

}  // namespace verbatrix
