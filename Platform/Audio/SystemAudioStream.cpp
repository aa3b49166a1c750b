#include "Platform/Audio/SystemAudioStream.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace platform {

std::string audioClientIdentity(const AudioClientInfo& client) {
  if (auto exe = processExecutableName(client.pid)) return *exe;
  if (!client.processBinary.empty()) return client.processBinary;
  return client.applicationId;
}

struct SystemAudioStream::Mixer : std::enable_shared_from_this<SystemAudioStream::Mixer> {
  std::shared_ptr<AudioHost> host;
  Options options;
  OutputCallback onOutput;
  FailureCallback onFailure;
  AudioStreamFormat format;
  bool mixing = false;

  // Worker thread only (and open() before the worker starts).
  AudioOutputDevice sink;
  std::unique_ptr<AudioRecordStream> reference;
  std::map<std::uint32_t, std::unique_ptr<AudioRecordStream>> inputs;  // by playback stream index
  bool failureReported = false;

  // Data of the reference stream whose generation is current reaches the output; a stream that is
  // being replaced is silenced at once, so the track never holds the same moment twice.
  std::atomic<unsigned> currentGeneration{0};
  unsigned nextGeneration = 0;

  // Mixing state, shared by the callback thread and the worker.
  std::mutex mutex;
  std::map<std::uint32_t, std::deque<std::int16_t>> fifos;  // by playback stream index
  std::vector<std::int32_t> sum;
  std::vector<std::int16_t> out;
  // The monitor's latest block is held back until the next one comes: by then every application
  // stream has delivered the same stretch (their data may arrive just after the monitor's).
  std::size_t heldSamples = 0;
  double heldAge = 0;
  unsigned heldGeneration = 0;

  // The worker follows the default output device and attaches and detaches application streams.
  std::mutex workerMutex;
  std::condition_variable wake;
  bool rescan = false;
  bool follow = false;
  bool referenceFailed = false;
  bool stopping = false;
  std::thread worker;
  int listenerId = 0;

  bool excluded(const AudioClientInfo& client) const {
    return options.excludedIdentities.count(audioClientIdentity(client)) > 0;
  }

  void request(bool Mixer::*flag) {
    {
      std::lock_guard<std::mutex> lock(workerMutex);
      this->*flag = true;
    }
    wake.notify_one();
  }

