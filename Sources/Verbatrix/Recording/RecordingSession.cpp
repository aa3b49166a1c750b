#include "Verbatrix/Recording/RecordingSession.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "Platform/Audio/SystemAudioMix.hpp"
#include "Platform/Media/Resampler.hpp"
#include "Verbatrix/Log.hpp"
#include "Verbatrix/Recording/AudioFormatConverter.hpp"
#include "Verbatrix/Recording/AudioMerger.hpp"

namespace verbatrix {

namespace fs = std::filesystem;

namespace {
constexpr const char* kTag = "Session";
constexpr std::int64_t kSilenceBlockFrames = 48000;
// The oldest a chunk is taken to be: the system track waits seconds for a sound server that was
// held up (see platform::SystemAudioMix), and older is no capture time but a broken clock.
constexpr double kMostAgeSeconds = 10.0;

std::string timestampName(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d_%H-%M-%S", &local);
  return buf;
}
}  // namespace

struct RecordingSession::Track {
  const char* label = "";
  AudioSourceType source = AudioSourceType::microphone;
  std::string path;
  std::unique_ptr<WAVWriter> writer;
  TrackState state;
  // Chunks that differ from the track's first format are converted to it.
  std::unique_ptr<platform::media::Resampler> resampler;
  int convertingFromRate = 0;
  int convertingFromChannels = 0;
  // After a failed write the track logs nothing more until a write works again.
  bool failing = false;
  std::int64_t droppedChunks = 0;
  // Chunks with their capture times are placed on the track's timeline, which hands the track out
  // by the clock: the same rules as the system track's mix, so that both tracks keep one time base.
  std::unique_ptr<platform::SystemAudioMix> timeline;
  std::int64_t timelineFrames = 0;  // taken from it so far
};

RecordingSession::RecordingSession(const Config& config, SecondsClock clock, std::time_t startTime)
    : config_(config), clock_(std::move(clock)), startTime_(startTime), sessionStartTime_(clock_()) {
  const fs::path dir = config_.resolvedOutputDirectory();
  fs::create_directories(dir);  // throws the file system's error
  // Two recordings that start within the same second must not share (and overwrite) files.
  const std::string ts = timestampName(startTime_);
  std::string stem = ts;
  for (int n = 2; n < 1000; ++n) {
    const bool taken = fs::exists(dir / (stem + "_mic.wav")) || fs::exists(dir / (stem + "_system.wav")) ||
                       fs::exists(dir / (stem + "_merged.m4a"));
    if (!taken) break;
    stem = ts + "-" + std::to_string(n);
  }
  micPath_ = (dir / (stem + "_mic.wav")).string();
  systemPath_ = (dir / (stem + "_system.wav")).string();
  auto track = [](const char* label, AudioSourceType source, const std::string& path) {
    auto t = std::make_unique<Track>();
    t->label = label;
    t->source = source;
    t->path = path;
    return t;
  };
  mic_ = track("Mic", AudioSourceType::microphone, micPath_);
  system_ = track("System", AudioSourceType::system, systemPath_);
  Log::info("Session started: " + micPath_, kTag);
}

std::shared_ptr<RecordingSession> RecordingSession::create(const Config& config, SecondsClock clock,
                                                           std::time_t startTime) {
  return std::shared_ptr<RecordingSession>(new RecordingSession(config, std::move(clock), startTime));
}

RecordingSession::~RecordingSession() = default;

std::string RecordingSession::mergedPath(const std::string& micPath) {
  const fs::path p(micPath);
  const std::string name = p.filename().string();
  const auto pos = name.find("_mic.wav");
  const std::string base = pos != std::string::npos ? name.substr(0, pos) : p.stem().string();
  return (p.parent_path() / (base + "_merged.m4a")).string();
}

std::string RecordingSession::formatBytes(std::int64_t bytes) {
  char buf[64];
  if (bytes > 1048575) {
    std::snprintf(buf, sizeof buf, "%.1f MB", double(bytes) / 1048576.0);
  } else if (bytes > 1023) {
    std::snprintf(buf, sizeof buf, "%.1f KB", double(bytes) / 1024.0);
  } else {
    std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(bytes));
  }
  return buf;
}

