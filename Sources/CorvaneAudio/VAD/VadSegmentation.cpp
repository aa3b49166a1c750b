// Streaming events and speech segmentation over the detector's chunk probabilities.

#include <algorithm>
#include <cmath>
#include <limits>

#include "CorvaneAudio/VAD/VadManager.hpp"

namespace corvane {
namespace {

constexpr int64_t kChunk = VadManager::chunkSize;
constexpr double kRate = VadManager::sampleRate;

// seconds x 16000 truncated, held inside the int64 range (the checks refuse negatives and NaN).
int64_t samplesOf(double seconds) {
  const double value = std::trunc(seconds * kRate);
  if (!(value < 0x1p62)) return int64_t{1} << 62;
  return static_cast<int64_t>(value);
}

struct Durations {
  int64_t minSpeech, padding, minSilence, candidateSilence;
  std::optional<int64_t> maxSpeech;  // none: no limit

  explicit Durations(const VadSegmentationConfig& c)
      : minSpeech(samplesOf(c.minSpeechDuration)),
        padding(samplesOf(c.speechPadding)),
        minSilence(samplesOf(c.minSilenceDuration)),
        candidateSilence(samplesOf(c.minSilenceAtMaxSpeech)) {
    if (!std::isinf(c.maxSpeechDuration)) maxSpeech = std::max<int64_t>(samplesOf(c.maxSpeechDuration) - kChunk - 2 * padding, 0);
  }
};

struct CandidateSilence {
  int64_t start;
  int64_t duration;
  float minProbability;
};

// The longest candidate among those `keep` accepts, the earliest on ties; null when none.
template <class Keep>
const CandidateSilence* longest(const std::vector<CandidateSilence>& candidates, Keep keep) {
  const CandidateSilence* best = nullptr;
  for (const auto& c : candidates)
    if (keep(c) && (!best || c.duration > best->duration)) best = &c;
  return best;
}

// The segmentation state machine over chunk probabilities, one chunk at a time.
class RangeDetector {
 public:
  RangeDetector(int64_t length, float speech, float silence, const VadSegmentationConfig& config)
      : length_(length), speech_(speech), silence_(silence), config_(config), d_(config) {}

  void add(float p, int64_t s, bool last) {
    if (p >= speech_) {
      if (silenceStart_ && s - *silenceStart_ > d_.candidateSilence) {
        candidates_.push_back({*silenceStart_, s - *silenceStart_, runningMin_});
      }
      silenceStart_.reset();
      runningMin_ = 0;
    }
    if (!triggered_) {
      if (p < speech_) return;
      triggered_ = true;
      speechStart_ = s;
    } else if (!(d_.maxSpeech && s - speechStart_ > *d_.maxSpeech ? split(p, s) : silenceTest(p, s))) {
      return;  // speech closed
    }
    if (last && speechStart_ < length_ && length_ - speechStart_ >= d_.minSpeech) ranges_.push_back({speechStart_, length_});
  }

  std::vector<std::pair<int64_t, int64_t>> paddedRanges() {
    if (ranges_.empty()) return {};
    const int64_t pad = d_.padding;
    ranges_.front().first = std::max<int64_t>(ranges_.front().first - pad, 0);
    for (size_t j = 0; j < ranges_.size(); ++j) {
      if (j + 1 < ranges_.size()) {
        const int64_t gap = ranges_[j + 1].first - ranges_[j].second;
        const int64_t shift = gap < 2 * pad ? gap / 2 : pad;
        ranges_[j].second = std::min(ranges_[j].second + shift, length_);
        ranges_[j + 1].first = std::max<int64_t>(ranges_[j + 1].first - shift, 0);
      } else {
        ranges_[j].second = std::min(ranges_[j].second + pad, length_);
      }
    }
    std::vector<std::pair<int64_t, int64_t>> out;
    for (auto [start, end] : ranges_) {
      start = std::clamp<int64_t>(start, 0, length_);
      end = std::clamp<int64_t>(end, start, length_);
      if (start < end) out.push_back({start, end});
    }
    return out;
  }

 private:
  // Speech goes on unless it has been quiet long enough; false when speech closed.
  bool silenceTest(float p, int64_t s) {
    if (p >= silence_) return true;
    if (!silenceStart_) {
      silenceStart_ = s;
      runningMin_ = p;
    } else {
      runningMin_ = std::min(runningMin_, p);
    }
    if (s - *silenceStart_ < d_.minSilence) return true;
    if (speechStart_ < *silenceStart_ && *silenceStart_ - speechStart_ >= d_.minSpeech) {
      ranges_.push_back({speechStart_, std::min(*silenceStart_, length_)});
    }
    close();
    return false;
  }

  // Speech ran past the maximum: cut at the best remembered silence; false when speech closed.
  bool split(float p, int64_t s) {
    const float quiet = config_.silenceThresholdForSplit;
    const CandidateSilence* point = longest(candidates_, [&](const CandidateSilence& c) { return c.minProbability <= quiet; });
    if (!point && !candidates_.empty()) {
      point = config_.useMaxPossibleSilenceAtMaxSpeech ? longest(candidates_, [](const CandidateSilence&) { return true; })
                                                       : &candidates_.back();
    }
    const int64_t cut = point ? point->start : s;
    if (speechStart_ < cut && cut - speechStart_ >= d_.minSpeech) ranges_.push_back({speechStart_, std::min(cut, length_)});
    if (!point || point->start + point->duration >= s) {
      close();
      return false;
    }
    speechStart_ = point->start + point->duration;
    candidates_.clear();
    if (p >= silence_) {
      silenceStart_.reset();
      runningMin_ = 0;
      return true;
    }
    silenceStart_ = s;
    runningMin_ = p;
    return silenceTest(p, s);
  }

