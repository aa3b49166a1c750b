#pragma once
// The Qwen3 speech recognizer: one pass over a recording of up to about 38 s. The log-mel
// spectrogram goes through the audio encoder one second at a time; a chat-style prompt holds one
// placeholder token per encoder frame, whose embeddings the frames replace; the stateful decoder
// is prefilled with the whole prompt and then decodes greedily until an end token or the token
// budget (the decoder's cache holds 512 positions); the ids are turned back into text through the
// byte-level vocabulary.
//
// Operations run one at a time (a lock): transcriptions never share scratch state.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "CorvaneAudio/ASR/Qwen3/Qwen3AsrModels.hpp"
#include "CorvaneAudio/ASR/Qwen3/Qwen3RoPE.hpp"
#include "CorvaneAudio/Shared/AppLogger.hpp"
#include "Platform/AudioFeatures/WhisperMelSpectrogram.hpp"

namespace corvane {

// What the streaming manager needs of a recognizer.
class Qwen3Recognizer {
 public:
  virtual ~Qwen3Recognizer() = default;
  virtual std::string transcribe(const std::vector<float>& audioSamples, const std::optional<std::string>& language,
                                 int64_t maxNewTokens) = 0;
};

class Qwen3AsrManager final : public Qwen3Recognizer {
 public:
  Qwen3AsrManager() = default;

  // Replaces the bundle once the new one has loaded; a failure leaves the old one.
  void loadModels(const std::filesystem::path& from, platform::nn::ComputeUnits computeUnits,
                  Qwen3EmbeddingShape shape = {});
  void setModels(Qwen3AsrModels models);

  // 16 kHz mono samples; `language` a code or English name (unknown ones are logged and ignored).
  std::string transcribe(const std::vector<float>& audioSamples, const std::optional<std::string>& language,
                         int64_t maxNewTokens) override;
  std::string transcribe(const std::vector<float>& audioSamples, Qwen3AsrConfig::Language language, int64_t maxNewTokens);
  // 128 rows of log-mel values (one per 10 ms frame), as WhisperMelSpectrogram makes them.
  std::string transcribe(const std::vector<std::vector<float>>& melSpectrogram, const std::optional<std::string>& language,
                         int64_t maxNewTokens);

 private:
  // "Models not loaded" comes before anything a transcription checks or logs.
  void requireModels() const;
  std::optional<Qwen3AsrConfig::Language> resolveLanguage(const std::optional<std::string>& language) const;
  std::string transcribeLocked(const std::vector<std::vector<float>>& mel, std::optional<Qwen3AsrConfig::Language> language,
                               int64_t maxNewTokens);
  std::vector<std::vector<float>> encodeAudio(const std::vector<std::vector<float>>& mel) const;
  std::vector<int64_t> generate(const std::vector<float>& embeddings, int64_t promptLength, int64_t maxNewTokens) const;

  AppLogger logger_{"CorvaneAudio", "Qwen3AsrManager"};
  std::optional<Qwen3AsrModels> models_;
  Qwen3RoPE rope_;
  platform::features::WhisperMelSpectrogram melExtractor_{platform::features::MelOptions::qwen3()};
  std::mutex mutex_;
};

// The pieces of a transcription, exposed for tests.
namespace qwen3 {
// Encoder frames a window of `melFrames` (1...100) mel frames yields: 13 for a full one, else ceil(n / 8).
int64_t encoderFramesForWindow(int64_t melFrames);
// Encoder frames of a whole spectrogram of `melFrames` frames, one window after another.
int64_t encoderFramesForMel(int64_t melFrames);
// Tokens a prompt of `promptLength` positions leaves room for, at most `maxNewTokens`; fails with
// generationFailed when it leaves none.
int64_t tokenBudget(int64_t promptLength, int64_t maxNewTokens);
// The chat prompt with `audioFrames` placeholders and an optional language instruction.
std::vector<int32_t> buildPromptTokens(int64_t audioFrames, std::optional<Qwen3AsrConfig::Language> language);
// Positions of the prompt for a spectrogram of `melFrames` frames.
int64_t promptLengthForMel(int64_t melFrames, std::optional<Qwen3AsrConfig::Language> language);
// Prompt embeddings, position-major, with the j-th placeholder's row replaced by frame j.
std::vector<float> embedAndMerge(const std::vector<int32_t>& prompt, const std::vector<std::vector<float>>& frames,
                                 const EmbeddingWeights& weights);
// The byte-level alphabet inverted: code point -> byte.
const std::map<char32_t, uint8_t>& bpeUnicodeToByte();
// Text of generated ids: after the first 151704 when there is one, through the byte map, UTF-8
// (else the ASCII of the token texts), trimmed.
std::string decodeTokens(const std::vector<int64_t>& ids, const std::unordered_map<int64_t, std::string>& vocabulary);
// Index of the largest of the first `count` values; the lowest index wins a tie.
int64_t argmax(const float* values, int64_t count);
}  // namespace qwen3

}  // namespace corvane