  // Reference stream data: emit as many frames as the held block, mixed from every attached
  // stream, and hold this one. The emitted block's last frame is older by this block's length.
  void mix(std::size_t bytes, double latency, unsigned generation) {
    std::size_t n;
    double age;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (heldGeneration != generation) heldSamples = 0;  // another device's stretch: not ours to emit
      n = heldSamples;
      age = latency + double(bytes / 2 / std::size_t(format.channels)) / format.sampleRate;
      heldSamples = bytes / 2;
      heldAge = latency;
      heldGeneration = generation;
    }
    emit(n, age);
  }

  void emit(std::size_t n, double age) {
    if (n == 0) return;
    const std::size_t backlog = static_cast<std::size_t>(format.sampleRate / 2) * format.channels;
    {
      std::lock_guard<std::mutex> lock(mutex);
      sum.assign(n, 0);
      for (auto& [index, fifo] : fifos) {
        const std::size_t k = std::min(n, fifo.size());
        for (std::size_t i = 0; i < k; ++i) sum[i] += fifo[i];
        fifo.erase(fifo.begin(), fifo.begin() + static_cast<std::ptrdiff_t>(k));
        // A stream that runs ahead of the monitor must not build up latency.
        if (fifo.size() > backlog) fifo.erase(fifo.begin(), fifo.end() - static_cast<std::ptrdiff_t>(backlog));
      }
      out.resize(n);
      for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::int16_t>(std::clamp(sum[i], -32768, 32767));
    }
    if (onOutput) onOutput({format, reinterpret_cast<const std::uint8_t*>(out.data()), n * 2, age});
  }

  // Opens the monitor of `device` as the reference stream of a new generation. Throws AudioError.
  std::unique_ptr<AudioRecordStream> openReference(const AudioOutputDevice& device, unsigned generation) {
    AudioRecordStream::Options ref;
    ref.source = device.monitorSourceName;
    ref.format = format;
    ref.fragmentFrames = options.fragmentFrames;
    ref.blockFrames = options.blockFrames;
    ref.streamName = "System audio";
    // The server must not carry the stream to another source (a microphone) when the device goes.
    ref.dontMove = true;
    std::weak_ptr<Mixer> weak = weak_from_this();
    auto data = [weak, generation](const std::uint8_t* bytes, std::size_t n, double latency) {
      auto self = weak.lock();
      if (!self || self->currentGeneration.load(std::memory_order_relaxed) != generation) return;
      if (self->mixing) {
        self->mix(n, latency, generation);
      } else if (self->onOutput) {
        self->onOutput({self->format, bytes, n, latency});
      }
    };
    auto failure = [weak, generation](const std::string&) {
      auto self = weak.lock();
      if (!self || self->currentGeneration.load() != generation) return;
      {
        std::lock_guard<std::mutex> lock(self->workerMutex);
        self->referenceFailed = true;
      }
      self->request(&Mixer::follow);
    };
    return AudioRecordStream::open(host, ref, data, failure);
  }

  void detachAll() {
    for (auto& [index, stream] : inputs) stream->close();
    inputs.clear();
    std::lock_guard<std::mutex> lock(mutex);
    fifos.clear();
  }

  // Moves the recording to the default output device when that is another one now, or when the
  // current stream failed (its device went away). Reports a failure once when nothing is left.
  void followDefaultSink(bool failed) {
    std::optional<AudioOutputDevice> now;
    try {
      now = host->defaultOutputDevice();
    } catch (const AudioError&) {
    }
    const bool moved = now && !now->monitorSourceName.empty() && now->name != sink.name;
    if (!moved && !failed) return;
    if (!now || now->monitorSourceName.empty()) return reportFailure("no output device is left");
    const unsigned generation = ++nextGeneration;
    std::unique_ptr<AudioRecordStream> fresh;
    try {
      fresh = openReference(*now, generation);
    } catch (const AudioError& e) {
      if (failed) reportFailure(e.what());
      return;  // the device stays as it was; its next change tries again
    }
    currentGeneration = generation;
    auto old = std::move(reference);
    reference = std::move(fresh);
    sink = *now;
    if (old) old->close();
    if (mixing) {
      detachAll();
      attachAndDetach();
    }
    if (options.onDeviceChange) options.onDeviceChange(sink.name);
  }

  void reportFailure(const std::string& reason) {
    if (failureReported) return;
    failureReported = true;
    if (onFailure) onFailure(reason);
  }

  void attachAndDetach() {
    std::vector<AudioPlaybackStreamInfo> streams;
    try {
      streams = host->playbackStreams();
    } catch (...) {
      return;
    }
    std::map<std::uint32_t, const AudioPlaybackStreamInfo*> wanted;
    for (const auto& s : streams) {
      if (s.sinkIndex != sink.index || s.client.pid == ::getpid() || excluded(s.client)) continue;
      wanted.emplace(s.index, &s);
    }
    for (auto it = inputs.begin(); it != inputs.end();) {
      if (wanted.count(it->first)) {
        ++it;
        continue;
      }
      it->second->close();
      {
        std::lock_guard<std::mutex> lock(mutex);
        fifos.erase(it->first);
      }
      it = inputs.erase(it);
    }
    for (const auto& [index, info] : wanted) {
      if (inputs.count(index)) continue;
      AudioRecordStream::Options o;
      o.source = sink.monitorSourceName;
      o.format = format;
      o.playbackStream = index;
      o.fragmentFrames = options.fragmentFrames;
      o.blockFrames = options.blockFrames;
      o.streamName = "System audio (one application)";
      o.dontMove = true;
      {
        std::lock_guard<std::mutex> lock(mutex);
        fifos[index];
      }
      std::weak_ptr<Mixer> weak = weak_from_this();
      const std::uint32_t idx = index;
      try {
        inputs[index] = AudioRecordStream::open(
            host, o,
            [weak, idx](const std::uint8_t* data, std::size_t bytes, double) {
              auto self = weak.lock();
              if (!self) return;
              const auto* s = reinterpret_cast<const std::int16_t*>(data);
              std::lock_guard<std::mutex> lock(self->mutex);
              auto it = self->fifos.find(idx);
              if (it != self->fifos.end()) it->second.insert(it->second.end(), s, s + bytes / 2);
            },
            [weak](const std::string&) {
              if (auto self = weak.lock()) self->request(&Mixer::rescan);
            });
      } catch (const AudioError&) {
        // The application stopped playing meanwhile; the next change event tries again.
        std::lock_guard<std::mutex> lock(mutex);
        fifos.erase(index);
      }
    }
  }

  void run() {
    std::unique_lock<std::mutex> lock(workerMutex);
    while (!stopping) {
      wake.wait(lock, [&] { return rescan || follow || stopping; });
      if (stopping) break;
      const bool doFollow = follow, doRescan = rescan, failed = referenceFailed;
      follow = rescan = referenceFailed = false;
      lock.unlock();
      if (doFollow) followDefaultSink(failed);
      if (doRescan && mixing) attachAndDetach();
      lock.lock();
    }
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
    // What the streams gathered still reaches the output: the applications' first, then the
    // monitor's, which paces them, then the block it held back.
    for (auto& [index, stream] : inputs) stream->close();
    if (reference) reference->close();
    reference.reset();
    if (mixing && currentGeneration != 0) {
      std::size_t n;
      double age;
      {
        std::lock_guard<std::mutex> lock(mutex);
        n = heldGeneration == currentGeneration ? heldSamples : 0;
        age = heldAge;
        heldSamples = 0;
      }
      emit(n, age);
    }
    currentGeneration = 0;
    detachAll();
  }
};

