#include "Platform/Audio/SystemAudioStream.hpp"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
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
  AudioOutputDevice sink;
  AudioStreamFormat format;
  std::unique_ptr<AudioRecordStream> reference;

  // Mixing state, shared by the callback thread and the worker.
  std::mutex mutex;
  std::map<std::uint32_t, std::deque<std::int16_t>> fifos;  // by playback stream index
  std::vector<std::int32_t> sum;
  std::vector<std::int16_t> out;

  // Worker that attaches and detaches per-application streams.
  std::map<std::uint32_t, std::unique_ptr<AudioRecordStream>> inputs;  // worker thread only
  std::mutex workerMutex;
  std::condition_variable wake;
  bool rescan = true;
  bool stopping = false;
  std::thread worker;
  int listenerId = 0;

  bool excluded(const AudioClientInfo& client) const {
    return options.excludedIdentities.count(audioClientIdentity(client)) > 0;
  }

  void requestRescan() {
    {
      std::lock_guard<std::mutex> lock(workerMutex);
      rescan = true;
    }
    wake.notify_one();
  }

  // Reference stream data: emit the same number of frames, mixed from every attached stream.
  void mix(const std::uint8_t* data, std::size_t bytes, double latency) {
    (void)data;
    const std::size_t n = bytes / 2;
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
    if (onOutput) onOutput({format, reinterpret_cast<const std::uint8_t*>(out.data()), n * 2, latency});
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
      o.streamName = "System audio (one application)";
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
              if (auto self = weak.lock()) self->requestRescan();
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
      wake.wait(lock, [&] { return rescan || stopping; });
      if (stopping) break;
      rescan = false;
      lock.unlock();
      attachAndDetach();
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
    if (reference) reference->close();
    for (auto& [index, stream] : inputs) stream->close();
    inputs.clear();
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
  stream->mixer_ = mixer;

  const bool mixing = !options.excludedIdentities.empty();
  if (mixing) {
    std::set<std::string> seen;
    for (const auto& s : host->playbackStreams()) {
      if (s.sinkIndex != sink->index || !mixer->excluded(s.client)) continue;
      const auto identity = audioClientIdentity(s.client);
      if (seen.insert(identity).second)
        stream->excludedAtStart_.push_back(s.client.applicationName.empty() ? identity : s.client.applicationName);
    }
  }

  AudioRecordStream::Options ref;
  ref.source = sink->monitorSourceName;
  ref.format = mixer->format;
  ref.fragmentFrames = options.fragmentFrames;
  ref.streamName = "System audio";
  std::weak_ptr<Mixer> weak = mixer;
  auto data = [weak, mixing](const std::uint8_t* bytes, std::size_t n, double latency) {
    auto self = weak.lock();
    if (!self) return;
    if (mixing) {
      self->mix(bytes, n, latency);
    } else if (self->onOutput) {
      self->onOutput({self->format, bytes, n, latency});
    }
  };
  auto failure = [weak](const std::string& reason) {
    if (auto self = weak.lock(); self && self->onFailure) self->onFailure(reason);
  };
  if (mixing) {
    mixer->listenerId = host->addListener([weak](AudioHostEvent e) {
      if (e != AudioHostEvent::playbackStreamsChanged) return;
      if (auto self = weak.lock()) self->requestRescan();
    });
    // Attach the applications that already play before audio starts flowing. A change reported
    // meanwhile leaves a rescan for the worker.
    {
      std::lock_guard<std::mutex> lock(mixer->workerMutex);
      mixer->rescan = false;
    }
    mixer->attachAndDetach();
    mixer->worker = std::thread([mixer] { mixer->run(); });
  }
  try {
    mixer->reference = AudioRecordStream::open(host, ref, data, failure);
  } catch (...) {
    mixer->close();
    throw;
  }
  return stream;
}

void SystemAudioStream::close() {
  if (mixer_) mixer_->close();
}

SystemAudioStream::~SystemAudioStream() {
  try {
    close();
  } catch (...) {
  }
}

}  // namespace platform
