// AudioHost over libpulse's threaded main loop.

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include "Platform/Audio/AudioHost.hpp"

namespace platform {

std::string_view Message(AudioErrc code) {
  switch (code) {
    case AudioErrc::connectionFailed: return "Cannot connect to the sound server";
    case AudioErrc::timedOut: return "The sound server did not answer in time";
    case AudioErrc::calledFromAudioThread: return "A blocking sound-server call was made from its callback thread";
    case AudioErrc::noDefaultSource: return "No default input device";
    case AudioErrc::noDefaultSink: return "No default output device";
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

// RAII lock of the threaded main loop.
class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

std::string prop(const pa_proplist* p, const char* key) {
  if (p == nullptr) return {};
  const char* v = pa_proplist_gets(p, key);
  return v ? v : std::string();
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
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  std::atomic<bool> isConnected{false};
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
    if (pa_threaded_mainloop_in_thread(loop)) throw AudioError(AudioErrc::calledFromAudioThread);
  }

  // Waits (loop locked) until done() holds or the timeout passes. Returns done().
  template <class Pred>
  bool waitLocked(Pred done, double seconds) {
    struct Timer {
      bool fired = false;
      pa_threaded_mainloop* loop;
    } timer{false, loop};
    const pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
    pa_time_event* ev = pa_context_rttime_new(
        context, pa_rtclock_now() + static_cast<pa_usec_t>(seconds * 1e6),
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
          auto* t = static_cast<Timer*>(userdata);
          t->fired = true;
          pa_threaded_mainloop_signal(t->loop, 0);
        },
        &timer);
    while (!done() && !timer.fired) pa_threaded_mainloop_wait(loop);
    if (ev) api->time_free(ev);
    return done();
  }

  // Runs an introspection operation and waits for it to finish (loop locked).
  void runOperation(pa_operation* op) {
    if (op == nullptr) return;
    pa_operation_set_state_callback(
        op, [](pa_operation*, void* userdata) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(userdata), 0); },
        loop);
    waitLocked([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, 5.0);
    if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
    pa_operation_unref(op);
  }
};

AudioHost::AudioHost() : impl_(std::make_unique<Impl>()) {}

AudioHost::~AudioHost() {
  if (impl_->loop) pa_threaded_mainloop_stop(impl_->loop);
  if (impl_->context) {
    pa_context_set_state_callback(impl_->context, nullptr, nullptr);
    pa_context_set_subscribe_callback(impl_->context, nullptr, nullptr);
    pa_context_disconnect(impl_->context);
    pa_context_unref(impl_->context);
  }
  if (impl_->loop) pa_threaded_mainloop_free(impl_->loop);
}

std::shared_ptr<AudioHost> AudioHost::connect(const std::string& applicationName, double timeoutSeconds) {
  std::shared_ptr<AudioHost> host(new AudioHost());
  Impl& d = *host->impl_;
  d.loop = pa_threaded_mainloop_new();
  if (d.loop == nullptr) throw AudioError(AudioErrc::connectionFailed, "no main loop");
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, applicationName.c_str());
  d.context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(d.loop), applicationName.c_str(), props);
  pa_proplist_free(props);
  if (d.context == nullptr) throw AudioError(AudioErrc::connectionFailed, "no context");

  pa_context_set_state_callback(
      d.context,
      [](pa_context* c, void* userdata) {
        auto* impl = static_cast<Impl*>(userdata);
        const auto state = pa_context_get_state(c);
        if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
          const bool was = impl->isConnected.exchange(false);
          if (was) impl->notify(AudioHostEvent::disconnected);
        }
        pa_threaded_mainloop_signal(impl->loop, 0);
      },
      &d);
  pa_context_set_subscribe_callback(
      d.context,
      [](pa_context*, pa_subscription_event_type_t t, uint32_t, void* userdata) {
        auto* impl = static_cast<Impl*>(userdata);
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
      },
      &d);

  if (pa_context_connect(d.context, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0)
    throw AudioError(AudioErrc::connectionFailed, pa_strerror(pa_context_errno(d.context)));
  if (pa_threaded_mainloop_start(d.loop) < 0) throw AudioError(AudioErrc::connectionFailed, "main loop did not start");

  LoopLock lock(d.loop);
  const bool settled = d.waitLocked(
      [&] {
        const auto s = pa_context_get_state(d.context);
        return s == PA_CONTEXT_READY || s == PA_CONTEXT_FAILED || s == PA_CONTEXT_TERMINATED;
      },
      timeoutSeconds);
  if (!settled) throw AudioError(AudioErrc::timedOut, "connecting");
  if (pa_context_get_state(d.context) != PA_CONTEXT_READY)
    throw AudioError(AudioErrc::connectionFailed, pa_strerror(pa_context_errno(d.context)));
  d.isConnected = true;
  const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT |
                                                        PA_SUBSCRIPTION_MASK_SINK_INPUT | PA_SUBSCRIPTION_MASK_SERVER);
  d.runOperation(pa_context_subscribe(d.context, mask, nullptr, nullptr));
  return host;
}

bool AudioHost::connected() const { return impl_->isConnected; }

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
  LoopLock lock(d.loop);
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
  LoopLock lock(d.loop);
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
        static_cast<std::vector<AudioRecordStreamInfo>*>(userdata)->push_back(std::move(s));
      },
      &out));
  return out;
}