void RecordingSession::audioCaptureDidReceiveSamples(std::vector<std::uint8_t> data, AudioSourceType source,
                                                     AudioSampleInfo info) {
  // The arrival time is taken before the hop, so queueing delay does not count as elapsed time.
  const double now = clock_();
  std::weak_ptr<RecordingSession> weak = weak_from_this();
  queue_.async([weak, data = std::move(data), source, info, now]() mutable {
    if (auto self = weak.lock()) self->handleChunk(std::move(data), source, info, now, std::nullopt);
  });
}

void RecordingSession::audioCaptureDidReceiveTimedSamples(std::vector<std::uint8_t> data, AudioSourceType source,
                                                          AudioSampleInfo info, double ageSeconds) {
  const double arrived = clock_();
  const double now = arrived - std::clamp(ageSeconds, 0.0, kMostAgeSeconds);
  std::weak_ptr<RecordingSession> weak = weak_from_this();
  queue_.async([weak, data = std::move(data), source, info, now, arrived]() mutable {
    if (auto self = weak.lock()) self->handleChunk(std::move(data), source, info, now, arrived);
  });
}

void RecordingSession::audioCaptureDidFail(std::exception_ptr error) {
  Log::info("Audio capture error: " + errorDescription(error), kTag);
}

namespace {

// Converts a 16-bit chunk to the track's format: channels by mean or copy, then the rate.
std::vector<std::uint8_t> convertChunk(RecordingSession::Track& track, const std::vector<std::uint8_t>& data,
                                       AudioSampleInfo info);

}  // namespace

void RecordingSession::handleChunk(std::vector<std::uint8_t> data, AudioSourceType source, AudioSampleInfo info,
                                   double now, std::optional<double> arrived) {
  if (stopped_ || info.channels < 1 || info.sampleRate < 1) return;
  Track& track = source == AudioSourceType::system ? *system_ : *mic_;
  try {
    if (!track.writer) {
      auto writer = std::make_unique<WAVWriter>(clock_);
      writer->start(track.path, info.sampleRate, info.channels, config_.bitsPerSample);
      track.writer = std::move(writer);
      track.state.bytesPerFrame = info.channels * (config_.bitsPerSample / 8);
      track.state.sampleRate = info.sampleRate;
      track.state.channels = info.channels;
      Log::info(std::string(track.label) + " writer started: " + std::to_string(info.sampleRate) + "Hz, " +
                    std::to_string(info.channels) + "ch",
                kTag);
    }
    if (info.sampleRate != track.state.sampleRate || info.channels != track.state.channels) {
      data = convertChunk(track, data, info);
    } else if (track.resampler) {
      track.resampler.reset();
      track.convertingFromRate = track.convertingFromChannels = 0;
    }
    if (track.state.bytesPerFrame < 1) return;
    if (arrived) {
      placeOnTimeline(track, data, now, *arrived);
    } else {
      placeByArrival(track, data, now);
    }
    if (track.failing) {
      track.failing = false;
      --failingTracks_;
      Log::info(std::string(track.label) + " writing resumed after " + std::to_string(track.droppedChunks) +
                    " dropped blocks",
                kTag);
      track.droppedChunks = 0;
    }
    if (failingTracks_ == 0 && reportedWriteStatus_ != 0) {
      reportedWriteStatus_ = 0;
      if (onWriteStatus_) onWriteStatus_(std::nullopt);
    }
  } catch (const std::exception& e) {
    // A full or read-only folder fails every block: say so once, keep what was written, and go
    // on trying so that the track continues (on the clock) once space is back.
    if (track.failing) {
      ++track.droppedChunks;
      return;
    }
    track.failing = true;
    track.droppedChunks = 1;
    ++failingTracks_;
    Log::info(std::string("Write error (") + toString(source) + "): " + e.what() +
                  "; dropping this track's audio until writing works again",
              kTag);
    if (reportedWriteStatus_ != 1) {
      reportedWriteStatus_ = 1;
      if (onWriteStatus_)
        onWriteStatus_("Recording to " + config_.resolvedOutputDirectory() + " failed: " + e.what());
    }
  }
}

