// AudioHost over libpulse's main loop, run on a thread of our own.

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/Audio/AudioHost.hpp"

namespace platform {

std::string_view Message(AudioErrc code) {
  switch (code) {
    case AudioErrc::connectionFailed: return "Cannot connect to the sound server";
    case AudioErrc::timedOut: return "The sound server did not answer in time";
    case AudioErrc::calledFromAudioThread: return "A blocking sound-server call was made from its callback thread";
    case AudioErrc::noDefaultSource: return "No default input device";
    case AudioErrc::noOutputDevice: return "No output device";
    case AudioErrc::streamFailed: return "The audio stream could not be started";
  }
  return "Sound server error";
}

std::optional<std::string> processExecutableName(int pid) {
  if (pid < 1) return std::nullopt;
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return std::nullopt;
  std::string name = target.filename().string();
  // A replaced binary shows as "name (deleted)".
  const std::string deleted = " (deleted)";
  if (name.size() > deleted.size() && name.compare(name.size() - deleted.size(), deleted.size(), deleted) == 0)
    name.resize(name.size() - deleted.size());
  if (name.empty()) return std::nullopt;
  return name;
}

namespace {

// The sound server's main loop on a thread of its own, run under a lock that every other thread
// takes to touch the connection (callbacks run with it held).
//
// While recording streams are gathering, the loop sleeps a while after each wakeup, and the
// server's messages pile up meanwhile, so that one wakeup handles several of them: the server
// sends a few milliseconds of audio per message, and a thread woken that often costs more than
// the audio itself. Nobody who waits for the loop is kept waiting by a pause, nor is a stream
// whose first block (which fixes where its track lies in time) has not come yet, nor does a pause
// hide a server that went away: the connection's hang-up ends it, so that a recording ends when the
// server did. Work left for when the loop has read everything (whenIdle) runs before it sleeps.
class MainLoop {
 public:
  static constexpr int kPauseMilliseconds = 100;

  MainLoop() : loop_(pa_mainloop_new()), pauseEnds_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    pthread_mutexattr_t ma;
    pthread_mutexattr_init(&ma);
    pthread_mutexattr_settype(&ma, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&mutex_, &ma);
    pthread_mutexattr_destroy(&ma);
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    pthread_cond_init(&changed_, &ca);
    pthread_condattr_destroy(&ca);
    if (loop_) pa_mainloop_set_poll_func(loop_, &MainLoop::poll, this);
  }
  ~MainLoop() {
    stop();
    if (loop_) pa_mainloop_free(loop_);
    if (pauseEnds_ >= 0) ::close(pauseEnds_);
    pthread_cond_destroy(&changed_);
    pthread_mutex_destroy(&mutex_);
  }
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  bool valid() const { return loop_ != nullptr; }
  pa_mainloop_api* api() { return pa_mainloop_get_api(loop_); }
  void start() {
    thread_ = std::thread([this] {
      lock();
      threadId_ = std::this_thread::get_id();
      while (!quit_ && pa_mainloop_iterate(loop_, 1, nullptr) >= 0) {
      }
      unlock();
    });
  }
  void stop() {
    if (!thread_.joinable()) return;
    lock();
    quit_ = true;
    pa_mainloop_quit(loop_, 0);
    endPause();
    unlock();
    thread_.join();
  }
  void lock() { pthread_mutex_lock(&mutex_); }
  void unlock() { pthread_mutex_unlock(&mutex_); }
  bool inThread() const { return std::this_thread::get_id() == threadId_.load(); }
  // Lock held: waits for a signal from the loop, which must not pause meanwhile.
  void wait() {
    ++waiters_;
    endPause();
    pthread_cond_wait(&changed_, &mutex_);
    --waiters_;
  }
  void signal() { pthread_cond_broadcast(&changed_); }

  // Lock held. Gathering streams, and those of them still waiting for their first block.
  void addGatheringStream() {
    ++gathering_;
    ++awaitingFirstBlock_;
  }
  void firstBlockCame() {
    --awaitingFirstBlock_;
  }
  void removeGatheringStream(bool firstBlockCame) {
    --gathering_;
    if (!firstBlockCame) --awaitingFirstBlock_;
  }
  // Lock held. Runs `run(key)` on the loop thread once nothing is left to read; once per key.
  void whenIdle(void* key, void (*run)(void*)) {
    for (const auto& [k, r] : idle_)
      if (k == key) return;
    idle_.emplace_back(key, run);
  }
  void cancelIdle(void* key) {
    idle_.erase(std::remove_if(idle_.begin(), idle_.end(), [key](const auto& e) { return e.first == key; }),
                idle_.end());
  }

