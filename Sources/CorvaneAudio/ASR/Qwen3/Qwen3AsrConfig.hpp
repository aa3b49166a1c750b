#pragma once
// The constants of the Qwen3 speech recognizer: audio front end, encoder and decoder sizes,
// special token ids, the decoder's cache limit, and the 30 languages it can be told to transcribe.

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace corvane {

struct Qwen3AsrConfig {
  Qwen3AsrConfig() = delete;

  // Audio front end and encoder.
  static constexpr int64_t sampleRate = 16000;
  static constexpr int64_t numMelBins = 128;
  static constexpr int64_t melWindowSize = 100;  // mel frames per encoder call (one second)
  static constexpr int64_t convDownsampleFactor = 8;
  static constexpr int64_t outputFramesPerWindow = 13;
  static constexpr int64_t encoderDModel = 896;
  static constexpr int64_t encoderOutputDim = 1024;
  static constexpr int64_t encoderNumLayers = 18;
  static constexpr int64_t encoderNumHeads = 14;
  static constexpr double maxAudioSeconds = 30.0;

  // Text decoder.
  static constexpr int64_t hiddenSize = 1024;
  static constexpr int64_t intermediateSize = 3072;
  static constexpr int64_t numDecoderLayers = 28;
  static constexpr int64_t numAttentionHeads = 16;
  static constexpr int64_t numKVHeads = 8;
  static constexpr int64_t headDim = 128;
  static constexpr int64_t vocabSize = 151936;
  static constexpr double ropeTheta = 1000000.0;
  static constexpr std::array<int64_t, 3> mropeSection = {24, 20, 20};
  static constexpr int64_t maxSequenceLength = 4096;
  static constexpr int64_t maxCacheSeqLen = 512;

  // Special token ids.
  static constexpr int64_t imStartTokenId = 151644;
  static constexpr int64_t imEndTokenId = 151645;
  static constexpr int64_t systemTokenId = 8948;
  static constexpr int64_t userTokenId = 872;
  static constexpr int64_t assistantTokenId = 77091;
  static constexpr int64_t newlineTokenId = 198;
  static constexpr int64_t audioStartTokenId = 151669;
  static constexpr int64_t audioEndTokenId = 151670;
  static constexpr int64_t audioTokenId = 151676;
  static constexpr int64_t asrTextTokenId = 151704;
  static const std::set<int64_t>& eosTokenIds();  // 151645 and 151643

  enum class Language {
    chinese, english, cantonese, arabic, german, french, spanish, portuguese, indonesian, italian,
    korean, russian, thai, vietnamese, japanese, turkish, hindi, malay, dutch, swedish,
    danish, finnish, polish, czech, filipino, persian, greek, hungarian, macedonian, romanian,
  };
  static const std::array<Language, 30>& allCases();
  static std::string_view rawValue(Language language);     // "zh", "en", "yue", ...
  static std::string_view englishName(Language language);  // "Chinese", "English", ...
  // Exact, case-sensitive code.
  static std::optional<Language> fromRawValue(std::string_view code);
  // Lenient: the lower-cased text as a code, else as an English name; none otherwise.
  static std::optional<Language> from(std::string_view text);
};

}  // namespace corvane
