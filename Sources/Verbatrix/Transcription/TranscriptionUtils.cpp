#include "Verbatrix/Transcription/TranscriptionUtils.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>

#include "Verbatrix/Text/UnicodeText.hpp"

namespace verbatrix {

TranscriberError TranscriberError::sttTimeout(const std::string& track, double timeoutSeconds) {
  char seconds[64];
  std::snprintf(seconds, sizeof seconds, "%.0f", timeoutSeconds);
  return {Kind::sttTimeout, "STT timed out on " + track + " track after " + seconds + "s"};
}

TranscriberError TranscriberError::modelsNotStarted() {
  return {Kind::modelsNotStarted, "Model loading was never started. Call startLoadingModels() first."};
}

AudioAnalysis::Stats AudioAnalysis::audioStats(std::span<const float> samples) {
  if (samples.empty()) return {};
  float sum = 0, peak = 0;
  for (const float x : samples) {
    sum += x * x;
    peak = std::max(peak, std::fabs(x));
  }
  return {std::sqrt(sum / static_cast<float>(samples.size())), peak};
}

bool AudioAnalysis::hasAudio(std::span<const float> samples, float rmsThreshold, float peakThreshold) {
  if (samples.empty()) return false;
  const auto stats = audioStats(samples);
  return stats.rms > rmsThreshold || stats.peak > peakThreshold;
}

float AudioAnalysis::rmsEnergy(std::span<const float> samples, int sampleRate, double startTime, double endTime) {
  const double first = static_cast<double>(sampleRate) * startTime, last = static_cast<double>(sampleRate) * endTime;
  // Times the engines never produce (not finite, or beyond any sample index) read as silence.
  constexpr double kLimit = 9.0e18;
  if (!std::isfinite(first) || !std::isfinite(last) || std::fabs(first) > kLimit || std::fabs(last) > kLimit) return 0;
  const int64_t n = static_cast<int64_t>(samples.size());
  const int64_t a = std::max<int64_t>(0, static_cast<int64_t>(first));
  const int64_t b = std::min<int64_t>(n, static_cast<int64_t>(last));
  if (a >= b) return 0;
  float sum = 0;
  for (int64_t i = a; i < b; ++i) sum += samples[static_cast<size_t>(i)] * samples[static_cast<size_t>(i)];
  return std::sqrt(sum / static_cast<float>(b - a));
}

bool TranscriptionUtils::isTranscribable(std::span<const float> samples) {
  return samples.size() >= minSamplesForSTT && AudioAnalysis::hasAudio(samples, 0.001f, 0.01f);
}

std::chrono::duration<double> TranscriptionUtils::timeoutFor(double audioDuration) {
  if (std::isnan(audioDuration)) return std::chrono::duration<double>(30.0);
  return std::chrono::duration<double>(std::max(2.0 * audioDuration, 30.0));
}

std::vector<TranscriptionWord> TranscriptionUtils::transcribeWithTimeout(SpeechRecognizer& recognizer,
                                                                         std::span<const float> samples,
                                                                         int sampleRate, double audioDuration,
                                                                         const std::string& label) {
  return transcribeWithLimit(recognizer, samples, sampleRate, timeoutFor(audioDuration), label);
}

std::vector<TranscriptionWord> TranscriptionUtils::transcribeWithLimit(SpeechRecognizer& recognizer,
                                                                       std::span<const float> samples, int sampleRate,
                                                                       std::chrono::duration<double> limit,
                                                                       const std::string& label) {
  struct Race {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::vector<TranscriptionWord> words;
    std::exception_ptr error;
  } race;
  std::thread engine([&] {
    std::vector<TranscriptionWord> words;
    std::exception_ptr error;
    try {
      words = recognizer.transcribe(samples, sampleRate);
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard lock(race.mutex);
    race.words = std::move(words);
    race.error = error;
    race.finished = true;
    race.done.notify_all();
  });
  bool timedOut = false;
  {
    std::unique_lock lock(race.mutex);
    timedOut = !race.done.wait_for(lock, limit, [&] { return race.finished; });
  }
  engine.join();
  if (timedOut) throw TranscriberError::sttTimeout(label, limit.count());
  if (race.error) std::rethrow_exception(race.error);
  return std::move(race.words);
}

std::vector<LabeledWord> TranscriptionUtils::labelWords(const std::vector<TranscriptionWord>& micWords,
                                                        const std::vector<TranscriptionWord>& systemWords,
                                                        const std::vector<std::string>& systemSpeakerLabels) {
  std::vector<LabeledWord> out;
  out.reserve(micWords.size() + systemWords.size());
  for (const auto& word : micWords) out.push_back({word, "You"});
  for (size_t i = 0; i < systemWords.size(); ++i)
    out.push_back({systemWords[i], i < systemSpeakerLabels.size() ? systemSpeakerLabels[i] : "Unknown"});
  std::stable_sort(out.begin(), out.end(),
                   [](const LabeledWord& a, const LabeledWord& b) { return a.word.startTime < b.word.startTime; });
  return out;
}

std::vector<std::string> TranscriptionUtils::collectSpeakers(const std::vector<TranscriptionWord>& micWords,
                                                             const std::vector<std::string>& systemSpeakerLabels) {
  std::vector<std::string> speakers;
  if (!micWords.empty()) speakers.push_back("You");
  for (const auto& label : systemSpeakerLabels)
    if (std::find(speakers.begin(), speakers.end(), label) == speakers.end()) speakers.push_back(label);
  return speakers;
}

double TranscriptionUtils::roundToMillis(double seconds) { return std::round(seconds * 1000.0) / 1000.0; }

std::vector<std::string> SpeakerAttribution::assignSpeakerLabels(const std::vector<TranscriptionWord>& words,
                                                                 const std::vector<DiarizationSegment>& segments) {
  std::vector<std::string> labels;
  labels.reserve(words.size());
  for (const auto& word : words) {
    if (segments.empty()) {
      labels.push_back("Unknown");
      continue;
    }
    const double s = word.startTime, e = word.endTime;
    const DiarizationSegment* best = nullptr;
    double bestOverlap = 0;
    for (const auto& segment : segments) {
      const double overlap = std::min(segment.endTime, e) - std::max(segment.startTime, s);
      if (overlap > bestOverlap) {
        bestOverlap = overlap;
        best = &segment;
      }
    }
    if (best) {
      labels.push_back(readableSpeakerId(best->speakerId));
      continue;
    }
    // The gap between the word and a segment, edge to edge: a word just after a long turn is
    // near that turn however far away its midpoint lies.
    const DiarizationSegment* nearest = nullptr;
    double nearestDistance = std::numeric_limits<double>::infinity();
    for (const auto& segment : segments) {
      const double distance = std::max({segment.startTime - e, s - segment.endTime, 0.0});
      if (distance < nearestDistance) {
        nearestDistance = distance;
        nearest = &segment;
      }
    }
    labels.push_back(nearest && nearestDistance <= 2.0 ? readableSpeakerId(nearest->speakerId) : "Unknown");
  }
  return labels;
}

std::string SpeakerAttribution::readableSpeakerId(const std::string& id) {
  constexpr std::string_view prefix = "SPEAKER_";
  if (!id.starts_with(prefix)) return id;
  const auto n = text::signedInteger(std::string_view(id).substr(prefix.size()));
  if (!n || *n == std::numeric_limits<int64_t>::max()) return id;
  return "S" + std::to_string(*n + 1);
}

}  // namespace verbatrix