 private:
  bool pauseWanted() const { return !quit_ && waiters_ == 0 && gathering_ > 0 && awaitingFirstBlock_ == 0; }
  void endPause() const {
    const std::uint64_t one = 1;
    while (pauseEnds_ >= 0 && ::write(pauseEnds_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  static double nowSeconds() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
  }

  // Lock held. Returns the loop's poll with the lock released around it.
  static int poll(pollfd* fds, unsigned long count, int timeout, void* userdata) {
    auto* self = static_cast<MainLoop*>(userdata);
    self->unlock();
    int ready = ::poll(fds, count, 0);
    self->lock();
    if (ready != 0) return ready;
    if (!self->idle_.empty()) {
      // What runs here may close streams: those take themselves off `idle_`, not off this copy,
      // and are told by their state that they closed.
      const auto due = std::move(self->idle_);
      self->idle_.clear();
      for (const auto& [key, run] : due) run(key);
      return 0;
    }
    if (timeout == 0) return 0;
    // Nothing to do now. Sleep out the pause since the last wakeup first, unless a timer is due
    // earlier; what the server sends meanwhile is handled in one go.
    const double began = nowSeconds();
    double until = self->lastWake_ + kPauseMilliseconds / 1000.0;
    if (timeout > 0) until = std::min(until, began + timeout / 1000.0);
    if (self->pauseWanted() && until > began && self->pauseEnds_ >= 0) {
      // The connection's descriptors, asked for nothing: poll tells only of a hang-up or an error.
      self->watched_.assign(fds, fds + count);
      for (auto& w : self->watched_) w.events = 0;
      self->watched_.push_back({self->pauseEnds_, POLLIN, 0});
      bool hungUp = false;
      for (double now = began; self->pauseWanted() && !hungUp && now < until; now = nowSeconds()) {
        self->unlock();
        const int woke = ::poll(self->watched_.data(), self->watched_.size(),
                                static_cast<int>(std::ceil((until - now) * 1000.0)));
        self->lock();
        std::uint64_t ends = 0;
        if (woke > 0 && (self->watched_.back().revents & POLLIN) != 0)
          while (::read(self->pauseEnds_, &ends, sizeof ends) < 0 && errno == EINTR) {
          }
        hungUp = woke > 0 && std::any_of(self->watched_.begin(), self->watched_.end() - 1,
                                         [](const pollfd& w) { return w.revents != 0; });
      }
      if (timeout > 0) timeout = std::max(0, timeout - static_cast<int>((nowSeconds() - began) * 1000.0));
    }
    self->unlock();
    ready = ::poll(fds, count, timeout);
    self->lock();
    self->lastWake_ = nowSeconds();
    return ready;
  }

  pa_mainloop* loop_;
  pthread_mutex_t mutex_;
  pthread_cond_t changed_;
  int pauseEnds_;  // an eventfd: a write ends the pause
  std::vector<pollfd> watched_;
  std::thread thread_;
  std::atomic<std::thread::id> threadId_{};
  bool quit_ = false;
  int waiters_ = 0;
  int gathering_ = 0;
  int awaitingFirstBlock_ = 0;
  double lastWake_ = 0;
  std::vector<std::pair<void*, void (*)(void*)>> idle_;
};

// RAII lock of the main loop.
class LoopLock {
 public:
  explicit LoopLock(MainLoop* loop) : loop_(loop) { loop_->lock(); }
  ~LoopLock() { loop_->unlock(); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  MainLoop* loop_;
};

std::string prop(const pa_proplist* p, const char* key) {
  if (p == nullptr) return {};
  const char* v = pa_proplist_gets(p, key);
  return v ? v : std::string();
}

// The owning module of a stream that no client opened.
std::optional<std::uint32_t> serverModule(std::uint32_t client, std::uint32_t ownerModule) {
  if (client != PA_INVALID_INDEX || ownerModule == PA_INVALID_INDEX) return std::nullopt;
  return ownerModule;
}

AudioOutputDevice outputDeviceFrom(const pa_sink_info& info) {
  AudioOutputDevice d;
  d.index = info.index;
  d.name = info.name ? info.name : "";
  d.monitorSourceName = info.monitor_source_name ? info.monitor_source_name : "";
  d.monitorSourceIndex = info.monitor_source;
  if (info.owner_module != PA_INVALID_INDEX) d.ownerModule = info.owner_module;
  d.hardware = (info.flags & (PA_SINK_HARDWARE | PA_SINK_NETWORK)) != 0;
  return d;
}

AudioClientInfo clientFrom(const pa_proplist* p) {
  AudioClientInfo c;
  const std::string pid = prop(p, PA_PROP_APPLICATION_PROCESS_ID);
  try {
    c.pid = pid.empty() ? 0 : std::stoi(pid);
  } catch (...) {
    c.pid = 0;
  }
  c.applicationName = prop(p, PA_PROP_APPLICATION_NAME);
  c.applicationId = prop(p, PA_PROP_APPLICATION_ID);
  c.processBinary = prop(p, PA_PROP_APPLICATION_PROCESS_BINARY);
  return c;
}

}  // namespace

struct AudioHost::Impl {
  static constexpr double kFirstRetrySeconds = 0.25;
  static constexpr double kLastRetrySeconds = 5.0;

  std::unique_ptr<MainLoop> loop;
  pa_context* context = nullptr;  // replaced on every reconnection, under the loop lock
  std::string applicationName;
  std::atomic<bool> isConnected{false};
  bool subscribed = false;        // the current connection reports changes (loop lock)
  bool everConnected = false;     // loop thread
  bool lost = false;              // `disconnected` was sent and `reconnected` not yet (loop thread)
  pa_time_event* retry = nullptr;  // loop lock
  double retryDelay = kFirstRetrySeconds;
  std::mutex listenersMutex;
  std::map<int, Listener> listeners;
  int nextListenerId = 1;

  void notify(AudioHostEvent event) {
    std::vector<Listener> copy;
    {
      std::lock_guard<std::mutex> lock(listenersMutex);
      for (auto& [id, l] : listeners) copy.push_back(l);
    }
    for (auto& l : copy) l(event);
  }

  void requireOffLoopThread() const {
    if (loop->inThread()) throw AudioError(AudioErrc::calledFromAudioThread);
  }

  // A timer on the loop, `seconds` from now. Loop lock held.
  pa_time_event* addTimer(double seconds, pa_time_event_cb_t callback, void* userdata) {
    timeval when;
    pa_gettimeofday(&when);
    pa_timeval_add(&when, static_cast<pa_usec_t>(seconds * 1e6));
    pa_mainloop_api* api = loop->api();
    return api->time_new(api, &when, callback, userdata);
  }

  void freeTimer(pa_time_event* event) {
    if (event == nullptr) return;
    loop->api()->time_free(event);
  }

  // Waits (loop locked) until done() holds or the timeout passes. Returns done().
  template <class Pred>
  bool waitLocked(Pred done, double seconds) {
    struct Timer {
      bool fired = false;
      MainLoop* loop;
    } timer{false, loop.get()};
    pa_time_event* ev = addTimer(
        seconds,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
          auto* t = static_cast<Timer*>(userdata);
          t->fired = true;
          t->loop->signal();
        },
        &timer);
    while (!done() && !timer.fired) loop->wait();
    freeTimer(ev);
    return done();
  }

  // Runs an introspection operation and waits for it to finish (loop locked).
  void runOperation(pa_operation* op) {
    if (op == nullptr) return;
    pa_operation_set_state_callback(
        op, [](pa_operation*, void* userdata) { static_cast<MainLoop*>(userdata)->signal(); }, loop.get());
    waitLocked([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, 5.0);
    if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
    pa_operation_unref(op);
  }

  void releaseContext() {
    if (context == nullptr) return;
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_set_subscribe_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
    context = nullptr;
  }

  // Makes a new context and starts connecting it (loop lock held). A failure is handled like a
  // lost connection: the next attempt is scheduled.
  void startConnecting() {
    releaseContext();
    subscribed = false;
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, applicationName.c_str());
    context = pa_context_new_with_proplist(loop->api(), applicationName.c_str(), props);
    pa_proplist_free(props);
    if (context == nullptr) return scheduleRetry();
    pa_context_set_state_callback(context, &Impl::onContextState, this);
    pa_context_set_subscribe_callback(context, &Impl::onSubscription, this);
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) scheduleRetry();
  }

