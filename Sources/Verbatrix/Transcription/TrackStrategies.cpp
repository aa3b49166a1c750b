#include "Verbatrix/Transcription/TrackStrategies.hpp"

#include <algorithm>
#include <cstdio>

#include "Verbatrix/Log.hpp"
#include "Verbatrix/Transcription/TranscriptionUtils.hpp"

namespace verbatrix {

namespace {

std::string format(const char* pattern, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, pattern, value);
  return buffer;
}

std::string statsLine(const std::string& prefix, const AudioTrack& samples, int rate, bool withDuration) {
  const auto stats = AudioAnalysis::audioStats(samples.samples());
  std::string line = prefix + std::to_string(samples.size()) + " samples, ";
  if (withDuration) line += format("%.2f", static_cast<double>(samples.size()) / rate) + "s, ";
  return line + "RMS=" + format("%.6f", stats.rms) + ", peak=" + format("%.6f", stats.peak);
}

void report(const ProgressCallback& onProgress, const PipelineProgress& progress) {
  if (onProgress) onProgress(progress);
}

void installChunkHook(SpeechRecognizer& recognizer, const ProgressCallback& onProgress) {
  auto* reporting = dynamic_cast<ChunkProgressReporting*>(&recognizer);
  if (!reporting) return;
  if (reporting->chunkProgressStyle() == ChunkProgressReporting::Style::chunks) {
    reporting->setOnChunkProgress([onProgress](int current, int total) {
      report(onProgress, PipelineProgress::transcribingChunk(current, total));
    });
  } else {
    reporting->setOnChunkProgress([onProgress](int completed, int total) {
      if (total <= 0) return;
      // The window count is an estimate; hold at 99 % until the track is done.
      const int percent = static_cast<int>(static_cast<double>(completed) / static_cast<double>(total) * 100.0);
      report(onProgress, PipelineProgress::transcribingPercent(std::clamp(percent, 0, 99)));
    });
  }
}

// Transcribable for this engine: loud enough, and at least as long as the engine accepts.
bool transcribableFor(const SpeechRecognizer& recognizer, const AudioTrack& samples) {
  return TranscriptionUtils::isTranscribable(samples.samples()) && samples.size() >= recognizer.minimumSamples();
}

// The diarizer's segments; a diarizer that finds no speech or fails leaves the words unattributed
// rather than losing the transcription.
std::vector<DiarizationSegment> diarizeKeepingWords(SpeakerDiarizer& diarizer, const AudioTrack& samples,
                                                    int rate, const char* tag) {
  try {
    return diarizer.diarize(samples.samples(), rate);
  } catch (const std::exception& e) {
    Log::info(std::string("Diarization failed, system words stay unattributed: ") + e.what(), tag);
    return {};
  }
}

double durationOf(size_t samples, int rate) { return static_cast<double>(samples) / static_cast<double>(rate); }

}  // namespace

PipelineResult SeparateTracksPipeline::run(const std::string& m4aPath, const TrackExtracting& trackExtractor,
                                           int sttSampleRate, const ProgressCallback& onProgress) const {
  constexpr const char* kTag = "SeparatePipeline";
  const int rate = sttSampleRate;
  report(onProgress, PipelineProgress::of(PipelineProgress::Kind::extractingAudio));
  const auto mic = trackExtractor.extractTrack(1, m4aPath, static_cast<double>(rate));
  const auto system = trackExtractor.extractTrack(2, m4aPath, static_cast<double>(rate));
  Log::info(statsLine("Mic track: ", mic, rate, true), kTag);
  Log::info(statsLine("System track: ", system, rate, true), kTag);
  auto& recognizer = *speechRecognizer_;
  const bool micAudio = transcribableFor(recognizer, mic), systemAudio = transcribableFor(recognizer, system);
  Log::info("Extracted tracks: mic=" + std::to_string(mic.size()) + " samples (" +
                (micAudio ? "audio" : "silent/skipped") + "), system=" + std::to_string(system.size()) +
                " samples (" + (systemAudio ? "audio" : "silent/skipped") + ")",
            kTag);
  installChunkHook(recognizer, onProgress);
  const int tracks = (micAudio ? 1 : 0) + (systemAudio ? 1 : 0);
  const double micDuration = durationOf(mic.size(), rate), systemDuration = durationOf(system.size(), rate);

  std::vector<TranscriptionWord> micWords, systemWords;
  if (micAudio) {
    report(onProgress, PipelineProgress::transcribing(1, tracks));
    Log::info("Transcribing mic track (" + format("%.1f", micDuration) + "s)...", kTag);
    micWords = TranscriptionUtils::transcribeWithTimeout(recognizer, mic.samples(), rate, micDuration, "mic");
  }
  if (systemAudio) {
    report(onProgress, micAudio ? PipelineProgress::transcribing(2, 2) : PipelineProgress::transcribing(1, 1));
    Log::info("Transcribing system track (" + format("%.1f", systemDuration) + "s)...", kTag);
    systemWords = TranscriptionUtils::transcribeWithTimeout(recognizer, system.samples(), rate, systemDuration, "system");
  }
  Log::info("STT complete: mic=" + std::to_string(micWords.size()) + " words, system=" +
                std::to_string(systemWords.size()) + " words",
            kTag);

  std::vector<std::string> labels(systemWords.size(), "Unknown");
  if (speakerDiarizer_ && systemAudio && !systemWords.empty()) {
    report(onProgress, PipelineProgress::of(PipelineProgress::Kind::diarizing));
    Log::info("Running speaker diarization on system track...", kTag);
    const auto segments = diarizeKeepingWords(*speakerDiarizer_, system, rate, kTag);
    Log::info("Diarization complete: " + std::to_string(segments.size()) + " segments", kTag);
    if (segments.empty()) Log::info("Diarizer returned 0 segments — labeling system words as Unknown", kTag);
    else labels = SpeakerAttribution::assignSpeakerLabels(systemWords, segments);
  }
  PipelineResult result;
  result.labeledWords = TranscriptionUtils::labelWords(micWords, systemWords, labels);
  result.speakers = TranscriptionUtils::collectSpeakers(micWords, labels);
  result.duration = TranscriptionUtils::roundToMillis(std::max(micDuration, systemDuration));
  return result;
}

