#include "Verbatrix/Transcription/GigaAMSpeechRecognizer.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <system_error>

#include "CorvaneAudio/ModelManagement/ModelRegistry.hpp"
#include "Platform/Common/LogText.hpp"
#include "Platform/Foundation/Paths.hpp"
#include "Platform/Http/Url.hpp"
#include "Platform/ModelHub/HubEnvironment.hpp"
#include "Platform/ModelHub/PublishedFetch.hpp"
#include "Platform/Media/RealFft.hpp"
#include "Verbatrix/Log.hpp"
#include "Verbatrix/Transcription/TranscriptionUtils.hpp"

namespace verbatrix {

namespace fs = std::filesystem;
namespace modelhub = platform::modelhub;
namespace nn = platform::nn;

namespace {

constexpr const char* kTag = "GigaAM";
constexpr std::uintmax_t kMaxVocabularyBytes = 1u << 20;

// The table's row with its override; the settings' account is the repository's owner.
modelhub::PublishedSource publishedRow(const GigaAMSpeechRecognizer::Settings& settings) {
  auto source = modelhub::publishedSource(GigaAMSpeechRecognizer::repositoryName);
  if (!source)
    throw modelhub::HubError(modelhub::HubErrc::invalidSource,
                             "GigaAM is published as ONNX files only, so its source cannot be \"bundles\"");
  source->repository = settings.account + source->repository.substr(source->repository.find('/'));
  if (source->endpoint.empty()) source->endpoint = settings.baseURL;
  return *source;
}

std::string graphFileOf(const modelhub::PublishedSource& source) {
  const auto& files = source.bundleFiles(source.bundles.front());
  return files.empty() ? std::string() : files.front();
}

std::string format(const char* pattern, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, pattern, value);
  return buffer;
}

}  // namespace