  void scheduleRetry() {
    if (retry != nullptr) return;
    retry = addTimer(
        retryDelay,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
          auto* impl = static_cast<Impl*>(userdata);
          impl->freeTimer(impl->retry);
          impl->retry = nullptr;
          impl->startConnecting();
        },
        this);
    retryDelay = std::min(retryDelay * 2, kLastRetrySeconds);
  }

  static void onContextState(pa_context* c, void* userdata) {
    auto* impl = static_cast<Impl*>(userdata);
    if (c != impl->context) return;
    switch (pa_context_get_state(c)) {
      case PA_CONTEXT_READY: {
        impl->retryDelay = kFirstRetrySeconds;
        const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT |
                                                              PA_SUBSCRIPTION_MASK_SINK_INPUT | PA_SUBSCRIPTION_MASK_SERVER);
        pa_operation* op = pa_context_subscribe(
            c, mask,
            [](pa_context* ctx, int, void* data) {
              auto* self = static_cast<Impl*>(data);
              if (ctx != self->context) return;
              self->subscribed = true;
              self->isConnected = true;
              const bool returned = self->lost;
              self->lost = false;
              self->everConnected = true;
              if (returned) self->notify(AudioHostEvent::reconnected);
              self->loop->signal();
            },
            impl);
        if (op) pa_operation_unref(op);
        break;
      }
      case PA_CONTEXT_FAILED:
      case PA_CONTEXT_TERMINATED: {
        impl->isConnected = false;
        impl->subscribed = false;
        // Only a connection that once worked is lost; a server that was never there is simply
        // awaited, and the first connection is no return.
        if (impl->everConnected && !impl->lost) {
          impl->lost = true;
          impl->notify(AudioHostEvent::disconnected);
        }
        impl->scheduleRetry();
        break;
      }
      default: break;
    }
    impl->loop->signal();
  }

  static void onSubscription(pa_context* c, pa_subscription_event_type_t t, uint32_t, void* userdata) {
    auto* impl = static_cast<Impl*>(userdata);
    if (c != impl->context) return;
    const auto facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto kind = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    switch (facility) {
      case PA_SUBSCRIPTION_EVENT_SOURCE:
        // A device's state change (idle/running) is also reported as a change of its record streams.
        impl->notify(kind == PA_SUBSCRIPTION_EVENT_CHANGE ? AudioHostEvent::recordStreamsChanged
                                                          : AudioHostEvent::devicesChanged);
        break;
      case PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT: impl->notify(AudioHostEvent::recordStreamsChanged); break;
      case PA_SUBSCRIPTION_EVENT_SINK_INPUT: impl->notify(AudioHostEvent::playbackStreamsChanged); break;
      case PA_SUBSCRIPTION_EVENT_SERVER: impl->notify(AudioHostEvent::defaultDeviceChanged); break;
      default: break;
    }
  }
};

