#include "Platform/Audio/SystemAudioStream.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "Platform/Audio/SystemAudioMix.hpp"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

double clockSeconds() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

// A record stream that could not be opened is tried again after this long, or at a change of the
// server after that; sooner, our own attempts' events would have it tried without end.
constexpr auto kRetryAfter = std::chrono::seconds(1);

}  // namespace

std::string audioClientIdentity(const AudioClientInfo& client) {
  if (auto exe = processExecutableName(client.pid)) return *exe;
  if (!client.processBinary.empty()) return client.processBinary;
  return client.applicationId;
}

SystemAudioDevices systemAudioDevices(const std::vector<AudioOutputDevice>& sinks,
                                      const std::vector<AudioPlaybackStreamInfo>& playback,
                                      const std::vector<AudioRecordStreamInfo>& record,
                                      std::optional<std::uint32_t> defaultSink) {
  std::map<std::uint32_t, std::vector<std::uint32_t>> sinksOfModule;  // where each module plays
  for (const auto& p : playback)
    if (p.module) sinksOfModule[*p.module].push_back(p.sinkIndex);
  std::map<std::uint32_t, std::vector<std::uint32_t>> modulesOnSource;  // which modules record a source
  std::set<std::uint32_t> clientsOnSource;  // sources that another application records
  for (const auto& r : record) {
    if (r.module) {
      modulesOnSource[r.sourceIndex].push_back(*r.module);
    } else if (!r.peakMeter && r.client.pid != ::getpid()) {
      clientsOnSource.insert(r.sourceIndex);
    }
  }
  const bool soundCards = std::any_of(sinks.begin(), sinks.end(), [](const auto& s) { return s.hardware; });

  // A sink the server made plays nowhere itself when its module plays its audio into other sinks
  // (combined and filter sinks), or when a module or another application records its monitor: a
  // loopback or an effects chain carries it on to another sink, where it is recorded; a remapped
  // source or a call app makes a microphone of it. Only where there is no sound card does the
  // default sink stand for the speakers: whoever records it there (a screen recorder, a remote
  // desktop) listens like anyone else. Sound cards play whatever else listens to them.
  SystemAudioDevices out;
  std::map<std::uint32_t, std::vector<std::uint32_t>> handedTo;
  for (const auto& sink : sinks) {
    bool handsOn = false;
    std::vector<std::uint32_t> next;
    if (!sink.hardware) {
      auto carry = [&](std::uint32_t module) {
        for (std::uint32_t to : sinksOfModule[module])
          if (to != sink.index) next.push_back(to);
      };
      if (sink.ownerModule) {
        carry(*sink.ownerModule);
        handsOn = !next.empty();
      }
      for (std::uint32_t module : modulesOnSource[sink.monitorSourceIndex]) {
        carry(module);
        handsOn = true;
      }
      const bool taken = clientsOnSource.count(sink.monitorSourceIndex) && (soundCards || defaultSink != sink.index);
      handsOn = handsOn || taken;
    }
    if (handsOn) {
      handedTo[sink.index] = std::move(next);
    } else {
      out.outputs.push_back(sink);
      out.heardSinks.insert(sink.index);
    }
  }
  // Streams on a sink are heard when its audio reaches an output, however many sinks it passes.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [sink, next] : handedTo) {
      if (out.heardSinks.count(sink)) continue;
      for (std::uint32_t to : next)
        if (out.heardSinks.count(to)) {
          out.heardSinks.insert(sink);
          grew = true;
          break;
        }
    }
  }
  return out;
}

struct SystemAudioStream::Impl : std::enable_shared_from_this<SystemAudioStream::Impl> {
  std::shared_ptr<AudioHost> host;
  Options options;
  OutputCallback onOutput;
  AudioStreamFormat format;
  bool perApplication = false;

  // The track: fed on the sound server's thread, taken out on the delivering thread.
  std::mutex mixMutex;
  std::unique_ptr<SystemAudioMix> mix;
  std::vector<std::int16_t> delivering;
  std::atomic<bool> silenced{false};

