#include "Murmeln/Core/Results.hpp"
#include "Murmeln/Core/JsonValues.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "Murmeln/Core/Logging.hpp"

namespace murmeln {

TranscriptionTimings::TranscriptionTimings(const Values& v)
    : modelLoading(v.modelLoading), prewarmLoadTime(v.prewarmLoadTime), encoderLoadTime(v.encoderLoadTime),
      decoderLoadTime(v.decoderLoadTime), encoderSpecializationTime(v.encoderSpecializationTime),
      decoderSpecializationTime(v.decoderSpecializationTime), tokenizerLoadTime(v.tokenizerLoadTime),
      audioLoading(v.audioLoading), audioProcessing(v.audioProcessing), logmels(v.logmels), encoding(v.encoding),
      prefill(v.prefill), decodingInit(v.decodingInit), decodingLoop(v.decodingLoop),
      decodingPredictions(v.decodingPredictions), decodingFiltering(v.decodingFiltering),
      decodingSampling(v.decodingSampling), decodingFallback(v.decodingFallback),
      decodingWindowing(v.decodingWindowing), decodingKvCaching(v.decodingKvCaching),
      decodingWordTimestamps(v.decodingTimestampAlignment), decodingNonPrediction(v.decodingNonPrediction),
      totalAudioProcessingRuns(v.totalAudioProcessingRuns), totalLogmelRuns(v.totalLogmelRuns),
      totalEncodingRuns(v.totalEncodingRuns), totalDecodingLoops(v.totalDecodingLoops),
      totalKVUpdateRuns(v.totalKVUpdateRuns), totalTimestampAlignmentRuns(v.totalTimestampAlignmentRuns),
      totalDecodingFallbacks(v.totalDecodingFallbacks), totalDecodingWindows(v.totalDecodingWindows),
      fullPipeline(v.fullPipeline) {}

void to_json(nlohmann::json& j, const TranscriptionTimings& t) {
  j = nlohmann::json::object();
#define MURMELN_PUT(name) j[#name] = t.name;
  MURMELN_TIMING_FIELDS(MURMELN_PUT)
#undef MURMELN_PUT
}

void from_json(const nlohmann::json& j, TranscriptionTimings& t) {
#define MURMELN_GET(name) t.name = j.at(#name).get<double>();
  MURMELN_TIMING_FIELDS(MURMELN_GET)
#undef MURMELN_GET
}

void to_json(nlohmann::json& j, const WordTiming& w) {
  j = {{"word", w.word}, {"tokens", w.tokens}, {"start", w.start}, {"end", w.end}, {"probability", w.probability}};
}

void from_json(const nlohmann::json& j, WordTiming& w) {
  w.word = j.at("word").get<std::string>();
  w.tokens = readJson<std::vector<int>>(j.at("tokens"));
  w.start = j.at("start").get<float>();
  w.end = j.at("end").get<float>();
  w.probability = j.at("probability").get<float>();
}

void to_json(nlohmann::json& j, const TranscriptionSegment& s) {
  nlohmann::json logProbs = nlohmann::json::array();
  for (const auto& entry : s.tokenLogProbs) {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [id, value] : entry) object[std::to_string(id)] = value;
    logProbs.push_back(object);
  }
  j = {{"id", s.id}, {"seek", s.seek}, {"start", s.start}, {"end", s.end}, {"text", s.text},
       {"tokens", s.tokens}, {"tokenLogProbs", logProbs}, {"temperature", s.temperature},
       {"avgLogprob", s.avgLogprob}, {"compressionRatio", s.compressionRatio}, {"noSpeechProb", s.noSpeechProb}};
  if (s.words) j["words"] = *s.words;
}

void from_json(const nlohmann::json& j, TranscriptionSegment& s) {
  s.id = readJson<int64_t>(j.at("id"));
  s.seek = readJson<int64_t>(j.at("seek"));
  s.start = j.at("start").get<float>();
  s.end = j.at("end").get<float>();
  s.text = j.at("text").get<std::string>();
  s.tokens = readJson<std::vector<int>>(j.at("tokens"));
  s.tokenLogProbs.clear();
  for (const auto& object : j.at("tokenLogProbs")) {
    TokenLogProb entry;
    for (const auto& [key, value] : object.items()) {
      int id = 0;
      auto [ptr, ec] = std::from_chars(key.data(), key.data() + key.size(), id);
      if (ec != std::errc() || ptr != key.data() + key.size()) throw std::invalid_argument("tokenLogProbs key is not an integer");
      entry[id] = value.get<float>();
    }
    s.tokenLogProbs.push_back(std::move(entry));
  }
  s.temperature = j.at("temperature").get<float>();
  s.avgLogprob = j.at("avgLogprob").get<float>();
  s.compressionRatio = j.at("compressionRatio").get<float>();
  s.noSpeechProb = j.at("noSpeechProb").get<float>();
  if (j.contains("words") && !j.at("words").is_null()) s.words = j.at("words").get<std::vector<WordTiming>>();
  else s.words.reset();
}