AudioHost::AudioHost() : impl_(std::make_unique<Impl>()) {}

AudioHost::~AudioHost() {
  if (impl_->loop) impl_->loop->stop();
  // The loop thread is gone: nothing else touches the context or the timer now.
  impl_->freeTimer(impl_->retry);
  impl_->retry = nullptr;
  impl_->releaseContext();
  impl_->loop.reset();
}

std::shared_ptr<AudioHost> AudioHost::make(const std::string& applicationName, double timeoutSeconds, bool required) {
  std::shared_ptr<AudioHost> host(new AudioHost());
  AudioHost::Impl& d = host->impl();
  d.applicationName = applicationName;
  d.loop = std::make_unique<MainLoop>();
  if (!d.loop->valid()) throw AudioError(AudioErrc::connectionFailed, "no main loop");
  d.loop->start();
  LoopLock lock(d.loop.get());
  d.startConnecting();
  // Settled when the connection works, or when the first attempt failed (a retry is then waiting).
  const bool settled = d.waitLocked([&] { return d.subscribed || d.retry != nullptr; }, timeoutSeconds);
  if (required && !d.subscribed) {
    const std::string reason = d.context ? pa_strerror(pa_context_errno(d.context)) : "no context";
    throw AudioError(settled ? AudioErrc::connectionFailed : AudioErrc::timedOut, settled ? reason : "connecting");
  }
  // A host that starts without its server announces the server's arrival like a return.
  if (!d.subscribed) d.lost = true;
  return host;
}

std::shared_ptr<AudioHost> AudioHost::connect(const std::string& applicationName, double timeoutSeconds) {
  return make(applicationName, timeoutSeconds, true);
}

std::shared_ptr<AudioHost> AudioHost::open(const std::string& applicationName, double timeoutSeconds) {
  return make(applicationName, timeoutSeconds, false);
}

bool AudioHost::connected() const { return impl_->isConnected; }

bool AudioHost::onCallbackThread() const { return impl_->loop && impl_->loop->inThread(); }

int AudioHost::addListener(Listener listener) {
  std::lock_guard<std::mutex> lock(impl_->listenersMutex);
  const int id = impl_->nextListenerId++;
  impl_->listeners.emplace(id, std::move(listener));
  return id;
}

void AudioHost::removeListener(int id) {
  std::lock_guard<std::mutex> lock(impl_->listenersMutex);
  impl_->listeners.erase(id);
}

std::vector<AudioInputDevice> AudioHost::inputDevices() {
  Impl& d = *impl_;
  d.requireOffLoopThread();
  std::vector<AudioInputDevice> out;
  if (!d.isConnected) return out;
  LoopLock lock(d.loop.get());
  if (d.context == nullptr) return {};
  d.runOperation(pa_context_get_source_info_list(
      d.context,
      [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
        if (eol || info == nullptr) return;
        if (info->monitor_of_sink != PA_INVALID_INDEX || info->sample_spec.channels == 0) return;
        static_cast<std::vector<AudioInputDevice>*>(userdata)->push_back(
            {info->index, info->name ? info->name : "", static_cast<int>(info->sample_spec.rate),
             static_cast<int>(info->sample_spec.channels)});
      },
      &out));
  return out;
}

std::vector<AudioRecordStreamInfo> AudioHost::recordStreams() {
  Impl& d = *impl_;
  d.requireOffLoopThread();
  std::vector<AudioRecordStreamInfo> out;
  if (!d.isConnected) return out;
  LoopLock lock(d.loop.get());
  if (d.context == nullptr) return {};
  // The monitors first: indices are never reused, so a source that appears between the two
  // readings is not on this list and counts as a capture device, which is what it nearly always
  // is (a device plugged in, which the server hands the streams to).
  std::vector<std::uint32_t> monitors;
  d.runOperation(pa_context_get_source_info_list(
      d.context,
      [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
        if (eol || info == nullptr || info->monitor_of_sink == PA_INVALID_INDEX) return;
        static_cast<std::vector<std::uint32_t>*>(userdata)->push_back(info->index);
      },
      &monitors));
  d.runOperation(pa_context_get_source_output_info_list(
      d.context,
      [](pa_context*, const pa_source_output_info* info, int eol, void* userdata) {
        if (eol || info == nullptr) return;
        AudioRecordStreamInfo s;
        s.index = info->index;
        s.sourceIndex = info->source;
        s.corked = info->corked != 0;
        s.peakMeter = info->resample_method != nullptr && std::strcmp(info->resample_method, "peaks") == 0;
        s.client = clientFrom(info->proplist);
        s.module = serverModule(info->client, info->owner_module);
        static_cast<std::vector<AudioRecordStreamInfo>*>(userdata)->push_back(std::move(s));
      },
      &out));
  for (auto& s : out) s.onMonitorSource = std::find(monitors.begin(), monitors.end(), s.sourceIndex) != monitors.end();
  return out;
}