  // What feeds the track: a device's monitor or an application's stream. Worker thread only, and
  // open() and close() while it does not run.
  //
  // While applications are recorded one by one, every device they play to is recorded as well,
  // unheard: a sink renders as far ahead as its listeners allow, up to seconds when nobody asks
  // for less, and an application's stream yields nothing to us for what was rendered before we
  // attached. The monitor keeps the device's latency as short as ours, and tells the mix how far
  // the server has come while an application is paused.
  struct FeedKey {
    bool application;
    std::uint32_t index;  // of the sink or of the playback stream
    auto operator<=>(const FeedKey&) const = default;
  };
  struct Feed {
    std::uint64_t id = 0;  // in the mix: a new stream for the same key is a new source
    std::uint32_t sink = 0;
    std::unique_ptr<AudioRecordStream> stream;
  };
  struct Reading {
    std::vector<AudioOutputDevice> sinks;
    std::vector<AudioPlaybackStreamInfo> playback;
    SystemAudioDevices devices;
  };
  std::map<FeedKey, Feed> feeds;
  std::map<FeedKey, Clock::time_point> failedOpens;
  std::optional<std::vector<std::string>> reportedOutputs;
  std::uint64_t lastFeedId = 0;

  // The worker follows the server's changes; the deliverer hands the track out.
  std::mutex workerMutex;
  std::condition_variable wake;
  bool rescanWanted = false;
  bool stopping = false;
  std::set<std::uint64_t> failedFeeds;
  std::thread worker;
  std::mutex delivererMutex;
  std::condition_variable delivererWake;
  bool delivererStopping = false;
  std::thread deliverer;
  std::atomic<std::thread::id> workerId{}, delivererId{};
  int listenerId = 0;

  bool excluded(const AudioClientInfo& client) const {
    return options.excludedIdentities.count(audioClientIdentity(client)) > 0;
  }

  bool wanted(const AudioPlaybackStreamInfo& p, const SystemAudioDevices& devices) const {
    return !p.module && p.client.pid != ::getpid() && devices.heardSinks.count(p.sinkIndex) && !excluded(p.client);
  }

  void requestRescan() {
    {
      std::lock_guard<std::mutex> lock(workerMutex);
      rescanWanted = true;
    }
    wake.notify_one();
  }

  // Throws AudioError.
  Reading read() {
    Reading r;
    r.sinks = host->outputDevices();
    r.playback = host->playbackStreams();
    const auto record = host->recordStreams();
    const auto defaultSink = host->defaultOutputDevice();
    r.devices = systemAudioDevices(r.sinks, r.playback, record,
                                   defaultSink ? std::optional(defaultSink->index) : std::nullopt);
    return r;
  }

  std::unique_ptr<AudioRecordStream> openFeed(std::uint64_t id, const std::string& monitor,
                                              std::optional<std::uint32_t> playbackStream, bool heard) {
    AudioRecordStream::Options o;
    o.source = monitor;
    o.format = format;
    o.playbackStream = playbackStream;
    o.fragmentFrames = options.fragmentFrames;
    o.blockFrames = options.blockFrames;
    o.streamName = playbackStream ? "System audio (one application)" : "System audio";
    // The server must not carry the stream to another source (a microphone) when its device goes.
    o.dontMove = true;
    std::weak_ptr<Impl> weak = weak_from_this();
    auto data = [weak, id, heard](const std::uint8_t* bytes, std::size_t n, double age) {
      auto self = weak.lock();
      if (!self) return;
      const double end = clockSeconds() - age;
      std::lock_guard<std::mutex> lock(self->mixMutex);
      self->mix->add(id, {reinterpret_cast<const std::int16_t*>(bytes), n / 2}, end, heard);
    };
    auto failure = [weak, id](const std::string&) {
      auto self = weak.lock();
      if (!self) return;
      {
        std::lock_guard<std::mutex> lock(self->workerMutex);
        self->failedFeeds.insert(id);
      }
      self->requestRescan();
    };
    return AudioRecordStream::open(host, o, data, failure);
  }

