#include "CorvaneAudio/ASR/Qwen3/Qwen3AsrManager.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "CorvaneAudio/Shared/PrintfText.hpp"

namespace corvane {
namespace {

namespace nn = platform::nn;
using Clock = std::chrono::steady_clock;
using Config = Qwen3AsrConfig;
using Language = Qwen3AsrConfig::Language;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

const std::map<Language, std::vector<int32_t>>& languageIds() {
  static const std::map<Language, std::vector<int32_t>> ids = {
      {Language::english, {6364}},        {Language::chinese, {8449}},     {Language::cantonese, {56782, 26730}},
      {Language::japanese, {11411}},      {Language::korean, {15791}},     {Language::french, {8620}},
      {Language::german, {6581}},         {Language::spanish, {14610}},    {Language::portuguese, {42322}},
      {Language::italian, {15333}},       {Language::russian, {10479}},    {Language::arabic, {17900}},
      {Language::hindi, {43083}},         {Language::thai, {40764}},       {Language::vietnamese, {48416}},
      {Language::indonesian, {66986}},    {Language::malay, {80985}},      {Language::turkish, {38703}},
      {Language::dutch, {19227}},         {Language::swedish, {54259}},    {Language::danish, {39093}},
      {Language::finnish, {56391}},       {Language::polish, {34827}},     {Language::czech, {51728}},
      {Language::greek, {18173}},         {Language::hungarian, {57751}},  {Language::romanian, {56949}},
      {Language::persian, {59181}},       {Language::filipino, {66847}},   {Language::macedonian, {17067, 103881}},
  };
  return ids;
}

// The code point at `i`, advancing past it; none for a broken, overlong or surrogate sequence or
// a value past U+10FFFF, advancing one byte.
std::optional<char32_t> nextCodePoint(const std::string& text, size_t& i) {
  const auto lead = static_cast<uint8_t>(text[i]);
  const int length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || i + static_cast<size_t>(length) > text.size()) {
    ++i;
    return std::nullopt;
  }
  char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
  for (int k = 1; k < length; ++k) {
    const auto c = static_cast<uint8_t>(text[i + static_cast<size_t>(k)]);
    if ((c & 0xC0) != 0x80) {
      ++i;
      return std::nullopt;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  constexpr char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < minimum[length] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
    ++i;
    return std::nullopt;
  }
  i += static_cast<size_t>(length);
  return cp;
}

bool isValidUtf8(const std::string& bytes) {
  for (size_t i = 0; i < bytes.size();)
    if (!nextCodePoint(bytes, i)) return false;
  return true;
}

std::string trimmed(const std::string& text) {
  const char* space = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(space);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

}  // namespace

namespace qwen3 {

int64_t encoderFramesForWindow(int64_t melFrames) {
  return melFrames == Config::melWindowSize ? Config::outputFramesPerWindow
                                            : (melFrames + Config::convDownsampleFactor - 1) / Config::convDownsampleFactor;
}

int64_t encoderFramesForMel(int64_t melFrames) {
  if (melFrames <= 0) return 0;
  const int64_t rest = melFrames % Config::melWindowSize;
  return melFrames / Config::melWindowSize * Config::outputFramesPerWindow + (rest ? encoderFramesForWindow(rest) : 0);
}

int64_t tokenBudget(int64_t promptLength, int64_t maxNewTokens) {
  const int64_t budget = std::min(Config::maxCacheSeqLen - promptLength, maxNewTokens);
  if (budget < 1) {
    throw Qwen3AsrError::generationFailed("Prompt length " + std::to_string(promptLength) + " exceeds cache capacity " +
                                          std::to_string(Config::maxCacheSeqLen));
  }
  return budget;
}

std::vector<int32_t> buildPromptTokens(int64_t audioFrames, std::optional<Language> language) {
  std::vector<int32_t> prompt = {151644, 8948, 198};
  if (language) {
    prompt.insert(prompt.end(), {3246, 56541, 279, 7461, 311});
    const auto& ids = languageIds().at(*language);
    prompt.insert(prompt.end(), ids.begin(), ids.end());
    prompt.insert(prompt.end(), {1467, 13});
  }
  prompt.insert(prompt.end(), {151645, 198, 151644, 872, 198, 151669});
  prompt.insert(prompt.end(), static_cast<size_t>(std::max<int64_t>(audioFrames, 0)), static_cast<int32_t>(Config::audioTokenId));
  prompt.insert(prompt.end(), {151670, 151645, 198, 151644, 77091, 198});
  return prompt;
}

int64_t promptLengthForMel(int64_t melFrames, std::optional<Language> language) {
  return static_cast<int64_t>(buildPromptTokens(0, language).size()) + encoderFramesForMel(melFrames);
}

std::vector<float> embedAndMerge(const std::vector<int32_t>& prompt, const std::vector<std::vector<float>>& frames,
                                 const EmbeddingWeights& weights) {
  const auto hidden = static_cast<size_t>(weights.hiddenSize());
  std::vector<float> rows(prompt.size() * hidden);
  size_t frame = 0;
  for (size_t i = 0; i < prompt.size(); ++i) {
    float* row = rows.data() + i * hidden;
    if (prompt[i] == Config::audioTokenId && frame < frames.size()) {
      const auto& source = frames[frame++];
      std::fill(row, row + hidden, 0.0f);
      std::copy_n(source.begin(), std::min(hidden, source.size()), row);
    } else {
      weights.embedding(prompt[i], row);
    }
  }
  return rows;
}

const std::map<char32_t, uint8_t>& bpeUnicodeToByte() {
  static const std::map<char32_t, uint8_t> map = [] {
    std::map<char32_t, uint8_t> m;
    char32_t next = 256;
    for (int b = 0; b < 256; ++b) {
      const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
      m[printable ? static_cast<char32_t>(b) : next++] = static_cast<uint8_t>(b);
    }
    return m;
  }();
  return map;
}

std::string decodeTokens(const std::vector<int64_t>& ids, const std::unordered_map<int64_t, std::string>& vocabulary) {
  auto begin = std::find(ids.begin(), ids.end(), Config::asrTextTokenId);
  begin = begin == ids.end() ? ids.begin() : begin + 1;
  std::string joined;
  for (auto it = begin; it != ids.end(); ++it) {
    auto entry = vocabulary.find(*it);
    if (entry != vocabulary.end()) joined += entry->second;
  }
  const auto& map = bpeUnicodeToByte();
  std::string bytes;
  for (size_t i = 0; i < joined.size();) {
    const auto cp = nextCodePoint(joined, i);
    if (!cp) continue;
    auto found = map.find(*cp);
    if (found != map.end()) bytes += static_cast<char>(found->second);
  }
  if (isValidUtf8(bytes)) return trimmed(bytes);
  std::string ascii;
  for (char c : joined)
    if (static_cast<unsigned char>(c) < 0x80) ascii += c;
  return trimmed(ascii);
}

int64_t argmax(const float* values, int64_t count) {
  int64_t best = 0;
  for (int64_t i = 1; i < count; ++i)
    if (values[i] > values[best]) best = i;
  return best;
}

}  // namespace qwen3

void Qwen3AsrManager::loadModels(const std::filesystem::path& from, nn::ComputeUnits computeUnits,
                                 Qwen3EmbeddingShape shape) {
  Qwen3AsrModels models = Qwen3AsrModels::load(from, computeUnits, shape);
  setModels(std::move(models));
}

void Qwen3AsrManager::setModels(Qwen3AsrModels models) {
  std::lock_guard lock(mutex_);
  models_ = std::move(models);
  logger_.info("Qwen3-ASR models (2-model pipeline) loaded successfully");
}

std::optional<Language> Qwen3AsrManager::resolveLanguage(const std::optional<std::string>& language) const {
  if (!language) return std::nullopt;
  auto resolved = Config::from(*language);
  if (!resolved) logger_.error("Unknown language '" + *language + "', using automatic detection");
  return resolved;
}

std::string Qwen3AsrManager::transcribe(const std::vector<float>& audioSamples, const std::optional<std::string>& language,
                                        int64_t maxNewTokens) {
  std::lock_guard lock(mutex_);
  const int64_t frames = platform::features::WhisperMelSpectrogram::frameCount(static_cast<int64_t>(audioSamples.size()));
  if (frames == 0) throw Qwen3AsrError::generationFailed("Audio too short to extract mel spectrogram");
  requireModels();
  const auto resolved = resolveLanguage(language);
  // Audio longer than the cache holds is refused before its spectrogram is computed.
  qwen3::tokenBudget(qwen3::promptLengthForMel(frames, resolved), maxNewTokens);
  return transcribeLocked(melExtractor_.compute(audioSamples), resolved, maxNewTokens);
}

std::string Qwen3AsrManager::transcribe(const std::vector<float>& audioSamples, Language language, int64_t maxNewTokens) {
  return transcribe(audioSamples, std::optional<std::string>(Config::englishName(language)), maxNewTokens);
}

std::string Qwen3AsrManager::transcribe(const std::vector<std::vector<float>>& melSpectrogram,
                                        const std::optional<std::string>& language, int64_t maxNewTokens) {
  std::lock_guard lock(mutex_);
  requireModels();
  return transcribeLocked(melSpectrogram, resolveLanguage(language), maxNewTokens);
}

void Qwen3AsrManager::requireModels() const {
  if (!models_) throw Qwen3AsrError::generationFailed("Models not loaded");
}

std::string Qwen3AsrManager::transcribeLocked(const std::vector<std::vector<float>>& mel, std::optional<Language> resolved,
                                              int64_t maxNewTokens) {
  if (!mel.empty() && mel.size() < static_cast<size_t>(Config::numMelBins)) {
    throw Qwen3AsrError::generationFailed("Mel spectrogram has " + std::to_string(mel.size()) + " bands, not 128");
  }
  const auto start = Clock::now();
  // A spectrogram longer than the cache holds is refused before the encoder runs over it.
  qwen3::tokenBudget(qwen3::promptLengthForMel(mel.empty() ? 0 : static_cast<int64_t>(mel[0].size()), resolved), maxNewTokens);

  const auto audioStart = Clock::now();
  const auto frames = encodeAudio(mel);
  const double audioSeconds = secondsSince(audioStart);
  const auto embedStart = Clock::now();
  const std::vector<int32_t> prompt = qwen3::buildPromptTokens(static_cast<int64_t>(frames.size()), resolved);
  const std::vector<float> embeddings = qwen3::embedAndMerge(prompt, frames, *models_->embeddingWeights);
  const double embedSeconds = secondsSince(embedStart);
  const auto generateStart = Clock::now();
  const std::vector<int64_t> ids = generate(embeddings, static_cast<int64_t>(prompt.size()), maxNewTokens);
  const double generateSeconds = secondsSince(generateStart);
  std::string text = qwen3::decodeTokens(ids, models_->vocabulary);
  logger_.debug(printfText("Timing: audio=%.2fs embed=%.2fs gen=%.2fs total=%.2fs prompt=%ld decoded=%ld", audioSeconds,
                           embedSeconds, generateSeconds, secondsSince(start), static_cast<long>(prompt.size()),
                           static_cast<long>(ids.size())));
  return text;
}

std::vector<std::vector<float>> Qwen3AsrManager::encodeAudio(const std::vector<std::vector<float>>& mel) const {
  std::vector<std::vector<float>> frames;
  if (mel.empty() || mel[0].empty()) return frames;
  const auto total = static_cast<int64_t>(mel[0].size());
  const int64_t window = Config::melWindowSize;
  const auto dim = static_cast<size_t>(Config::encoderOutputDim);
  nn::MultiArray input({1, Config::numMelBins, window}, nn::MultiArrayDataType::float32);
  for (int64_t s = 0; s < total; s += window) {
    const int64_t length = std::min(total, s + window) - s;
    float* data = input.data<float>();
    std::fill(data, data + Config::numMelBins * window, 0.0f);
    for (int64_t b = 0; b < Config::numMelBins; ++b) {
      const auto& row = mel[static_cast<size_t>(b)];
      for (int64_t i = 0; i < length && s + i < static_cast<int64_t>(row.size()); ++i) data[b * window + i] = row[s + i];
    }
    const auto output = models_->audioEncoder.prediction(nn::DictionaryFeatureProvider{{"mel_input", input}});
    const auto features = output.multiArray("audio_features");
    if (!features) throw Qwen3AsrError::encoderFailed("No audio_features output");
    const int64_t count = qwen3::encoderFramesForWindow(length);
    if (features->count() < count * static_cast<int64_t>(dim)) {
      throw Qwen3AsrError::encoderFailed("audio_features holds fewer than " + std::to_string(count) + " frames");
    }
    const std::vector<float> values = features->toFloatVector();
    for (int64_t k = 0; k < count; ++k) {
      frames.emplace_back(values.begin() + k * static_cast<int64_t>(dim), values.begin() + (k + 1) * static_cast<int64_t>(dim));
    }
  }
  return frames;
}

std::vector<int64_t> Qwen3AsrManager::generate(const std::vector<float>& embeddings, int64_t promptLength,
                                               int64_t maxNewTokens) const {
  const nn::Model& decoder = models_->decoderStateful;
  nn::ModelState state = decoder.makeState();
  const int64_t p0 = promptLength;
  if (p0 < 1) throw Qwen3AsrError::generationFailed("Empty prompt");
  const int64_t budget = qwen3::tokenBudget(p0, maxNewTokens);
  const int64_t hidden = models_->embeddingWeights->hiddenSize();
  const int64_t head = Qwen3RoPE::headDim;

  const auto nextToken = [&](const nn::DictionaryFeatureProvider& input) {
    const auto output = decoder.prediction(input, state);
    const auto logits = output.multiArray("logits");
    if (!logits) throw Qwen3AsrError::decoderFailed("Missing logits from stateful decoder");
    if (logits->count() < Config::vocabSize) {
      throw Qwen3AsrError::decoderFailed("logits hold fewer than " + std::to_string(Config::vocabSize) + " values");
    }
    const std::vector<float> values = logits->toFloatVector();
    return qwen3::argmax(values.data(), Config::vocabSize);
  };

  // Prefill: the whole prompt at once, causally masked.
  const auto prefillStart = Clock::now();
  nn::MultiArray states({1, p0, hidden}, nn::MultiArrayDataType::float32);
  states.assign(std::span<const float>(embeddings.data(), static_cast<size_t>(p0 * hidden)));
  const Qwen3RoPE::Rows rows = rope_.computeRange(0, p0);
  nn::MultiArray cos({1, p0, head}, nn::MultiArrayDataType::float32);
  nn::MultiArray sin({1, p0, head}, nn::MultiArrayDataType::float32);
  cos.assign(rows.cos);
  sin.assign(rows.sin);
  nn::MultiArray mask({1, 1, p0, p0}, nn::MultiArrayDataType::float32);
  float* m = mask.data<float>();
  for (int64_t i = 0; i < p0; ++i)
    for (int64_t j = 0; j < p0; ++j) m[i * p0 + j] = j <= i ? 0.0f : -1e9f;
  const int64_t first = nextToken(nn::DictionaryFeatureProvider{
      {"hidden_states", states}, {"position_cos", cos}, {"position_sin", sin}, {"attention_mask", mask}});
  logger_.debug(printfText("Prefill: %.3fs for %ld tokens", secondsSince(prefillStart), static_cast<long>(p0)));
  std::vector<int64_t> generated;
  if (Config::eosTokenIds().count(first)) return generated;
  generated.push_back(first);

  const auto decodeStart = Clock::now();
  nn::MultiArray step({1, 1, hidden}, nn::MultiArrayDataType::float32);
  nn::MultiArray stepCos({1, 1, head}, nn::MultiArrayDataType::float32);
  nn::MultiArray stepSin({1, 1, head}, nn::MultiArrayDataType::float32);
  for (int64_t p = p0; static_cast<int64_t>(generated.size()) < budget; ++p) {
    models_->embeddingWeights->embedding(generated.back(), step.data<float>());
    rope_.fill(p, stepCos.data<float>(), stepSin.data<float>());
    const nn::MultiArray stepMask({1, 1, 1, p + 1}, nn::MultiArrayDataType::float32);
    const int64_t token = nextToken(nn::DictionaryFeatureProvider{
        {"hidden_states", step}, {"position_cos", stepCos}, {"position_sin", stepSin}, {"attention_mask", stepMask}});
    if (Config::eosTokenIds().count(token)) break;
    generated.push_back(token);
  }
  const double seconds = secondsSince(decodeStart);
  logger_.debug(printfText("Decode: %.3fs for %ld tokens (%.1fms/tok)", seconds, static_cast<long>(generated.size()),
                           seconds / static_cast<double>(generated.size()) * 1000.0));
  return generated;
}

}  // namespace corvane