std::vector<AudioPlaybackStreamInfo> AudioHost::playbackStreams() {
  Impl& d = *impl_;
  d.requireOffLoopThread();
  std::vector<AudioPlaybackStreamInfo> out;
  if (!d.isConnected) return out;
  LoopLock lock(d.loop.get());
  if (d.context == nullptr) return {};
  d.runOperation(pa_context_get_sink_input_info_list(
      d.context,
      [](pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
        if (eol || info == nullptr) return;
        AudioPlaybackStreamInfo s;
        s.index = info->index;
        s.sinkIndex = info->sink;
        s.corked = info->corked != 0;
        s.client = clientFrom(info->proplist);
        s.module = serverModule(info->client, info->owner_module);
        static_cast<std::vector<AudioPlaybackStreamInfo>*>(userdata)->push_back(std::move(s));
      },
      &out));
  return out;
}

namespace {
struct ServerDefaults {
  std::string source;
  std::string sink;
};
}  // namespace

static ServerDefaults serverDefaults(AudioHost::Impl& d) {
  ServerDefaults out;
  d.runOperation(pa_context_get_server_info(
      d.context,
      [](pa_context*, const pa_server_info* info, void* userdata) {
        auto* o = static_cast<ServerDefaults*>(userdata);
        if (info == nullptr) return;
        o->source = info->default_source_name ? info->default_source_name : "";
        o->sink = info->default_sink_name ? info->default_sink_name : "";
      },
      &out));
  return out;
}

std::optional<AudioInputDevice> AudioHost::defaultInputDevice() {
  Impl& d = *impl_;
  d.requireOffLoopThread();
  if (!d.isConnected) return std::nullopt;
  LoopLock lock(d.loop.get());
  if (d.context == nullptr) return {};
  const auto defaults = serverDefaults(d);
  if (defaults.source.empty()) return std::nullopt;
  std::optional<AudioInputDevice> out;
  d.runOperation(pa_context_get_source_info_by_name(
      d.context, defaults.source.c_str(),
      [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
        if (eol || info == nullptr) return;
        *static_cast<std::optional<AudioInputDevice>*>(userdata) =
            AudioInputDevice{info->index, info->name ? info->name : "", static_cast<int>(info->sample_spec.rate),
                             static_cast<int>(info->sample_spec.channels)};
      },
      &out));
  return out;
}

std::optional<AudioOutputDevice> AudioHost::defaultOutputDevice() {
  Impl& d = *impl_;
  d.requireOffLoopThread();
  if (!d.isConnected) return std::nullopt;
  LoopLock lock(d.loop.get());
  if (d.context == nullptr) return {};
  const auto defaults = serverDefaults(d);
  if (defaults.sink.empty()) return std::nullopt;
  std::optional<AudioOutputDevice> out;
  d.runOperation(pa_context_get_sink_info_by_name(
      d.context, defaults.sink.c_str(),
      [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
        if (eol || info == nullptr) return;
        *static_cast<std::optional<AudioOutputDevice>*>(userdata) = outputDeviceFrom(*info);
      },
      &out));
  return out;
}

std::vector<AudioOutputDevice> AudioHost::outputDevices() {
  Impl& d = *impl_;
  d.requireOffLoopThread();
  std::vector<AudioOutputDevice> out;
  if (!d.isConnected) return out;
  LoopLock lock(d.loop.get());
  if (d.context == nullptr) return {};
  d.runOperation(pa_context_get_sink_info_list(
      d.context,
      [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
        if (eol || info == nullptr) return;
        static_cast<std::vector<AudioOutputDevice>*>(userdata)->push_back(outputDeviceFrom(*info));
      },
      &out));
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
  return out;
}

// ---- Record stream ----

struct AudioRecordStream::State {
  pa_stream* stream = nullptr;
  DataCallback onData;
  FailureCallback onFailure;
  bool closing = false;
  bool ready = false;
  bool failed = false;
  MainLoop* loop = nullptr;
  bool firstBlockCame = false;
  bool gathering = false;  // counted by the loop
  // Gathering (loop lock). The first block goes out as soon as what came is read, from short
  // fragments: where a recording's first block lies in time fixes the whole track. Then the server
  // is asked for long fragments, and blocks are gathered to their length.
  std::size_t blockBytes = 0;
  std::size_t blockBytesAfterFirst = 0;
  // A loop that never runs dry still hands out what it gathered, at this many blocks.
  static constexpr std::size_t kMostGatheredBlocks = 4;
  std::uint32_t fragmentBytes = 0;  // once the first block is out; 0 = keep the server's
  double bytesPerSecond = 1;
  std::vector<std::uint8_t> gathered;
  std::vector<std::uint8_t> delivering;
  double gatheredAge = 0;  // of the last gathered frame, when it was read
  pa_usec_t gatheredAt = 0;