std::optional<std::int64_t> RecordingSession::framesAtStop(const Track& track) const {
  if (!stopTime_) return std::nullopt;
  return static_cast<std::int64_t>((*stopTime_ - sessionStartTime_) * double(track.state.sampleRate));
}

void RecordingSession::placeByArrival(Track& track, std::vector<std::uint8_t>& data, double now) {
  // Silence rule: fill a track that fell more than a tenth of a second behind the clock. A
  // track's first chunk is placed where its first frame was captured (its arrival less its own
  // length), with no tolerance: the tracks then start aligned, which the tenth of a second
  // would otherwise leave open between them.
  const std::int64_t rate = track.state.sampleRate;
  const std::int64_t chunkFrames = static_cast<std::int64_t>(data.size()) / track.state.bytesPerFrame;
  // After blocks that could not be written, the track goes on where the clock says, as at its
  // start: the tenth of a second of jitter the rule allows would otherwise shift it for good.
  const bool first = track.state.framesWritten == 0 || track.failing;
  const auto expected = static_cast<std::int64_t>((now - sessionStartTime_) * double(rate)) - (first ? chunkFrames : 0);
  // Once the stop's instant is known, nothing of the track goes past it.
  const auto stopAt = framesAtStop(track);
  std::int64_t gap = expected - track.state.framesWritten;
  if (stopAt) gap = std::min(gap, *stopAt - track.state.framesWritten);
  if (gap > (first ? 0 : rate / 10)) {
    writeSilence(track, gap);
    logSilence(track, gap);
  }
  writeCut(track, data);
}

void RecordingSession::placeOnTimeline(Track& track, const std::vector<std::uint8_t>& data, double capturedUntil,
                                       double arrived) {
  if (!track.timeline)
    track.timeline = std::make_unique<platform::SystemAudioMix>(track.state.sampleRate, track.state.channels,
                                                                sessionStartTime_);
  const std::span<const std::int16_t> samples(reinterpret_cast<const std::int16_t*>(data.data()), data.size() / 2);
  // The timeline places the chunk by its capture time: silence where the track fell behind (a
  // real gap), a card's drift resampled away, a chunk dated wrong put back once the next ones
  // show it.
  if (const std::int64_t silence = track.timeline->add(0, samples, capturedUntil); silence > 0)
    logSilence(track, silence);
  writeTaken(track, track.timeline->take(arrived));
}

void RecordingSession::writeTaken(Track& track, std::span<const std::int16_t> block) {
  if (block.empty()) return;
  const auto frames = static_cast<std::int64_t>(block.size()) / track.state.channels;
  // Where the block begins: what the file lacks before it (blocks that could not be written) is
  // silence.
  const std::int64_t begins = track.timelineFrames;
  track.timelineFrames += frames;
  auto missing = begins - track.state.framesWritten;
  if (const auto stopAt = framesAtStop(track)) missing = std::min(missing, *stopAt - track.state.framesWritten);
  if (missing > 0) writeSilence(track, missing);
  std::vector<std::uint8_t> bytes(block.size() * 2);
  std::memcpy(bytes.data(), block.data(), bytes.size());
  writeCut(track, bytes);
}

void RecordingSession::writeCut(Track& track, std::vector<std::uint8_t>& data) {
  // Once the stop's instant is known, nothing of the track goes past it.
  if (const auto stopAt = framesAtStop(track)) {
    const auto room = static_cast<std::size_t>(std::max<std::int64_t>(0, *stopAt - track.state.framesWritten));
    data.resize(std::min(data.size(), room * static_cast<std::size_t>(track.state.bytesPerFrame)));
  }
  if (data.empty()) return;
  track.writer->write(data);
  track.state.framesWritten += static_cast<std::int64_t>(data.size()) / track.state.bytesPerFrame;
}