PipelineResult MergedTrackPipeline::run(const std::string& m4aPath, const TrackExtracting& trackExtractor,
                                        int sttSampleRate, const ProgressCallback& onProgress) const {
  constexpr const char* kTag = "MergedPipeline";
  const int rate = sttSampleRate;
  report(onProgress, PipelineProgress::of(PipelineProgress::Kind::extractingAudio));
  const auto mix = trackExtractor.extractTrack(0, m4aPath, static_cast<double>(rate));
  const auto mic = trackExtractor.extractTrack(1, m4aPath, static_cast<double>(rate));
  Log::info(statsLine("Mix track: ", mix, rate, false), kTag);
  Log::info(statsLine("Mic track (VAD): ", mic, rate, false), kTag);
  const double duration = durationOf(mix.size(), rate);
  PipelineResult result;
  result.duration = TranscriptionUtils::roundToMillis(duration);
  auto& recognizer = *speechRecognizer_;
  if (!transcribableFor(recognizer, mix)) {
    Log::info("Mix track silent/too short — no transcription", kTag);
    return result;
  }
  installChunkHook(recognizer, onProgress);
  report(onProgress, PipelineProgress::transcribing(1, 1));
  Log::info("Transcribing mix track (" + format("%.1f", duration) + "s)...", kTag);
  const auto words = TranscriptionUtils::transcribeWithTimeout(recognizer, mix.samples(), rate, duration, "mix");
  Log::info("STT complete: " + std::to_string(words.size()) + " words", kTag);

  // Each word is the user's when the microphone was loud while it was said. A silent or muted
  // microphone means every word is remote speech, which diarization can still name.
  const bool micActive = AudioAnalysis::hasAudio(mic.samples(), 0.001f, 0.01f);
  std::vector<std::string> labels;
  labels.reserve(words.size());
  for (const auto& word : words) {
    const bool mine =
        micActive && AudioAnalysis::rmsEnergy(mic.samples(), rate, word.startTime, word.endTime) > micEnergyThreshold_;
    labels.push_back(mine ? "You" : "Them");
  }

  if (speakerDiarizer_ && std::find(labels.begin(), labels.end(), "Them") != labels.end()) {
    const auto system = trackExtractor.extractTrack(2, m4aPath, static_cast<double>(rate));
    if (TranscriptionUtils::isTranscribable(system.samples())) {
      std::vector<TranscriptionWord> theirs;
      for (size_t i = 0; i < words.size(); ++i)
        if (labels[i] == "Them") theirs.push_back(words[i]);
      report(onProgress, PipelineProgress::of(PipelineProgress::Kind::diarizing));
      Log::info("Running diarization on system track for speaker IDs...", kTag);
      const auto segments = diarizeKeepingWords(*speakerDiarizer_, system, rate, kTag);
      std::vector<std::string> named(theirs.size(), "Unknown");
      if (segments.empty()) Log::info("Diarizer returned 0 segments — labeling system words as Unknown", kTag);
      else named = SpeakerAttribution::assignSpeakerLabels(theirs, segments);
      size_t next = 0;
      for (auto& label : labels)
        if (label == "Them") label = named[next++];
    }
  }
  for (auto& label : labels)
    if (label == "Them") label = "Unknown";

  // "You" first, then the others in order of first appearance.
  if (std::find(labels.begin(), labels.end(), "You") != labels.end()) result.speakers.push_back("You");
  for (const auto& label : labels)
    if (std::find(result.speakers.begin(), result.speakers.end(), label) == result.speakers.end())
      result.speakers.push_back(label);
  for (size_t i = 0; i < words.size(); ++i) result.labeledWords.push_back({words[i], labels[i]});
  return result;
}

}  // namespace verbatrix