  // Where the stream's next frame lies in time (seconds of pa_rtclock) if it goes on without a
  // break: the end of its last block.
  double followsOn = 0;
  // A block whose time says it comes later than that (by more than the jitter of those times)
  // waits for what follows it, up to the longest hold. After a stall of the server or of this
  // process the backlog comes in pieces, each dated as if it had just been captured; together
  // they fill the time since the last block, and go out as one block that follows on. A stream
  // that really skipped (a source that was suspended, an application that paused) goes on late:
  // its block goes out with its own time at the end of the hold.
  static constexpr double kLateSeconds = 0.04;
  static constexpr pa_usec_t kLongestHoldUsec = 500000;
  pa_time_event* holdEnds = nullptr;
  bool heldLongest = false;  // the hold is over: what came meanwhile is read, then it all goes out

  // The capture time just after the gathered frames, their length, and how much later that end
  // lies than where it would if they followed on from the last block.
  double gatheredEnd() const { return double(gatheredAt) / 1e6 - gatheredAge; }
  double gatheredSeconds() const { return double(gathered.size()) / bytesPerSecond; }
  double gatheredLateBy() const { return gatheredEnd() - (followsOn + gatheredSeconds()); }
  // The capture time up to which the stream has given its frames, gathered or delivered.
  double capturedUntil() const { return gathered.empty() ? followsOn : gatheredEnd(); }
  // A stream closed off the callback thread waits up to this long for what was captured up to
  // then, and a little after (its times are off by up to a fragment or so).
  static constexpr double kLongestCloseWaitSeconds = 0.25;
  static constexpr double kCloseMarginSeconds = 0.03;

  // Hands what was gathered to onData (which may close the stream), its last frame aged by the
  // time since it was read.
  void deliverAged() {
    loop->cancelIdle(this);
    endHold();
    if (closing || gathered.empty()) return;
    const double age = gatheredAge + double(pa_rtclock_now() - gatheredAt) / 1e6;
    // A block far earlier than where the last one ended is dated by a stale latency (the server's
    // backlog counted in it for a while after a stall): the stream follows on.
    followsOn = firstBlockCame && gatheredLateBy() < -kLateSeconds ? followsOn + gatheredSeconds() : gatheredEnd();
    delivering.swap(gathered);
    gathered.clear();
    if (onData) onData(delivering.data(), delivering.size(), age);
  }

  void endHold() {
    heldLongest = false;
    if (holdEnds == nullptr) return;
    loop->api()->time_free(holdEnds);
    holdEnds = nullptr;
  }

  // The stream failed or was terminated: from here on nothing may touch it, nor its context
  // (which it no longer has). What it gathered is the end of its recording and goes out now;
  // whatever was left for later (the hold, a delivery when the loop runs dry) finds the stream
  // ended and does nothing. A block that seemed late follows on: nothing will come to show that
  // the stream skipped, and what a stream holds as it ends was captured before it ended, in
  // order, while its time counts only when it was read (this process or the server held up).
  void end() {
    if (failed) return;
    if (firstBlockCame && !gathered.empty() && gatheredLateBy() > kLateSeconds)
      gatheredAge = double(gatheredAt) / 1e6 - (followsOn + gatheredSeconds());
    deliverAged();
    failed = true;
  }

  // Delivers what was gathered unless it comes late and may still be held (`mayHold`).
  void deliverDue(bool mayHold) {
    loop->cancelIdle(this);
    if (closing || failed || gathered.empty() || stream == nullptr) return;
    if (mayHold && !heldLongest && firstBlockCame && gatheredLateBy() > kLateSeconds) {
      // The loop's own timer: it needs no connection, and ends with the hold (endHold).
      if (holdEnds == nullptr) {
        timeval when;
        pa_gettimeofday(&when);
        pa_timeval_add(&when, kLongestHoldUsec);
        holdEnds = loop->api()->time_new(
            loop->api(), &when,
            [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
              auto* state = static_cast<State*>(self);
              state->heldLongest = true;
              state->loop->whenIdle(state, [](void* st) { static_cast<State*>(st)->deliverDue(true); });
            },
            this);
      }
      if (holdEnds != nullptr) return;
    }
    const bool first = !firstBlockCame;
    deliverAged();
    // Closed or ended from inside onData: the stream is no longer ours to touch.
    if (!first || closing || failed || stream == nullptr) return;
    firstBlockCame = true;
    if (gathering) loop->firstBlockCame();
    lengthenFragments(stream);
  }