  void close() {
    triggered_ = false;
    silenceStart_.reset();
    runningMin_ = 0;
    candidates_.clear();
  }

  int64_t length_;
  float speech_;
  float silence_;
  const VadSegmentationConfig& config_;
  Durations d_;
  bool triggered_ = false;
  int64_t speechStart_ = 0;
  std::optional<int64_t> silenceStart_;
  float runningMin_ = 0;
  std::vector<CandidateSilence> candidates_;
  std::vector<std::pair<int64_t, int64_t>> ranges_;
};

std::optional<double> eventSeconds(int64_t sampleIndex, bool returnSeconds, int timeResolution) {
  if (!returnSeconds) return std::nullopt;
  const double seconds = static_cast<double>(sampleIndex) / kRate;
  const double scale = std::pow(10.0, timeResolution);
  const double rounded = std::round(scale * seconds) / scale;
  return std::isfinite(rounded) ? rounded : seconds;
}

}  // namespace

std::vector<std::pair<int64_t, int64_t>> detectSpeechSampleRanges(const std::vector<float>& probabilities,
                                                                  int64_t totalSamples, float speechThreshold,
                                                                  const VadSegmentationConfig& config) {
  RangeDetector detector(totalSamples, speechThreshold, config.effectiveNegativeThreshold(speechThreshold), config);
  for (size_t i = 0; i < probabilities.size(); ++i) {
    detector.add(probabilities[i], static_cast<int64_t>(i) * kChunk, i + 1 == probabilities.size());
  }
  return detector.paddedRanges();
}

float VadManager::speechThreshold(const VadSegmentationConfig& config) const {
  if (!config.negativeThreshold) return config_.defaultThreshold;
  return std::min(*config.negativeThreshold + config.negativeThresholdOffset, 1.0f);
}

VadStreamResult VadManager::processStreamingChunk(const std::vector<float>& chunk, const VadStreamState& state,
                                                  const VadSegmentationConfig& config, bool returnSeconds,
                                                  int timeResolution) {
  std::lock_guard lock(mutex_);
  const float speech = speechThreshold(config);
  const float silence = config.effectiveNegativeThreshold(speech);
  const Durations d(config);
  VadStreamResult out{state, std::nullopt, 0.0f, {}};
  VadStreamState& s = out.state;

  // The model sees 4096 samples at a time, so a longer chunk goes through in pieces.
  std::vector<float> piece;
  size_t begin = 0;
  do {
    const size_t end = std::min(chunk.size(), begin + kChunk);
    piece.assign(chunk.begin() + static_cast<std::ptrdiff_t>(begin), chunk.begin() + static_cast<std::ptrdiff_t>(end));
    const VadResult r = processChunkLocked(piece, s.modelState);
    const float p = r.probability;
    const auto c = static_cast<int64_t>(piece.size());
    const int64_t processed = s.processedSamples + c;

    std::optional<VadStreamEvent> event;
    if (p >= speech) {
      s.tempEndSample.reset();
      if (!s.triggered) {
        s.triggered = true;
        event = VadStreamEvent{VadStreamEvent::Kind::speechStart, std::max<int64_t>(processed - d.padding - c, 0), {}};
      }
    } else if (p < silence && s.triggered) {
      if (!s.tempEndSample) s.tempEndSample = processed;
      if (processed - *s.tempEndSample >= d.minSilence) {
        event = VadStreamEvent{VadStreamEvent::Kind::speechEnd, std::max<int64_t>(*s.tempEndSample + d.padding - c, 0), {}};
        s.triggered = false;
        s.tempEndSample.reset();
      }
    }
    if (event) {
      event->time = eventSeconds(event->sampleIndex, returnSeconds, timeResolution);
      out.events.push_back(*event);
      out.event = event;
    }
    s.modelState = r.outputState;
    s.processedSamples = processed;
    out.probability = p;
    begin = end;
  } while (begin < chunk.size());
  return out;
}

std::vector<VadSegment> VadManager::segmentSpeech(const std::vector<float>& samples, const VadSegmentationConfig& config) {
  std::vector<VadResult> results;
  {
    std::lock_guard lock(mutex_);
    results = processAudioSamplesLocked(samples);
  }
  return segmentSpeech(results, static_cast<int64_t>(samples.size()), config);
}

std::vector<VadSegment> VadManager::segmentSpeech(const std::vector<VadResult>& results, int64_t totalSamples,
                                                  const VadSegmentationConfig& config) const {
  if (results.empty() || totalSamples <= 0) return {};
  std::vector<float> probabilities;
  probabilities.reserve(results.size());
  for (const VadResult& r : results) probabilities.push_back(r.probability);
  std::vector<VadSegment> segments;
  for (auto [start, end] : detectSpeechSampleRanges(probabilities, totalSamples, speechThreshold(config), config)) {
    start = std::clamp<int64_t>(start, 0, totalSamples);
    end = std::clamp<int64_t>(end, start, totalSamples);
    segments.push_back({static_cast<double>(start) / kRate, static_cast<double>(end) / kRate});
  }
  return segments;
}

std::vector<std::vector<float>> VadManager::segmentSpeechAudio(const std::vector<float>& samples,
                                                               const VadSegmentationConfig& config) {
  std::vector<std::vector<float>> out;
  const auto count = static_cast<int64_t>(samples.size());
  for (const VadSegment& segment : segmentSpeech(samples, config)) {
    const int64_t start = std::clamp<int64_t>(segment.startSample(sampleRate), 0, count);
    const int64_t end = std::clamp<int64_t>(segment.endSample(sampleRate), start, count);
    out.emplace_back(samples.begin() + start, samples.begin() + end);
  }
  return out;
}

}  // namespace corvane