GigaAMError GigaAMError::invalidURL(const std::string& address) {
  return {Kind::invalidURL, "Invalid model URL: " + address};
}
GigaAMError GigaAMError::downloadFailed(long status) {
  return {Kind::downloadFailed, "Model download failed with HTTP " + std::to_string(status)};
}
GigaAMError GigaAMError::missingOutput(const std::string& name) {
  return {Kind::missingOutput, "Missing output tensor '" + name + "' from ONNX model"};
}
GigaAMError GigaAMError::unexpectedShape(const std::vector<int64_t>& shape) {
  std::string text = "[";
  for (size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return {Kind::unexpectedShape, "Unexpected output tensor shape: " + text + "]"};
}
GigaAMError GigaAMError::modelsNotLoaded() {
  return {Kind::modelsNotLoaded, "GigaAM model not loaded. Call loadModels() first."};
}
GigaAMError GigaAMError::outputParseFailed() { return {Kind::outputParseFailed, "Failed to parse ONNX output tensor"}; }
GigaAMError GigaAMError::unexpectedModel(const std::string& detail) {
  return {Kind::unexpectedModel, "The model is not GigaAM v3 CTC: " + detail};
}

GigaAMSpeechRecognizer::Settings GigaAMSpeechRecognizer::Settings::defaults() {
  std::string repository;
  try {
    if (auto source = modelhub::publishedSource(repositoryName)) repository = source->repository;
  } catch (const modelhub::HubError&) {
    // A malformed override fails the load with its message; until then the table's row stands.
  }
  for (const auto& row : modelhub::publishedSourceTable())
    if (repository.empty() && row.modelId == repositoryName) repository = row.repository;
  return {corvane::ModelRegistry::baseURL(), repository.substr(0, repository.find('/')),
          platform::dataHome() / "Verbatrix" / "GigaAM"};
}

GigaAMSpeechRecognizer::GigaAMSpeechRecognizer(Settings settings) : settings_(std::move(settings)) {}
GigaAMSpeechRecognizer::~GigaAMSpeechRecognizer() = default;

void GigaAMSpeechRecognizer::setOnChunkProgress(std::function<void(int, int)> hook) {
  std::lock_guard lock(hookLock_);
  onChunkProgress_ = std::move(hook);
}

std::string GigaAMSpeechRecognizer::modelURL() const {
  const modelhub::PublishedSource source = publishedRow(settings_);
  std::string base = source.endpoint;
  while (base.ends_with('/')) base.pop_back();
  return base + "/" + source.repository + "/resolve/" + source.revision + "/" + graphFileOf(source);
}

fs::path GigaAMSpeechRecognizer::downloadModelIfNeeded() const {
  const modelhub::PublishedSource source = publishedRow(settings_);
  const fs::path path = modelPath();
  if (modelhub::publishedPresent(source, settings_.cacheDir)) {
    Log::info("GigaAM model already cached at " + path.string(), kTag);
    return path;
  }
  fs::create_directories(settings_.cacheDir);
  if (source.localFolder.empty()) {
    const std::string address = modelURL();
    // The model is fetched over https; plain http only from this machine.
    if (!platform::http::isValidUrl(address) || !platform::http::mayCarryToken(address) ||
        platform::http::parseUrl(address)->hasUserInfo)
      throw GigaAMError::invalidURL(platform::http::withoutUserInfo(address));
    Log::info("Downloading GigaAM model from " + address + (source.variant == "int8" ? " (~225MB)..." : "..."), kTag);
  }
  try {
    modelhub::fetchPublished(source, settings_.cacheDir,
                             {.endpoint = source.endpoint,
                              .token = modelhub::hubToken(),
                              .log = [](const std::string& line) { Log::info(line, kTag); }});
  } catch (const modelhub::HubStatusError& e) {
    throw GigaAMError::downloadFailed(e.status());
  }
  Log::info("GigaAM model downloaded to " + path.string(), kTag);
  return path;
}

GigaAMSpeechRecognizer::FeatureWindow GigaAMSpeechRecognizer::featureWindowOf(const nn::ModelDescription& description) {
  const auto it = description.metadata.find("featureWindow");
  if (it == description.metadata.end() || it->second == "hann") return FeatureWindow::hann;
  if (it->second == "normalizedHann") return FeatureWindow::normalizedHann;
  throw GigaAMError::unexpectedModel("unknown feature window \"" + it->second + "\"");
}

void GigaAMSpeechRecognizer::checkVocabulary(std::string_view text) {
  std::map<int64_t, std::string> pieces;
  try {
    pieces = modelhub::parsePieceVocabulary(text);
  } catch (const modelhub::HubError& e) {
    throw GigaAMError::unexpectedModel(e.what());
  }
  const auto& symbols = vocabulary();
  const auto count = static_cast<int64_t>(symbols.size());
  if (pieces.empty() || pieces.rbegin()->first > count || static_cast<int64_t>(pieces.size()) < count)
    throw GigaAMError::unexpectedModel("its vocabulary has " + std::to_string(pieces.size()) + " entries, not " +
                                       std::to_string(count) + " symbols and the blank");
  for (int64_t id = 0; id < count; ++id) {
    const auto it = pieces.find(id);
    const std::string piece = it == pieces.end() ? std::string() : it->second == "\u2581" ? " " : it->second;
    if (piece != symbols[static_cast<size_t>(id)])
      throw GigaAMError::unexpectedModel("its vocabulary gives \"" + piece + "\" for the symbol " + std::to_string(id));
  }
}

std::shared_ptr<const GigaAMSpeechRecognizer::Session> GigaAMSpeechRecognizer::openSession(const fs::path& bundle) const {
  nn::ModelConfiguration configuration;
  configuration.computeUnits = nn::ComputeUnits::cpuOnly;
  configuration.intraOpThreads = 4;
  nn::Model model = nn::Model::load(bundle, configuration);
  const auto& description = model.modelDescription();
  for (const char* name : {"features", "feature_lengths"})
    if (!description.inputDescriptionsByName.count(name))
      throw GigaAMError::unexpectedModel(std::string("its bundle declares no input \"") + name + "\"");
  if (!description.outputDescriptionsByName.count("log_probs")) throw GigaAMError::missingOutput("log_probs");
  const FeatureWindow window = featureWindowOf(description);

  const fs::path vocabularyFile = settings_.cacheDir / vocabularyFileName;
  std::error_code ec;
  const auto size = fs::file_size(vocabularyFile, ec);
  if (ec || size > kMaxVocabularyBytes) throw GigaAMError::unexpectedModel(vocabularyFile.string() + " cannot be read");
  std::ifstream in(vocabularyFile, std::ios::binary);
  std::string text(static_cast<size_t>(size), '\0');
  if (!in.read(text.data(), static_cast<std::streamsize>(text.size())))
    throw GigaAMError::unexpectedModel(vocabularyFile.string() + " cannot be read");
  checkVocabulary(text);
  return std::make_shared<const Session>(Session{std::move(model), window});
}

void GigaAMSpeechRecognizer::loadModels() {
  fs::path path = downloadModelIfNeeded();
  Log::info("Loading ONNX model from " + path.string(), kTag);
  std::shared_ptr<const Session> session;
  try {
    session = openSession(path);
  } catch (const nn::ModelError& e) {
    // A cached bundle that the runtime cannot read (a damaged file) is fetched again once; a
    // fresh one that still fails is an error. The log names what is no longer what was fetched.
    for (const auto& file : modelhub::checkCachedFiles(path).damaged)
      Log::info(platform::shownText(file.filename().string()) + " of the cached GigaAM model is damaged: it is not what was fetched", kTag);
    Log::info(std::string("Cached GigaAM model cannot be loaded (") + e.what() + "), downloading it again", kTag);
    std::error_code ec;
    fs::remove_all(path, ec);
    path = downloadModelIfNeeded();
    session = openSession(path);
  }
  {
    std::lock_guard lock(lock_);
    session_ = std::move(session);
  }
  Log::info("GigaAM model loaded", kTag);
}

void GigaAMSpeechRecognizer::unloadModels() {
  std::lock_guard lock(lock_);
  session_.reset();
}

std::vector<TranscriptionWord> GigaAMSpeechRecognizer::transcribe(std::span<const float> input, int sampleRate) {
  std::shared_ptr<const Session> session;
  {
    std::lock_guard lock(lock_);
    session = session_;
  }
  if (!session) throw GigaAMError::modelsNotLoaded();
  Log::info("Starting GigaAM transcribe: " + format("%.1f", static_cast<double>(input.size()) / sampleRate) + "s audio",
            kTag);
  const std::vector<float> resampled =
      sampleRate != modelSampleRate ? resample(input, sampleRate, modelSampleRate) : std::vector<float>{};
  const std::span<const float> samples = sampleRate != modelSampleRate ? std::span<const float>(resampled) : input;
  std::vector<TranscriptionWord> words;
  const int count = samples.empty() ? 0 : static_cast<int>((samples.size() + chunkSamples - 1) / chunkSamples);
  for (int i = 0; i < count; ++i) {
    std::function<void(int, int)> hook;
    {
      std::lock_guard lock(hookLock_);
      hook = onChunkProgress_;
    }
    if (hook) hook(i + 1, count);
    const size_t from = static_cast<size_t>(i) * chunkSamples;
    const size_t to = std::min(samples.size(), from + chunkSamples);
    const auto chunk = samples.subspan(from, to - from);
    auto chunkWords = transcribeChunk(*session, chunk, i, count, i * maxChunkSeconds);
    words.insert(words.end(), chunkWords.begin(), chunkWords.end());
  }
  // The words themselves are the user's conversation and stay out of the log.
  Log::info("GigaAM decoded " + std::to_string(count) + " chunk(s), " + std::to_string(words.size()) + " words", kTag);
  return words;
}

std::vector<TranscriptionWord> GigaAMSpeechRecognizer::transcribeChunk(const Session& session,
                                                                       std::span<const float> chunk, int index,
                                                                       int count, double offset) const {
  SpectrogramConfig config;
  config.window = session.window;
  const auto mel = logMelSpectrogram(chunk, config);
  if (mel.empty() || mel.front().empty()) return {};
  const int64_t frames = static_cast<int64_t>(mel.front().size());
  nn::MultiArray features({1, nMels, frames}, nn::MultiArrayDataType::float32);
  float* rowsOut = features.data<float>();
  for (const auto& row : mel) rowsOut = std::copy(row.begin(), row.end(), rowsOut);
  nn::MultiArray length({1}, nn::MultiArrayDataType::int32);
  length.set(0, static_cast<double>(frames));
  const auto started = std::chrono::steady_clock::now();
  const nn::DictionaryFeatureProvider outputs =
      session.model.prediction(nn::DictionaryFeatureProvider{{"features", features}, {"feature_lengths", length}});
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const double seconds = static_cast<double>(chunk.size()) / modelSampleRate;
  Log::info("Chunk " + std::to_string(index + 1) + "/" + std::to_string(count) + ": " + format("%.1f", seconds) +
                "s in " + format("%.2f", elapsed) + "s (" + format("%.1fx", elapsed > 0 ? seconds / elapsed : 0.0) +
                " RT)",
            kTag);
  const auto logProbs = outputs.multiArray("log_probs");
  if (!logProbs) throw GigaAMError::missingOutput("log_probs");
  const auto& shape = logProbs->shape();
  if (shape.size() != 3 || shape[0] != 1) throw GigaAMError::unexpectedShape(shape);
  const int64_t f = shape[1], v = shape[2];
  if (f < 0 || v < 0 || (v > 0 && f > logProbs->count() / v)) throw GigaAMError::outputParseFailed();
  const std::vector<float> values = logProbs->toFloatVector();
  const auto tokens = ctcGreedyDecode(values.data(), static_cast<int>(f), static_cast<int>(v));
  return ctcTokensToWords(tokens, offset, frameDuration);
}

const std::vector<std::string>& GigaAMSpeechRecognizer::vocabulary() {
  static const std::vector<std::string> symbols = [] {
    std::vector<std::string> out{" "};
    const std::string letters = "абвгдежзийклмнопрстуфхцчшщъыьэюя";
    for (size_t i = 0; i < letters.size(); i += 2) out.push_back(letters.substr(i, 2));
    return out;
  }();
  return symbols;
}

std::vector<float> GigaAMSpeechRecognizer::resample(std::span<const float> samples, int fromRate, int toRate) {
  if (fromRate == toRate || samples.empty()) return {samples.begin(), samples.end()};
  if (fromRate <= 0 || toRate <= 0) return {};
  const double ratio = static_cast<double>(toRate) / static_cast<double>(fromRate);
  const double length = ratio * static_cast<double>(samples.size());
  if (!(length >= 1.0)) return {};
  std::vector<float> out(static_cast<size_t>(length));
  for (size_t i = 0; i < out.size(); ++i) {
    const double e = static_cast<double>(i) / ratio;
    const auto j = static_cast<size_t>(e);
    const float a = j < samples.size() ? samples[j] : 0.0f;
    const float b = j + 1 < samples.size() ? samples[j + 1] : a;
    out[i] = a + (b - a) * static_cast<float>(e - static_cast<double>(j));
  }
  return out;
}

std::vector<std::vector<float>> GigaAMSpeechRecognizer::makeHtkMelFilterbank(int bands, int fftSize, int sampleRate) {
  auto toMel = [](double f) { return 2595.0 * std::log10(1.0 + f / 700.0); };
  auto toHz = [](double m) { return 700.0 * (std::pow(10.0, m / 2595.0) - 1.0); };
  const int bins = fftSize / 2 + 1;
  const double melMax = toMel(sampleRate / 2.0);
  std::vector<double> hz(static_cast<size_t>(bands + 2));
  for (int j = 0; j < bands + 2; ++j) hz[static_cast<size_t>(j)] = toHz(melMax * j / (bands + 1));
  std::vector<std::vector<float>> bank(static_cast<size_t>(bands), std::vector<float>(static_cast<size_t>(bins), 0.0f));
  for (int m = 0; m < bands; ++m) {
    const double lower = hz[static_cast<size_t>(m)], centre = hz[static_cast<size_t>(m) + 1],
                 upper = hz[static_cast<size_t>(m) + 2];
    for (int k = 0; k < bins; ++k) {
      const double f = static_cast<double>(sampleRate) * k / fftSize;
      double w = 0;
      if (lower < f && f <= centre && centre > lower) w = (f - lower) / (centre - lower);
      else if (centre < f && f < upper && upper > centre) w = (upper - f) / (upper - centre);
      bank[static_cast<size_t>(m)][static_cast<size_t>(k)] = static_cast<float>(w);
    }
  }
  return bank;
}

std::vector<std::vector<float>> GigaAMSpeechRecognizer::logMelSpectrogram(std::span<const float> samples,
                                                                          const SpectrogramConfig& config) {
  std::vector<std::vector<float>> rows(static_cast<size_t>(std::max(config.nMels, 0)));
  const auto n = static_cast<int64_t>(samples.size());
  if (n == 0 || config.hopLength <= 0 || config.winLength <= 0 || config.nFft < 2) return rows;
  // Truncation toward zero: 161 to 479 samples still make one (zero-padded) frame, 160 none.
  const int64_t q = (n - config.winLength) / config.hopLength;
  if (q < 0) return rows;
  const int64_t frames = q + 1;
  std::optional<platform::media::RealFft> fft;
  try {
    fft.emplace(static_cast<size_t>(config.nFft));
  } catch (const std::exception&) {
    Log::info("GigaAM: failed to create FFT setup", kTag);
    return rows;
  }
  // The periodic Hann window, or its mean-square-one form (sqrt(8/3) as large) where declared.
  std::vector<float> window(static_cast<size_t>(config.winLength));
  const double scale = config.window == FeatureWindow::normalizedHann ? std::sqrt(2.0 / 3.0) : 0.5;
  for (int k = 0; k < config.winLength; ++k)
    window[static_cast<size_t>(k)] =
        static_cast<float>(scale * (1.0 - std::cos(2.0 * M_PI * k / static_cast<double>(config.winLength))));
  const auto bank = makeHtkMelFilterbank(config.nMels, config.nFft, config.sampleRate);
  const size_t bins = static_cast<size_t>(config.nFft / 2 + 1);
  std::vector<float> frame(static_cast<size_t>(config.nFft)), power(bins);
  for (auto& row : rows) row.resize(static_cast<size_t>(frames));
  for (int64_t i = 0; i < frames; ++i) {
    std::fill(frame.begin(), frame.end(), 0.0f);
    const int64_t start = i * config.hopLength;
    const int64_t take = std::min<int64_t>({config.winLength, config.nFft, n - start});
    for (int64_t k = 0; k < take; ++k)
      frame[static_cast<size_t>(k)] = samples[static_cast<size_t>(start + k)] * window[static_cast<size_t>(k)];
    fft->powerSpectrum(frame.data(), power.data());
    for (size_t m = 0; m < rows.size(); ++m) {
      float value = 0;
      for (size_t k = 0; k < bins; ++k) value += bank[m][k] * power[k];
      rows[m][static_cast<size_t>(i)] = std::log(std::max(value, 1e-9f));
    }
  }
  return rows;
}

std::vector<GigaAMSpeechRecognizer::CTCToken> GigaAMSpeechRecognizer::ctcGreedyDecode(const float* logProbs,
                                                                                     int timeFrames, int numClasses) {
  std::vector<CTCToken> tokens;
  if (timeFrames <= 0 || numClasses <= 0) return tokens;
  const auto& vocab = vocabulary();
  const int blank = numClasses - 1;
  int previous = -1;
  int blanks = 0;
  for (int i = 0; i < timeFrames; ++i) {
    const float* row = logProbs + static_cast<size_t>(i) * static_cast<size_t>(numClasses);
    int best = 0;
    for (int c = 1; c < numClasses; ++c)
      if (row[c] > row[best]) best = c;
    if (best != blank && best != previous && best < static_cast<int>(vocab.size()))
      tokens.push_back({vocab[static_cast<size_t>(best)], i, blanks});
    blanks = best == blank ? blanks + 1 : 0;
    previous = best;
  }
  return tokens;
}

std::vector<TranscriptionWord> GigaAMSpeechRecognizer::ctcTokensToWords(const std::vector<CTCToken>& tokens,
                                                                        double chunkOffset, double frameSeconds) {
  std::vector<TranscriptionWord> words;
  std::string text;
  int first = 0, last = 0;
  auto emit = [&] {
    if (text.empty()) return;
    words.push_back({text, TranscriptionUtils::roundToMillis(chunkOffset + first * frameSeconds),
                     TranscriptionUtils::roundToMillis(chunkOffset + (last + 1) * frameSeconds), 1.0f});
    text.clear();
  };
  for (const auto& token : tokens) {
    if (token.token == " ") {
      emit();
      continue;
    }
    if (token.blanksBefore * frameSeconds >= wordPauseSeconds) emit();
    if (text.empty()) first = token.frameIndex;
    last = token.frameIndex;
    text += token.token;
  }
  emit();
  return words;
}

}  // namespace verbatrix
