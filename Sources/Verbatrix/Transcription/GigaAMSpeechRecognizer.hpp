#pragma once
// The GigaAM v3 CTC recognizer (Russian) on the neural runtime: the maker's published ONNX export
// ("v3_ctc.int8.onnx" and "v3_vocab.txt" of the published repository, see the published-source
// table), fetched once from the model hub into the application's data folder and laid out as the
// bundle "v3_ctc.mlmodelc" with a generated descriptor. Tracks are cut into 30 s chunks; each
// chunk's log-mel features go through the network and greedy CTC decoding gives timed words.
//
// The front end is the one the model was trained with: a plain periodic Hann window. The
// mean-square-one window (1.633 times as large, which lifts every log-mel value by ln(8/3)) is used
// only for a bundle whose descriptor declares it ("featureWindow": "normalizedHann").

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Verbatrix/Transcription/TrackStrategies.hpp"
#include "Verbatrix/Transcription/TranscriptionTypes.hpp"

namespace verbatrix {


class GigaAMError : public std::runtime_error {
 public:
  enum class Kind {
    invalidURL,
    downloadFailed,
    missingOutput,
    unexpectedShape,
    modelsNotLoaded,
    outputParseFailed,
    unexpectedModel,
  };
  static GigaAMError invalidURL(const std::string& address);
  static GigaAMError downloadFailed(long status);
  static GigaAMError missingOutput(const std::string& name);
  static GigaAMError unexpectedShape(const std::vector<int64_t>& shape);
  static GigaAMError modelsNotLoaded();
  static GigaAMError outputParseFailed();
  // The files are not GigaAM v3 CTC's (another vocabulary, an unknown front end).
  static GigaAMError unexpectedModel(const std::string& detail);
  Kind kind() const { return kind_; }

 private:
  GigaAMError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  Kind kind_;
};

class GigaAMSpeechRecognizer final : public SpeechRecognizer, public ChunkProgressReporting {
 public:
  static constexpr int modelSampleRate = 16000;
  static constexpr int nMels = 64;
  static constexpr int nFft = 320;
  static constexpr int hopLength = 160;
  static constexpr int winLength = 320;
  static constexpr int subsamplingFactor = 4;
  static constexpr double maxChunkSeconds = 30.0;
  static constexpr int chunkSamples = 480000;
  static constexpr double frameDuration = 0.04;
  static constexpr const char* repositoryName = "gigaam-v3-onnx";
  static constexpr const char* bundleName = "v3_ctc.mlmodelc";
  static constexpr const char* vocabularyFileName = "v3_vocab.txt";

  struct Settings {
    std::string baseURL;             // the model hub; https, or http on a loopback address
    std::string account;             // the hub account that publishes the repository
    std::filesystem::path cacheDir;  // where the model bundle and vocabulary are kept
    // The configured hub (REGISTRY_URL, as for the other speech models), the publisher's account
    // as the published-source table gives it, and <data home>/Verbatrix/GigaAM.
    static Settings defaults();
  };

  explicit GigaAMSpeechRecognizer(Settings settings = Settings::defaults());
  ~GigaAMSpeechRecognizer() override;

  void loadModels() override;
  std::vector<TranscriptionWord> transcribe(std::span<const float> samples, int sampleRate) override;
  void unloadModels() override;

  Style chunkProgressStyle() const override { return Style::chunks; }
  void setOnChunkProgress(std::function<void(int, int)> hook) override;

  const Settings& settings() const { return settings_; }
  // The model bundle in the cache folder.
  std::filesystem::path modelPath() const { return settings_.cacheDir / bundleName; }
  // base + "/" + account + "/gigaam-v3-onnx/resolve/<revision>/<graph>", by default
  // ".../resolve/main/v3_ctc.int8.onnx".
  std::string modelURL() const;
  // The cached bundle, or a fresh fetch of the published files laid out as one. Nothing counts as
  // cached before the bundle and the vocabulary are complete.
  std::filesystem::path downloadModelIfNeeded() const;

  // The front end and decoder, pure functions.
  enum class FeatureWindow {
    hann,            // 0.5 (1 - cos(2 pi k / win)), peak 1: what the model was trained with
    normalizedHann,  // the same times sqrt(8/3), mean square 1
  };
  struct SpectrogramConfig {
    int sampleRate = 16000, nFft = 320, hopLength = 160, winLength = 320, nMels = 64;
    FeatureWindow window = FeatureWindow::hann;
  };
  // "hann" (or no declaration) and "normalizedHann"; throws unexpectedModel for anything else.
  static FeatureWindow featureWindowOf(const platform::nn::ModelDescription& description);
  // The vocabulary file must give ids 0..32 our symbols ("\u2581" or " " for the space) and at most
  // the blank beyond them. Throws unexpectedModel.
  static void checkVocabulary(std::string_view text);
  struct CTCToken {
    std::string token;
    int frameIndex = 0;
    int blanksBefore = 0;  // the run of blank frames that ends just before this token's frame
    bool operator==(const CTCToken&) const = default;
  };
  // Blanks for this long between two letters are a pause: they end a word as a space does (the
  // model gives blanks, not always a space, through the silence between two turns).
  static constexpr double wordPauseSeconds = 0.3;
  static const std::vector<std::string>& vocabulary();
  static std::vector<float> resample(std::span<const float> samples, int fromRate, int toRate);
  // nMels rows of nFft / 2 + 1 triangular weights peaking at 1, HTK mel scale, 0 to sr / 2.
  static std::vector<std::vector<float>> makeHtkMelFilterbank(int nMels, int nFft, int sampleRate);
  // nMels rows of one natural-log mel power per frame. The transform has exactly nFft points, so
  // its bins are the ones the filterbank is built for.
  static std::vector<std::vector<float>> logMelSpectrogram(std::span<const float> samples,
                                                           const SpectrogramConfig& config);
  static std::vector<CTCToken> ctcGreedyDecode(const float* logProbs, int timeFrames, int numClasses);
  static std::vector<TranscriptionWord> ctcTokensToWords(const std::vector<CTCToken>& tokens, double chunkOffset,
                                                         double frameDuration);

 private:
  struct Session {
    platform::nn::Model model;
    FeatureWindow window;
  };
  std::vector<TranscriptionWord> transcribeChunk(const Session& session, std::span<const float> chunk, int index,
                                                 int count, double offset) const;
  std::shared_ptr<const Session> openSession(const std::filesystem::path& bundle) const;

  Settings settings_;
  std::mutex lock_;
  std::shared_ptr<const Session> session_;
  std::mutex hookLock_;
  std::function<void(int, int)> onChunkProgress_;
};

}  // namespace verbatrix