std::unique_ptr<SystemAudioStream> SystemAudioStream::open(std::shared_ptr<AudioHost> host, Options options,
                                                           OutputCallback onOutput, FailureCallback onFailure) {
  auto sink = host->defaultOutputDevice();
  if (!sink || sink->monitorSourceName.empty()) throw AudioError(AudioErrc::noDefaultSink);

  std::unique_ptr<SystemAudioStream> stream(new SystemAudioStream());
  auto mixer = std::make_shared<Mixer>();
  mixer->host = host;
  mixer->options = options;
  mixer->onOutput = std::move(onOutput);
  mixer->onFailure = std::move(onFailure);
  mixer->sink = *sink;
  mixer->format = {AudioSampleFormat::int16, options.sampleRate, options.channels};
  mixer->mixing = !options.excludedIdentities.empty();
  stream->mixer_ = mixer;

  if (mixer->mixing) {
    std::set<std::string> seen;
    for (const auto& s : host->playbackStreams()) {
      if (s.sinkIndex != sink->index || !mixer->excluded(s.client)) continue;
      const auto identity = audioClientIdentity(s.client);
      if (seen.insert(identity).second)
        stream->excludedAtStart_.push_back(s.client.applicationName.empty() ? identity : s.client.applicationName);
    }
  }

  std::weak_ptr<Mixer> weak = mixer;
  const bool mixing = mixer->mixing;
  mixer->listenerId = host->addListener([weak, mixing](AudioHostEvent e) {
    auto self = weak.lock();
    if (!self) return;
    if (e == AudioHostEvent::defaultDeviceChanged) self->request(&Mixer::follow);
    if (e == AudioHostEvent::playbackStreamsChanged && mixing) self->request(&Mixer::rescan);
  });
  // Attach the applications that already play before audio starts flowing. A change reported
  // meanwhile leaves work for the worker.
  if (mixing) mixer->attachAndDetach();
  try {
    const unsigned generation = ++mixer->nextGeneration;
    mixer->currentGeneration = generation;
    mixer->reference = mixer->openReference(*sink, generation);
  } catch (...) {
    mixer->close();
    throw;
  }
  mixer->worker = std::thread([mixer] { mixer->run(); });
  // A default that changed while the stream opened is followed at once.
  mixer->request(&Mixer::follow);
  return stream;
}

void SystemAudioStream::close() {
  if (!mixer_) return;
  auto mixer = std::move(mixer_);
  if (mixer->host->onCallbackThread()) {
    // Closing joins the worker, which may be waiting for this very thread: silence the output at
    // once and finish the close on a thread of its own.
    mixer->currentGeneration = 0;
    std::thread([mixer] { mixer->close(); }).detach();
    return;
  }
  mixer->close();
}

SystemAudioStream::~SystemAudioStream() { close(); }

}  // namespace platform