  void closeFeed(Feed& feed) {
    // What the stream gathered still reaches the mix, on this thread.
    feed.stream->close();
    std::lock_guard<std::mutex> lock(mixMutex);
    mix->end(feed.id);
  }

  // Records what the reading says should be recorded, and nothing else. Returns the error of a
  // stream that could not be opened.
  std::optional<AudioError> apply(const Reading& r) {
    struct Want {
      std::uint32_t sink;
      std::string monitor;
      std::optional<std::uint32_t> playbackStream;
    };
    std::map<FeedKey, Want> want;
    if (perApplication) {
      std::map<std::uint32_t, std::string> monitors;
      for (const auto& s : r.sinks) {
        monitors[s.index] = s.monitorSourceName;
        if (r.devices.heardSinks.count(s.index)) want[{false, s.index}] = {s.index, s.monitorSourceName, std::nullopt};
      }
      for (const auto& p : r.playback)
        if (wanted(p, r.devices)) want[{true, p.index}] = {p.sinkIndex, monitors[p.sinkIndex], p.index};
    } else {
      for (const auto& o : r.devices.outputs) want[{false, o.index}] = {o.index, o.monitorSourceName, std::nullopt};
    }
    std::set<std::uint64_t> failed;
    {
      std::lock_guard<std::mutex> lock(workerMutex);
      failed.swap(failedFeeds);
    }
    // Gone, failed, or moved to another device (the server ends a stream's recording then).
    for (auto it = feeds.begin(); it != feeds.end();) {
      const auto w = want.find(it->first);
      if (w != want.end() && w->second.sink == it->second.sink && !failed.count(it->second.id)) {
        ++it;
        continue;
      }
      closeFeed(it->second);
      it = feeds.erase(it);
    }
    std::optional<AudioError> error;
    const auto now = Clock::now();
    for (const auto& [key, w] : want) {
      if (feeds.count(key) || w.monitor.empty()) continue;
      if (auto f = failedOpens.find(key); f != failedOpens.end() && now < f->second) continue;
      const std::uint64_t id = ++lastFeedId;
      try {
        feeds[key] = Feed{id, w.sink, openFeed(id, w.monitor, w.playbackStream, key.application || !perApplication)};
        failedOpens.erase(key);
      } catch (const AudioError& e) {
        // The device or the application went meanwhile, most often; the next change tells.
        failedOpens[key] = now + kRetryAfter;
        if (!error) error = e;
      }
    }
    for (auto it = failedOpens.begin(); it != failedOpens.end();) it = want.count(it->first) ? std::next(it) : failedOpens.erase(it);

    std::vector<std::string> names;
    for (const auto& o : r.devices.outputs) names.push_back(o.name);
    if (reportedOutputs != names) {
      const bool first = !reportedOutputs;
      reportedOutputs = names;
      if (!first && options.onOutputsChange) options.onOutputsChange(names);
    }
    return error;
  }

  void run() {
    workerId = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(workerMutex);
    while (!stopping) {
      auto due = [&] { return rescanWanted || stopping; };
      if (failedOpens.empty()) {
        wake.wait(lock, due);
      } else {
        auto first = failedOpens.begin()->second;
        for (const auto& [key, at] : failedOpens) first = std::min(first, at);
        wake.wait_until(lock, first, due);
      }
      if (stopping) break;
      rescanWanted = false;
      lock.unlock();
      try {
        apply(read());
      } catch (const AudioError&) {
        // The server is going or too slow to answer: its next change, or its return, tells.
      }
      lock.lock();
    }
  }

  void deliver(bool rest) {
    double until;
    {
      std::lock_guard<std::mutex> lock(mixMutex);
      const auto block = rest ? mix->takeRest(clockSeconds()) : mix->take(clockSeconds());
      delivering.assign(block.begin(), block.end());
      until = mix->takenUntilSeconds();
    }
    if (delivering.empty() || silenced || !onOutput) return;
    onOutput({format, reinterpret_cast<const std::uint8_t*>(delivering.data()), delivering.size() * 2,
              std::max(0.0, clockSeconds() - until)});
  }