  void lengthenFragments(pa_stream* s) {
    blockBytes = blockBytesAfterFirst;
    if (fragmentBytes == 0 || pa_stream_get_state(s) != PA_STREAM_READY) return;
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);
    attr.fragsize = fragmentBytes;
    fragmentBytes = 0;
    if (pa_operation* op = pa_stream_set_buffer_attr(s, &attr, nullptr, nullptr)) pa_operation_unref(op);
  }

  // Reads everything the stream holds. Loop lock held.
  void read(pa_stream* s) {
    const pa_timing_info* timing = pa_stream_get_timing_info(s);
    const double deviceLatency = timing ? double(timing->source_usec) / 1e6 : 0.0;
    std::size_t readable = pa_stream_readable_size(s);
    while (readable > 0 && readable != static_cast<std::size_t>(-1)) {
      const void* data = nullptr;
      std::size_t n = 0;
      if (pa_stream_peek(s, &data, &n) < 0 || n == 0) break;
      readable -= std::min(n, readable);
      if (data != nullptr) {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        gathered.insert(gathered.end(), bytes, bytes + n);
      } else {
        gathered.resize(gathered.size() + n, 0);  // a hole: silence keeps the track on time
      }
      pa_stream_drop(s);
      // A block's last frame is older than the device latency by everything buffered after it.
      gatheredAge = deviceLatency + double(readable) / bytesPerSecond;
      gatheredAt = pa_rtclock_now();
      // Blocks are delivered once everything that came is read: the last frame is then the
      // newest, and its age is known (data still in the socket or the server is in no count here;
      // see followsOn).
      if (blockBytesAfterFirst == 0) {
        deliverDue(false);  // blocks as the server sends them
        if (closing) return;
      } else if (firstBlockCame && gathered.size() >= kMostGatheredBlocks * blockBytes) {
        deliverDue(true);  // a loop that never runs dry
        if (closing) return;
      } else if (!firstBlockCame || gathered.size() >= blockBytes) {
        loop->whenIdle(this, [](void* self) { static_cast<State*>(self)->deliverDue(true); });
      }
    }
    loop->signal();  // a close may wait for what came
  }
};

std::unique_ptr<AudioRecordStream> AudioRecordStream::open(std::shared_ptr<AudioHost> host, Options options,
                                                           DataCallback onData, FailureCallback onFailure,
                                                           double timeoutSeconds) {
  AudioHost::Impl& d = host->impl();
  d.requireOffLoopThread();
  if (!host->connected()) throw AudioError(AudioErrc::connectionFailed, "not connected");

  // Fill in the source's own rate and channels where the caller left them open.
  if (options.format.sampleRate == 0 || options.format.channels == 0) {
    std::optional<AudioInputDevice> device;
    if (options.source.empty()) {
      device = host->defaultInputDevice();
    } else {
      LoopLock lock(d.loop.get());
      if (d.context == nullptr) throw AudioError(AudioErrc::connectionFailed, "not connected");
      d.runOperation(pa_context_get_source_info_by_name(
          d.context, options.source.c_str(),
          [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
            if (eol || info == nullptr) return;
            *static_cast<std::optional<AudioInputDevice>*>(userdata) =
                AudioInputDevice{info->index, info->name ? info->name : "", static_cast<int>(info->sample_spec.rate),
                                 static_cast<int>(info->sample_spec.channels)};
          },
          &device));
    }
    if (!device) throw AudioError(AudioErrc::noDefaultSource, options.source);
    if (options.format.sampleRate == 0) options.format.sampleRate = device->sampleRate;
    if (options.format.channels == 0) options.format.channels = device->channels;
  }

  std::unique_ptr<AudioRecordStream> rs(new AudioRecordStream());
  rs->host_ = host;
  rs->format_ = options.format;
  rs->state_ = std::make_shared<State>();
  State& st = *rs->state_;
  st.onData = std::move(onData);
  st.onFailure = std::move(onFailure);
  st.loop = d.loop.get();

  pa_sample_spec spec;
  spec.format = options.format.format == AudioSampleFormat::float32 ? PA_SAMPLE_FLOAT32LE : PA_SAMPLE_S16LE;
  spec.rate = static_cast<uint32_t>(options.format.sampleRate);
  spec.channels = static_cast<uint8_t>(options.format.channels);
  if (!pa_sample_spec_valid(&spec)) throw AudioError(AudioErrc::streamFailed, "invalid sample format");

  LoopLock lock(d.loop.get());
  if (!d.isConnected || d.context == nullptr) throw AudioError(AudioErrc::connectionFailed, "not connected");
  st.stream = pa_stream_new(d.context, options.streamName.c_str(), &spec, nullptr);
  if (st.stream == nullptr) throw AudioError(AudioErrc::streamFailed, pa_strerror(pa_context_errno(d.context)));
  if (options.playbackStream) pa_stream_set_monitor_stream(st.stream, *options.playbackStream);

  pa_stream_set_state_callback(
      st.stream,
      [](pa_stream* s, void* userdata) {
        auto* state = static_cast<State*>(userdata);
        const auto ss = pa_stream_get_state(s);
        if (ss == PA_STREAM_READY) state->ready = true;
        if (ss == PA_STREAM_FAILED || ss == PA_STREAM_TERMINATED) {
          const bool wasReady = state->ready;
          state->end();
          if (wasReady && !state->closing && state->onFailure) state->onFailure("the stream stopped");
        }
        state->loop->signal();
      },
      &st);
  pa_stream_set_read_callback(
      st.stream, [](pa_stream* s, size_t, void* userdata) { static_cast<State*>(userdata)->read(s); }, &st);
  const auto frameBytes = static_cast<std::uint32_t>(options.format.bytesPerFrame());
  const bool gathering = options.blockFrames > 0;
  st.fragmentBytes = gathering ? options.fragmentFrames * frameBytes : 0;
  st.blockBytesAfterFirst = std::size_t(options.blockFrames) * frameBytes;
  st.bytesPerSecond = double(pa_bytes_per_second(&spec));
  st.gathered.reserve(st.fragmentBytes + 8192);
  st.delivering.reserve(st.fragmentBytes + 8192);

  pa_buffer_attr attr;
  std::memset(&attr, 0xff, sizeof attr);
  // Gathering: 10 ms fragments for the first block, longer ones afterwards (lengthenFragments).
  if (options.fragmentFrames > 0)
    attr.fragsize = (gathering ? std::min(options.fragmentFrames, std::max<std::uint32_t>(spec.rate / 100, 1))
                               : options.fragmentFrames) *
                    frameBytes;
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
                                                    (options.dontMove ? PA_STREAM_DONT_MOVE : 0));
  const char* device = options.source.empty() ? nullptr : options.source.c_str();
  if (pa_stream_connect_record(st.stream, device, &attr, flags) < 0) {
    const std::string reason = pa_strerror(pa_context_errno(d.context));
    pa_stream_set_state_callback(st.stream, nullptr, nullptr);
    pa_stream_set_read_callback(st.stream, nullptr, nullptr);
    pa_stream_unref(st.stream);
    st.stream = nullptr;
    throw AudioError(AudioErrc::streamFailed, reason);
  }
  const bool settled = d.waitLocked([&] { return st.ready || st.failed; }, timeoutSeconds);
  if (!settled || st.failed) {
    // The wait let the loop run: the connection may have gone and been replaced meanwhile, and a
    // stream that failed has no connection to disconnect from.
    const std::string reason =
        !settled ? "timed out" : d.context ? pa_strerror(pa_context_errno(d.context)) : "not connected";
    st.closing = true;
    pa_stream_set_state_callback(st.stream, nullptr, nullptr);
    pa_stream_set_read_callback(st.stream, nullptr, nullptr);
    if (const auto state = pa_stream_get_state(st.stream); state == PA_STREAM_CREATING || state == PA_STREAM_READY)
      pa_stream_disconnect(st.stream);
    pa_stream_unref(st.stream);
    st.stream = nullptr;
    throw AudioError(settled ? AudioErrc::streamFailed : AudioErrc::timedOut, reason);
  }
  if (gathering) {
    st.gathering = true;
    d.loop->addGatheringStream();
    if (st.firstBlockCame) d.loop->firstBlockCame();
  }
  return rs;
}