std::optional<DecodingFallback> DecodingFallback::make(const DecodingOptions& o, bool firstTooLow, float noSpeechProb,
                                                       float compressionRatio, float avgLogProb) {
  if (firstTooLow) return DecodingFallback{true, "firstTokenLogProbThreshold"};
  if (o.noSpeechThreshold && noSpeechProb > *o.noSpeechThreshold) return DecodingFallback{false, "silence"};
  if (o.compressionRatioThreshold && compressionRatio > *o.compressionRatioThreshold)
    return DecodingFallback{true, "compressionRatioThreshold"};
  if (o.logProbThreshold && avgLogProb < *o.logProbThreshold) return DecodingFallback{true, "logProbThreshold"};
  return std::nullopt;
}

std::string_view description(TranscriptionState state) {
  switch (state) {
    case TranscriptionState::convertingAudio: return "Converting Audio";
    case TranscriptionState::transcribing: return "Transcribing";
    case TranscriptionState::finished: return "Finished";
  }
  return "";
}

TranscriptionResult::TranscriptionResult(std::string text, std::vector<TranscriptionSegment> segments,
                                         std::string language, TranscriptionTimings timings,
                                         std::optional<float> seekTime)
    : text_(std::move(text)),
      segments_(std::move(segments)),
      language_(std::move(language)),
      timings_(timings),
      seekTime_(seekTime) {}

std::string TranscriptionResult::text() const { return text_.wrappedValue(); }
void TranscriptionResult::setText(std::string v) { text_.setWrappedValue(std::move(v)); }
std::vector<TranscriptionSegment> TranscriptionResult::segments() const { return segments_.wrappedValue(); }
void TranscriptionResult::setSegments(std::vector<TranscriptionSegment> v) { segments_.setWrappedValue(std::move(v)); }
void TranscriptionResult::updateSegments(const std::function<void(std::vector<TranscriptionSegment>&)>& change) {
  segments_.modify(change);
}
std::string TranscriptionResult::language() const { return language_.wrappedValue(); }
void TranscriptionResult::setLanguage(std::string v) { language_.setWrappedValue(std::move(v)); }
TranscriptionTimings TranscriptionResult::timings() const { return timings_.wrappedValue(); }
void TranscriptionResult::setTimings(TranscriptionTimings v) { timings_.setWrappedValue(v); }
std::optional<float> TranscriptionResult::seekTime() const { return seekTime_.wrappedValue(); }
void TranscriptionResult::setSeekTime(std::optional<float> v) { seekTime_.setWrappedValue(v); }

std::vector<WordTiming> TranscriptionResult::allWords() const {
  std::vector<WordTiming> out;
  for (const auto& s : segments())
    if (s.words) out.insert(out.end(), s.words->begin(), s.words->end());
  return out;
}

void TranscriptionResult::logSegments() const {
  auto list = segments();
  for (size_t i = 0; i < list.size(); ++i) {
    char times[64];
    std::snprintf(times, sizeof times, "%.2f --> %.2f", list[i].start, list[i].end);
    Logging::debug("[Segment " + std::to_string(i) + "] [" + times + "] " + list[i].text);
  }
}

namespace {
std::string padded(const std::string& label, size_t width) {
  return label.size() >= width ? label : label + std::string(width - label.size(), ' ');
}
std::string format(const char* spec, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, spec, value);
  return buffer;
}
}  // namespace