std::vector<AudioPlaybackStreamInfo> AudioHost::playbackStreams() {
  Impl& d = *impl_;
  d.requireOffLoopThread();
  std::vector<AudioPlaybackStreamInfo> out;
  if (!d.isConnected) return out;
  LoopLock lock(d.loop);
  d.runOperation(pa_context_get_sink_input_info_list(
      d.context,
      [](pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
        if (eol || info == nullptr) return;
        AudioPlaybackStreamInfo s;
        s.index = info->index;
        s.sinkIndex = info->sink;
        s.corked = info->corked != 0;
        s.client = clientFrom(info->proplist);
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
  LoopLock lock(d.loop);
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
  LoopLock lock(d.loop);
  const auto defaults = serverDefaults(d);
  if (defaults.sink.empty()) return std::nullopt;
  std::optional<AudioOutputDevice> out;
  d.runOperation(pa_context_get_sink_info_by_name(
      d.context, defaults.sink.c_str(),
      [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
        if (eol || info == nullptr) return;
        *static_cast<std::optional<AudioOutputDevice>*>(userdata) = AudioOutputDevice{
            info->index, info->name ? info->name : "", info->monitor_source_name ? info->monitor_source_name : ""};
      },
      &out));
  return out;
}

// ---- Record stream ----

struct AudioRecordStream::State {
  pa_stream* stream = nullptr;
  DataCallback onData;
  FailureCallback onFailure;
  std::vector<std::uint8_t> zeros;
  bool closing = false;
  bool ready = false;
  bool failed = false;
  pa_threaded_mainloop* loop = nullptr;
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
      LoopLock lock(d.loop);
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
  st.loop = d.loop;

  pa_sample_spec spec;
  spec.format = options.format.format == AudioSampleFormat::float32 ? PA_SAMPLE_FLOAT32LE : PA_SAMPLE_S16LE;
  spec.rate = static_cast<uint32_t>(options.format.sampleRate);
  spec.channels = static_cast<uint8_t>(options.format.channels);
  if (!pa_sample_spec_valid(&spec)) throw AudioError(AudioErrc::streamFailed, "invalid sample format");

  LoopLock lock(d.loop);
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
          state->failed = true;
          if (wasReady && !state->closing && state->onFailure) state->onFailure("the stream stopped");
        }
        pa_threaded_mainloop_signal(state->loop, 0);
      },
      &st);
  pa_stream_set_read_callback(
      st.stream,
      [](pa_stream* s, size_t, void* userdata) {
        auto* state = static_cast<State*>(userdata);
        const void* data = nullptr;
        size_t n = 0;
        const pa_timing_info* timing = pa_stream_get_timing_info(s);
        const double deviceLatency = timing ? double(timing->source_usec) / 1e6 : 0.0;
        // A block's last frame is older than the device latency by everything buffered after it.
        const double bytesPerSecond = double(pa_bytes_per_second(pa_stream_get_sample_spec(s)));
        double buffered = double(pa_stream_readable_size(s));
        while (pa_stream_readable_size(s) > 0) {
          if (pa_stream_peek(s, &data, &n) < 0 || n == 0) break;
          buffered -= double(n);
          const double latency = deviceLatency + std::max(buffered, 0.0) / bytesPerSecond;
          if (!state->closing && state->onData) {
            if (data != nullptr) {
              state->onData(static_cast<const std::uint8_t*>(data), n, latency);
            } else {
              if (state->zeros.size() < n) state->zeros.assign(n, 0);
              state->onData(state->zeros.data(), n, latency);
            }
          }
          pa_stream_drop(s);
        }
      },
      &st);

  pa_buffer_attr attr;
  std::memset(&attr, 0xff, sizeof attr);
  attr.fragsize = options.fragmentFrames * static_cast<uint32_t>(options.format.bytesPerFrame());
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE);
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
    const std::string reason = settled ? pa_strerror(pa_context_errno(d.context)) : "timed out";
    st.closing = true;
    pa_stream_set_state_callback(st.stream, nullptr, nullptr);
    pa_stream_set_read_callback(st.stream, nullptr, nullptr);
    pa_stream_disconnect(st.stream);
    pa_stream_unref(st.stream);
    st.stream = nullptr;
    throw AudioError(settled ? AudioErrc::streamFailed : AudioErrc::timedOut, reason);
  }
  return rs;
}

void AudioRecordStream::close() {
  if (!state_ || state_->stream == nullptr) return;
  AudioHost::Impl& d = host_->impl();
  d.requireOffLoopThread();
  LoopLock lock(d.loop);
  State& st = *state_;
  st.closing = true;
  pa_stream_set_state_callback(st.stream, nullptr, nullptr);
  pa_stream_set_read_callback(st.stream, nullptr, nullptr);
  if (pa_stream_get_state(st.stream) == PA_STREAM_READY) pa_stream_disconnect(st.stream);
  pa_stream_unref(st.stream);
  st.stream = nullptr;
}

AudioRecordStream::~AudioRecordStream() {
  try {
    close();
  } catch (...) {
    // Closing from the callback thread is a caller bug; leak rather than deadlock.
  }
}

}  // namespace platform