void AudioRecordStream::close() {
  if (!state_ || state_->stream == nullptr) return;
  AudioHost::Impl& d = host_->impl();
  // On the callback thread the loop is ours already (callbacks run with it locked), and nothing
  // here blocks, so a stream dropped from a callback closes in place.
  const bool onLoopThread = d.loop->inThread();
  const double closedAt = double(pa_rtclock_now()) / 1e6 + State::kCloseMarginSeconds;
  std::optional<LoopLock> lock;
  if (!onLoopThread) lock.emplace(d.loop.get());
  State& st = *state_;
  if (!onLoopThread && st.gathering && !st.closing && pa_stream_get_state(st.stream) == PA_STREAM_READY) {
    // The loop may be pausing with the server's last messages unread: it reads them first.
    struct Drained {
      bool done = false;
      MainLoop* loop;
    } drained{false, d.loop.get()};
    d.loop->whenIdle(&drained, [](void* p) {
      auto* x = static_cast<Drained*>(p);
      x->done = true;
      x->loop->signal();
    });
    d.waitLocked([&] { return drained.done; }, 1.0);
    d.loop->cancelIdle(&drained);
    if (st.stream == nullptr) return;  // closed meanwhile, from a callback
    // What was captured up to the close is still on its way (a fragment fills, the server sends
    // it): the recording's end waits for it, a little.
    if (st.firstBlockCame) {
      d.waitLocked([&] { return st.stream == nullptr || st.failed || st.capturedUntil() >= closedAt; },
                   State::kLongestCloseWaitSeconds);
      if (st.stream == nullptr) return;
    }
  }
  // What was gathered is the end of the recording.
  st.deliverAged();
  st.closing = true;
  d.loop->cancelIdle(&st);
  if (st.gathering) d.loop->removeGatheringStream(st.firstBlockCame);
  st.gathering = false;
  pa_stream_set_state_callback(st.stream, nullptr, nullptr);
  pa_stream_set_read_callback(st.stream, nullptr, nullptr);
  if (pa_stream_get_state(st.stream) == PA_STREAM_READY) pa_stream_disconnect(st.stream);
  pa_stream_unref(st.stream);
  st.stream = nullptr;
  if (onLoopThread) {
    // The callback on the stack may still read the state: it goes once that callback has returned.
    pa_mainloop_api_once(
        d.loop->api(),
        [](pa_mainloop_api*, void* userdata) { delete static_cast<std::shared_ptr<State>*>(userdata); },
        new std::shared_ptr<State>(state_));
  }
}

AudioRecordStream::~AudioRecordStream() { close(); }

}  // namespace platform