void RecordingSession::logSilence(const Track& track, std::int64_t frames) {
  char ms[32];
  std::snprintf(ms, sizeof ms, "%.0f", double(frames) / double(track.state.sampleRate) * 1000.0);
  Log::info(std::string(track.label) + " silence inserted: " + std::to_string(frames) + " frames (" + ms + "ms)", kTag);
}

void RecordingSession::writeSilence(Track& track, std::int64_t frames) {
  for (std::int64_t left = frames; left > 0;) {
    const std::int64_t piece = std::min(left, kSilenceBlockFrames);
    track.writer->write(std::vector<std::uint8_t>(static_cast<std::size_t>(piece * track.state.bytesPerFrame), 0));
    left -= piece;
    track.state.framesWritten += piece;
  }
}

void RecordingSession::markStop() {
  const double now = clock_();
  std::weak_ptr<RecordingSession> weak = weak_from_this();
  queue_.async([weak, now] {
    if (auto self = weak.lock(); self && !self->stopTime_) self->stopTime_ = now;
  });
}

void RecordingSession::setOnWriteStatus(std::function<void(std::optional<std::string>)> onWriteStatus) {
  queue_.sync([&] { onWriteStatus_ = std::move(onWriteStatus); });
}

namespace {

std::vector<std::uint8_t> convertChunk(RecordingSession::Track& track, const std::vector<std::uint8_t>& data,
                                       AudioSampleInfo info) {
  const auto& target = track.state;
  if (info.sampleRate != track.convertingFromRate || info.channels != track.convertingFromChannels) {
    Log::info(std::string(track.label) + " format changed to " + std::to_string(info.sampleRate) + "Hz, " +
                  std::to_string(info.channels) + "ch; converting to " + std::to_string(target.sampleRate) + "Hz, " +
                  std::to_string(target.channels) + "ch",
              kTag);
    track.convertingFromRate = info.sampleRate;
    track.convertingFromChannels = info.channels;
    track.resampler.reset();
    if (info.sampleRate != target.sampleRate)
      track.resampler = std::make_unique<platform::media::Resampler>(
          platform::media::AudioFormat{info.sampleRate, target.channels},
          platform::media::AudioFormat{target.sampleRate, target.channels});
  }
  const int frames = static_cast<int>(data.size() / (2 * static_cast<std::size_t>(info.channels)));
  const AudioBuffer list[] = {{info.channels, static_cast<std::uint32_t>(data.size()), data.data()}};
  std::vector<std::uint8_t> mapped =
      info.channels == target.channels
          ? data
          : AudioFormatConverter::extractInt16(list, frames, info.channels, target.channels, true);
  if (!track.resampler) return mapped;

  std::vector<float> in(mapped.size() / 2), out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    std::int16_t s;
    std::memcpy(&s, mapped.data() + 2 * i, 2);
    in[i] = s / 32768.0f;
  }
  track.resampler->process(in.data(), in.size() / static_cast<std::size_t>(target.channels), out);
  std::vector<std::uint8_t> bytes(out.size() * 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto s = static_cast<std::int16_t>(std::lround(std::clamp(out[i], -1.0f, 32767.0f / 32768.0f) * 32768.0f));
    std::memcpy(bytes.data() + 2 * i, &s, 2);
  }
  return bytes;
}

}  // namespace