std::string TranscriptionResult::timingsReport() const {
  const TranscriptionTimings t = timings();
  const auto segs = segments();
  const double full = std::max(t.decodingLoop, t.fullPipeline) * 1000.0;
  struct Row { const char* label; double time; double runs; };
  const Row rows[] = {
      {"Audio Load:", t.audioLoading, 1},
      {"Audio Processing:", t.audioProcessing, t.totalAudioProcessingRuns},
      {"Mels:", t.logmels, t.totalLogmelRuns},
      {"Encoding:", t.encoding, t.totalEncodingRuns},
      {"Matrices Init:", t.decodingInit, 1},
      {"Prefill:", t.prefill, 1},
      {"Decoding:", t.decodingPredictions, t.totalDecodingLoops},
      {"Non-inference:", t.decodingNonPrediction, t.totalDecodingLoops},
      {"- Logit Filtering:", t.decodingFiltering, t.totalDecodingLoops},
      {"- Sampling:", t.decodingSampling, t.totalDecodingLoops},
      {"- Kv Caching:", t.decodingKvCaching, t.totalKVUpdateRuns},
      {"- Word Timestamps:", t.decodingWordTimestamps, t.totalTimestampAlignmentRuns},
      {"- Windowing:", t.decodingWindowing - t.decodingWordTimestamps, t.totalDecodingWindows},
      {"Fallbacks:", t.decodingFallback, t.totalDecodingFallbacks},
      {"Decoding Full Loop:", t.decodingLoop, t.totalDecodingLoops},
  };
  std::ostringstream out;
  out << "---- Transcription Timings ----";
  for (const auto& row : rows) out << "\n" << padded(row.label, 21) << Logging::formatTimeWithPercentage(row.time, row.runs, full);
  out << "\n" << std::string(31, '-');
  size_t totalTokens = 0;
  for (const auto& s : segs) totalTokens += s.tokens.size();
  const double rtf = t.fullPipeline / t.inputAudioSeconds;
  const std::pair<const char*, std::string> second[] = {
      {"Model Load Time:", format("%.2f", t.modelLoading) + " seconds"},
      {"- Prewarm:", format("%.2f", t.prewarmLoadTime) + " seconds"},
      {"- Encoder:", format("%.2f", t.encoderLoadTime) + " seconds"},
      {"- Decoder:", format("%.2f", t.decoderLoadTime) + " seconds"},
      {"- Tokenizer:", format("%.2f", t.tokenizerLoadTime) + " seconds"},
      {"Inference Duration (Global):", format("%.2f", t.fullPipeline) + " seconds"},
      {"- Decoding Loop (Avg/window):", format("%.2f", t.decodingLoop / t.totalAudioProcessingRuns) + " seconds"},
      {"- Audio Windows:", format("%.2f", t.totalAudioProcessingRuns)},
      {"Time to first token:", format("%.2f", t.firstTokenTime - t.pipelineStart) + " seconds"},
      {"Total Tokens:", std::to_string(totalTokens)},
      {"Tokens per Second:", format("%.2f", t.totalDecodingLoops / t.fullPipeline) + " tok/s"},
      {"Real Time Factor:", format("%.3f", rtf)},
      {"Speed Factor:", format("%.3f", 1.0 / rtf)},
      {"Fallbacks:", Logging::shortest(t.totalDecodingFallbacks)},
  };
  for (const auto& [label, value] : second) out << "\n" << padded(label, 31) << value;
  return out.str();
}

void TranscriptionResult::logTimings() const { Logging::info(timingsReport()); }

namespace {
// JSON has no infinities or NaN; writing one would silently turn it into null.
void requireFinite(const nlohmann::json& j) {
  if (j.is_number_float() && !std::isfinite(j.get<double>())) throw std::domain_error("A non-finite number cannot be written as JSON");
  if (j.is_structured())
    for (const auto& item : j) requireFinite(item);
}
}  // namespace

nlohmann::json TranscriptionResult::toJson() const {
  nlohmann::json j;
  j["text"] = text_;
  j["segments"] = segments_;
  j["language"] = language_;
  j["timings"] = timings_;
  auto seek = seekTime();
  j["seekTime"] = seek ? nlohmann::json(*seek) : nlohmann::json(nullptr);
  requireFinite(j);
  return j;
}

void to_json(nlohmann::json& j, const TranscriptionResultStruct& r) {
  // Checked before it is handed over: a throw from inside the library's conversion would leave
  // the half-built target behind.
  nlohmann::json built = {{"text", r.text}, {"segments", r.segments}, {"language", r.language}, {"timings", r.timings}};
  if (r.seekTime) built["seekTime"] = *r.seekTime;
  requireFinite(built);
  j = std::move(built);
}

void from_json(const nlohmann::json& j, TranscriptionResultStruct& r) {
  r.text = j.at("text").get<std::string>();
  r.segments = j.at("segments").get<std::vector<TranscriptionSegment>>();
  r.language = j.at("language").get<std::string>();
  r.timings = j.at("timings").get<TranscriptionTimings>();
  r.seekTime.reset();
  if (j.contains("seekTime") && !j.at("seekTime").is_null()) r.seekTime = j.at("seekTime").get<float>();
}

TranscriptionResultPtr TranscriptionResult::fromJson(const nlohmann::json& j) {
  if (!j.contains("seekTime")) throw std::invalid_argument("missing key \"seekTime\"");
  std::optional<float> seek;
  if (!j.at("seekTime").is_null()) seek = j.at("seekTime").get<float>();
  return std::make_shared<TranscriptionResult>(j.at("text").get<std::string>(),
                                               j.at("segments").get<std::vector<TranscriptionSegment>>(),
                                               j.at("language").get<std::string>(),
                                               j.at("timings").get<TranscriptionTimings>(), seek);
}

}  // namespace murmeln
