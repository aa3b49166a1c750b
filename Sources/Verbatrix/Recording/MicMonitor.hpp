#pragma once
// Tells the coordinator when another application starts using a microphone and when it lets go.
//
// Activation is reported only when a device is still in use one debounce time (a setting) after
// the last notification that found it in use. A release is reported once the microphones have
// stayed free for `releaseDebounce` (1 s): call applications close and reopen their stream when
// they switch devices or restart their echo canceller, and such a gap is no end of the call.
// During a recording the coordinator also starts deactivation polling: every 5 s the monitor
// checks the devices again. Where the hardware view counts our own capture as use, the poll
// pauses that capture for 0.1 s to look past it and reports a release it finds at once (the
// capture stays paused); the sound server's view never counts it, so no audio is lost there.
//
// When the hardware view goes away (the sound server stopped), the monitor forgets its devices and
// any activity without reporting a release, tells the delegate once, and picks everything up
// again when the view returns.
//
// All state lives on the monitor's serial queue; the delegate and both polling actions are
// called on it.

#include <cstdint>
#include <functional>
#include <memory>
#include <set>

#include "Platform/Dispatch/SerialQueue.hpp"
#include "Platform/Dispatch/TimerSource.hpp"
#include "Platform/Dispatch/WorkItem.hpp"
#include "Verbatrix/Config.hpp"
#include "Verbatrix/Recording/CaptureInterfaces.hpp"
#include "Verbatrix/Recording/MicActivitySource.hpp"

namespace verbatrix {

// The polling schedule: a poll every `pollInterval` seconds, and where it pauses our own capture,
// the check `pollCheckDelay` seconds after the pause. A release counts once nothing has used a
// microphone for `releaseDebounce` seconds. Tests shorten them.
struct MicMonitorTiming {
  double pollInterval = 5.0;
  double pollCheckDelay = 0.1;
  double releaseDebounce = 1.0;
};

class MicMonitor final : public MicMonitoring, public std::enable_shared_from_this<MicMonitor> {
 public:
  using Timing = MicMonitorTiming;

  static std::shared_ptr<MicMonitor> create(const Config& config, std::shared_ptr<MicActivitySource> source,
                                            Timing timing = {});
  ~MicMonitor() override;

  std::shared_ptr<MicMonitorDelegate> delegate() const override;
  void setDelegate(std::weak_ptr<MicMonitorDelegate> delegate) override;
  // Never fails; must not be called on the monitor's queue.
  void startMonitoring() override;
  void stopMonitoring() override;
  // Both only enqueue their work.
  void startDeactivationPolling(std::function<void()> pauseAction, std::function<void()> resumeAction) override;
  void stopDeactivationPolling() override;

 private:
  MicMonitor(const Config& config, std::shared_ptr<MicActivitySource> source, Timing timing);
  void refreshDeviceList();
  void checkMicStatus();
  void confirmActivation();
  void beginRelease(bool foundByPoll);
  void confirmRelease();
  void reportRelease(bool foundByPoll);
  void cancelRelease();
  void pollOnce(const std::function<void()>& pauseAction, const std::function<void()>& resumeAction);
  void pollCheck(const std::function<void()>& resumeAction);
  bool isAnyMicActive();
  void soundServerLost();
  void soundServerReturned();
  void installListeners();
  void removeListeners();
  std::vector<std::uint32_t> monitoredList() const;

  mutable std::mutex delegateMutex_;
  std::weak_ptr<MicMonitorDelegate> delegate_;
  Config config_;
  std::shared_ptr<MicActivitySource> source_;
  Timing timing_;
  // Queue-confined state.
  std::set<std::uint32_t> monitoredDevices_;
  bool isActive_ = false;
  platform::WorkItemPtr debounceWorkItem_;
  // The pending report of a release, while the microphones stay free.
  platform::WorkItemPtr releaseWorkItem_;
  bool releaseFoundByPoll_ = false;
  bool isMonitoring_ = false;
  bool soundServerAvailable_ = true;
  int listenerId_ = 0;
  bool deviceListListenerInstalled_ = false;
  bool defaultInputListenerInstalled_ = false;
  std::unique_ptr<platform::TimerSource> pollingTimer_;
  bool isPolling_ = false;
  bool pollInProgress_ = false;
  platform::SerialQueue queue_{"com.quorvix.verbatrix.mic-monitor"};  // last: stops before the state goes
};

}  // namespace verbatrix