void RecordingSession::stop() {
  queue_.sync([this] {
    if (stopped_) return;
    // The rest of each timeline: up to the marked stop, or all the capture gave. A track whose
    // capture gave less than the call (it ended early, its last blocks were lost) is filled up to
    // the marked stop, so that both tracks end there.
    for (Track* track : {mic_.get(), system_.get()}) {
      if (!track->writer || track->failing) continue;
      try {
        if (track->timeline)
          writeTaken(*track, stopTime_ ? track->timeline->takeUntil(*stopTime_)
                                       : track->timeline->takeRest(sessionStartTime_));
        if (stopTime_) writeSilence(*track, *framesAtStop(*track) - track->state.framesWritten);
      } catch (const std::exception& e) {
        Log::info(std::string("Write error (") + toString(track->source) + "): " + e.what(), kTag);
      }
    }
    stopped_ = true;
    if (mic_->writer) {
      try {
        mic_->writer->stop();
      } catch (const std::exception& e) {
        Log::info(std::string("Error stopping mic writer: ") + e.what(), kTag);
      }
    }
    if (system_->writer) {
      try {
        system_->writer->stop();
      } catch (const std::exception& e) {
        Log::info(std::string("Error stopping system writer: ") + e.what(), kTag);
      }
    }
    const double duration = stopTime_.value_or(clock_()) - sessionStartTime_;
    const std::int64_t micBytes = mic_->writer ? mic_->writer->bytesWritten() : 0;
    const std::int64_t systemBytes = system_->writer ? system_->writer->bytesWritten() : 0;
    char d[32];
    std::snprintf(d, sizeof d, "%.1f", duration);
    Log::info("Session stopped", kTag);
    Log::info(std::string("  Duration: ") + d + "s", kTag);
    Log::info("  Mic:    " + formatBytes(micBytes) + " -> " + micPath_, kTag);
    Log::info("  System: " + formatBytes(systemBytes) + " -> " + systemPath_, kTag);
    for (const Track* track : {mic_.get(), system_.get()})
      if (track->failing)
        Log::info("  " + std::string(track->label) + ": " + std::to_string(track->droppedChunks) +
                      " blocks could not be written",
                  kTag);
  });
}

std::optional<std::string> RecordingSession::mergeToM4A(const std::string& micPath, const std::string& systemPath,
                                                        bool keepWAVFiles) {
  const std::string output = mergedPath(micPath);
  Log::info("Merging to " + output + "...", kTag);
  try {
    AudioMerger().merge(micPath, systemPath, output);
  } catch (const std::exception& e) {
    Log::info(std::string("Merge failed: ") + e.what(), kTag);
    std::vector<std::string> kept;
    for (const auto& path : {micPath, systemPath}) {
      std::error_code ec;
      if (fs::is_regular_file(path, ec)) kept.push_back(path);
    }
    if (kept.size() == 2) Log::info("  Original WAV files preserved as safety net", kTag);
    else if (kept.size() == 1) Log::info("  Original WAV file preserved as safety net: " + kept.front(), kTag);
    else Log::info("  No WAV file was written", kTag);
    return std::nullopt;
  }
  std::error_code ec;
  const auto size = fs::file_size(output, ec);
  if (!ec) {
    Log::info("  Merged: " + formatBytes(static_cast<std::int64_t>(size)) + " -> " + output, kTag);
  } else {
    Log::info("  Merged: " + output, kTag);
  }
  if (!keepWAVFiles) {
    for (const auto& path : {micPath, systemPath}) {
      if (!fs::exists(path, ec)) continue;
      if (!fs::remove(path, ec) && ec) Log::info("Failed to delete " + path + ": " + ec.message(), kTag);
    }
    Log::info("  Deleted original WAV files", kTag);
  }
  return output;
}

void RecordingSession::merge(std::function<void(std::optional<std::string>)> completion) {
  // The setting as it was when the recording started.
  std::thread([mic = micPath_, system = systemPath_, keep = config_.keepWAVFiles, completion = std::move(completion)] {
    auto result = mergeToM4A(mic, system, keep);
    if (completion) completion(std::move(result));
  }).detach();
}

void RecordingSession::stopAndMerge() {
  stop();
  auto done = std::async(std::launch::async, [mic = micPath_, system = systemPath_, keep = config_.keepWAVFiles] {
    mergeToM4A(mic, system, keep);
  });
  done.wait();
}

}  // namespace verbatrix