  void runDeliverer() {
    delivererId = std::this_thread::get_id();
    const double seconds = double(options.blockFrames) / format.sampleRate;
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    auto next = Clock::now() + period;
    std::unique_lock<std::mutex> lock(delivererMutex);
    while (!delivererWake.wait_until(lock, next, [&] { return delivererStopping; })) {
      lock.unlock();
      deliver(false);
      lock.lock();
      // After a stall the track catches up in one block, not in a burst of them.
      next = std::max(next + period, Clock::now());
    }
  }

  bool onOwnThread() const {
    const auto self = std::this_thread::get_id();
    return host->onCallbackThread() || self == workerId.load() || self == delivererId.load();
  }

  void close() {
    if (listenerId) host->removeListener(listenerId);
    listenerId = 0;
    if (worker.joinable()) {
      {
        std::lock_guard<std::mutex> lock(workerMutex);
        stopping = true;
      }
      wake.notify_one();
      worker.join();
    }
    for (auto& [key, feed] : feeds) closeFeed(feed);
    feeds.clear();
    if (deliverer.joinable()) {
      {
        std::lock_guard<std::mutex> lock(delivererMutex);
        delivererStopping = true;
      }
      delivererWake.notify_one();
      deliverer.join();
    }
    deliver(true);
    silenced = true;
  }
};

std::unique_ptr<SystemAudioStream> SystemAudioStream::open(std::shared_ptr<AudioHost> host, Options options,
                                                           OutputCallback onOutput) {
  auto impl = std::make_shared<Impl>();
  impl->host = host;
  // Where a block lies in time is known to about a fragment's length: fragments of a fiftieth of a
  // second, gathered into blocks of a tenth.
  const auto rate = static_cast<std::uint32_t>(std::max(options.sampleRate, 50));
  if (options.fragmentFrames == 0) options.fragmentFrames = rate / 50;
  if (options.blockFrames == 0) options.blockFrames = rate / 10;
  impl->options = options;
  impl->onOutput = std::move(onOutput);
  impl->format = {AudioSampleFormat::int16, options.sampleRate, options.channels};
  impl->perApplication = !options.excludedIdentities.empty();
  impl->mix = std::make_unique<SystemAudioMix>(options.sampleRate, options.channels, clockSeconds());

  // Listening first: a change while the stream opens leaves work for the worker. A new default
  // sink counts too: where there is no sound card it decides what its listeners do.
  std::weak_ptr<Impl> weak = impl;
  impl->listenerId = host->addListener([weak](AudioHostEvent) {
    if (auto self = weak.lock()) self->requestRescan();
  });
  std::unique_ptr<SystemAudioStream> stream(new SystemAudioStream());
  try {
    const auto reading = impl->read();
    if (reading.devices.outputs.empty()) throw AudioError(AudioErrc::noOutputDevice);
    if (impl->perApplication) {
      std::set<std::string> seen;
      for (const auto& p : reading.playback) {
        if (p.module || !reading.devices.heardSinks.count(p.sinkIndex) || !impl->excluded(p.client)) continue;
        const auto identity = audioClientIdentity(p.client);
        if (seen.insert(identity).second)
          stream->excludedAtStart_.push_back(p.client.applicationName.empty() ? identity : p.client.applicationName);
      }
    }
    // The applications that already play are attached before the stream opens.
    const auto error = impl->apply(reading);
    if (error && !impl->perApplication && impl->feeds.empty()) throw *error;
  } catch (...) {
    impl->silenced = true;
    impl->close();
    throw;
  }
  impl->worker = std::thread([impl] { impl->run(); });
  impl->deliverer = std::thread([impl] { impl->runDeliverer(); });
  stream->impl_ = std::move(impl);
  return stream;
}

void SystemAudioStream::close() {
  if (!impl_) return;
  auto impl = std::move(impl_);
  if (impl->onOwnThread()) {
    // Closing joins threads that may be waiting for this very one: the output stops at once, the
    // rest is done on a thread of its own.
    impl->silenced = true;
    std::thread([impl] { impl->close(); }).detach();
    return;
  }
  impl->close();
}

SystemAudioStream::~SystemAudioStream() { close(); }

}  // namespace platform
